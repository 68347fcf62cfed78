// Scripts in a running session: the session's default host runs them, prints their console
// lines, applies their joypad overrides and pause, and reports their failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "emu_cores/emu_cores.hpp"
#include "emulator/emulator.hpp"
#include "kivrel_test/testroms.hpp"

namespace {

using namespace kivrel::emulator;
using namespace std::chrono_literals;

// Shared through shared_ptr by the test and the core. The mutex guards buttons, which run_frame
// appends to and the test reads at the end.
struct Seen {
    std::mutex mutex;
    std::vector<uint16_t> buttons;  // player 0's, per frame
};

// A Game Boy-shaped core whose byte 0x10 holds 42.
class Core final : public emu_core::Core {
public:
    explicit Core(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    emu_core::CoreInfo info() const override {
        emu_core::CoreInfo i;
        i.system = emu_core::System::Gb;
        // A clock of 60 Hz with one cycle per frame makes 60 frames a second.
        i.clock_hz = 60;
        i.cycles_per_frame = 1;
        i.sample_rate = 32768;
        i.screens = {{160, 144}};
        return i;
    }
    void run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples&) override {
        std::lock_guard l(seen_->mutex);
        // One entry per frame: player 0's button bits, or 0 when no inputs are given.
        seen_->buttons.push_back(inputs.empty() ? 0 : inputs[0].buttons.bits);
    }
    std::vector<emu_core::video::Frame> screens() const override { return {emu_core::video::Frame(160, 144)}; }
    void reset() override {}
    void save_state(std::vector<uint8_t>&) const override {}
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t>) override { return emu_core::ok; }
    // Only address 0x10 reads 42, whatever the first argument; every other address reads 0.
    std::optional<uint8_t> peek(uint32_t, uint32_t address) const override {
        return address == 0x10 ? uint8_t(42) : uint8_t(0);
    }

private:
    std::shared_ptr<Seen> seen_;
};

class Scripts : public ::testing::Test {
protected:
    // events and session are optionals so the fixture exists before any core does. Each test calls
    // start once.
    void start(std::unique_ptr<emu_core::Core> core) {
        Loaded loaded;
        loaded.paths = {"/games/game.gb"};
        loaded.bases = {"/games/game"};
        loaded.core = std::move(core);
        // The sender goes to the session, and the receiver stays with the test for wait_for.
        auto [tx, rx] = emu_core::channel<Event>();
        events.emplace(std::move(rx));
        auto made = Emulator::start(std::move(loaded), std::move(tx));  // the default services
        // An ASSERT inside a helper returns only from start, leaving session empty.
        ASSERT_TRUE(made.ok());
        session.emplace(std::move(made.value()));
    }

    // Waits for an event of that kind and text; every event seen on the way is kept.
    bool wait_for(Event::Kind kind, const std::string& text) {
        // Gives up after 20 seconds of 100 ms waits, returning false.
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            auto e = events->recv_timeout(100ms);
            if (!e) continue;
            // Notices, output and failures are kept in arrival order, the matched event included.
            // Other kinds are dropped.
            if (e->kind == Event::Kind::Notice || e->kind == Event::Kind::Output || e->kind == Event::Kind::Failed)
                seen.push_back(e->text);
            if (e->kind == kind && e->text == text) return true;
        }
        return false;
    }

    std::optional<emu_core::Receiver<Event>> events;
    std::optional<Emulator> session;
    std::vector<std::string> seen;
};

TEST_F(Scripts, ConsoleLinesReachStandardOutputAndOverridesReachTheCore) {
    auto frames = std::make_shared<Seen>();
    testing::internal::CaptureStdout();
    start(std::make_unique<Core>(frames));
    session->send(Command::RunScript{"hello.lua", R"(
print('hello', emu.system())
emu.on_frame(function()
  if emu.frame() == 2 then
    print('byte', memory.read_u8(0x10))
    joypad.set({a = true})
  elseif emu.frame() == 4 then
    emu.pause()
  end
end)
)"});
    bool paused = wait_for(Event::Kind::Notice, "Paused by hello.lua");
    // Ends the session before the capture is read, so everything it printed is in out.
    session.reset();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paused);
    // Each printed line starts with the script's name, and print's arguments are joined by a tab.
    EXPECT_EQ(out, "hello.lua: hello\tgb\nhello.lua: byte\t42\n");
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "Running hello.lua");
    EXPECT_EQ(seen[1], "hello.lua: hello\tgb");
    // A forced down in exactly the frame after the script asked.
    std::lock_guard l(frames->mutex);
    // Counts frames whose bits are exactly 1. Only one such frame means the override lasts a
    // single frame.
    EXPECT_EQ(std::count(frames->buttons.begin(), frames->buttons.end(), uint16_t(1)), 1);
}

TEST_F(Scripts, FailuresStopTheScriptAndTheGameGoesOn) {
    auto frames = std::make_shared<Seen>();
    start(std::make_unique<Core>(frames));
    session->send(Command::RunScript{"bad.lua", "x = = 1"});
    // A syntax error is reported with the chunk name and line, followed by the stop notice.
    EXPECT_TRUE(wait_for(Event::Kind::Failed, "bad.lua:1: unexpected symbol near '=' \u00B7 script stopped"));
    session->send(Command::RunScript{"stuck.lua", "emu.on_frame(function()\n  while true do end\nend)"});
    EXPECT_TRUE(wait_for(Event::Kind::Failed,
                         "stuck.lua:2: the script ran 100 million instructions without returning to the emulator; "
                         "is it stuck in a loop? \u00B7 script stopped"));
    // A script that registers no on_frame callback finishes once its body has run.
    session->send(Command::RunScript{"short.lua", "print('once')"});
    EXPECT_TRUE(wait_for(Event::Kind::Notice, "short.lua finished"));
    // Stopping with no script running is answered with a notice, not a failure.
    session->send(Command::StopScript{});
    EXPECT_TRUE(wait_for(Event::Kind::Notice, "No script is running"));
}

// On a real core once its crate is part of the build.
TEST_F(Scripts, AScriptReadsARealGame) {
    if (!emu_cores::built(emu_core::System::Gb)) GTEST_SKIP() << "this build has no Game Boy core";
    KIVREL_NEEDS_TESTROMS();
    std::ifstream file(std::string(KIVREL_SHARED_DIR) + "/testroms/gb/dmg-acid2/dmg-acid2.gb", std::ios::binary);
    if (!file) GTEST_SKIP() << "test ROM missing";
    // Reads the whole file as bytes for the core's media.
    std::vector<uint8_t> rom((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    emu_core::Media media;
    media.rom = rom;
    auto core = emu_cores::create(emu_core::System::Gb, media);
    ASSERT_TRUE(core.ok()) << core.error().message();
    testing::internal::CaptureStdout();
    start(std::move(core.value()));
    // 0x134 to 0x13C are the nine bytes of the cartridge header's title. emu.frameadvance lets one
    // frame run before emu.frame() is printed.
    session->send(Command::RunScript{"title.lua", R"(
local t = {}
for a = 0x134, 0x13C do t[#t + 1] = string.char(memory.read_u8(a)) end
print(emu.system(), table.concat(t))
emu.frameadvance()
print(emu.frame(), type(emu.registers().PC))
emu.pause()
)"});
    bool paused = wait_for(Event::Kind::Notice, "Paused by title.lua");
    session.reset();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paused);
    EXPECT_EQ(out, "title.lua: gb\tDMG-ACID2\ntitle.lua: 1\tnumber\n");
}

}  // namespace
