#pragma once
// The script tables' shared pieces: the host data inside a Lua state, the argument
// conversions and the failure rule. Functions taking a lua_State* run inside Lua calls;
// those that fail raise a Lua error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu_core/debug.hpp"
#include "emu_core/input.hpp"
#include "emu_core/result.hpp"
#include "emu_script/draw.hpp"
#include "emu_script/script.hpp"

struct lua_State;

namespace emu_script::api {

inline constexpr size_t MAX_LINES = 1000;
inline constexpr size_t MAX_DRAWS = 10000;
inline constexpr size_t MAX_REQUESTS = 18;
// Bytes of text (console lines and drawn texts together) queued between two takes.
inline constexpr size_t MAX_OUTPUT_BYTES = size_t(256) << 10;

// The host data of one script.
struct State {
    std::vector<emu_core::PlayerInput> inputs;  // the last completed frame's
    Output output;
    std::vector<int> on_frame;                                        // registry references
    std::vector<std::pair<emu_core::debug::Breakpoint, int>> on_exec;  // with registry references
    std::string system;
    uint32_t players = 1;
    uint32_t screens = 0;
    uint32_t cpus = 0;
    uint64_t frame = 0;
    bool states_noted = false;
    size_t output_bytes = 0;  // text queued since the last take
    bool output_noted = false;
};

// Shared access; released when dropped.
class StateRef {
public:
    StateRef(StateRef&& o) noexcept : borrows_(std::exchange(o.borrows_, nullptr)), state_(o.state_) {}
    StateRef& operator=(StateRef&&) = delete;
    ~StateRef() {
        if (borrows_) --*borrows_;
    }
    const State& operator*() const { return *state_; }
    const State* operator->() const { return state_; }

private:
    friend emu_core::Result<StateRef, std::string> state(lua_State*);
    StateRef(int* borrows, const State* s) : borrows_(borrows), state_(s) {}
    int* borrows_;
    const State* state_;
};

// Exclusive access; released when dropped.
class StateMut {
public:
    StateMut(StateMut&& o) noexcept : borrows_(std::exchange(o.borrows_, nullptr)), state_(o.state_) {}
    StateMut& operator=(StateMut&&) = delete;
    ~StateMut() {
        if (borrows_) *borrows_ = 0;
    }
    State& operator*() const { return *state_; }
    State* operator->() const { return state_; }

private:
    friend emu_core::Result<StateMut, std::string> state_mut(lua_State*);
    StateMut(int* borrows, State* s) : borrows_(borrows), state_(s) {}
    int* borrows_;
    State* state_;
};

// "the script's state is busy" when the host data is missing or held (exclusively, for state).
emu_core::Result<StateRef, std::string> state(lua_State* lua);
emu_core::Result<StateMut, std::string> state_mut(lua_State* lua);

// Raises "{location}{what}: {detail}", the location being the calling Lua line's
// "name:line: " or nothing.
[[noreturn]] void fail(lua_State* lua, std::string_view what, std::string_view detail);
// Pushes the host function of that name ("read", "write", "registers"); fails outside a call.
void host(lua_State* lua, const char* name);

// How a value shows inside an error message.
std::string shown(lua_State* lua, int index);
// An integer, or a float without fraction of magnitude at most 9e15.
std::optional<int64_t> whole(lua_State* lua, int index);
uint32_t address(lua_State* lua, std::string_view name, int index);
// A 1-based number among `count` things, returned 0-based; nil is the first.
uint32_t numbered(lua_State* lua, std::string_view name, std::string_view what, int index, uint32_t count);
int32_t coordinate(lua_State* lua, std::string_view name, std::string_view what, int index);
uint32_t color(lua_State* lua, std::string_view name, int index, uint32_t fallback);
void function(lua_State* lua, std::string_view name, int index);
uint8_t slot_number(lua_State* lua, std::string_view name, int index);
// The value as Lua's original tostring writes it, read as UTF-8; only its first `limit` + 1
// characters are read (enough for `cut` at that limit), so a huge string costs nothing.
std::string to_text(lua_State* lua, int index, size_t limit = SIZE_MAX);
// At most `limit` code points, then "…".
std::string cut(std::string_view text, size_t limit);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Queues with the output's limits.
void draw(lua_State* lua, draw::Draw command);
void log(std::vector<std::string>& lines, std::string line);
// Whether `bytes` more text fit in the output since the last take; the first refusal adds a
// note to the lines.
bool text_fits(State& s, size_t bytes);
void request_state(lua_State* lua, StateRequest::Kind kind, uint8_t slot);

// The script tables, each pushed onto the stack.
void emu(lua_State* lua);
void memory(lua_State* lua);
void joypad(lua_State* lua);
void gui(lua_State* lua);
void console(lua_State* lua);

}  // namespace emu_script::api
