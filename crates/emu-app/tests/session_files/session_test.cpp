// A session started without services keeps its states and battery saves beside the game.

#include <chrono>

#include "emu_state/state.hpp"
#include "emu_cores/emu_cores.hpp"
#include "emulator/emulator.hpp"
#include "emulator/open.hpp"
#include "persist/persist.hpp"
#include "fixture.hpp"
#include "kivrel_test/testroms.hpp"

namespace session_files {
namespace {

using kivrel::emulator::Command;
using kivrel::emulator::Emulator;
using kivrel::emulator::Event;
using namespace std::chrono_literals;

class Session : public Folder {
protected:
    void start() {
        auto core = std::make_unique<SaveCore>(1, emu_core::System::Nds);
        core->backups[0] = bytes("start");
        this->core = core.get();
        kivrel::emulator::Loaded loaded;
        loaded.paths = {dir / "Quest.nds"};
        loaded.bases = {dir / "Quest"};
        loaded.rom_identity = 0xC0FFEE;
        loaded.core = std::move(core);
        auto [tx, rx] = emu_core::channel<Event>();
        events.emplace(std::move(rx));
        auto made = Emulator::start(std::move(loaded), std::move(tx));
        // ASSERT_TRUE here returns only from start(), not from the calling test.
        ASSERT_TRUE(made.ok());
        session.emplace(std::move(made.value()));
    }
    // The next event other than a frame.
    Event next() {
        // Each wait is up to 10 seconds, and Snapshot events are skipped as well as frames. On a
        // timeout the failure is recorded and a frame event is returned, which never equals the
        // event a caller expects, so the caller's check fails too.
        while (auto e = events->recv_timeout(10s))
            if (e->kind != Event::Kind::Frame && e->kind != Event::Kind::Snapshot) return *e;
        ADD_FAILURE() << "no event";
        return Event::frame();
    }

