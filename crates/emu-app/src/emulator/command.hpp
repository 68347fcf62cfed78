#pragma once
// What the UI asks of a running session.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "debugger/debugger.hpp"
#include "emu_core/input.hpp"
#include "emulator/cheats.hpp"

namespace kivrel::emulator {

struct Command {
    // Replace the console's held input.
    struct Input {
        size_t console = 0;
        emu_core::PlayerInput input;
    };
    // Which buttons repeat and every how many frames.
    struct Turbo {
        size_t console = 0;
        uint16_t buttons = 0;
        uint8_t period = 3;
    };
    // Let go of all the console's input and turbo.
    struct Release {
        size_t console = 0;
    };
    // 1.0 normal; none: as fast as possible.
    struct Speed {
        std::optional<double> factor;
    };
    // The refresh period of the display the window is on.
    struct DisplayPeriod {
        std::optional<std::chrono::nanoseconds> period;
    };
    struct Rewind {
        bool held = false;
    };
    struct TogglePause {};
    struct Reset {};
    // by_script: the running script asked for it, not the player.
    struct SaveState {
        uint8_t slot = 0;
        bool by_script = false;
    };
    struct LoadState {
        uint8_t slot = 0;
        bool by_script = false;
    };
    // Slot 0 is the resume point.
    struct SaveCheckpoint {
        uint8_t slot = 0;
    };
    struct LoadCheckpoint {
        uint8_t slot = 0;
    };
    struct Debug {
        debugger::Command request;
    };
    struct RenderScale {
        uint32_t factor = 1;
    };
    struct TextureUpscaling {
        uint8_t mode = 0;
    };
    struct Cheats {
        size_t console = 0;
        std::vector<Cheat> cheats;
    };
    struct Screenshot {};
    struct ToggleRecording {};
    struct RunScript {
        std::string name;
        std::string source;
    };
    struct StopScript {};

    using Kind = std::variant<Input, Turbo, Release, Speed, DisplayPeriod, Rewind, TogglePause, Reset, SaveState,
                              LoadState, SaveCheckpoint, LoadCheckpoint, Debug, RenderScale, TextureUpscaling,
                              Cheats, Screenshot, ToggleRecording, RunScript, StopScript>;

    template <class T>
    Command(T v) : kind(std::move(v)) {}
    // 0 (Input) to 19 (StopScript).
    uint8_t tag() const { return static_cast<uint8_t>(kind.index()); }

    Kind kind;
};

}  // namespace kivrel::emulator
