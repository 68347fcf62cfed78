#pragma once
// One sandboxed Lua 5.4 script run beside a game on the emulation thread.
//
//   auto made = emu_script::Script::create("intro.lua", source);   // no script code runs yet
//   auto failure = made.value()->start(core);                       // main body to its first frame wait
//   per frame: auto run = script->run_frame(core, inputs, audio, stops);
//              if (run.result.frame_finished) failure = script->after_frame(core, inputs);
//              auto out = script->take_output();                      // lines, draws, joypads, requests
//
// Every call answers a failure text when the script failed; the script is then done.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/debug.hpp"
#include "emu_core/result.hpp"
#include "emu_script/draw.hpp"
#include "emu_script/joypad.hpp"

struct lua_State;

namespace emu_script {

namespace detail {
struct Host;
}

struct StateRequest {
    enum class Kind : uint8_t { Save = 0, Load = 1 };
    Kind kind = Kind::Save;
    uint8_t slot = 1;  // 1 to 9
    bool operator==(const StateRequest&) const = default;
};

// What the script produced since the session last took it.
struct Output {
    std::vector<std::string> lines;           // at most 1,000 and one note
    std::vector<draw::Draw> draws;            // at most 10,000
    std::vector<joypad::Joypad> joypads;      // per player index
    std::vector<StateRequest> requests;       // at most 18
    bool pause = false;
};

struct FrameRun {
    emu_core::debug::RunResult result;
    std::optional<std::string> failure;
};

class Script {
public:
    // Builds the sandbox, the script tables and the main body from the source text
    // (precompiled chunks are refused); the failure text when it cannot.
    static emu_core::Result<std::unique_ptr<Script>, std::string> create(std::string_view name,
                                                                         std::string_view source);
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // Records the core's facts and runs the main body to its first frame wait or its end.
    std::optional<std::string> start(emu_core::Core& core);
    // Runs one frame, stopping at the script's execution breakpoints to run their functions.
    FrameRun run_frame(emu_core::Core& core, std::span<const emu_core::PlayerInput> inputs,
                       emu_core::core::Samples& audio, const emu_core::debug::Stops& stops);
    // After a completed frame: resumes the main body, then runs the frame functions.
    std::optional<std::string> after_frame(emu_core::Core& core, std::span<const emu_core::PlayerInput> inputs);
    // The distinct (CPU, address) pairs of the execution functions, in order of registration.
    std::vector<emu_core::debug::Breakpoint> breakpoints() const;
    // Runs the execution functions registered for that CPU and address.
    std::optional<std::string> at_breakpoint(emu_core::Core& core, size_t cpu, uint32_t address);

    // Takes what the script produced (leaving nothing) and clears the state-request note.
    Output take_output();
    // The main body has ended and no frame or execution function is registered.
    bool finished() const;

    lua_State* lua() const { return lua_; }

private:
    Script() = default;
    template <class Work>
    std::optional<std::string> call(emu_core::Core& core, Work&& work);
    bool main_resumable() const;

    std::unique_ptr<detail::Host> host_;
    lua_State* lua_ = nullptr;
    lua_State* main_ = nullptr;  // the main body's coroutine while it can run
    int main_ref_ = -1;
};

}  // namespace emu_script