    // Not owning: the pointer is taken in start() before the core moves into the emulator, so it
    // stays usable only while that session holds the core.
    SaveCore* core = nullptr;
    std::optional<emu_core::Receiver<Event>> events;
    // Both are optional so a test can fill them after construction. Resetting session destroys the
    // emulator, and the file checks after each reset depend on that happening first.
    std::optional<Emulator> session;
};

TEST_F(Session, StatesAndResumePointsAreKeptBesideTheGame) {
    start();
    session->send(Command::SaveState{1});
    EXPECT_EQ(next(), Event::state_saved(1));
    session->send(Command::LoadState{1});
    EXPECT_EQ(next(), Event::state_loaded(1));

    // A slot-2 file carrying this game's identity 0xC0FFEE, made with emu_state::encode, must
    // still be refused with a message naming gba.
    put(dir / "Quest.ss2", emu_state::encode({0xC0FFEE, 7, 2}, bytes("gba"), std::nullopt));
    session->send(Command::LoadState{2});
    EXPECT_EQ(next(), Event::failed("Could not load state: it is a gba state"));

    // No expectation sits between the save and the load, so next() relies on saving a checkpoint
    // producing no event other than frames or snapshots.
    session->send(Command::SaveCheckpoint{0});
    session->send(Command::LoadCheckpoint{0});
    EXPECT_EQ(next(), Event::resumed(true));
    // The checkpoint's picture and its battery-save list are checked only once the session is
    // gone.
    session.reset();
    EXPECT_TRUE(fs::exists(dir / "Quest.ss0.png"));
    EXPECT_EQ(read(dir / "Quest.ss0.saves"), "Quest.sav none\n");
    EXPECT_TRUE(fs::exists(dir / "Quest.ss1"));
}

// A state saved over a file this game cannot load tells where that file is kept first, then the save:
// the window shows the first its whole time and the save after it.
TEST_F(Session, AStateSavedOverAnUnreadableFileTellsWhereItWentFirst) {
    start();
    // Any bytes the state reader cannot take stand in the slot before the save.
    put(dir / "Quest.ss2", "not a state");
    session->send(Command::SaveState{2});
    // The warning must arrive before state_saved, which sets the order the window shows them in.
    const Event first = next();
    EXPECT_EQ(first.kind, Event::Kind::Warning);
    EXPECT_TRUE(first.text.ends_with("it is kept as Quest.ss2.bak")) << first.text;
    EXPECT_EQ(next(), Event::state_saved(2));
    // The unreadable file is moved aside byte for byte, not rewritten.
    EXPECT_EQ(read(dir / "Quest.ss2.bak"), "not a state");
}

TEST_F(Session, ARealGameSavesAndLoadsItsStates) {
    KIVREL_NEEDS_TESTROMS();
    if (!emu_cores::built(emu_core::System::Gb)) GTEST_SKIP() << "the Game Boy core is not part of this build";
    fs::path rom = fs::path(KIVREL_SHARED_DIR) / "testroms" / "gb" / "mealybug-tearoom-tests" / "m3_lcdc_win_map_change.gb";
    fs::copy_file(rom, dir / "game.gb");
    // Unlike start(), this goes through open_with, so the identity compared below is the one
    // open_with gives the real ROM.
    auto opened = kivrel::emulator::open_with({dir / "game.gb"}, {0, 0}, dir / "Locks");
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    uint32_t identity = opened.value().loaded.rom_identity;
    auto [tx, rx] = emu_core::channel<Event>();
    events.emplace(std::move(rx));
    auto made = Emulator::start(std::move(opened.value().loaded), std::move(tx));
    ASSERT_TRUE(made.ok());
    session.emplace(std::move(made.value()));
    session->send(Command::SaveState{3});
    EXPECT_EQ(next(), Event::state_saved(3));
    session->send(Command::LoadState{3});
    EXPECT_EQ(next(), Event::state_loaded(3));
    session->send(Command::SaveCheckpoint{0});
    session->send(Command::LoadCheckpoint{0});
    EXPECT_EQ(next(), Event::resumed(true));
    session.reset();
    EXPECT_EQ(kivrel::persist::StateFiles::found(dir / "game.ss3", identity, 1).value(),
              kivrel::persist::StateFound::Ours);
    auto png = read(dir / "game.ss0.png");
    ASSERT_TRUE(png);
    // A PNG file starts with byte 0x89 and then the letters PNG, so bytes 1 to 3 identify the
    // picture format.
    EXPECT_EQ(png->substr(1, 3), "PNG");
}

// A resume point grown too big to read is told at the start, and set aside before the next one is
// written in its place.
TEST_F(Session, AResumePointThatCannotBeReadIsKeptAsideWhenTheNextIsSaved) {
    KIVREL_NEEDS_TESTROMS();
    if (!emu_cores::built(emu_core::System::Gb)) GTEST_SKIP() << "the Game Boy core is not part of this build";
    fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", dir / "game.gb");
    // The lambda returns a value, so it uses EXPECT rather than ASSERT. It returns 0 when opening
    // fails, and it leaves session empty when starting fails, which the ASSERT_TRUE(session) after
    // each call catches.
    auto run = [&] {
        auto opened = kivrel::emulator::open_with({dir / "game.gb"}, {0, 0}, dir / "Locks");
        EXPECT_TRUE(opened.ok()) << opened.error().chain();
        if (!opened.ok()) return uint32_t{0};
        auto [tx, rx] = emu_core::channel<Event>();
        events.emplace(std::move(rx));
        const uint32_t identity = opened.value().loaded.rom_identity;
        auto made = Emulator::start(std::move(opened.value().loaded), std::move(tx));
        EXPECT_TRUE(made.ok());
        if (made.ok()) session.emplace(std::move(made.value()));
        return identity;
    };
    const fs::path resume = dir / "game.ss0";
    run();
    ASSERT_TRUE(session);
    session->send(Command::SaveCheckpoint{0});
    session.reset();
    // 1 << 40 is 1,099,511,627,776 bytes, which gives the resume point a size the reader refuses.
    constexpr uintmax_t terabyte = uintmax_t{1} << 40;
    fs::resize_file(resume, terabyte);

    const uint32_t identity = run();
    ASSERT_TRUE(session);
    session->send(Command::LoadCheckpoint{0});
    // The failure names the full path of the resume point, while the warning below names only the
    // file names.
    EXPECT_EQ(next(), Event::failed("Could not pick up where you left off: cannot read " + resume.string() +
                                    ": it is too big to be a state"));
    session->send(Command::SaveCheckpoint{0});
    EXPECT_EQ(next(), Event::warning("game.ss0 could not be read (it is too big to be a state); it is kept as "
                                     "game.ss0.bak"));
    session.reset();
    EXPECT_EQ(fs::file_size(dir / "game.ss0.bak"), terabyte);
    // The new resume point is written in place and must be under 1 MiB, while the backup keeps the
    // full terabyte length.
    EXPECT_LT(fs::file_size(resume), uintmax_t{1} << 20);
    EXPECT_EQ(kivrel::persist::StateFiles::found(resume, identity, 1).value(), kivrel::persist::StateFound::Ours);
}

}  // namespace
}  // namespace session_files
