/*
 * Implements the emu, memory, joypad, gui and console tables that a script sees, along with the
 * argument checks and output queues they share. Every entry is wrapped in guarded. It reads its
 * arguments with whole, address, numbered, coordinate, color or slot_number, which raise a located
 * error through fail. It then either records into the host State (callbacks, draws, lines,
 * joypads, state requests) or forwards to a function in the registry's host table. State access
 * goes through state and state_mut, which keep a borrow count so that shared reads never overlap
 * an exclusive write.
 */
#include "emu_script/api.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "emu_script/memory.hpp"
#include "host.hpp"

namespace emu_script::api {

using detail::guarded;
using detail::host_of;
using detail::state_mut_or_raise;
using detail::state_or_raise;

namespace {

// Returned by state and state_mut when the borrow count forbids the access asked for.
constexpr const char* BUSY = "the script's state is busy";

// Range text for error messages: a count of 1 reads "1", a count of 3 reads "1 to 3".
std::string range(uint32_t count) { return count == 1 ? std::string("1") : fmt::format("1 to {}", count); }

// Expects the target table on top of the stack; the function is pushed above it and stored into
// it, leaving the table on top again.
void set_function(lua_State* L, const char* name, lua_CFunction f) {
    lua_pushcfunction(L, f);
    lua_setfield(L, -2, name);
}

// ---- emu -------------------------------------------------------------------------------

int emu_frame(lua_State* L) {
    uint64_t frame = state_or_raise(L)->frame;
    // The frame counter is unsigned, so values above the largest Lua integer are clamped rather
    // than wrapping negative.
    constexpr auto top = static_cast<uint64_t>(std::numeric_limits<lua_Integer>::max());
    lua_pushinteger(L, static_cast<lua_Integer>(std::min(frame, top)));
    return 1;
}

int emu_system(lua_State* L) {
    std::string system = state_or_raise(L)->system;
    lua_pushlstring(L, system.data(), system.size());
    return 1;
}

int emu_on_frame(lua_State* L) {
    // Trimming to one argument leaves the checked function on top, where luaL_ref pops it and
    // stores it in the registry.
    lua_settop(L, 1);
    function(L, "emu.on_frame", 1);
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    state_mut_or_raise(L)->on_frame.push_back(ref);
    return 0;
}

int emu_on_exec(lua_State* L) {
    constexpr std::string_view name = "emu.on_exec";
    lua_settop(L, 3);
    uint32_t at = address(L, name, 1);
    function(L, name, 2);
    uint32_t cpus = state_or_raise(L)->cpus;
    // Checked before the CPU argument, so a core with no CPUs gets this message rather than a
    // range error.
    if (cpus == 0) fail(L, name, "this core cannot stop at an address");
    // An omitted CPU means the first; a given 2 on a core with two CPUs is stored as index 1.
    uint32_t cpu = numbered(L, name, "the CPU", 3, cpus);
    // The function is copied to the top so luaL_ref stores it without disturbing the arguments
    // below.
    lua_pushvalue(L, 2);
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    state_mut_or_raise(L)->on_exec.push_back({emu_core::debug::Breakpoint{cpu, at}, ref});
    return 0;
}

int emu_pause(lua_State* L) {
    state_mut_or_raise(L)->output.pause = true;
    return 0;
}

int emu_save_state(lua_State* L) {
    lua_settop(L, 1);
    request_state(L, StateRequest::Kind::Save, slot_number(L, "emu.save_state", 1));
    return 0;
}

int emu_load_state(lua_State* L) {
    lua_settop(L, 1);
    request_state(L, StateRequest::Kind::Load, slot_number(L, "emu.load_state", 1));
    return 0;
}

int emu_registers(lua_State* L) {
    lua_settop(L, 1);
    uint32_t cpus = state_or_raise(L)->cpus;
    // The range is at least 1, so emu.registers() and emu.registers(1) are accepted even when the
    // core reports no CPUs; the host function receives the 0-based index.
    uint32_t cpu = numbered(L, "emu.registers", "the CPU", 1, std::max<uint32_t>(cpus, 1));
    host(L, "registers");
    lua_pushinteger(L, cpu);
    lua_call(L, 1, 1);
    return 1;
}

// ---- memory ----------------------------------------------------------------------------

constexpr std::array<const char*, 5> READ_NAMES{"", "memory.read_u8", "memory.read_u16", "", "memory.read_u32"};
constexpr std::array<const char*, 5> WRITE_NAMES{"", "memory.write_u8", "memory.write_u16", "", "memory.write_u32"};

// A core that reports no CPUs is still addressed as one CPU, index 0.
uint32_t cpu_count(lua_State* L) {
    uint32_t cpus = state_or_raise(L)->cpus;
    return cpus == 0 ? 1 : cpus;
}

int memory_read(lua_State* L) {
    // The width comes from the closure's upvalue set in memory(), so one C function serves all
    // three sizes.
    auto width = static_cast<uint32_t>(lua_tointeger(L, lua_upvalueindex(1)));
    const char* name = READ_NAMES[width];
    lua_settop(L, 2);
    uint32_t at = address(L, name, 1);
    uint32_t cpu = numbered(L, name, "the CPU", 2, cpu_count(L));
    host(L, "read");
    lua_pushinteger(L, cpu);
    lua_pushinteger(L, at);
    lua_pushinteger(L, width);
    lua_call(L, 3, 1);
    return 1;
}

int memory_write(lua_State* L) {
    auto width = static_cast<uint32_t>(lua_tointeger(L, lua_upvalueindex(1)));
    const char* name = WRITE_NAMES[width];
    lua_settop(L, 3);
    uint32_t at = address(L, name, 1);
    auto value = whole(L, 2);
    if (!value) fail(L, name, fmt::format("the value must be a whole number, not {}", shown(L, 2)));
    uint32_t cpu = numbered(L, name, "the CPU", 3, cpu_count(L));
    host(L, "write");
    lua_pushinteger(L, cpu);
    lua_pushinteger(L, at);
    lua_pushinteger(L, width);
    // Only the low 32 bits of the value are passed: -1 becomes 0xFFFFFFFF and 0x100000001 becomes
    // 1.
    lua_pushinteger(L, static_cast<lua_Integer>(static_cast<uint32_t>(*value)));
    lua_call(L, 4, 1);
    return 1;
}

// ---- joypad ----------------------------------------------------------------------------

int joypad_get(lua_State* L) {
    lua_settop(L, 1);
    // Stays default-constructed when the player index lies beyond the inputs given for this frame.
    emu_core::Buttons buttons;
    {
        // The braces end this StateRef's lifetime before the result table is built.
        auto s = state_or_raise(L);
        uint32_t player = numbered(L, "joypad.get", "the player", 1, s->players);
        if (player < s->inputs.size()) buttons = s->inputs[player].buttons;
    }
    // Every button gets a key holding true or false, named by emu_core::input::name.
    lua_createtable(L, 0, emu_core::input::BUTTON_COUNT);
    for (int bit = 0; bit < emu_core::input::BUTTON_COUNT; ++bit) {
        auto b = static_cast<emu_core::input::Button>(bit);
        lua_pushboolean(L, buttons.held(b));
        lua_setfield(L, -2, std::string(emu_core::input::name(b)).c_str());
    }
    return 1;
}

int joypad_set(lua_State* L) {
    constexpr std::string_view name = "joypad.set";
    lua_settop(L, 2);
    if (lua_type(L, 1) != LUA_TTABLE)
        fail(L, name, fmt::format("give a table of buttons, such as {{a = true}}, not {}", shown(L, 1)));
    uint32_t player = numbered(L, name, "the player", 2, state_or_raise(L)->players);
    joypad::Joypad pad;
    // Walks every key of the table; each must be a string that names a button, or the call fails.
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        std::optional<emu_core::input::Button> button;
        if (lua_type(L, -2) == LUA_TSTRING) {
            size_t len = 0;
            const char* key = lua_tolstring(L, -2, &len);
            auto parsed = emu_core::input::button_from_str(std::string_view(key, len));
            if (parsed) button = *parsed;
        }
        if (!button)
            fail(L, name,
                 fmt::format("there is no button {}; the buttons are a, b, x, y, l, r, up, down, left, right, "
                             "start and select",
                             shown(L, -2)));
        auto bit = static_cast<uint16_t>(1u << static_cast<int>(*button));
        // Only the boolean false forces a button up; any other value, even 0, forces it down. If
        // two keys name the same button, false wins whatever order lua_next visits them.
        if (lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1)) {
            pad.up |= bit;
            pad.down &= static_cast<uint16_t>(~bit);
        } else if (!(pad.up & bit)) {
            pad.down |= bit;
        }
        lua_pop(L, 1);
    }
    auto s = state_mut_or_raise(L);
    auto& pads = s->output.joypads;
    // Grows the list to reach this player, giving any players in between empty overrides. Calls
    // within one frame combine through then, so a later call overrides earlier ones only on the
    // buttons it names.
    if (pads.size() <= player) pads.resize(player + 1);
    pads[player] = pads[player].then(pad);
    return 0;
}

