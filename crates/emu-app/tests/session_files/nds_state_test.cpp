// A DS game's states through the session: a state slot and the resume point saved and loaded,
// and rewind stepping back through the snapshots of the DS core.

#include <chrono>

#include "emu_cores/emu_cores.hpp"
#include "emulator/emulator.hpp"
#include "emulator/open.hpp"
#include "emulator/rewind.hpp"
#include "persist/persist.hpp"
#include "fixture.hpp"
#include "kivrel_test/testroms.hpp"

namespace session_files {
namespace {

using kivrel::emulator::Command;
using kivrel::emulator::Emulator;
using kivrel::emulator::Event;
using namespace std::chrono_literals;

// A DS test ROM in the shared test-ROM folder; the fixture skips when it is absent.
const fs::path ROM = fs::path(KIVREL_SHARED_DIR) / "testroms" / "nds" / "rockwrestler" / "rockwrestler.nds";

class DsSession : public Folder {
protected:
    // The ROM is copied into the per-test folder so the state files the session writes next to it
    // land there and are removed with it.
    void SetUp() override {
        Folder::SetUp();
        if (!emu_cores::built(emu_core::System::Nds)) GTEST_SKIP() << "the DS core is not part of this build";
        KIVREL_NEEDS_TESTROMS();
        if (!fs::exists(ROM)) GTEST_SKIP() << "rockwrestler.nds is not present";
        fs::copy_file(ROM, dir / "game.nds");
    }
    // Returns the first event that is neither a frame nor a snapshot, waiting up to 20 s for each.
    // On timeout it records a failure and returns a frame event, which then fails the caller's
    // comparison too.
    Event next() {
        while (auto e = events->recv_timeout(20s))
            if (e->kind != Event::Kind::Frame && e->kind != Event::Kind::Snapshot) return *e;
        ADD_FAILURE() << "no event";
        return Event::frame();
    }
    std::optional<emu_core::Receiver<Event>> events;
    // Declared after events, so the session is destroyed before the receiver of its events.
    std::optional<Emulator> session;
};

TEST_F(DsSession, AStateSlotSavesAndLoadsADsGame) {
    auto opened = kivrel::emulator::open_with({dir / "game.nds"}, {0, 0}, dir / "Locks");
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    uint32_t identity = opened.value().loaded.rom_identity;
    auto [tx, rx] = emu_core::channel<Event>();
    events.emplace(std::move(rx));
    auto made = Emulator::start(std::move(opened.value().loaded), std::move(tx));
    ASSERT_TRUE(made.ok());
    session.emplace(std::move(made.value()));
    session->send(Command::SaveState{2});
    EXPECT_EQ(next(), Event::state_saved(2));
    session->send(Command::LoadState{2});
    EXPECT_EQ(next(), Event::state_loaded(2));
    session->send(Command::SaveState{2});
    EXPECT_EQ(next(), Event::state_saved(2));
    // No reply is awaited after the checkpoint save; the resumed event that follows the load is
    // the only one checked.
    session->send(Command::SaveCheckpoint{0});
    session->send(Command::LoadCheckpoint{0});
    EXPECT_EQ(next(), Event::resumed(true));
    // The session is ended before its files are inspected.
    session.reset();
    // Both the slot-2 file and game.ss0 must be recognised as this game's, by its identity and the
    // DS system byte.
    for (const char* state : {"game.ss2", "game.ss0"})
        EXPECT_EQ(kivrel::persist::StateFiles::found(dir / state, identity, static_cast<uint8_t>(emu_core::System::Nds)).value(),
                  kivrel::persist::StateFound::Ours)
            << state;
    EXPECT_TRUE(fs::exists(dir / "game.ss0.png"));
}

TEST_F(DsSession, RewindStepsBackThroughADsGame) {
    auto rom = read(dir / "game.nds");
    ASSERT_TRUE(rom);
    emu_core::Media media;
    media.rom = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rom->data()), rom->size());
    auto core = emu_cores::create(emu_core::System::Nds, media);
    ASSERT_TRUE(core.ok());
    emu_core::Core& ds = *core.value();
    auto made = kivrel::rewind_thread::RewindThread::start();
    ASSERT_TRUE(made.ok());
    auto& rewind = *made.value();

    std::vector<Bytes> states;
    emu_core::core::Samples audio;
    emu_core::PlayerInput none;
    // Six snapshots, each ten frames apart, with the state saved just before each snapshot kept
    // for comparison.
    for (int f = 0; f < 6; ++f) {
        for (int k = 0; k < 10; ++k) ds.run_frame(std::span<const emu_core::PlayerInput>(&none, 1), audio);
        Bytes s;
        ds.save_state(s);
        states.push_back(std::move(s));
        while (!rewind.snapshot(ds)) std::this_thread::yield();
    }
    // Walks back newest first. Each step must restore exactly the state recorded at that point.
    for (size_t k = states.size(); k-- > 0;) {
        ASSERT_TRUE(rewind.step_back(ds)) << k;
        Bytes now;
        ds.save_state(now);
        EXPECT_EQ(now, states[k]) << k;
    }
    // After six steps back the history is empty.
    EXPECT_FALSE(rewind.step_back(ds));
}

}  // namespace
}  // namespace session_files
