#pragma once
// What a session tells the UI, and the sending side that wakes the UI for each event.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "emu_core/channel.hpp"

namespace kivrel::emulator {

struct Event {
    enum class Kind : uint8_t {
        Frame = 0,        // a new frame is in Latest
        Snapshot = 1,     // a new debugger snapshot is in Latest
        StateSaved = 2,   // value: the slot
        StateLoaded = 3,  // value: the slot
        Failed = 4,       // text: what failed and why; value 1: the failure of what the last notice told
        Notice = 5,       // text
        Warning = 6,      // text: about the battery saves
        Recording = 7,    // value: 1 started, 0 ended
        Resumed = 8,      // value: 1 continued from the resume point, 0 the saves had changed
        Ended = 9,        // text: the core ended by itself
        Output = 10,      // text: a line the running script wrote, "{script}: {line}"
    };
    Kind kind = Kind::Frame;
    uint8_t value = 0;
    std::string text;
    bool by_script = false;  // StateSaved, StateLoaded: the running script asked for it, not the player

    static Event frame() { return {Kind::Frame, 0, {}}; }
    static Event snapshot() { return {Kind::Snapshot, 0, {}}; }
    static Event state_saved(uint8_t slot, bool by_script = false) { return {Kind::StateSaved, slot, {}, by_script}; }
    static Event state_loaded(uint8_t slot, bool by_script = false) { return {Kind::StateLoaded, slot, {}, by_script}; }
    static Event failed(std::string t, bool of_last_notice = false) {
        return {Kind::Failed, static_cast<uint8_t>(of_last_notice), std::move(t)};
    }
    static Event notice(std::string t) { return {Kind::Notice, 0, std::move(t)}; }
    static Event warning(std::string t) { return {Kind::Warning, 0, std::move(t)}; }
    static Event recording(bool on) { return {Kind::Recording, static_cast<uint8_t>(on), {}}; }
    static Event resumed(bool continued) { return {Kind::Resumed, static_cast<uint8_t>(continued), {}}; }
    static Event ended(std::string t) { return {Kind::Ended, 0, std::move(t)}; }
    static Event output(std::string t) { return {Kind::Output, 0, std::move(t)}; }

    // The line written to standard error when the UI is gone, or none for silent events.
    std::optional<std::string> log_text() const;

    bool operator==(const Event&) const = default;
};

// The sending end of the event channel with the UI's waker, which runs after every
// event queued (from the emulation thread or a screenshot thread).
class EventSink {
public:
    EventSink(emu_core::Sender<Event> sender, std::function<void()> wake)
        : sender_(std::move(sender)), wake_(std::move(wake)) {}

    // False when the UI has dropped its receiver; the event is then lost.
    bool send(Event event) const {
        if (!sender_.send(std::move(event))) return false;
        if (wake_) wake_();
        return true;
    }

private:
    emu_core::Sender<Event> sender_;
    std::function<void()> wake_;
};

}  // namespace kivrel::emulator