// ---- gui and console -------------------------------------------------------------------

uint32_t screen_count(lua_State* L) {
    // A core that reports no screens still accepts screen 1.
    uint32_t screens = state_or_raise(L)->screens;
    return screens == 0 ? 1 : screens;
}

int gui_text(lua_State* L) {
    constexpr std::string_view name = "gui.text";
    lua_settop(L, 5);
    draw::Text t;
    t.x = coordinate(L, name, "x", 1);
    t.y = coordinate(L, name, "y", 2);
    // Text longer than 256 characters is cut.
    t.text = cut(to_text(L, 3, 256), 256);
    t.colour = color(L, name, 4, 0xFFFFFFFF);
    t.screen = numbered(L, name, "the screen", 5, screen_count(L));
    draw(L, std::move(t));
    return 0;
}

int gui_box(lua_State* L) {
    constexpr std::string_view name = "gui.box";
    lua_settop(L, 7);
    // Corners may arrive in either order. They are held as int64 and clamped to ±1e6 by
    // coordinate, so a width is at most 2,000,001 and fits int32.
    int64_t x1 = coordinate(L, name, "x1", 1);
    int64_t x2 = coordinate(L, name, "x2", 3);
    int64_t y1 = coordinate(L, name, "y1", 2);
    int64_t y2 = coordinate(L, name, "y2", 4);
    draw::Box b;
    b.fill = color(L, name, 5, 0);
    // The outline defaults to the fill when the fill has any alpha, and to white otherwise.
    b.outline = color(L, name, 6, (b.fill >> 24) != 0 ? b.fill : 0xFFFFFFFF);
    b.screen = numbered(L, name, "the screen", 7, screen_count(L));
    // Example: x1 = 10, x2 = 3 gives x = 3 and width 8, so both corner pixels lie inside the box.
    b.x = static_cast<int32_t>(std::min(x1, x2));
    b.y = static_cast<int32_t>(std::min(y1, y2));
    b.width = static_cast<int32_t>(std::llabs(x1 - x2) + 1);
    b.height = static_cast<int32_t>(std::llabs(y1 - y2) + 1);
    draw(L, b);
    return 0;
}

