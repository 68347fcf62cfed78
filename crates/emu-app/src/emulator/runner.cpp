/*
 * Runs one loaded game on the emulation thread. Each turn of run does three things: it applies
 * queued commands, blocking while paused; it then either steps back through the rewind service or
 * runs one frame; finally it does periodic saving and sleeps until the next due time that pacing
 * gives. apply sends each Command to the on() overload for its kind. publish hands frames, script
 * drawings and a debugger snapshot to the shared Latest under its locks, then signals the window
 * by events. State jumps clear the rewind history, latches and last stop together.
 */
#include "emulator/runner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include <fmt/format.h>

#include "capture/capture.hpp"
#include "trace/trace.hpp"

namespace kivrel::emulator {

using namespace std::chrono_literals;

namespace {
// Joins several lambdas into one visitor, so std::visit calls the one that takes the held
// alternative.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Returns the last path component, or the whole path when it has none, as with a path ending in a
// separator.
std::string file_name(const std::filesystem::path& p) {
    auto name = p.filename();
    return name.empty() ? p.string() : name.string();
}
}  // namespace

// Rounds cycles_per_frame / clock_hz seconds to the nearest nanosecond, taking a zero clock as 1.
// For example, 1000 cycles at 60000 Hz give (10^12 + 30000) / 60000 = 16666667 ns.
Nanos frame_period(const emu_core::CoreInfo& info) {
    uint64_t clock = std::max<uint32_t>(info.clock_hz, 1);
    uint64_t ns = (static_cast<uint64_t>(info.cycles_per_frame) * 1'000'000'000ull + clock / 2) / clock;
    return Nanos(static_cast<int64_t>(ns));
}

// 75 seconds read 1:15. From one hour on, hours show too, so 3725 reads 1:02:05.
std::string video_length(uint64_t s) {
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

Runner::Runner(Loaded loaded, Services services, EventSink events, std::shared_ptr<Latest> latest,
               std::shared_ptr<std::atomic<bool>> audible)
    : game_(std::move(loaded)),
      info_(game_.core->info()),
      storage_(std::move(services.storage)),
      rewind_(std::move(services.rewind)),
      media_(std::move(services.media)),
      scripts_(std::move(services.scripts)),
      clock_(std::move(services.clock)),
      events_(std::move(events)),
      latest_(std::move(latest)),
      audible_(std::move(audible)),
      pacing_(frame_period(info_)),
      script_drawings_(std::make_shared<const scripting::Drawings>()) {
    // There is at least one console, so console 0 always has a latch and a turbo, even when the
    // core reports no players.
    consoles_ = std::max<uint32_t>(info_.players, 1);
    latches_.resize(consoles_);
    turbos_.resize(consoles_);
    // A core with an audio tap gets a live player from the audio service and feeds it directly,
    // gated by audible_. Otherwise the service becomes sink_, which may be null, and run pushes
    // each frame's sound to it.
    if (game_.audio_tap && services.audio) {
        game_.audio_tap(services.audio->play_live(audible_));
        live_output_ = std::move(services.audio);
    } else {
        sink_ = std::move(services.audio);
    }
}

Runner::~Runner() {
    // The workers end before the core they may still refer to, and the core (whose own
    // sound thread may feed the live output) goes before the sound output.
    recording_.reset();
    script_.reset();
    rewind_.reset();
    storage_.reset();
    game_.core.reset();
}

// ---- events -------------------------------------------------------------------------

void Runner::tell(Event event) {
    // The log text is read before the event is moved. When the event cannot be sent, that text
    // goes to stderr instead.
    auto text = event.log_text();
    if (!events_.send(std::move(event)) && text) std::fprintf(stderr, "kivrel: %s\n", text->c_str());
}

void Runner::say_saves() {
    auto m = storage_->take_messages();
    for (auto& w : m.warnings) tell(Event::warning(std::move(w)));
}

// ---- publishing ---------------------------------------------------------------------

uint8_t Runner::run_state() const {
    // Returns 7 while debugging_ is not free. Otherwise it returns the last stop's kind when that
    // is 3 or less, else 5 when paused and 4 when running.
    if (!debugging_.free()) return 7;
    if (debugging_.last_stop.kind <= 3) return debugging_.last_stop.kind;
    return paused_ ? 5 : 4;
}

void Runner::publish() {
    // back_frames_ takes the core's screens and is then swapped with the published screens under
    // the lock. It gets the previous buffers back to fill on the next publish.
    game_.core->screens_into(back_frames_);
    Instant now = clock_->now();
    {
        std::lock_guard l(latest_->frames_lock);
        published_ = ++latest_->frames.count;
        pacing_.published(published_, now);
        back_frames_.swap(latest_->frames.screens);
    }
    {
        std::lock_guard l(latest_->drawings_lock);
        latest_->drawings_list = script_drawings_;
    }
    std::shared_ptr<const debugger::Snapshot> snap;
    // A snapshot is built only while the code view is open on a core with a debugger. Otherwise a
    // null snapshot is stored, replacing any earlier one.
    if (debugging_.view.code != debugger::CodeMode::Closed) {
        if (auto* d = game_.core->debugger()) {
            debugger::Outcome stop = debugging_.last_stop;
            stop.kind = run_state();
            snap = std::make_shared<const debugger::Snapshot>(debugger::build_snapshot(*d, debugging_.view, stop));
        }
    }
    {
        std::lock_guard l(latest_->snapshot_lock);
        latest_->snapshot = snap;
    }
    // A frame or snapshot event is sent only when its pending flag was not already set, so a slow
    // window gets one event however many publishes pass.
    if (!latest_->frame_pending.exchange(true)) (void)events_.send(Event::frame());
    if (snap && !latest_->snapshot_pending.exchange(true)) (void)events_.send(Event::snapshot());
}

// ---- shared routines ----------------------------------------------------------------

void Runner::clear_latches() {
    mid_frame_ = false;
    for (auto& l : latches_) l.clear();
    for (auto& t : turbos_) t.clear();
}

// After the machine jumps to another state, the rewind history no longer leads back from it. Held
// inputs, turbos and the last stop belong to the old state, so all are cleared and the new state
// is published.
void Runner::jumped() {
    rewind_->clear();
    last_snapshot_.reset();
    clear_latches();
    debugging_.last_stop = {};
    publish();
}

void Runner::settle(const debugger::Outcome& outcome) {
    // Kind 4 pauses only a NextFrame request, and only once its frame has finished.
    if (outcome.kind == 4) {
        if (outcome.finished && std::holds_alternative<Debugging::NextFrame>(debugging_.mode)) {
            paused_ = true;
            debugging_.mode = Debugging::Free{};
        }
        return;
    }
    auto* d = game_.core->debugger();
    if (!d) return;
    uint32_t pc = d->pc(outcome.cpu);
    debugger::Outcome o = outcome;
    auto* over = std::get_if<Debugging::StepOver>(&debugging_.mode);
    // Kind 3 stops, and kind 2 stops at the current step-over's target on its cpu (which are
    // recorded as kind 3), pause without a notice. Any other stop is described with the cpu names
    // and the pc.
    if (o.kind == 3) {
    } else if (o.kind == 2 && over && over->cpu == o.cpu && over->target == pc) {
        o.kind = 3;
    } else {
        std::vector<std::string> names;
        for (auto& c : d->cpus()) names.push_back(c.first);
        tell(Event::notice(debugger::describe_stop(o, names, pc)));
    }
    paused_ = true;
    debugging_.mode = Debugging::Free{};
    debugging_.last_stop = o;
}

void Runner::obey_script(std::optional<std::string> error, bool starting) {
    if (!script_) return;
    auto out = script_->script->take_output();
    script_->joypads = std::move(out.joypads);
    // Every log line is printed, but only the newest one waits in pending_log. It is shown once
    // 250 ms have passed since the last line shown; lines overwritten in the meantime are only
    // printed.
    for (const auto& line : out.log) {
        std::printf("%s: %s\n", script_->name.c_str(), line.c_str());
        script_->pending_log = fmt::format("{}: {}", script_->name, line);
    }
    if (!out.log.empty()) std::fflush(stdout);
    std::optional<std::string> line;
    Instant now = clock_->now();
    if (script_->pending_log && (!script_->last_log || now - *script_->last_log >= 250ms)) {
        line = std::move(script_->pending_log);
        script_->pending_log.reset();
        script_->last_log = now;
    }
    script_drawings_ = std::make_shared<const scripting::Drawings>(std::move(out.drawings));
    if (line) tell(Event::output(std::move(*line)));
    // State requests run as ordinary commands marked by_script, so their events say the script
    // made them.
    for (const auto& r : out.states) {
        if (r.kind == scripting::StateRequest::Kind::Save)
            apply(Command::SaveState{r.slot, true});
        else
            apply(Command::LoadState{r.slot, true});
    }
    if (!script_) return;
    if (out.pause && !paused_) {
        paused_ = true;
        debugging_.mode = Debugging::Free{};
        tell(Event::notice(fmt::format("Paused by {}", script_->name)));
    }
    // An error or a finished script drops the script and clears its drawings.
    if (error) {
        std::string name = std::move(script_->name);
        script_.reset();
        script_drawings_ = std::make_shared<const scripting::Drawings>();
        // Failing as it starts, it fails the run "Running {name}" told.
        tell(Event::failed(scripting::failure(name, *error), starting));
    } else if (script_->script->finished()) {
        std::string name = std::move(script_->name);
        script_.reset();
        script_drawings_ = std::make_shared<const scripting::Drawings>();
        tell(Event::notice(fmt::format("{} finished", name)));
    }
}

emu_core::Result<void, Error> Runner::save_checkpoint(uint8_t slot) {
    auto r = storage_->save_checkpoint(*game_.core, slot);
    say_saves();
    return r;
}

void Runner::finish_recording(std::unique_ptr<Recorder> recording) {
    if (!recording) return;
    // The name is read before the recorder is finished and freed. The recording-off event goes out
    // before the outcome.
    std::string name = file_name(recording->path());
    (void)events_.send(Event::recording(false));
    auto done = recording->finish();
    recording.reset();
    if (done)
        tell(Event::notice(fmt::format("Saved {}: {} of video", name, video_length(done.value()))));
    else
        tell(Event::failed(fmt::format("Recording {} failed: {}", name, done.error().chain())));
}

// ---- commands -----------------------------------------------------------------------

void Runner::apply(Command command) {
    std::visit([this](auto& c) { on(c); }, command.kind);
}

void Runner::apply_and_update(Command command) {
    apply(std::move(command));
    // Sound is audible only at exactly normal speed, unpaused and not rewinding. Unlimited speed
    // (an empty speed_) is silent.
    audible_->store(speed_ && *speed_ == 1.0 && !paused_ && !rewinding_);
}

void Runner::on(Command::Input& c) {
    // Commands for a console beyond the core's count are ignored, here and for turbo and release.
    if (c.console < latches_.size()) latches_[c.console].press(c.input);
}

void Runner::on(Command::Turbo& c) {
    if (c.console < turbos_.size()) turbos_[c.console].start(c.buttons, c.period);
}

void Runner::on(Command::Release& c) {
    if (c.console < latches_.size()) latches_[c.console].release();
    if (c.console < turbos_.size()) turbos_[c.console].release();
}

void Runner::on(Command::Speed& c) {
    // Both no factor and +infinity mean unlimited speed, which is stored as an empty speed_.
    if (!c.factor) {
        speed_.reset();
        return;
    }
    double f = *c.factor;
    if (std::isinf(f) && f > 0)
        speed_.reset();  // as fast as possible
    else if (std::isfinite(f) && f > 0)
        speed_ = f;
    // Zero, negative and not-a-number factors are ignored.
}

void Runner::on(Command::DisplayPeriod& c) {
    trace::event("refresh", {c.period ? trace::micros(*c.period) : 0});
    pacing_.set_display_period(c.period);
}

void Runner::on(Command::Rewind& c) {
    // Holding rewind takes effect only on a core that saves a state every frame, while releasing
    // always stops it. Holding on another core tells why and leaves rewinding off.
    bool can = game_.core->saves_every_frame();
    if (can || !c.held) {
        rewinding_ = c.held && can;
    } else {
        tell(Event::notice("No rewind: this game saves states only when you ask"));
        rewinding_ = false;
    }
}

void Runner::on(Command::TogglePause&) {
    bool was = paused_;
    paused_ = !paused_;
    debugging_.mode = Debugging::Free{};
    if (was) debugging_.last_stop = {};
    publish();
    tell(Event::notice(paused_ ? "Paused" : "Resumed"));
}

// Unlike jumped, a reset does not publish. The rewind history, latches and last stop are cleared
// all the same.
void Runner::on(Command::Reset&) {
    game_.core->reset();
    rewind_->clear();
    last_snapshot_.reset();
    clear_latches();
    debugging_.last_stop = {};
    tell(Event::notice("Reset"));
}

void Runner::on(Command::SaveState& c) {
    auto r = storage_->save_state(*game_.core, c.slot);
    // What the save told on its way (a file kept aside) comes first: the window shows it its whole time,
    // and the save's own outcome after it.
    say_saves();
    if (r)
        tell(Event::state_saved(c.slot, c.by_script));
    else
        tell(Event::failed("Could not save state: " + r.error().chain()));
}

void Runner::on(Command::LoadState& c) {
    auto r = storage_->load_state(*game_.core, c.slot);
    if (r) {
        jumped();
        tell(Event::state_loaded(c.slot, c.by_script));
    } else {
        tell(Event::failed("Could not load state: " + r.error().chain()));
    }
}

void Runner::on(Command::SaveCheckpoint& c) {
    auto r = save_checkpoint(c.slot);
    if (!r) tell(Event::failed("Could not save where you left off: " + r.error().chain()));
}

void Runner::on(Command::LoadCheckpoint& c) {
    auto r = storage_->load_checkpoint(*game_.core, c.slot);
    if (!r) {
        tell(Event::failed("Could not pick up where you left off: " + r.error().chain()));
        return;
    }
    // When there is nothing to resume, the machine stays as it is and no event is sent.
    if (r.value() == Resume::Nothing) return;
    jumped();
    (void)events_.send(Event::resumed(r.value() == Resume::Resumed));
}

void Runner::on(Command::Debug& c) {
    auto* d = game_.core->debugger();
    std::visit(Overload{
                   [&](debugger::Command::View& v) { debugging_.view = v.view; },
                   [&](debugger::Command::SetStops& s) {
                       debugging_.stops.breakpoints = std::move(s.breakpoints);
                       debugging_.stops.watchpoints = std::move(s.watchpoints);
                   },
                   [&](debugger::Command::Pause&) {
                       paused_ = true;
                       debugging_.mode = Debugging::Free{};
                   },
                   [&](debugger::Command::Continue&) {
                       paused_ = false;
                       debugging_.mode = Debugging::Free{};
                       debugging_.last_stop = {};
                   },
                   [&](debugger::Command::Step& s) {
                       paused_ = true;
                       debugging_.mode = Debugging::Step{s.cpu};
                       debugging_.last_stop = {};
                   },
                   [&](debugger::Command::StepOver& s) {
                       // When the pc is on a call, the run goes to the instruction after it
                       // through a StepOver target. Any other instruction is a single step.
                       // Without a debugger, nothing changes.
                       if (!d) return;
                       auto ins = d->disassemble(s.cpu, d->pc(s.cpu));
                       if (ins.call)
                           debugging_.mode = Debugging::StepOver{s.cpu, debugger::next_address(ins)};
                       else
                           debugging_.mode = Debugging::Step{s.cpu};
                       paused_ = true;
                       debugging_.last_stop = {};
                   },
                   [&](debugger::Command::NextFrame&) {
                       paused_ = true;
                       debugging_.mode = Debugging::NextFrame{};
                       debugging_.last_stop = {};
                   },
                   [&](debugger::Command::Write& w) {
                       if (d) (void)d->write(w.cpu, w.address, w.value);
                   },
               },
               c.request.kind);
    // Every debug command publishes, so a new view or stop shows at once.
    publish();
}

void Runner::on(Command::RenderScale& c) {
    game_.core->set_render_scale(c.factor);
    publish();
}

void Runner::on(Command::TextureUpscaling& c) { game_.core->set_texture_upscaling(c.mode); }

void Runner::on(Command::Cheats& c) {
    if (c.console >= consoles_) return;
    cheats_.set(*game_.core, static_cast<uint32_t>(c.console), std::move(c.cheats));
}

void Runner::on(Command::Screenshot&) {
    // Needs at least one game path and one player. The file is named after the first path.
    size_t n = std::min<size_t>(game_.paths.size(), info_.players);
    if (n == 0) return;
    auto r = media_->screenshot(game_.paths[0], game_.core->screens(), info_.players, events_);
    if (!r) tell(Event::failed("Could not save a screenshot: " + r.error().chain()));
}

void Runner::on(Command::ToggleRecording&) {
    if (recording_) {
        finish_recording(std::move(recording_));
        return;
    }
    size_t n = std::min<size_t>(game_.paths.size(), info_.players);
    if (n == 0) return;
    auto screens = game_.core->screens();
    RecordingFormat format;
    // Screens at the core's native size, or no screens yet, record at double scale.
    bool native = screens.empty() || (!info_.screens.empty() && screens[0].size() == info_.screens[0]);
    format.scale = native ? 2 : 1;
    // The frame rate is reduced by the gcd, so 60000 Hz at 1000 cycles per frame gives 60/1. g and
    // the denominator are kept at least 1, so zero clocks or cycle counts never divide by zero.
    uint32_t g = std::max<uint32_t>(std::gcd(info_.clock_hz, info_.cycles_per_frame), 1);
    format.rate_numerator = info_.clock_hz / g;
    format.rate_denominator = std::max<uint32_t>(info_.cycles_per_frame / g, 1);
    format.sample_rate = info_.sample_rate;
    format.players = info_.players;
    auto r = media_->record(game_.paths[0], screens, format);
    if (!r) {
        tell(Event::failed("Could not start recording: " + r.error().chain()));
        return;
    }
    recording_ = std::move(r.value());
    tell(Event::notice("Recording to " + file_name(recording_->path()) + capture::where_saved(recording_->path())));
    (void)events_.send(Event::recording(true));
}

void Runner::on(Command::RunScript& c) {
    // Any running script is dropped first, along with its drawings. A script that cannot be made
    // still publishes, so the cleared drawings leave the screen.
    script_.reset();
    script_drawings_ = std::make_shared<const scripting::Drawings>();
    auto made = scripts_(c.name, c.source);
    if (!made) {
        tell(Event::failed(scripting::failure(c.name, made.error())));
        publish();
        return;
    }
    tell(Event::notice("Running " + c.name));
    script_.emplace();
    script_->name = c.name;
    script_->script = std::move(made.value());
    auto error = script_->script->start(*game_.core);
    obey_script(std::move(error), true);
    publish();
}

void Runner::on(Command::StopScript&) {
    if (!script_) {
        tell(Event::notice("No script is running"));
        return;
    }
    // The script is moved out first so its name outlives the reset.
    auto running = std::move(*script_);
    script_.reset();
    script_drawings_ = std::make_shared<const scripting::Drawings>();
    publish();
    tell(Event::notice("Stopped " + running.name));
}

// ---- the frame loop -----------------------------------------------------------------

void Runner::fill_inputs() {
    size_t n = std::min(latches_.size(), turbos_.size());
    inputs_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        auto in = latches_[i].shown();
        // Turbo buttons are ORed into the latched buttons.
        in.buttons = emu_core::Buttons(static_cast<uint16_t>(in.buttons.bits | turbos_[i].pressed()));
        if (script_) {
            // A running script then rewrites the buttons through its joypad for that console.
            // Consoles it gave no joypad get a default one.
            scripting::Joypad pad = i < frame_joypad_.size() ? frame_joypad_[i] : scripting::Joypad{};
            in.buttons = emu_core::Buttons(pad.apply(in.buttons.bits));
        }
        inputs_[i] = in;
    }
}

debugger::Outcome Runner::run_one(std::vector<emu_core::PlayerInput>& inputs) {
    // Works on a copy of the user's stops plus the current request. A step-over adds a breakpoint
    // at its target, and a single step sets the cpu to step.
    emu_core::debug::Stops stops = debugging_.stops;
    stops.step.reset();
    if (auto* over = std::get_if<Debugging::StepOver>(&debugging_.mode))
        stops.breakpoints.push_back({over->cpu, over->target});
    else if (auto* step = std::get_if<Debugging::Step>(&debugging_.mode))
        stops.step = step->cpu;

    auto* d = game_.core->debugger();
    auto outcome_of = [&](const emu_core::debug::RunResult& r) {
        uint32_t pc = (r.stop && d) ? d->pc(r.stop->cpu) : 0;
        return debugger::Outcome::of(r, pc);
    };
    if (script_) {
        auto run = script_->script->run_frame(*game_.core, inputs, sound_, stops);
        auto outcome = outcome_of(run.result);
        if (run.error) obey_script(std::move(run.error));
        return outcome;
    }
    // The debugger's run is used only when some stop is set. Otherwise the core runs a whole
    // frame.
    if (d && !stops.empty()) return outcome_of(d->run_until(inputs, sound_, stops));
    game_.core->run_frame(inputs, sound_);
    return {};
}

void Runner::wait_until(Instant due) {
    // One sleep to just before the due time (each wake-up costs the core its warm caches);
    // another only when a sleep ended well before it.
    while (true) {
        Instant now = clock_->now();
        Nanos r = due > now ? Nanos(due - now) : Nanos(0);
        // With under 100 µs left, it returns. Otherwise it sleeps until 50 µs before due, so with
        // 5 ms left it sleeps 4.95 ms.
        if (r < 100us) break;
        clock_->sleep(r - 50us);
    }
}

void Runner::run(emu_core::Receiver<Command>& commands) {
    const Nanos period = pacing_.frame_period();
    const Nanos three_quarters = period * 3 / 4;
    Instant start = clock_->now();
    Instant due = start, last_flush = start, turn_start = start;
    Instant next_checkpoint = start + 60s;
    bool ended = false;

    while (!ended) {
        // 1. Commands, blocking while paused.
        bool closed = false;
        while (true) {
            // When paused, not rewinding and with no debug step pending, pending saves are flushed
            // and the loop blocks until a command comes.
            if (paused_ && !rewinding_ && debugging_.free()) {
                storage_->flush(*game_.core);
                say_saves();
                std::optional<Command> cmd;
                while (true) {
                    // While storage is writing, the wait wakes every 50 ms to collect finished
                    // writes and report them, until a command comes or the queue closes.
                    if (storage_->writing()) {
                        cmd = commands.recv_timeout(50ms);
                        if (!cmd) {
                            if (commands.closed()) break;
                            storage_->take_written();
                            say_saves();
                            continue;
                        }
                    } else {
                        cmd = commands.recv();
                    }
                    break;
                }
                if (!cmd) {
                    closed = true;
                    break;
                }
                apply_and_update(std::move(*cmd));
                // A command that leaves the game paused waits for the next one. A command that
                // resumes moves due to now, so paused time is not made up by a burst of frames.
                if (paused_ && !rewinding_) continue;
                due = std::max(due, clock_->now());
            }
            auto cmd = commands.try_recv();
            if (cmd) {
                apply_and_update(std::move(*cmd));
                continue;
            }
            if (commands.closed()) closed = true;
            break;
        }
        if (closed) break;

        if (rewinding_) {
            // 2. One step back.
            if (rewind_->step_back(*game_.core)) {
                // A successful step back drops held inputs, shows the restored state and counts as
                // a run turn.
                clear_latches();
                publish();
                latest_->run_.fetch_add(1, std::memory_order_relaxed);
            }
        } else {
            // 3. One frame.
            if (!mid_frame_ && script_) frame_joypad_ = script_->joypads;
            // The script's joypads, copied just above, are refreshed only when a new frame starts,
            // so a frame resumed after a debugger stop keeps the inputs it began with.
            fill_inputs();
            Instant frame_start = clock_->now();
            pacing_.frame_started(frame_start);
            auto outcome = run_one(inputs_);
            Instant after = clock_->now();
            Nanos run_time = after > frame_start ? Nanos(after - frame_start) : Nanos(0);
            // A game that ends leaves the loop at once. It skips the periodic work but still gets
            // the final saving.
            if (auto text = game_.core->ended()) {
                (void)events_.send(Event::ended(*text));
                ended = true;
                break;
            }
            // A frame that the debugger stopped partway is settled and published. The next turn
            // then resumes it, with no after-frame work or pacing in between.
            mid_frame_ = !outcome.finished;
            if (mid_frame_) {
                settle(outcome);
                publish();
                turn_start = clock_->now();
                continue;
            }

            // 4. After the frame.
            cheats_.apply(*game_.core, consoles_);
            for (auto& l : latches_) l.age();
            for (auto& t : turbos_) t.advance();
            // Sound goes to the sink only at normal speed. When pacing is locked to the display,
            // the rate ratio is period / locked, so a 16.67 ms period on a 16.60 ms display gives
            // about 1.004.
            if (speed_ && *speed_ == 1.0 && sink_) {
                auto locked = pacing_.locked(clock_->now(), period);
                sink_->set_rate_ratio(locked ? refresh::seconds(period) / refresh::seconds(*locked) : 1.0);
                sink_->push(sound_);
            }
            if (recording_ && !recording_->push(game_.core->screens(), sound_))
                finish_recording(std::move(recording_));
            // Sound is cleared after every frame, so at other speeds it is dropped.
            sound_.clear();
            settle(outcome);
            if (script_) obey_script(script_->script->after_frame(*game_.core, inputs_));
            publish();
            latest_->run_.fetch_add(1, std::memory_order_relaxed);
            trace::event("run", {published_, inputs_.empty() ? 0u : inputs_[0].buttons.bits, trace::micros(run_time)});
            if (game_.core->saves_every_frame()) {
                Instant now = clock_->now();
                // At normal or slower speed every frame is snapshotted. Faster or unlimited, at
                // most one snapshot is taken per three quarters of a period of real time. A
                // refused snapshot (two already in flight) leaves last_snapshot_ unchanged, so the
                // next frame tries again.
                bool snapshot_due = !last_snapshot_ || (speed_ && *speed_ <= 1.0) ||
                                    now - *last_snapshot_ >= three_quarters;
                if (snapshot_due && rewind_->snapshot(*game_.core)) last_snapshot_ = now;
            }
        }

        // 5. Periodic work and pacing.
        Instant now = clock_->now();
        if (now - last_flush >= 1s) {
            storage_->flush(*game_.core);
            say_saves();
            last_flush = now;
        }
        if (game_.core->checkpoints_while_playing() && now >= next_checkpoint) {
            bool saved = static_cast<bool>(save_checkpoint(0));
            // A failed checkpoint is tried again after 5 s instead of 60 s.
            next_checkpoint = now + (saved ? Nanos(60s) : Nanos(5s));
        }
        auto taken = latest_->last_taken();
        if (pacing_.taken(taken.count, taken.at)) trace::event("margin", {trace::micros(pacing_.margin())});
        now = clock_->now();
        trace::event("busy", {trace::micros(now - turn_start)});
        // Rewinding is paced at normal speed, whatever speed is set.
        std::optional<double> factor = rewinding_ ? std::optional<double>(1.0) : speed_;
        due = pacing_.next_due(due, now, factor);
        wait_until(due);
        now = clock_->now();
        trace::event("late", {trace::micros(now - due)});
        turn_start = now;
    }

    // The loop ends when the queue closes or the game ends, and either way any recording is
    // finished and all saves are written.
    if (recording_) finish_recording(std::move(recording_));
    storage_->write_all(*game_.core);
    say_saves();
}

}  // namespace kivrel::emulator
