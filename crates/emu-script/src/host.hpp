#pragma once
// What the host keeps beside a Lua state: the allocator's count, the budget, the host data
// and the core lent for the current call. Reached through the allocator's user data.

#include <lua.hpp>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "emu_core/core.hpp"
#include "emu_script/api.hpp"
#include "emu_script/sandbox.hpp"

namespace emu_script::detail {

struct Host {
    size_t used = 0;
    bool refuse = false;  // refuse every growing allocation (raises a memory error on purpose)
    sandbox::Budget budget;
    bool stopping = false;                 // the stop signal is unwinding the current call
    std::optional<std::string> internal;   // an internal failure behind the stop
    api::State state;
    int borrows = 0;  // > 0 shared, -1 exclusive
    emu_core::Core* lent = nullptr;
    uint64_t lend_id = 0;
};

inline Host& host_of(lua_State* L) {
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return *static_cast<Host*>(ud);
}

inline constexpr const char* HOST_KEY = "emu_script.host";
inline constexpr const char* TOSTRING_KEY = "emu_script.tostring";

void* allocate(void* ud, void* ptr, size_t old_size, size_t new_size);
void count_hook(lua_State* L, lua_Debug* ar);
// Adds instructions to the budget; past the limit, raises the stop with the location of the
// hook's function (ar) or of the calling Lua code.
void charge(lua_State* L, uint64_t instructions, lua_Debug* ar);
// Replaces pcall, xpcall, load and the coroutine functions that catch errors by versions
// that pass the stop signal on.
void guard_catchers(lua_State* L);
// Replaces the string and table functions whose work grows with their input by versions
// that charge it to the budget (the pattern functions run on a metered matcher).
void meter_library(lua_State* L);

[[noreturn]] inline void raise(lua_State* L) {
    lua_error(L);
    std::abort();
}
// Raises the stop signal, which no script code can catch.
[[noreturn]] void raise_stop(lua_State* L);
// Raises a memory error as an allocation failure would.
[[noreturn]] void raise_memory_error(lua_State* L);
[[noreturn]] void raise_text(lua_State* L, std::string_view text);

// "name:line: " of the function at that level, or nothing.
std::string location(lua_State* L, int level);
std::string location(lua_State* L, lua_Debug* ar);

// A host function that turns a C++ exception into the stop signal.
template <lua_CFunction F>
int guarded(lua_State* L) {
    std::optional<std::string> problem;
    try {
        return F(L);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    Host& h = host_of(L);
    h.internal = std::move(problem);
    h.stopping = true;
    raise_stop(L);
}

// Exclusive access to the host data inside a Lua call; raises when it is busy.
api::StateMut state_mut_or_raise(lua_State* L);
api::StateRef state_or_raise(lua_State* L);

}  // namespace emu_script::detail
