/*
 * Holds the script sandbox to its limits: an allocator counts memory against a ceiling, an
 * instruction budget is charged by a per-thread count hook and by the metered library functions,
 * and going over the budget raises a stop that has to unwind the whole script. Since pcall,
 * xpcall, coroutine resumption, load and coroutine.close could otherwise catch that stop, they are
 * replaced by versions that raise it again whenever the host's stopping flag is set. The host
 * state reached through host_of carries the memory total, the refusal flag, the budget and the
 * stopping flag shared by all of these.
 */
#include "emu_script/sandbox.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "host.hpp"

namespace emu_script::detail {

namespace {

// The light userdata that marks the stop signal's error object.
char stop_marker;

bool stopping(lua_State* L) { return host_of(L).stopping; }

enum class CoStatus { Running, Suspended, Normal, Dead };

// A LUA_OK thread with an active frame has resumed another coroutine and counts as normal; with no
// frame, an empty stack means finished and a stack still holding values means not yet started.
CoStatus status_of(lua_State* L, lua_State* co) {
    if (L == co) return CoStatus::Running;
    switch (lua_status(co)) {
    case LUA_YIELD:
        return CoStatus::Suspended;
    case LUA_OK: {
        lua_Debug ar;
        if (lua_getstack(co, 0, &ar)) return CoStatus::Normal;
        return lua_gettop(co) == 0 ? CoStatus::Dead : CoStatus::Suspended;
    }
    default:
        return CoStatus::Dead;
    }
}

// Resumes co with narg values from L's top; the number of results moved to L, or -1 with
// the error object on L.
int resume(lua_State* L, lua_State* co, int narg) {
    // No values have moved yet, so on this failure the arguments are still on L.
    if (!lua_checkstack(co, narg)) {
        lua_pushliteral(L, "too many arguments to resume");
        return -1;
    }
    switch (status_of(L, co)) {
    case CoStatus::Suspended:
        break;
    case CoStatus::Dead:
        lua_pushliteral(L, "cannot resume dead coroutine");
        return -1;
    default:
        lua_pushliteral(L, "cannot resume non-suspended coroutine");
        return -1;
    }
    lua_xmove(L, co, narg);
    int nres = 0;
    int status = lua_resume(co, L, narg, &nres);
    if (status == LUA_OK || status == LUA_YIELD) {
        // nres + 1 leaves room for the boolean that callers insert.
        if (!lua_checkstack(L, nres + 1)) {
            lua_pop(co, nres);
            lua_pushliteral(L, "too many results to resume");
            return -1;
        }
        lua_xmove(co, L, nres);
        return nres;
    }
    // On error only the error object is moved, and co remains in its error status.
    lua_xmove(co, L, 1);
    return -1;
}

// Like coroutine.resume, except that a stop raised inside the coroutine, which resume reports as
// an ordinary failure, is raised again in the caller.
int co_resume(lua_State* L) {
    lua_State* co = lua_tothread(L, 1);
    luaL_argexpected(L, co, 1, "coroutine");
    int r = resume(L, co, lua_gettop(L) - 1);
    if (stopping(L)) raise_stop(L);
    if (r < 0) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    // Puts true below the r results.
    lua_insert(L, -(r + 1));
    return r + 1;
}

int co_wrapped(lua_State* L) {
    lua_State* co = lua_tothread(L, lua_upvalueindex(1));
    int r = resume(L, co, lua_gettop(L));
    if (stopping(L)) raise_stop(L);
    if (r < 0) {
        int status = lua_status(co);
        // A coroutine that failed is reset so its pending close handlers run; the reset leaves an
        // error object on co, which is moved above the one resume returned and is the one raised.
        if (status != LUA_OK && status != LUA_YIELD) {
            status = lua_resetthread(co);  // runs its pending close handlers
            if (stopping(L)) raise_stop(L);
            lua_xmove(co, L, 1);
        }
        // The wrapper raises what the coroutine raised; a memory error stays one.
        if (status == LUA_ERRMEM) raise_memory_error(L);
        // String errors are prefixed with the position of level 1, the function that called the
        // wrapper.
        if (lua_type(L, -1) == LUA_TSTRING) {
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        raise(L);
    }
    return r;
}

// A new coroutine of the function at index 1, counted in its own steps and charged one.
lua_State* new_coroutine(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_State* co = lua_newthread(L);
    // Hooks belong to a single thread, so without its own count hook the code run inside the
    // coroutine would not be charged.
    lua_sethook(co, count_hook, LUA_MASKCOUNT, static_cast<int>(sandbox::COROUTINE_STEP));
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
    // Creation itself costs COROUTINE_STEP instructions, so making many coroutines also uses up
    // the budget.
    charge(L, sandbox::COROUTINE_STEP, nullptr);
    return co;
}

int co_create(lua_State* L) {
    new_coroutine(L);
    return 1;
}

int co_wrap(lua_State* L) {
    new_coroutine(L);
    lua_pushcclosure(L, co_wrapped, 1);
    return 1;
}

// Calls the original function (upvalue 1) with every argument and passes the stop on.
int passing_stop(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    // The original is moved below all arguments so that lua_call receives every one and its
    // results are exactly what remains on the stack.
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    if (stopping(L)) raise_stop(L);
    return lua_gettop(L);
}

// Catches errors as pcall does, except that once the stop is under way it is raised again so the
// script cannot swallow it.
int sandbox_pcall(lua_State* L) {
    if (lua_gettop(L) == 0) luaL_error(L, "not enough arguments to pcall");
    int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
    if (stopping(L)) raise_stop(L);
    if (status != LUA_OK) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    // true goes below all the results, which now fill the stack.
    lua_insert(L, 1);
    return lua_gettop(L);
}

// The message handler around the script's own: skipped while the stop unwinds.
int handler(lua_State* L) {
    // Returning the error object unchanged keeps the stop marker intact on its way out.
    if (stopping(L)) return 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

int sandbox_xpcall(lua_State* L) {
    int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, handler, 1);
    lua_replace(L, 2);  // the handler in place of the script's
    // Swaps slots 1 and 2 through two copies on top, so f, H, a becomes H, f, a.
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_replace(L, 1);
    lua_replace(L, 2);  // handler, function, arguments...
    // The handler at index 1 stays below the call and receives errors; the n - 2 values after f
    // are its arguments.
    int status = lua_pcall(L, n - 2, LUA_MULTRET, 1);
    if (stopping(L)) raise_stop(L);
    if (status != LUA_OK) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    lua_replace(L, 1);  // over the handler
    return lua_gettop(L);
}

// The old field value becomes the closure's upvalue and is what passing_stop calls.
void wrap_field(lua_State* L, int table, const char* name) {
    lua_getfield(L, table, name);
    lua_pushcclosure(L, passing_stop, 1);
    lua_setfield(L, table, name);
}

}  // namespace

// A null ptr means a new block, in which case old_size carries no size and counts as 0; a new_size
// of 0 frees the block.
void* allocate(void* ud, void* ptr, size_t old_size, size_t new_size) {
    Host& h = *static_cast<Host*>(ud);
    size_t old = ptr ? old_size : 0;
    if (new_size == 0) {
        std::free(ptr);
        h.used -= old;
        return nullptr;
    }
    // Only growth is limited, and the remaining room is compared instead of a sum, so nothing
    // overflows: with 1000 bytes left, growing a block by 1001 bytes is refused, and while refuse
    // is set any growth fails.
    if (new_size > old && (h.refuse || new_size - old > sandbox::MEMORY_LIMIT - h.used)) return nullptr;
    void* p = std::realloc(ptr, new_size);
    if (!p) return nullptr;
    // The total changes only after realloc succeeds, so a failed call leaves it as it was.
    h.used = h.used - old + new_size;
    return p;
}

std::string location(lua_State* L, lua_Debug* ar) {
    // Empty for frames without a current line or a source name, such as C functions; otherwise
    // 'source:line: ', ready to prefix a message.
    if (!lua_getinfo(L, "Sl", ar) || ar->currentline <= 0 || ar->short_src[0] == '\0') return {};
    return fmt::format("{}:{}: ", ar->short_src, ar->currentline);
}

std::string location(lua_State* L, int level) {
    lua_Debug ar;
    if (!lua_getstack(L, level, &ar)) return {};
    return location(L, &ar);
}

namespace {

// The location of the nearest Lua code up the stack (a library function may be called
// through pcall or another C function).
std::string calling_location(lua_State* L) {
    lua_Debug ar;
    // Starts at level 1, skipping the function that is running.
    for (int level = 1; lua_getstack(L, level, &ar); ++level) {
        std::string where = location(L, &ar);
        if (!where.empty()) return where;
    }
    return {};
}

}  // namespace

// Adds to the running count and, once the total is past INSTRUCTION_LIMIT, raises the stop on this
// and every later charge.
void charge(lua_State* L, uint64_t instructions, lua_Debug* ar) {
    Host& h = host_of(L);
    h.budget.count += instructions;
    if (h.budget.count <= sandbox::INSTRUCTION_LIMIT) return;
    // Only the first message is kept, so charges made while the script unwinds do not replace it.
    if (!h.budget.message)
        h.budget.message = fmt::format(
            "{}the script ran {} million instructions without returning to the emulator; is it stuck in a loop?",
            ar ? location(L, ar) : calling_location(L), sandbox::INSTRUCTION_LIMIT / 1'000'000);
    h.stopping = true;
    raise_stop(L);
}

// The hook fires once per count interval, so the interval itself is what is charged.
void count_hook(lua_State* L, lua_Debug* ar) { charge(L, static_cast<uint64_t>(lua_gethookcount(L)), ar); }

void raise_stop(lua_State* L) {
    // The flag is set before raising so every catcher passed during the unwinding raises the stop
    // again.
    host_of(L).stopping = true;
    lua_pushlightuserdata(L, &stop_marker);
    raise(L);
}

void raise_memory_error(lua_State* L) {
    struct Refusing {
        Host& h;
        explicit Refusing(Host& h) : h(h) { h.refuse = true; }
        ~Refusing() { h.refuse = false; }
    } refusing(host_of(L));
    lua_newuserdatauv(L, 64, 0);
    lua_pushliteral(L, "not enough memory");
    raise(L);
}

void raise_text(lua_State* L, std::string_view text) {
    lua_pushlstring(L, text.data(), text.size());
    raise(L);
}

// Must run after the standard libraries are opened, since it reads and overwrites their fields;
// load and coroutine.close keep their own code but pass the stop on.
void guard_catchers(lua_State* L) {
    lua_pushcfunction(L, guarded<sandbox_pcall>);
    lua_setglobal(L, "pcall");
    lua_pushcfunction(L, guarded<sandbox_xpcall>);
    lua_setglobal(L, "xpcall");
    lua_pushglobaltable(L);
    wrap_field(L, lua_gettop(L), "load");
    lua_pop(L, 1);
    lua_getglobal(L, "coroutine");
    int co = lua_gettop(L);
    lua_pushcfunction(L, co_resume);
    lua_setfield(L, co, "resume");
    lua_pushcfunction(L, co_wrap);
    lua_setfield(L, co, "wrap");
    lua_pushcfunction(L, co_create);
    lua_setfield(L, co, "create");
    wrap_field(L, co, "close");
    lua_pop(L, 1);
}

}  // namespace emu_script::detail

namespace emu_script::sandbox {

// Holds the message stored when the instruction limit was exceeded, and is empty while the budget
// has not run out.
std::optional<std::string> spent(lua_State* lua) { return detail::host_of(lua).budget.message; }

}  // namespace emu_script::sandbox
