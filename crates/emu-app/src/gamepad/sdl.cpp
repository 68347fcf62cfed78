// The gamepad facility over SDL's game controller events, which the UI thread drains from SDL's
// one event queue into the framework's gamepad sink.

#include <SDL.h>

#include <map>

#include "gamepad/gamepad.hpp"
#include "uifw/gamepad.hpp"

namespace kivrel::gamepad {

namespace {

// Buttons are named by position rather than by label, so SDL's A is South. The shoulders take the
// Trigger names, while the analogue triggers become Trigger2 in trigger(). Any other button is
// Unknown.
const char* button_name(int b) {
    switch (b) {
        case SDL_CONTROLLER_BUTTON_A: return "South";
        case SDL_CONTROLLER_BUTTON_B: return "East";
        case SDL_CONTROLLER_BUTTON_X: return "West";
        case SDL_CONTROLLER_BUTTON_Y: return "North";
        case SDL_CONTROLLER_BUTTON_BACK: return "Select";
        case SDL_CONTROLLER_BUTTON_GUIDE: return "Mode";
        case SDL_CONTROLLER_BUTTON_START: return "Start";
        case SDL_CONTROLLER_BUTTON_LEFTSTICK: return "LeftThumb";
        case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return "RightThumb";
        case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return "LeftTrigger";
        case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return "RightTrigger";
        case SDL_CONTROLLER_BUTTON_DPAD_UP: return "DPadUp";
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return "DPadDown";
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return "DPadLeft";
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return "DPadRight";
        default: return "Unknown";
    }
}

// Turns the sink's SDL controller events into FacilityEvents. It keeps per-controller trigger
// state so that analogue triggers can be reported as button presses and releases.
class SdlFacility final : public Facility {
public:
    explicit SdlFacility(std::shared_ptr<uifw::GamepadSink> sink) : sink_(std::move(sink)) {}

    std::optional<FacilityEvent> wait(std::chrono::milliseconds timeout) override {
        // No event from the sink within the timeout yields none.
        auto g = sink_->wait(timeout);
        if (!g) return std::nullopt;
        FacilityEvent e;
        e.handle = g->instance;
        e.guid = g->guid;
        using K = uifw::GamepadEvent::Kind;
        switch (g->kind) {
            case K::Added: e.kind = FacilityEvent::Kind::Connected; break;
            case K::Removed:
                e.kind = FacilityEvent::Kind::Disconnected;
                // Dropping the trigger state makes a returning instance start with both triggers
                // released.
                triggers_.erase(g->instance);
                break;
            case K::ButtonDown:
            case K::ButtonUp:
                e.kind = g->kind == K::ButtonDown ? FacilityEvent::Kind::ButtonDown : FacilityEvent::Kind::ButtonUp;
                e.button = button_name(g->button);
                break;
            case K::Axis: {
                // SDL axes run from -32768 to 32767, so the lowest value would come out just below
                // -1 and is clamped.
                float v = g->value / 32767.0f;
                if (v < -1) v = -1;
                e.kind = FacilityEvent::Kind::Axis;
                e.value = v;
                switch (g->axis) {
                    case SDL_CONTROLLER_AXIS_LEFTX: e.axis = Axis::LeftX; break;
                    case SDL_CONTROLLER_AXIS_LEFTY: e.axis = Axis::LeftY, e.value = -v; break;  // SDL: down is positive
                    case SDL_CONTROLLER_AXIS_RIGHTX: e.axis = Axis::RightX; break;
                    case SDL_CONTROLLER_AXIS_RIGHTY: e.axis = Axis::RightY, e.value = -v; break;
                    case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
                    case SDL_CONTROLLER_AXIS_TRIGGERRIGHT: return trigger(*g, v, std::move(e));
                    // The gamepad thread's handler ignores Axis::Other events.
                    default: e.axis = Axis::Other; break;
                }
                break;
            }
        }
        return e;
    }

private:
    // Analogue triggers count as buttons: pressed from half way, released below a third.
    std::optional<FacilityEvent> trigger(const uifw::GamepadEvent& g, float v, FacilityEvent e) {
        bool left = g.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT;
        // operator[] creates a pad's entry with both triggers up; index 0 is the left trigger and
        // index 1 the right.
        bool& down = triggers_[g.instance][left ? 0 : 1];
        // For example, 0.6 presses, 0.4 keeps the trigger down, and 0.2 releases it.
        bool next = down ? v >= 0.3f : v >= 0.5f;
        if (next == down) {
            // An unchanged trigger still yields an event, of kind Other, which the thread's
            // handler ignores. This leaves none meaning a timeout, as the interface describes.
            e.kind = FacilityEvent::Kind::Other;
            return e;
        }
        down = next;
        e.kind = next ? FacilityEvent::Kind::ButtonDown : FacilityEvent::Kind::ButtonUp;
        e.button = left ? "LeftTrigger2" : "RightTrigger2";
        return e;
    }

    std::shared_ptr<uifw::GamepadSink> sink_;
    std::map<int32_t, std::array<bool, 2>> triggers_;
};

}  // namespace

// The returned opener checks SDL's start-up error first, then that a sink exists. Each call makes
// a new facility over the same shared sink.
Opener sdl_opener(std::shared_ptr<uifw::GamepadSink> sink, std::optional<std::string> init_error) {
    return [sink = std::move(sink), init_error = std::move(init_error)]()
               -> emu_core::Result<std::unique_ptr<Facility>, std::string> {
        if (init_error) return emu_core::err(*init_error);
        if (!sink) return emu_core::err(std::string("no game controller events"));
        return std::unique_ptr<Facility>(std::make_unique<SdlFacility>(sink));
    };
}

}  // namespace kivrel::gamepad
