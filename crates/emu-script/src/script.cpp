/*
 * Hosts one Lua script in a Lua state of its own and drives it from the emulator. create opens a
 * reduced standard library, runs the sandbox prelude, installs the emu, memory, joypad, gui and
 * console tables, and loads the source into a main coroutine kept in the registry. start,
 * after_frame and at_breakpoint all go through call, which lends the core for that one call: it
 * installs read, write and registers closures tagged with a fresh lend id and removes them
 * afterwards. run_frame merges the script's exec breakpoints with the session's stops and runs the
 * callbacks at each scripted stop. Lua errors, C++ exceptions and budget stops all come back as
 * one failure string.
 */
#include "emu_script/script.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "emu_script/error.hpp"
#include "emu_script/memory.hpp"
#include "host.hpp"

namespace emu_script {

using detail::guarded;
using detail::Host;
using detail::host_of;

namespace {

// Runs before the user's source. load is forced to text mode so binary chunks are refused,
// string.dump is removed, and the random seed is fixed so math.random gives the same sequence on
// every run. setmetatable refuses any metatable with a __gc field and raises at level 2 so the
// message points at the script's call. The locals capture the real functions before user code can
// replace the globals.
constexpr std::string_view PRELUDE = R"lua(
local original_load = load
load = function(chunk, name, mode, ...)
  return original_load(chunk, name, "t", ...)
end
string.dump = nil
math.randomseed(0)
local original_setmetatable, rawget, type, error = setmetatable, rawget, type, error
setmetatable = function(object, metatable)
  if type(metatable) == "table" and rawget(metatable, "__gc") ~= nil then
    error("setmetatable: scripts cannot use __gc", 2)
  end
  return original_setmetatable(object, metatable)
end
)lua";

// Returned by run_callbacks when a callback's coroutine yields, because only the main coroutine is
// resumed again on later frames.
constexpr std::string_view CALLBACK_YIELDED =
    "emu.frameadvance waits for a frame only in the script's main body, not in a callback";

// ---- the core lent for one call ----------------------------------------------------------

emu_core::Core& lent_core(lua_State* L) {
    // Upvalue 1 of each host closure is the lend id it was made with. A closure kept from an
    // earlier call carries an older id, so it is refused even while a newer call has a core lent.
    // The refusal raises a Lua error and does not return.
    Host& h = host_of(L);
    // lua_tointeger yields 0 for a missing or non-number upvalue, and 0 is not a lend id that call
    // hands out once it has run.
    auto id = static_cast<uint64_t>(lua_tointeger(L, lua_upvalueindex(1)));
    if (!h.lent || h.lend_id != id)
        detail::raise_text(L, "the game's memory can be reached only while the emulator runs the script");
    return *h.lent;
}

// Arguments 1 to 3 go to memory::read as plain integers, with 0 for any non-number. The result is
// nil when the read gives no value.
int host_read(lua_State* L) {
    auto& core = lent_core(L);
    auto value = memory::read(core, static_cast<size_t>(lua_tointeger(L, 1)), static_cast<uint32_t>(lua_tointeger(L, 2)),
                              static_cast<uint32_t>(lua_tointeger(L, 3)));
    if (value)
        lua_pushinteger(L, static_cast<lua_Integer>(*value));
    else
        lua_pushnil(L);
    return 1;
}

// Pushes whether memory::write reported success for arguments 1 to 4.
int host_write(lua_State* L) {
    auto& core = lent_core(L);
    bool done = memory::write(core, static_cast<size_t>(lua_tointeger(L, 1)), static_cast<uint32_t>(lua_tointeger(L, 2)),
                              static_cast<uint32_t>(lua_tointeger(L, 3)), static_cast<uint64_t>(lua_tointeger(L, 4)));
    lua_pushboolean(L, done);
    return 1;
}

// Builds a name-to-value table of the registers of the CPU index in argument 1. The table is empty
// when the core has no debugger. A later register with a repeated name overwrites the earlier one.
int host_registers(lua_State* L) {
    auto& core = lent_core(L);
    std::vector<emu_core::debug::Register> registers;
    if (auto* d = core.debugger()) registers = d->registers(static_cast<size_t>(lua_tointeger(L, 1)));
    lua_createtable(L, 0, static_cast<int>(registers.size()));
    for (const auto& r : registers) {
        lua_pushinteger(L, r.value);
        lua_setfield(L, -2, r.name.c_str());
    }
    return 1;
}

// Installed into the host table by lend and cleared by unlend. Each one is wrapped by guarded.
constexpr std::pair<const char*, lua_CFunction> HOST_FUNCTIONS[] = {
    {"read", guarded<host_read>}, {"write", guarded<host_write>}, {"registers", guarded<host_registers>}};

// Stores one closure per host function in the registry's host table, each with id as its only
// upvalue. The table must already exist; create makes it under HOST_KEY.
void lend(lua_State* L, uint64_t id) {
    lua_getfield(L, LUA_REGISTRYINDEX, detail::HOST_KEY);
    for (auto [name, f] : HOST_FUNCTIONS) {
        lua_pushinteger(L, static_cast<lua_Integer>(id));
        lua_pushcclosure(L, f, 1);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
}

// Sets each host function to nil. Lua code that looks them up after the call finds nothing, and
// closures fetched earlier are still refused by the id check in lent_core.
void unlend(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, detail::HOST_KEY);
    for (auto [name, f] : HOST_FUNCTIONS) {
        lua_pushnil(L);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
}

// Runs f(L) inside a protected call on L; Lua's status. A C++ exception becomes an internal stop.
template <class F>
int protect(lua_State* L, F& f) {
    // The trampoline gets f's address as argument 1. Only std::exception is caught here; its text
    // goes to host.internal and stopping is set. The trampoline then returns normally, so
    // lua_pcall reports LUA_OK and the caller must check stopping itself.
    lua_pushcfunction(L, [](lua_State* L) -> int {
        auto* fn = static_cast<F*>(lua_touserdata(L, 1));
        std::optional<std::string> problem;
        try {
            (*fn)(L);
            return 0;
        } catch (const std::exception& e) {
            problem = e.what();
        }
        Host& h = host_of(L);
        h.internal = std::move(problem);
        h.stopping = true;
        return 0;
    });
    // f lives on the caller's stack, and that is enough because lua_pcall finishes before protect
    // returns.
    lua_pushlightuserdata(L, &f);
    return lua_pcall(L, 1, 0, 0);
}

// The failure text of a failed Lua call whose error object is on top of L.
std::string failure_of(lua_State* L, int status) {
    Host& h = host_of(L);
    // A requested stop takes priority over the Lua status: the budget's message is used first,
    // then the internal text, and "a panic" when that text is absent or empty.
    if (h.stopping) {
        if (h.budget.message) return *h.budget.message;
        return fmt::format("the script stopped on an internal error: {}",
                           h.internal && !h.internal->empty() ? *h.internal : std::string("a panic"));
    }
    error::Error e;
    switch (status) {
    case LUA_ERRSYNTAX: e.kind = error::Error::Kind::Syntax; break;
    case LUA_ERRMEM: e.kind = error::Error::Kind::Memory; break;
    case LUA_ERRRUN: e.kind = error::Error::Kind::Runtime; break;
    default: e.kind = error::Error::Kind::Other; break;
    }
    int t = lua_type(L, -1);
    // Only strings and numbers give their text. Any other error object is named by its type, so
    // raising a table gives "(error object is a table value)".
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        e.text = api::lossy_utf8(std::string_view(s, len));
    } else {
        e.text = fmt::format("(error object is a {} value)", lua_typename(L, t));
    }
    // LUA_ERRERR, an error inside a message handler, falls to Other in the switch and is reported
    // as Runtime.
    if (e.kind == error::Error::Kind::Other && status == LUA_ERRERR) e.kind = error::Error::Kind::Runtime;
    return error::message(e);
}

// Resumes co with the nargs values on its stack; the failure text if it failed, and whether
// it yielded.
std::optional<std::string> resume(lua_State* L, lua_State* co, int nargs, bool& yielded) {
    int nres = 0;
    // L is the state doing the resuming. nres counts the values co left on its stack.
    int status = lua_resume(co, L, nargs, &nres);
    yielded = status == LUA_YIELD;
    if (status == LUA_OK || status == LUA_YIELD) {
        // The results of a return or yield are discarded, so repeated yields do not pile values
        // onto the coroutine's stack.
        lua_pop(co, nres);
        // If a stop was requested during the resume, even a normal return or yield counts as a
        // failure.
        if (host_of(L).stopping) return failure_of(co, LUA_ERRRUN);
        return std::nullopt;
    }
    return failure_of(co, status);
}

// Runs each function in a coroutine of its own with the arguments pushed by `args`.
template <class Args>
std::optional<std::string> run_callbacks(lua_State* L, const std::vector<int>& refs, Args&& args) {
    for (int ref : refs) {
        // lua_newthread pushes the thread on L. Restoring top afterwards pops it, which leaves the
        // thread with no reference from L's stack.
        int top = lua_gettop(L);
        lua_State* co = lua_newthread(L);
        // Each callback thread gets its own count hook, firing every COROUTINE_STEP instructions.
        lua_sethook(co, detail::count_hook, LUA_MASKCOUNT, static_cast<int>(sandbox::COROUTINE_STEP));
        detail::charge(L, sandbox::COROUTINE_STEP, nullptr);
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        // The function moves onto co's stack first, so the arguments pushed by args sit above it
        // as lua_resume requires.
        lua_xmove(L, co, 1);
        int nargs = args(co);
        bool yielded = false;
        auto failure = resume(L, co, nargs, yielded);
        lua_settop(L, top);
        // The first failure or yield ends the loop, and any remaining callbacks are skipped for
        // this call.
        if (failure) return failure;
        if (yielded) return std::string(CALLBACK_YIELDED);
    }
    return std::nullopt;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------

emu_core::Result<std::unique_ptr<Script>, std::string> Script::create(std::string_view name, std::string_view source) {
    std::unique_ptr<Script> script(new Script());
    script->host_ = std::make_unique<Host>();
    // The Host is the allocator's userdata. A null state is reported as a Memory failure.
    lua_State* L = lua_newstate(detail::allocate, script->host_.get());
    if (!L) return emu_core::err(error::message({error::Error::Kind::Memory}));
    script->lua_ = L;

    std::optional<std::string> failure;
    // Runs inside protect, so Lua errors and C++ exceptions during setup both become failure text.
    auto build = [&](lua_State* L) {
        static constexpr std::pair<const char*, lua_CFunction> LIBRARIES[] = {
            {LUA_GNAME, luaopen_base},        {LUA_COLIBNAME, luaopen_coroutine}, {LUA_TABLIBNAME, luaopen_table},
            {LUA_STRLIBNAME, luaopen_string}, {LUA_UTF8LIBNAME, luaopen_utf8},    {LUA_MATHLIBNAME, luaopen_math},
        };
        // With glob set to 1, each library also becomes a global. Only base, coroutine, table,
        // string, utf8 and math are opened.
        for (auto [lib, open] : LIBRARIES) {
            luaL_requiref(L, lib, open, 1);
            lua_pop(L, 1);
        }
        detail::guard_catchers(L);
        detail::meter_library(L);
        lua_pushglobaltable(L);
        // rawset removes these two file loaders from the globals without going through any
        // metamethod.
        for (const char* global : {"dofile", "loadfile"}) {
            lua_pushstring(L, global);
            lua_pushnil(L);
            lua_rawset(L, -3);
        }
        lua_pop(L, 1);
        if (luaL_loadbufferx(L, PRELUDE.data(), PRELUDE.size(), "=sandbox", "t") != LUA_OK) detail::raise(L);
        lua_call(L, 0, 0);

        // Installed after the prelude, so the main state's count hook fires every HOOK_STEP
        // instructions of setup and script code.
        lua_sethook(L, detail::count_hook, LUA_MASKCOUNT, static_cast<int>(sandbox::HOOK_STEP));

        // HOST_KEY holds the table that lend fills. TOSTRING_KEY keeps the original tostring so
        // to_text still reaches it if the script replaces the global.
        lua_newtable(L);
        lua_setfield(L, LUA_REGISTRYINDEX, detail::HOST_KEY);
        lua_getglobal(L, "tostring");
        lua_setfield(L, LUA_REGISTRYINDEX, detail::TOSTRING_KEY);

        api::emu(L);
        lua_setglobal(L, "emu");
        api::memory(L);
        lua_setglobal(L, "memory");
        api::joypad(L);
        lua_setglobal(L, "joypad");
        api::gui(L);
        lua_setglobal(L, "gui");
        // The console table stays on the stack while its log field becomes the global print. The
        // table itself is then popped into the global console.
        api::console(L);
        lua_getfield(L, -1, "log");
        lua_setglobal(L, "print");
        lua_setglobal(L, "console");

        // The "@" prefix makes Lua treat the name as a file name in messages, such as "t.lua:3:
        // boom".
        std::string chunk = "@" + std::string(name);
        // Text mode refuses binary chunks. A syntax error becomes the failure text without
        // raising.
        int status = luaL_loadbufferx(L, source.data(), source.size(), chunk.c_str(), "t");
        if (status != LUA_OK) {
            failure = failure_of(L, status);
            return;
        }
        // lua_newthread pushes the thread above the loaded function and lua_insert puts it below.
        // xmove then hands the function to main, and luaL_ref pops the thread into the registry.
        // The registry entry keeps the thread alive while main_ holds its raw pointer.
        lua_State* main = lua_newthread(L);
        lua_insert(L, -2);
        lua_xmove(L, main, 1);
        script->main_ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
        script->main_ = main;
    };
    int status = protect(L, build);
    if (status != LUA_OK) failure = failure_of(L, status);
    // A stop request without a Lua error still fails the creation.
    if (!failure && script->host_->stopping) failure = failure_of(L, LUA_ERRRUN);
    lua_settop(L, 0);
    if (failure) return emu_core::err(std::move(*failure));
    // Clears whatever budget was spent during setup.
    script->host_->budget = {};
    return script;
}

Script::~Script() {
    // lua_ stays null only when lua_newstate failed in create.
    if (!lua_) return;
    lua_gc(lua_, LUA_GCCOLLECT);
    lua_close(lua_);
}

// ---- calls into the script -------------------------------------------------------------

bool Script::main_resumable() const {
    // A yielded main coroutine can be resumed. An OK status with no active frame and a value on
    // the stack means the function is loaded but not yet started. A body that has returned leaves
    // an empty stack, because resume pops its results, and an errored thread has another status;
    // both give false.
    if (!main_) return false;
    switch (lua_status(main_)) {
    case LUA_YIELD:
        return true;
    case LUA_OK: {
        lua_Debug ar;
        return !lua_getstack(main_, 0, &ar) && lua_gettop(main_) > 0;
    }
    default:
        return false;
    }
}

template <class Work>
std::optional<std::string> Script::call(emu_core::Core& core, Work&& work) {
    Host& h = *host_;
    // Each call starts with a fresh budget, no stop request and no internal text. Incrementing
    // lend_id makes closures from earlier calls stale.
    h.budget = {};
    h.stopping = false;
    h.internal.reset();
    h.lent = &core;
    ++h.lend_id;
    std::optional<std::string> failure;
    auto run = [&](lua_State* L) {
        // lend runs inside the protected call so an allocation failure while building the closures
        // is caught.
        lend(L, h.lend_id);
        failure = work(L);
    };
    int status = protect(lua_, run);
    if (status != LUA_OK)
        failure = failure_of(lua_, status);
    else if (!failure && h.stopping)
        failure = failure_of(lua_, LUA_ERRRUN);
    // The core pointer is cleared first, then the host functions are removed in a second protected
    // call whose status is ignored.
    h.lent = nullptr;
    lua_settop(lua_, 0);
    auto clear = [](lua_State* L) { unlend(L); };
    (void)protect(lua_, clear);
    lua_settop(lua_, 0);
    // Once the main coroutine has finished or failed, its registry reference is released. After
    // that, finished() depends only on the callbacks.
    if (main_ && !main_resumable()) {
        luaL_unref(lua_, LUA_REGISTRYINDEX, main_ref_);
        main_ = nullptr;
        main_ref_ = LUA_NOREF;
    }
    return failure;
}

// Records system, player count (at least 1), screen count and CPU count (0 without a debugger)
// before the main body first runs.
std::optional<std::string> Script::start(emu_core::Core& core) {
    {
        auto s = api::state_mut(lua_);
        if (!s) return s.error();
        auto info = core.info();
        s.value()->system = std::string(emu_core::system::to_string(info.system));
        s.value()->players = std::max<uint32_t>(info.players, 1);
        s.value()->screens = static_cast<uint32_t>(info.screens.size());
        auto* d = core.debugger();
        s.value()->cpus = d ? static_cast<uint32_t>(d->cpus().size()) : 0;
    }
    return call(core, [&](lua_State* L) -> std::optional<std::string> {
        // After a failed or finished main body, start does nothing and reports no failure.
        if (!main_resumable()) return std::nullopt;
        bool yielded = false;
        return resume(L, main_, 0, yielded);
    });
}

// The frame counter and inputs are updated before any Lua runs. Callbacks added or removed during
// this call take effect from the next frame because on_frame is copied first.
std::optional<std::string> Script::after_frame(emu_core::Core& core, std::span<const emu_core::PlayerInput> inputs) {
    std::vector<int> on_frame;
    {
        auto s = api::state_mut(lua_);
        if (!s) return s.error();
        ++s.value()->frame;
        s.value()->inputs.assign(inputs.begin(), inputs.end());
        on_frame = s.value()->on_frame;
    }
    return call(core, [&](lua_State* L) -> std::optional<std::string> {
        // The main body resumes first, up to its next yield or its end. A failure there skips this
        // frame's callbacks.
        if (main_resumable()) {
            bool yielded = false;
            if (auto failure = resume(L, main_, 0, yielded)) return failure;
        }
        return run_callbacks(L, on_frame, [](lua_State*) { return 0; });
    });
}

// Returns one entry per distinct breakpoint, so two callbacks on the same address give a single
// stop.
std::vector<emu_core::debug::Breakpoint> Script::breakpoints() const {
    std::vector<emu_core::debug::Breakpoint> out;
    auto s = api::state(lua_);
    if (!s) return out;
    for (const auto& [b, ref] : s.value()->on_exec)
        if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
    return out;
}

// Gathers the callbacks registered for this exact CPU and address, in on_exec order. With none,
// nothing is lent and nothing runs.
std::optional<std::string> Script::at_breakpoint(emu_core::Core& core, size_t cpu, uint32_t address) {
    std::vector<int> functions;
    {
        auto s = api::state(lua_);
        if (!s) return s.error();
        for (const auto& [b, ref] : s.value()->on_exec)
            if (b.cpu == cpu && b.address == address) functions.push_back(ref);
    }
    if (functions.empty()) return std::nullopt;
    return call(core, [&](lua_State* L) {
        return run_callbacks(L, functions, [&](lua_State* co) {
            // Each callback receives the address and the CPU as a 1-based number, so CPU index 0
            // arrives as 1.
            lua_pushinteger(co, static_cast<lua_Integer>(address));
            lua_pushinteger(co, static_cast<lua_Integer>(cpu + 1));
            return 2;
        });
    });
}

FrameRun Script::run_frame(emu_core::Core& core, std::span<const emu_core::PlayerInput> inputs,
                           emu_core::core::Samples& audio, const emu_core::debug::Stops& stops) {
    // Script breakpoints are collected again on each pass because callbacks may add or remove
    // them.
    while (true) {
        auto mine = breakpoints();
        emu_core::debug::Stops combined = stops;
        combined.breakpoints.insert(combined.breakpoints.end(), mine.begin(), mine.end());
        auto* d = core.debugger();
        // Without a debugger, or with nothing to stop at, the frame runs plainly and is reported
        // as finished with no stop.
        if (!d || combined.empty()) {
            core.run_frame(inputs, audio);
            return {{std::nullopt, true}, std::nullopt};
        }
        auto result = d->run_until(inputs, audio, combined);
        if (!result.stop) return {result, std::nullopt};
        size_t cpu = result.stop->cpu;
        uint32_t pc = d->pc(cpu);
        // A stop counts as scripted only if the debugger's current pc on that CPU matches a script
        // breakpoint.
        bool scripted = std::find(mine.begin(), mine.end(), emu_core::debug::Breakpoint{cpu, pc}) != mine.end();
        std::optional<std::string> failure;
        if (scripted) failure = at_breakpoint(core, cpu, pc);
        // Stops other than a breakpoint hit go back to the caller along with any callback failure.
        if (result.stop->hit != emu_core::debug::DebugStop::Hit::AtBreakpoint) return {result, failure};
        // A stop that is not scripted, or that the session also asked for, is the session's to
        // handle.
        if (!scripted || stops.has_breakpoint(cpu, pc)) return {result, failure};
        // Otherwise the stop belonged only to the script. A failure or a finished frame ends the
        // run with no stop reported; if neither happened, the loop runs the rest of the frame.
        if (failure || result.frame_finished) return {{std::nullopt, result.frame_finished}, failure};
    }
}

// ---- output ----------------------------------------------------------------------------

Output Script::take_output() {
    // An unreadable state gives an empty Output. Otherwise the counters and notes are reset and
    // the accumulated output is handed over, leaving an empty one behind.
    auto s = api::state_mut(lua_);
    if (!s) return {};
    s.value()->states_noted = false;
    s.value()->output_bytes = 0;
    s.value()->output_noted = false;
    return std::exchange(s.value()->output, Output{});
}

bool Script::finished() const {
    // A script is finished once its main body is gone and it has no frame or exec callbacks left.
    // An unreadable state counts as not finished.
    if (main_) return false;
    auto s = api::state(lua_);
    if (!s) return false;
    return s.value()->on_frame.empty() && s.value()->on_exec.empty();
}

}  // namespace emu_script