int console_log(lua_State* L) {
    constexpr size_t limit = 4096;
    int n = lua_gettop(L);
    std::string line;
    size_t count = 0;  // characters so far, counted up to just past the limit
    for (int i = 1; i <= n; ++i) {
        if (i > 1) {
            line += '\t';
            ++count;
        }
        // Every argument is still converted (its tostring may fail), but past the limit only a little of it.
        std::string text = to_text(L, i, count > limit ? 0 : limit - count);
        // Counts characters, not bytes: bytes 0x80 to 0xBF are UTF-8 continuation bytes and are
        // skipped, so "é" counts once.
        for (char c : text) count += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
        line += text;
    }
    // The final cut keeps at most 4096 characters when several arguments overran together; the
    // line must then still fit the byte budget for text.
    line = cut(line, limit);
    auto s = state_mut_or_raise(L);
    if (text_fits(*s, line.size())) log(s->output.lines, std::move(line));
    return 0;
}

}  // namespace

// ---- host data and failures ------------------------------------------------------------

emu_core::Result<StateRef, std::string> state(lua_State* lua) {
    // Shared access is refused only while the exclusive borrow (-1) is out; any number of readers
    // may stack.
    auto& h = host_of(lua);
    if (h.borrows < 0) return emu_core::err(std::string(BUSY));
    ++h.borrows;
    return StateRef(&h.borrows, &h.state);
}

