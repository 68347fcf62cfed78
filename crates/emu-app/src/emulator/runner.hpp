/*
 * Declares the state the emulation thread keeps for one loaded game, and the loop that drives it.
 * A Runner is built from the loaded game, its services, an event sink and two shared handles, then
 * run reads Command values from a receiver. Debugging groups the debugger's stop points, its
 * stepping mode, its view and its last stop outcome, so the loop can consult them between frames.
 * Media, clock, the Latest handle, the audible flag and the script drawings are held through
 * shared pointers, so other owners can share them.
 */
#pragma once
// The emulation thread's state and its frame loop: one session, owned by that thread.

#include <atomic>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "debugger/debugger.hpp"
#include "emu_core/channel.hpp"
#include "emulator/cheats.hpp"
#include "emulator/command.hpp"
#include "emulator/event.hpp"
#include "emulator/latest.hpp"
#include "emulator/services.hpp"
#include "latch/latch.hpp"
#include "refresh/refresh.hpp"
#include "scripting/scripting.hpp"
#include "turbo/turbo.hpp"

namespace kivrel::emulator {

// The debugger's hold on the running machine.
struct Debugging {
    // No stepping mode is active; free() tests for exactly this alternative.
    struct Free {};
    // Carries the index of the CPU to advance, zero by default.
    struct Step {
        size_t cpu = 0;
    };
    // Pairs a CPU index with a 32-bit target value, both zero by default.
    struct StepOver {
        size_t cpu = 0;
        uint32_t target = 0;
    };
    struct NextFrame {};
    using Mode = std::variant<Free, Step, StepOver, NextFrame>;

    emu_core::debug::Stops stops;
    // Starts as Free, so a new session runs with no debugger hold.
    Mode mode = Free{};
    debugger::View view;
    debugger::Outcome last_stop;  // kind 4: none

    // True only while mode holds Free; any of the other three modes makes it false.
    bool free() const { return std::holds_alternative<Free>(mode); }
};

class Runner {
public:
    // The game and services are taken by value, while the Latest and audible handles are shared
    // pointers that other owners may keep alive after the runner is gone.
    Runner(Loaded loaded, Services services, EventSink events, std::shared_ptr<Latest> latest,
           std::shared_ptr<std::atomic<bool>> audible);
    ~Runner();

    // The frame loop; returns when the command channel closes or the core ends.
    void run(emu_core::Receiver<Command>& commands);

    void apply(Command command);
    void tell(Event event);
    void publish();
    void jumped();
    void clear_latches();
    void say_saves();
    void settle(const debugger::Outcome& outcome);
    void obey_script(std::optional<std::string> error, bool starting = false);
    emu_core::Result<void, Error> save_checkpoint(uint8_t slot);
    void finish_recording(std::unique_ptr<Recorder> recording);

private:
    void on(Command::Input& c);
    void on(Command::Turbo& c);
    void on(Command::Release& c);
    void on(Command::Speed& c);
    void on(Command::DisplayPeriod& c);
    void on(Command::Rewind& c);
    void on(Command::TogglePause& c);
    void on(Command::Reset& c);
    void on(Command::SaveState& c);
    void on(Command::LoadState& c);
    void on(Command::SaveCheckpoint& c);
    void on(Command::LoadCheckpoint& c);
    void on(Command::Debug& c);
    void on(Command::RenderScale& c);
    void on(Command::TextureUpscaling& c);
    void on(Command::Cheats& c);
    void on(Command::Screenshot& c);
    void on(Command::ToggleRecording& c);
    void on(Command::RunScript& c);
    void on(Command::StopScript& c);

    void apply_and_update(Command command);
    void fill_inputs();
    // Takes the inputs vector by non-const reference and reports a debugger Outcome for the frame
    // it runs.
    debugger::Outcome run_one(std::vector<emu_core::PlayerInput>& inputs);
    uint8_t run_state() const;
    // Takes a deadline as an Instant.
    void wait_until(Instant due);

    Loaded game_;
    emu_core::CoreInfo info_;
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<Rewind> rewind_;
    std::shared_ptr<Media> media_;
    scripting::Factory scripts_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<audio::AudioSink> sink_;
    std::unique_ptr<audio::AudioSink> live_output_;  // feeds a game's own sound; never pushed to
    EventSink events_;
    std::shared_ptr<Latest> latest_;
    std::shared_ptr<std::atomic<bool>> audible_;

    std::vector<latch::Latch> latches_;
    std::vector<turbo::Turbo> turbos_;
    FrameCheats cheats_;
    // A session starts with one console.
    uint32_t consoles_ = 1;
    // Starts at 1.0; being optional, it can also hold no speed at all.
    std::optional<double> speed_ = 1.0;
    bool paused_ = false;
    bool mid_frame_ = false;
    bool rewinding_ = false;
    // Empty until a snapshot time has been recorded.
    std::optional<Instant> last_snapshot_;
    Debugging debugging_;
    refresh::Lock pacing_;
    std::unique_ptr<Recorder> recording_;
    std::optional<scripting::Running> script_;
    std::shared_ptr<const scripting::Drawings> script_drawings_;
    std::vector<scripting::Joypad> frame_joypad_;
    std::vector<emu_core::video::Frame> back_frames_;
    std::vector<emu_core::PlayerInput> inputs_;
    emu_core::core::Samples sound_;
    // A counter that starts at zero.
    uint64_t published_ = 0;
};

// The frame period of a core: cycles per frame in nanoseconds at its clock, rounded.
Nanos frame_period(const emu_core::CoreInfo& info);

// A recording's length: "m:ss" below an hour, "h:mm:ss" from an hour on.
std::string video_length(uint64_t seconds);

}  // namespace kivrel::emulator
