#pragma once
// The instruction budget of one call into a script.

#include <cstdint>
#include <optional>
#include <string>

struct lua_State;

namespace emu_script::sandbox {

inline constexpr uint64_t HOOK_STEP = 10'000;
// Coroutines made by scripts count in smaller steps, and each is charged one step when made,
// so instructions a coroutine runs after its last count are never free.
inline constexpr uint64_t COROUTINE_STEP = 1'000;
inline constexpr uint64_t INSTRUCTION_LIMIT = 100'000'000;
inline constexpr size_t MEMORY_LIMIT = size_t(64) << 20;

struct Budget {
    uint64_t count = 0;                  // VM instructions since the last reset, in steps of HOOK_STEP
    std::optional<std::string> message;  // set once count passed the limit
};

// The budget's stop message when the current call ran out of instructions.
std::optional<std::string> spent(lua_State* lua);

}  // namespace emu_script::sandbox