emu_core::Result<StateMut, std::string> state_mut(lua_State* lua) {
    auto& h = host_of(lua);
    // Exclusive access requires no outstanding borrow at all, so a StateMut never coexists with a
    // StateRef.
    if (h.borrows != 0) return emu_core::err(std::string(BUSY));
    h.borrows = -1;
    return StateMut(&h.borrows, &h.state);
}

void fail(lua_State* L, std::string_view what, std::string_view detail) {
    // Prefixes the "name:line: " of the Lua code that called the host function, then the API name,
    // as in "intro.lua:5: gui.box: ...".
    detail::raise_text(L, fmt::format("{}{}: {}", detail::location(L, 1), what, detail));
}

void host(lua_State* L, const char* name) {
    // Fetches the named entry from the host table kept in the registry, then removes the table so
    // only the entry stays on top. If the entry is not a function, the script gets an error
    // instead.
    lua_getfield(L, LUA_REGISTRYINDEX, detail::HOST_KEY);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    if (lua_type(L, -1) != LUA_TFUNCTION)
        detail::raise_text(L, "the game's memory can be reached only while the emulator runs the script");
}

// ---- conversions -----------------------------------------------------------------------

std::optional<int64_t> whole(lua_State* L, int index) {
    // Strings are refused even when they look numeric.
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    if (lua_isinteger(L, index)) return static_cast<int64_t>(lua_tointeger(L, index));
    double d = lua_tonumber(L, index);
    // Floats must be finite and integral. The bound 9e15 lies below 2^53, so every accepted value
    // converts exactly: 3.0 gives 3, while 3.5 and 1e300 give nothing.
    if (!std::isfinite(d) || std::fabs(d) > 9e15 || std::trunc(d) != d) return std::nullopt;
    return static_cast<int64_t>(d);
}

uint32_t address(lua_State* L, std::string_view name, int index) {
    auto w = whole(L, index);
    if (!w || *w < 0 || *w > 0xFFFFFFFFll)
        fail(L, name,
             fmt::format("the address must be a whole number from 0 to 0xFFFFFFFF, not {}", shown(L, index)));
    return static_cast<uint32_t>(*w);
}

uint32_t numbered(lua_State* L, std::string_view name, std::string_view what, int index, uint32_t count) {
    // An omitted argument means the first item, index 0. Otherwise 1 to count becomes 0-based, so
    // 3 of 4 gives 2.
    if (lua_isnoneornil(L, index)) return 0;
    auto w = whole(L, index);
    if (!w || *w < 1 || *w > count)
        fail(L, name, fmt::format("{} must be {}, not {}", what, range(count), shown(L, index)));
    return static_cast<uint32_t>(*w - 1);
}

