#pragma once
// The "gamepad" thread: reads every connected pad through a gamepad facility, names buttons and
// stick directions, turns the right sticks into pointer motion and sends PadEvents to the UI.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "emu_core/channel.hpp"
#include "emu_core/result.hpp"

namespace uifw {
class GamepadSink;
}

namespace kivrel::gamepad {

struct PadEvent {
    struct Input {
        std::string pad;    // 32 lowercase hex digits
        std::string input;  // "South", "LeftStickUp", …
        bool pressed = false;
        bool operator==(const Input&) const = default;
    };
    // Right-stick pointer motion since the previous Move: full deflection for one second is
    // length 1; x to the right, y downwards.
    struct Move {
        float dx = 0;
        float dy = 0;
        bool operator==(const Move&) const = default;
    };
    std::variant<Input, Move> kind;
    bool operator==(const PadEvent&) const = default;
};

using PadSender = emu_core::Sender<PadEvent>;
using PadReceiver = emu_core::Receiver<PadEvent>;

using PadGuid = std::array<uint8_t, 16>;
std::string pad_id(const PadGuid& guid);

enum class Axis : uint8_t { LeftX, LeftY, RightX, RightY, Other };

// One event of the facility. Stick values run -1 … 1, positive to the right and up.
struct FacilityEvent {
    enum class Kind : uint8_t { Connected, Disconnected, ButtonDown, ButtonUp, Axis, Other };
    Kind kind = Kind::Other;
    int32_t handle = -1;
    PadGuid guid{};
    std::string button;  // the button's input name, "Unknown" when it has none
    Axis axis = Axis::Other;
    float value = 0;
};

// Where the thread reads pads from.
class Facility {
public:
    virtual ~Facility() = default;
    // The next event, waiting at most `timeout`; none on timeout.
    virtual std::optional<FacilityEvent> wait(std::chrono::milliseconds timeout) = 0;
};

using Opener = std::function<emu_core::Result<std::unique_ptr<Facility>, std::string>()>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Called after each event the thread sent, so the receiving side can wake up and drain it.
using Wake = std::function<void()>;

// The thread body; returns when the channel closes or the facility cannot be opened.
void run(PadSender tx, const Opener& open, const Clock& now = {}, const Wake& wake = {});
// Starts the "gamepad" thread (the caller joins it after closing the channel); none, with a
// message on stderr, when it cannot start.
std::optional<std::thread> spawn(PadSender tx, Opener open, Wake wake = {});

// The facility over the SDL game controller events that the UI framework drains into `sink`.
// `init_error` is SDL's reason when the UI thread could not start game controllers.
Opener sdl_opener(std::shared_ptr<uifw::GamepadSink> sink, std::optional<std::string> init_error);

}  // namespace kivrel::gamepad
