#pragma once
// A user script as the session drives it. The Lua host implements Script; the session
// starts it, runs frames through it and carries out what it asks for.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/debug.hpp"
#include "emu_core/result.hpp"

namespace kivrel::scripting {

// One drawing request of a script, in the script host's own form.
using Draw = std::any;
using Drawings = std::vector<Draw>;

// Buttons a script forces down or up for one console.
struct Joypad {
    uint16_t down = 0;
    uint16_t up = 0;
    // Forced down wins, then forced up, else the button as given.
    uint16_t apply(uint16_t buttons) const {
        return static_cast<uint16_t>((buttons | down) & ~(up & ~down));
    }
    bool operator==(const Joypad&) const = default;
};

struct StateRequest {
    enum class Kind : uint8_t { Save = 0, Load = 1 };
    Kind kind = Kind::Save;
    uint8_t slot = 0;
    bool operator==(const StateRequest&) const = default;
};

// What a script produced since the last time it was asked.
struct Output {
    std::vector<std::string> log;
    Drawings drawings;
    std::vector<Joypad> joypads;  // one per console
    std::vector<StateRequest> states;
    bool pause = false;
};

class Script {
public:
    virtual ~Script() = default;
    // Runs the main body up to its first frame wait or its end; the error text if it failed.
    virtual std::optional<std::string> start(emu_core::Core& core) = 0;
    // One frame with the script's execution callbacks as extra breakpoints.
    struct Run {
        emu_core::debug::RunResult result;
        std::optional<std::string> error;
    };
    virtual Run run_frame(emu_core::Core& core, std::span<const emu_core::PlayerInput> inputs,
                          emu_core::core::Samples& sound, const emu_core::debug::Stops& stops) = 0;
    // Resumes the script after a finished frame and runs its frame callbacks.
    virtual std::optional<std::string> after_frame(emu_core::Core& core,
                                                   std::span<const emu_core::PlayerInput> inputs) = 0;
    // Takes (and empties) what the script asked for.
    virtual Output take_output() = 0;
    // The main body has ended and no frame or execution callbacks remain.
    virtual bool finished() const = 0;
};

// Builds a script from its name and source, or the host's error text.
using Factory =
    std::function<emu_core::Result<std::unique_ptr<Script>, std::string>(const std::string& name,
                                                                          const std::string& source)>;

// A running script of the session.
struct Running {
    std::string name;
    std::unique_ptr<Script> script;
    std::vector<Joypad> joypads;
    std::optional<std::string> pending_log;
    std::optional<std::chrono::steady_clock::time_point> last_log;
};

// "{error} · script stopped" when the error already names the script, else
// "{name}: {error} · script stopped".
std::string failure(std::string_view name, std::string_view error);

}  // namespace kivrel::scripting