int32_t coordinate(lua_State* L, std::string_view name, std::string_view what, int index) {
    if (lua_type(L, index) == LUA_TNUMBER) {
        double d = lua_isinteger(L, index) ? static_cast<double>(lua_tointeger(L, index)) : lua_tonumber(L, index);
        // Floors, then clamps to ±1e6: -2.5 gives -3 and 5e9 gives 1000000. NaN and infinities
        // fall through to the error.
        if (std::isfinite(d)) return static_cast<int32_t>(std::clamp(std::floor(d), -1e6, 1e6));
    }
    fail(L, name, fmt::format("{} must be a number, not {}", what, shown(L, index)));
}

uint32_t color(lua_State* L, std::string_view name, int index, uint32_t fallback) {
    switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
        return fallback;
    case LUA_TBOOLEAN:
        // false means fully transparent (0); true falls through to the error.
        if (!lua_toboolean(L, index)) return 0;
        break;
    case LUA_TNUMBER:
        if (auto w = whole(L, index); w && *w >= 0 && *w <= 0xFFFFFFFFll) {
            auto v = static_cast<uint32_t>(*w);
            // Numbers below 0x01000000 are read as 0xRRGGBB and made opaque: 0xFF0000 becomes
            // 0xFFFF0000, and 0 becomes opaque black. Transparency therefore needs false or a name
            // such as "clear".
            return v < 0x01000000u ? (v | 0xFF000000u) : v;
        }
        break;
    case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L, index, &len);
        if (auto c = draw::Color::parse(std::string_view(s, len))) return *c;
        break;
    }
    default:
        break;
    }
    fail(L, name,
         fmt::format("{} is not a colour; give 0xRRGGBB, 0xAARRGGBB, \"#RRGGBBAA\" or a name such as \"red\"",
                     shown(L, index)));
}

void function(lua_State* L, std::string_view name, int index) {
    if (lua_type(L, index) != LUA_TFUNCTION)
        fail(L, name, fmt::format("give a function to call, not {}", shown(L, index)));
}

uint8_t slot_number(lua_State* L, std::string_view name, int index) {
    auto w = whole(L, index);
    // Slots run from 1 to 9 and stay 1-based, unlike numbered. An omitted slot is an error.
    if (!w || *w < 1 || *w > 9) fail(L, name, fmt::format("the slot must be {} to {}, not {}", 1, 9, shown(L, index)));
    return static_cast<uint8_t>(*w);
}

// ---- queues ----------------------------------------------------------------------------

void draw(lua_State* L, draw::Draw command) {
    auto s = state_mut_or_raise(L);
    // Past MAX_DRAWS, further draws are dropped silently. Only text draws are also charged to the
    // byte budget, and a refused text is dropped too.
    if (s->output.draws.size() >= MAX_DRAWS) return;
    if (auto* text = std::get_if<draw::Text>(&command); text && !text_fits(*s, text->text.size())) return;
    s->output.draws.push_back(std::move(command));
}

bool text_fits(State& s, size_t bytes) {
    // The min keeps the subtraction from wrapping once output_bytes has reached the cap. After the
    // note is written, every later text is refused while output_noted stays set, even text that
    // would fit.
    if (bytes <= MAX_OUTPUT_BYTES - std::min(s.output_bytes, MAX_OUTPUT_BYTES) && !s.output_noted) {
        s.output_bytes += bytes;
        return true;
    }
    if (!s.output_noted) {
        // The note goes through log, so it is itself subject to the line cap.
        s.output_noted = true;
        log(s.output.lines, fmt::format("(more than {} KiB of text since the last frame; the rest is left out)",
                                        MAX_OUTPUT_BYTES >> 10));
    }
    return false;
}

void log(std::vector<std::string>& lines, std::string line) {
    // Keeps MAX_LINES lines, adds one note as the next line and drops everything after it, so the
    // vector holds at most MAX_LINES + 1 entries.
    if (lines.size() < MAX_LINES)
        lines.push_back(std::move(line));
    else if (lines.size() == MAX_LINES)
        lines.push_back(fmt::format("(more than {} lines since the last frame; the rest are left out)", MAX_LINES));
}

