/*
 * Drives a whole emulator session against fakes: a core gated frame by frame, storage, a sound
 * sink, a clock, media and script hosts, then checks the events and per-frame effects of each
 * command. The Session fixture starts the emulator with these services; run_to opens the core's
 * gate one frame further and waits until the next frame reaches its start, so tests can place
 * commands between known frames. drain collects what is queued on the event channel. The shared
 * Record is compared afterwards for the buttons each frame saw, frame start times, resets, pokes
 * and more. TearDown opens the gate fully before the session is destroyed so no frame is left
 * waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "fakes.hpp"

namespace {

using namespace kivrel::emulator;
using namespace std::chrono_literals;
using Kind = Event::Kind;

// Only these button bits are used by the session tests.
constexpr uint16_t A = 1u << 0;
constexpr uint16_t B = 1u << 1;
constexpr uint16_t RIGHT = 1u << 4;
constexpr uint16_t LEFT = 1u << 5;

// A PlayerInput with just the buttons set, the rest left at defaults.
emu_core::PlayerInput press(uint16_t buttons) {
    emu_core::PlayerInput in;
    in.buttons = emu_core::Buttons(buttons);
    return in;
}

// A session on the scripted core. Frames run one gate at a time: frame n+1 waits at its
// start until the test allows it, so commands sent while it waits apply to frame n+2.
class Session : public ::testing::Test {
protected:
    // tune lets a test set fake core fields before the session owns it; with_sink false starts
    // without audio; empty paths leave the session with nowhere to put captures.
    void start(std::function<void(fakes::Core&)> tune = {}, bool with_sink = true,
               std::vector<std::filesystem::path> paths = {"/games/tetris.gb"}) {
        // Opened before start so frame 1 can run while frame 2 waits at its start.
        record->allow(1);
        auto core = std::make_unique<fakes::Core>(record, clock);
        if (tune) tune(*core);
        Loaded loaded;
        loaded.paths = std::move(paths);
        loaded.bases = loaded.paths;
        loaded.core = std::move(core);
        Services s;
        s.clock = clock;
        auto st = std::make_unique<fakes::Storage>(storage_log);
        // Raw pointer kept so tests can set failures after Services takes ownership; it stays
        // valid while the session lives.
        storage = st.get();
        s.storage = std::move(st);
        if (with_sink) s.audio = std::make_unique<fakes::Sink>(sink_log);
        // Counts wake calls; OneFrameEventPerTake expects at least two.
        s.waker = [this] { ++wakes; };
        s.scripts = scripts;
        // Without a test's media the session gets none.
        if (media) s.media = media;
        auto [tx, rx] = emu_core::channel<Event>();
        // Held in an optional so a test can drop the receiver while the session keeps sending.
        events.emplace(std::move(rx));
        auto made = Emulator::start(std::move(loaded), std::move(tx), std::move(s));
        ASSERT_TRUE(made.ok());
        session.emplace(std::move(made.value()));
    }

    void TearDown() override {
        // Opening the gate without limit first means no frame is held at its start while the
        // session is torn down.
        record->allow(std::numeric_limits<uint64_t>::max());
        session.reset();
    }

    // Lets frame n run to its end (frame n+1 then waits at its start).
    void run_to(uint64_t n) {
        record->allow(n);
        // Returns once frame n+1 reached its start, so frame n has fully run; the assertion fails
        // the test if that never happens.
        ASSERT_TRUE(record->wait_entered(n + 1));
    }

    // Every event queued so far, frame events left out unless asked for.
    std::vector<Event> drain(bool frames = false) {
        std::vector<Event> out;
        // try_recv does not wait; Frame and Snapshot events come every frame and would crowd the
        // lists the tests compare.
        while (auto e = events->try_recv())
            if (frames || (e->kind != Kind::Frame && e->kind != Kind::Snapshot)) out.push_back(std::move(*e));
        return out;
    }

    std::shared_ptr<fakes::Record> record = std::make_shared<fakes::Record>();
    std::shared_ptr<fakes::Clock> clock = std::make_shared<fakes::Clock>();
    std::shared_ptr<fakes::StorageLog> storage_log = std::make_shared<fakes::StorageLog>();
    std::shared_ptr<fakes::SinkLog> sink_log = std::make_shared<fakes::SinkLog>();
    fakes::Storage* storage = nullptr;
    kivrel::scripting::Factory scripts;
    std::shared_ptr<Media> media;
    std::atomic<int> wakes{0};
    std::optional<emu_core::Receiver<Event>> events;
    std::optional<Emulator> session;
};

TEST_F(Session, CommandsApplyInOrderWithTheirNotices) {
    // With every_frame false the core keeps no rewind history, hence the refusal notice.
    start([](fakes::Core& c) { c.every_frame = false; });
    run_to(1);
    session->send(Command::TogglePause{});
    session->send(Command::TogglePause{});
    session->send(Command::Reset{});
    session->send(Command::Rewind{true});
    session->send(Command::Rewind{false});
    session->send(Command::SaveState{3});
    session->send(Command::StopScript{});
    // All seven commands wait together and are handled in send order; stopping a rewind that never
    // began yields no event.
    run_to(2);
    std::vector<Event> want = {
        Event::notice("Paused"),
        Event::notice("Resumed"),
        Event::notice("Reset"),
        Event::notice("No rewind: this game saves states only when you ask"),
        Event::state_saved(3),
        Event::notice("No script is running"),
    };
    EXPECT_EQ(drain(), want);
    // The reset reached the core exactly once.
    EXPECT_EQ(record->resets, 1);
}

// Media whose every request fails, to show how the session words the failure.
class FailingMedia final : public Media {
public:
    emu_core::Result<void, Error> screenshot(const std::filesystem::path&, std::vector<emu_core::video::Frame>,
                                             uint32_t, EventSink) override {
        return emu_core::err(Error("the disk is full"));
    }
    emu_core::Result<std::unique_ptr<Recorder>, Error> record(const std::filesystem::path&,
                                                              const std::vector<emu_core::video::Frame>&,
                                                              const RecordingFormat&) override {
        return emu_core::err(Error("the disk is full"));
    }
};

// The storage error has two parts; each failed action prefixes its own wording and joins the parts
// with ": ".
TEST_F(Session, FailuresCarryTheirCauses) {
    media = std::make_shared<FailingMedia>();
    start();
    storage->fail = Error("cannot write /games/tetris.ss1", "permission denied");
    // This warning is reported before the failure of the save that raised it.
    storage->queued.warnings = {"The battery save could not be written"};
    run_to(1);
    session->send(Command::SaveState{1});
    session->send(Command::LoadState{1});
    session->send(Command::SaveCheckpoint{0});
    session->send(Command::LoadCheckpoint{0});
    session->send(Command::Screenshot{});
    run_to(2);
    auto got = drain();
    ASSERT_EQ(got.size(), 6u);
    // What the saves told on the way comes before the save's own outcome.
    EXPECT_EQ(got[0], Event::warning("The battery save could not be written"));
    EXPECT_EQ(got[1], Event::failed("Could not save state: cannot write /games/tetris.ss1: permission denied"));
    EXPECT_EQ(got[2], Event::failed("Could not load state: cannot write /games/tetris.ss1: permission denied"));
    // Only the text is compared for the checkpoint failures.
    EXPECT_EQ(got[3].text, "Could not save where you left off: cannot write /games/tetris.ss1: permission denied");
    EXPECT_EQ(got[4].text, "Could not pick up where you left off: cannot write /games/tetris.ss1: permission denied");
    EXPECT_EQ(got[5], Event::failed("Could not save a screenshot: the disk is full"));
}

TEST_F(Session, ResumePointOutcomes) {
    start();
    run_to(1);
    // Nothing to resume gives no event at all.
    storage->resume = Resume::Nothing;
    session->send(Command::LoadCheckpoint{0});
    run_to(2);
    EXPECT_TRUE(drain().empty());
    // SavesChanged answers with resumed(false), Resumed with resumed(true), as the final drain
    // shows in send order.
    storage->resume = Resume::SavesChanged;
    session->send(Command::LoadCheckpoint{0});
    run_to(3);
    storage->resume = Resume::Resumed;
    session->send(Command::LoadCheckpoint{0});
    run_to(4);
    EXPECT_EQ(drain(), (std::vector<Event>{Event::resumed(false), Event::resumed(true)}));
}

TEST_F(Session, ShortPressesLastAtLeastAFrame) {
    start();
    run_to(1);
    session->send(Command::Input{0, press(A)});
    session->send(Command::Input{0, press(0)});
    run_to(2);
    session->send(Command::Input{0, press(RIGHT)});
    session->send(Command::Input{0, press(0)});
    run_to(4);
    session->send(Command::Input{0, press(RIGHT)});
    session->send(Command::Input{0, press(0)});
    session->send(Command::Input{0, press(LEFT)});
    // Console 5 does not exist, so this input is dropped without effect.
    session->send(Command::Input{5, press(B)});  // no such console: ignored
    run_to(6);
    // Frame 2 ran before the press arrived; A shows for two frames, a direction for one,
    // and a reversal shows only the new direction.
    std::vector<uint16_t> want = {0, 0, A, A | RIGHT, 0, LEFT, LEFT};
    // One entry per frame: A was sent while frame 3 waited, so it shows in frames 3 and 4; RIGHT
    // shows only in frame 4; the later right-then-left shows LEFT from frame 6 on.
    EXPECT_EQ(record->seen(), want);
}

TEST_F(Session, TurboRepeatsAndReleaseStopsIt) {
    start();
    run_to(1);
    // Period 2 starting with frame 3 gives A, A, 0, 0, A; the release sent after frame 6 ends it,
    // so frame 8 onward is 0.
    session->send(Command::Turbo{0, A, 2});
    run_to(6);
    session->send(Command::Release{0});
    run_to(8);
    std::vector<uint16_t> want = {0, 0, A, A, 0, 0, A, 0, 0};
    EXPECT_EQ(record->seen(), want);
}

TEST_F(Session, OneFrameEventPerTake) {
    start();
    run_to(3);
    auto first = drain(true);
    // Frames 1 to 3 were published, yet only one Frame event waits for the taker.
    EXPECT_EQ(std::count(first.begin(), first.end(), Event::frame()), 1);

    std::vector<emu_core::video::Frame> screens;
    auto taken = session->latest()->take_frame(screens);
    ASSERT_TRUE(taken.has_value());
    // take_frame returns the number of the newest frame; the fake core writes that number into the
    // first pixel.
    EXPECT_EQ(*taken, 3u);
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].pixels[0], 3u);
    // With no new frame since the last take, there is nothing to take.
    EXPECT_FALSE(session->latest()->take_frame(screens).has_value());

    run_to(5);
    auto second = drain(true);
    EXPECT_EQ(std::count(second.begin(), second.end(), Event::frame()), 1);
    EXPECT_EQ(*session->latest()->take_frame(screens), 5u);
    EXPECT_EQ(screens[0].pixels[0], 5u);
    EXPECT_EQ(session->latest()->frames_run(), 5u);
    // The waker ran at least once per Frame event.
    EXPECT_GE(wakes.load(), 2);
}

TEST_F(Session, FramesFollowTheFramePeriodAndResumeWithoutABurst) {
    start();
    run_to(5);
    session->send(Command::TogglePause{});
    ASSERT_TRUE(record->wait_entered(6));
    record->allow(6);
    // Frame 6 runs, then the loop blocks on commands; two seconds pass.
    while (drain().empty()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    // The fake clock jumps two seconds while the loop is paused.
    clock->advance(2s);
    Instant resumed = clock->now();
    session->send(Command::TogglePause{});
    run_to(10);

    auto t = record->starts();
    // Start gaps before the pause must sit within 100 microseconds of 16,666,667 ns.
    const auto F = Nanos(16'666'667);
    for (size_t i = 1; i < 6; ++i) {
        auto gap = t[i] - t[i - 1];
        EXPECT_GE(gap, F - 100us) << i;
        EXPECT_LE(gap, F + 100us) << i;
    }
    // After the pause: the first frame comes at once, the rest at the period again.
    EXPECT_GE(t[6], resumed);
    // The first frame after resuming starts within one period, with no run of frames catching up
    // on the two seconds.
    EXPECT_LE(t[6] - resumed, F);
    for (size_t i = 7; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], F - 100us) << i;
}

// Sound is pushed only at speed 1.0; the fake core's samples carry the frame number, so finding n
// among the pushed samples means frame n was heard.
TEST_F(Session, SoundIsPushedOnlyAtNormalSpeedAndBadFactorsAreIgnored) {
    start();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each row: the factor sent after frame n, whether frame n+2 is heard.
    struct Row {
        std::optional<double> factor;
        bool heard;
    };
    // A rejected factor keeps the previous speed: NaN and 0 after 1.0 still give sound, while
    // infinity is taken as a speed and silences it, and nullopt runs unlimited, also silent.
    std::vector<Row> rows = {
        {2.0, false}, {0.0, false}, {-1.0, false}, {nan, false}, {1.0, true},
        {nan, true},  {0.0, true},  {inf, false},  {1.0, true},  {std::nullopt, false},
    };
    uint64_t n = 1;
    run_to(n);
    std::vector<int16_t> want;
    for (auto& row : rows) {
        session->send(Command::Speed{row.factor});
        run_to(n + 2);
        // Frame n+1 ran under the old speed; only frame n+2 tells.
        n += 2;
        // Locked because the session thread may push to the log at the same moment.
        std::lock_guard l(sink_log->mutex);
        bool heard = std::find(sink_log->pushed.begin(), sink_log->pushed.end(), static_cast<int16_t>(n)) !=
                     sink_log->pushed.end();
        // The row index comes from the pointer difference into rows.
        EXPECT_EQ(heard, row.heard) << "row " << (&row - rows.data());
    }
}

TEST_F(Session, DroppedReceiverSendsMessagesToStandardError) {
    start();
    run_to(1);
    // Dropping the receiver sends later messages to standard error instead.
    events.reset();
    ::testing::internal::CaptureStderr();
    session->send(Command::SaveState{3});
    session->send(Command::TogglePause{});
    session->send(Command::TogglePause{});
    run_to(2);
    storage->fail = Error("cannot write tetris.ss1");
    session->send(Command::SaveState{1});
    run_to(3);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Each message is one line with the "kivrel: " prefix, in the order the commands were handled.
    EXPECT_EQ(err,
              "kivrel: Saved state 3\nkivrel: Paused\nkivrel: Resumed\n"
              "kivrel: Could not save state: cannot write tetris.ss1\n");
}

TEST_F(Session, DroppingTheHandleWhilePausedEndsTheSession) {
    start();
    run_to(2);
    session->send(Command::TogglePause{});
    // The gate is opened so only the pause holds the loop; the notice loop then waits until the
    // pause has been handled.
    record->allow(std::numeric_limits<uint64_t>::max());
    while (drain().empty()) std::this_thread::sleep_for(1ms);
    session.reset();
    // Destroying the handle destroyed the core and wrote everything to storage exactly once.
    EXPECT_TRUE(record->destroyed);
    EXPECT_EQ(storage_log->write_all, 1);
    // Sending on a handle whose session is gone does nothing.
}

TEST_F(Session, CoreThatEndsEndsTheSession) {
    // The fake core ends at frame 3; the loop below reads up to 1000 events, waiting up to 10 s
    // for each, until Ended arrives.
    start([](fakes::Core& c) { c.end_at = 3; });
    record->allow(std::numeric_limits<uint64_t>::max());
    Event last;
    for (int i = 0; i < 1000; ++i) {
        auto e = events->recv_timeout(10s);
        ASSERT_TRUE(e.has_value());
        if (e->kind == Kind::Ended) {
            last = *e;
            break;
        }
    }
    EXPECT_EQ(last, Event::ended("The game has ended"));
    session.reset();
    // No frame started after the one that ended the game.
    EXPECT_EQ(record->entered, 3u);
    EXPECT_EQ(storage_log->write_all, 1);
}

TEST_F(Session, RewindStepsBackThroughTheHistory) {
    start();
    // The history is kept on its own thread, which takes no new snapshot while two are
    // still being stored: frames here come one at a time so that it keeps up.
    for (uint64_t n = 1; n <= 5; ++n) {
        run_to(n);
        std::this_thread::sleep_for(20ms);
    }
    session->send(Command::Rewind{true});
    // Only frame 6 may run; the frame count still grows to 9 while the rewind turns load states,
    // without new frames entering.
    record->allow(6);
    // While rewinding no frame runs; each turn loads an older state (after frames 6, 5, 4, ...).
    while (session->latest()->frames_run() < 9) std::this_thread::sleep_for(1ms);
    session->send(Command::Rewind{false});
    ASSERT_TRUE(record->wait_entered(7));
    std::vector<emu_core::video::Frame> screens;
    ASSERT_TRUE(session->latest()->take_frame(screens));
    // The screen then shows an older frame, between 1 and 4.
    EXPECT_GE(screens[0].pixels[0], 1u);
    EXPECT_LE(screens[0].pixels[0], 4u);
}

TEST_F(Session, NoCapturesWithoutPaths) {
    // No game paths: screenshots and recording do nothing and say nothing.
    start({}, true, {});
    run_to(1);
    session->send(Command::Screenshot{});
    session->send(Command::ToggleRecording{});
    run_to(2);
    EXPECT_TRUE(drain().empty());
}

TEST_F(Session, SessionOfAGameWithItsOwnSound) {
    // With an output the game's sound goes straight to it and nothing is pushed.
    record->allow(3);
    auto core = std::make_unique<fakes::Core>(record, clock);
    bool listening = false;
    Loaded loaded;
    loaded.paths = {"/games/Essentials"};
    loaded.bases = loaded.paths;
    // The session hands the audio tap a live consumer; listening records that it was not empty.
    loaded.audio_tap = [&](kivrel::audio::LiveConsumer c) { listening = static_cast<bool>(c); };
    loaded.core = std::move(core);
    Services s;
    s.clock = clock;
    s.audio = std::make_unique<fakes::Sink>(sink_log);
    auto [tx, rx] = emu_core::channel<Event>();
    auto made = Emulator::start(std::move(loaded), std::move(tx), std::move(s));
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(record->wait_entered(4));
    EXPECT_TRUE(listening);
    EXPECT_TRUE(sink_log->live);
    EXPECT_TRUE(sink_log->pushed.empty());
    // Opened fully before `made` leaves scope, so the local session can shut down.
    record->allow(std::numeric_limits<uint64_t>::max());
}

TEST_F(Session, PeriodicBatterySavesAndResumePoints) {
    // A core that saves states only when asked keeps a resume point every 60 s of play;
    // one that fails is tried again every 5 s, without a word.
    start([](fakes::Core& c) { c.every_frame = false; });
    // Every storage write fails, and the failures stay silent.
    storage->fail = Error("read-only folder");
    run_to(1);
    session->send(Command::RenderScale{2});
    session->send(Command::Cheats{0, {}});
    session->send(Command::Cheats{1, {}});  // no such console
    // The fake clock runs 60 frames per second of play.
    const uint64_t per_second = 60;
    run_to(71 * per_second);
    {
        std::lock_guard l(storage_log->mutex);
        // The resume point is tried at 60 s, then again every 5 s after failing.
        EXPECT_EQ(storage_log->attempts, 3);  // at 60, 65 and 70 s
        // The battery is flushed about once a second, 70 to 72 times over 71 s.
        EXPECT_GE(storage_log->flushes, 70);
        EXPECT_LE(storage_log->flushes, 72);
    }
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(record->render_scale, 2u);
    // The empty cheat list for console 0 patched that console once; the list for console 1 was
    // dropped.
    EXPECT_EQ(record->patched, std::vector<uint32_t>{0});
}

TEST_F(Session, CheatsRunAfterEveryFrame) {
    start();
    run_to(1);
    Cheat on;
    on.name = "99 lives";
    on.code.value = emu_cheats::CheatCode::Ops{{emu_cheats::ops::Write{1, 0x0200'0100, 0x63}}};
    Cheat off = on;
    off.enabled = false;
    off.code.value = emu_cheats::CheatCode::Ops{{emu_cheats::ops::Write{1, 0x0200'0200, 0x01}}};
    session->send(Command::Cheats{0, {on, off}});
    run_to(4);
    // Frames 3 and 4 ran with the list (frame 2 before it arrived); the disabled cheat never runs.
    using Poke = fakes::Record::Poke;
    // Each poke holds console, address and value; the list arrived while frame 3 waited, so frames
    // 3 and 4 poked once each.
    EXPECT_EQ(record->pokes, (std::vector<Poke>{{0, 0x0200'0100, 0x63}, {0, 0x0200'0100, 0x63}}));
    session->send(Command::Cheats{0, {}});
    run_to(6);
    EXPECT_EQ(record->pokes.size(), 3u);  // frame 5 ran before the empty list arrived
}

// A script whose every after-frame run is answered by `step` (frame number from 1).
class FakeScript final : public kivrel::scripting::Script {
public:
    using Step = std::function<std::optional<std::string>(int frame, kivrel::scripting::Output& out)>;
    // ends_at_once makes finished() true from the start; frame_ counts after-frame calls from 1.
    FakeScript(Step step, bool ends_at_once) : step_(std::move(step)), done_(ends_at_once) {}
    std::optional<std::string> start(emu_core::Core&) override { return std::nullopt; }
    Run run_frame(emu_core::Core& core, std::span<const emu_core::PlayerInput> inputs,
                  emu_core::core::Samples& sound, const emu_core::debug::Stops&) override {
        // Runs the core's frame unchanged, so the fake core still records what it saw.
        core.run_frame(inputs, sound);
        return {{std::nullopt, true}, std::nullopt};
    }
    std::optional<std::string> after_frame(emu_core::Core&, std::span<const emu_core::PlayerInput>) override {
        return step_(++frame_, out_);
    }
    // Exchanged with an empty Output so each batch of output is handed over only once.
    kivrel::scripting::Output take_output() override { return std::exchange(out_, {}); }
    bool finished() const override { return done_; }

private:
    Step step_;
    bool done_;
    int frame_ = 0;
    kivrel::scripting::Output out_;
};

// Source "syntax error" fails with a message already prefixed with the name, "oom" with a bare
// one; any other source gives a FakeScript sharing the same step.
kivrel::scripting::Factory script_host(FakeScript::Step step, bool ends_at_once = false) {
    return [step, ends_at_once](const std::string& name, const std::string& source)
               -> emu_core::Result<std::unique_ptr<kivrel::scripting::Script>, std::string> {
        if (source == "syntax error") return emu_core::err(name + ":1: unexpected symbol");
        if (source == "oom") return emu_core::err(std::string("not enough memory"));
        return std::unique_ptr<kivrel::scripting::Script>(new FakeScript(step, ends_at_once));
    };
}

TEST_F(Session, ScriptsStartFinishAndFail) {
    scripts = script_host([](int frame, auto&) -> std::optional<std::string> {
        if (frame == 2) return "boom.lua:7: attempt to index a nil value";
        return std::nullopt;
    });
    start();
    run_to(1);
    session->send(Command::RunScript{"bad.lua", "syntax error"});
    session->send(Command::RunScript{"big.lua", "oom"});
    session->send(Command::RunScript{"boom.lua", "ok"});
    // The first two fail to start; boom.lua runs, and its second after-frame call returns the
    // error.
    run_to(4);
    std::vector<Event> want = {
        Event::failed("bad.lua:1: unexpected symbol \u00B7 script stopped"),
        Event::failed("big.lua: not enough memory \u00B7 script stopped"),
        Event::notice("Running boom.lua"),
        Event::failed("boom.lua:7: attempt to index a nil value \u00B7 script stopped"),
    };
    EXPECT_EQ(drain(), want);
}

TEST_F(Session, AScriptThatEndsAtOnceIsReportedFinished) {
    scripts = script_host([](int, auto&) { return std::nullopt; }, true);
    start();
    run_to(1);
    session->send(Command::RunScript{"intro.lua", "ok"});
    run_to(2);
    // A script finished from the start is reported after a single frame.
    EXPECT_EQ(drain(), (std::vector<Event>{Event::notice("Running intro.lua"), Event::notice("intro.lua finished")}));
}

TEST_F(Session, ScriptRequestsAndLogs) {
    // Each frame logs a line, holds A through the first joypad override, and draws its frame
    // number; frame 2 asks for a state save into slot 2, and frame 40 pauses.
    scripts = script_host([](int frame, kivrel::scripting::Output& out) -> std::optional<std::string> {
        out.log.push_back(fmt::format("frame {}", frame));
        out.joypads = {{A, 0}};
        out.drawings.push_back(frame);
        if (frame == 2) out.states.push_back({kivrel::scripting::StateRequest::Kind::Save, 2});
        if (frame == 40) out.pause = true;
        return std::nullopt;
    });
    start();
    run_to(1);
    ::testing::internal::CaptureStdout();
    session->send(Command::RunScript{"log.lua", "ok"});
    record->allow(std::numeric_limits<uint64_t>::max());
    std::vector<Event> got;
    // Collects everything but Frame events until the script's pause notice.
    while (got.empty() || got.back().text != "Paused by log.lua") {
        auto e = events->recv_timeout(10s);
        ASSERT_TRUE(e.has_value());
        if (e->kind != Kind::Frame) got.push_back(*e);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    // Every line reaches standard output; notices come at most every 250 ms (15 frames).
    EXPECT_NE(out.find("log.lua: frame 1\n"), std::string::npos);
    EXPECT_NE(out.find("log.lua: frame 40\n"), std::string::npos);
    // Output events are sent at most every 15 frames (frames 1, 16, 31), while standard output
    // gets every line.
    std::vector<Event> want = {
        Event::notice("Running log.lua"),  Event::output("log.lua: frame 1"), Event::state_saved(2, true),
        Event::output("log.lua: frame 16"), Event::output("log.lua: frame 31"), Event::notice("Paused by log.lua"),
    };
    EXPECT_EQ(got, want);
    // The override held A down from the second scripted frame on.
    auto seen = record->seen();
    ASSERT_GE(seen.size(), 5u);
    // Frame 2 ran before the first override was applied; by frame 4 A is held.
    EXPECT_EQ(seen[1], 0);
    EXPECT_EQ(seen[3], A);
    // The frame's publish follows the pause notice.
    auto last_drawing = [&] {
        auto d = session->latest()->drawings();
        return d->size() == 1 ? std::any_cast<int>((*d)[0]) : -1;
    };
    // Polls up to about five seconds for frame 40's drawing, the only one kept.
    for (int i = 0; i < 5000 && last_drawing() != 40; ++i) std::this_thread::sleep_for(1ms);
    auto drawn = session->latest()->drawings();
    ASSERT_EQ(drawn->size(), 1u);
    EXPECT_EQ(std::any_cast<int>((*drawn)[0]), 40);

    session->send(Command::StopScript{});
    // Sent twice; only the first answer, the stop notice, is checked.
    session->send(Command::StopScript{});
    auto e1 = events->recv_timeout(10s);
    while (e1 && e1->kind == Kind::Frame) e1 = events->recv_timeout(10s);
    EXPECT_EQ(*e1, Event::notice("Stopped log.lua"));
    // Stopping the script clears its drawings.
    EXPECT_TRUE(session->latest()->drawings()->empty());
}

// Media that records in memory.
class FakeMedia final : public Media {
public:
    // Counts pushed frames in a counter shared with FakeMedia, refuses pushes once stop_after is
    // reached, and then fails in finish; a good finish reports 75 seconds, shown as 1:15.
    struct Movie final : Recorder {
        std::shared_ptr<std::atomic<int>> frames;
        int stop_after = 1 << 30;
        std::filesystem::path path() const override { return "/games/tetris 2026-12-13 at 10.00.00.mov"; }
        bool push(const std::vector<emu_core::video::Frame>&, std::span<const emu_core::core::Sample>) override {
            if (*frames >= stop_after) return false;
            ++*frames;
            return true;
        }
        emu_core::Result<uint64_t, Error> finish() override {
            if (*frames >= stop_after) return emu_core::err(Error("the recording thread stopped"));
            return uint64_t(75);
        }
    };
    emu_core::Result<void, Error> screenshot(const std::filesystem::path& game, std::vector<emu_core::video::Frame>,
                                             uint32_t, EventSink events) override {
        // Answers from a detached thread, so the notice arrives apart from the frame loop.
        std::thread([events, name = game.stem().string()] { events.send(Event::notice("Saved " + name + ".png")); })
            .detach();
        return emu_core::ok;
    }
    emu_core::Result<std::unique_ptr<Recorder>, Error> record(const std::filesystem::path&,
                                                              const std::vector<emu_core::video::Frame>& screens,
                                                              const RecordingFormat& f) override {
        // Kept so the test can check the format the session asked for.
        format = f;
        auto m = std::make_unique<Movie>();
        m->frames = frames;
        m->stop_after = stop_after;
        return std::unique_ptr<Recorder>(std::move(m));
    }
    // Shared so the count survives after the session destroys the Movie.
    std::shared_ptr<std::atomic<int>> frames = std::make_shared<std::atomic<int>>(0);
    int stop_after = 1 << 30;
    RecordingFormat format;
};

TEST_F(Session, ScreenshotsAndRecordings) {
    auto fake = std::make_shared<FakeMedia>();
    media = fake;
    start();
    run_to(1);
    session->send(Command::Screenshot{});
    session->send(Command::ToggleRecording{});
    run_to(4);
    session->send(Command::ToggleRecording{});
    run_to(5);
    auto got = drain();
    // The screenshot thread answers on its own time.
    for (int i = 0; i < 1000 && got.size() < 5; ++i) {
        std::this_thread::sleep_for(1ms);
        for (auto& e : drain()) got.push_back(e);
    }
    auto shot = std::find(got.begin(), got.end(), Event::notice("Saved tetris.png"));
    ASSERT_NE(shot, got.end());
    got.erase(shot);
    std::vector<Event> want = {
        Event::notice("Recording to tetris 2026-12-13 at 10.00.00.mov beside the game"),
        Event::recording(true),
        Event::recording(false),
        Event::notice("Saved tetris 2026-12-13 at 10.00.00.mov: 1:15 of video"),
    };
    EXPECT_EQ(got, want);
    // Recording began while frame 3 waited and stopped while frame 6 waited.
    EXPECT_EQ(fake->frames->load(), 3);  // frames 3, 4 and 5
    EXPECT_EQ(fake->format.scale, 2u);   // the screens are at their native size
    EXPECT_EQ(fake->format.rate_numerator, 60u);
    EXPECT_EQ(fake->format.rate_denominator, 1u);
    EXPECT_EQ(fake->format.sample_rate, 32768u);
}

TEST_F(Session, ARecorderThatStoppedIsFinishedAndFramesGoOn) {
    auto fake = std::make_shared<FakeMedia>();
    // The third push is refused, so the recording ends by itself and its finish fails.
    fake->stop_after = 2;
    media = fake;
    start();
    run_to(1);
    session->send(Command::ToggleRecording{});
    run_to(6);
    std::vector<Event> want = {
        Event::notice("Recording to tetris 2026-12-13 at 10.00.00.mov beside the game"),
        Event::recording(true),
        Event::recording(false),
        Event::failed("Recording tetris 2026-12-13 at 10.00.00.mov failed: the recording thread stopped"),
    };
    // The failure ends the recording, yet frames keep running through frame 6.
    EXPECT_EQ(drain(), want);
}

}  // namespace