void request_state(lua_State* L, StateRequest::Kind kind, uint8_t slot) {
    auto s = state_mut_or_raise(L);
    auto& requests = s->output.requests;
    StateRequest r{kind, slot};
    // A request equal to the one just queued is dropped. Save 1 twice in a row queues one request,
    // but save 1, load 1, save 1 queues three.
    if (!requests.empty() && requests.back() == r) return;
    if (requests.size() >= MAX_REQUESTS) {
        // Only the first refusal logs a note while states_noted stays set.
        if (!s->states_noted) {
            s->states_noted = true;
            log(s->output.lines,
                fmt::format("(more than {} states asked for since the last frame; the rest are left out)",
                            MAX_REQUESTS));
        }
        return;
    }
    requests.push_back(r);
}

// ---- tables ----------------------------------------------------------------------------

void emu(lua_State* L) {
    // Each table builder leaves its new table on top of the stack for the caller to store.
    lua_createtable(L, 0, 9);
    set_function(L, "frame", guarded<emu_frame>);
    set_function(L, "system", guarded<emu_system>);
    // frameadvance is a Lua function that yields the running coroutine. coroutine.yield is
    // captured in a local when the chunk runs, so later changes to the global do not affect it.
    static constexpr std::string_view ADVANCE = "local yield = coroutine.yield\nreturn function() yield() end";
    // The chunk is accepted only as text; a load failure raises the error message left on the
    // stack.
    if (luaL_loadbufferx(L, ADVANCE.data(), ADVANCE.size(), "=emu.frameadvance", "t") != LUA_OK) detail::raise(L);
    // Running the chunk returns the inner function, which becomes emu.frameadvance.
    lua_call(L, 0, 1);
    lua_setfield(L, -2, "frameadvance");
    set_function(L, "on_frame", guarded<emu_on_frame>);
    set_function(L, "on_exec", guarded<emu_on_exec>);
    set_function(L, "pause", guarded<emu_pause>);
    set_function(L, "save_state", guarded<emu_save_state>);
    set_function(L, "load_state", guarded<emu_load_state>);
    set_function(L, "registers", guarded<emu_registers>);
}

void memory(lua_State* L) {
    lua_createtable(L, 0, 6);
    // Builds one read and one write closure per width, each carrying its width as upvalue 1.
    for (int width : {1, 2, 4}) {
        lua_pushinteger(L, width);
        lua_pushcclosure(L, guarded<memory_read>, 1);
        lua_setfield(L, -2, READ_NAMES[width] + 7);
        lua_pushinteger(L, width);
        lua_pushcclosure(L, guarded<memory_write>, 1);
        lua_setfield(L, -2, WRITE_NAMES[width] + 7);
    }
}

void joypad(lua_State* L) {
    lua_createtable(L, 0, 2);
    set_function(L, "get", guarded<joypad_get>);
    set_function(L, "set", guarded<joypad_set>);
}

void gui(lua_State* L) {
    lua_createtable(L, 0, 2);
    set_function(L, "text", guarded<gui_text>);
    set_function(L, "box", guarded<gui_box>);
}

void console(lua_State* L) {
    lua_createtable(L, 0, 1);
    set_function(L, "log", guarded<console_log>);
}

}  // namespace emu_script::api

namespace emu_script::detail {

// Turns a busy state into a Lua error raised at the caller, so host functions can dereference the
// result directly.
api::StateMut state_mut_or_raise(lua_State* L) {
    auto s = api::state_mut(L);
    if (!s) raise_text(L, s.error());
    return std::move(s.value());
}

api::StateRef state_or_raise(lua_State* L) {
    auto s = api::state(L);
    if (!s) raise_text(L, s.error());
    return std::move(s.value());
}

}  // namespace emu_script::detail
