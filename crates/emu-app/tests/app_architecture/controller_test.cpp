// The game controller without a window: opening plans, starting, stopping with the session's last
// messages, and what a finished load leads to.

#include <gtest/gtest.h>

#include <limits>

#include "../common/temp_dir.hpp"
#include "../session/fakes.hpp"
#include "emulator/emulator.hpp"
#include "game/controller.hpp"

namespace {

namespace fs = std::filesystem;
using kivrel::emulator::Command;
using kivrel::emulator::Event;
using kivrel::game::LoadEnd;
using kivrel::game::OpenPlan;

// The owner's record of a running game, as a window keeps it, without the window.
struct Session {
    std::vector<fs::path> paths;
    std::vector<kivrel::persist::GameFiles> files;
    emu_core::core::CoreInfo info;
    std::optional<kivrel::emulator::Emulator> emulator;
    std::shared_ptr<emu_core::Receiver<Event>> events;
};

// A load's task: the controller detaches the one whose continuation is running.
struct Task {
    std::shared_ptr<int> detached = std::make_shared<int>(0);
    void detach() { ++*detached; }
};

using Controller = kivrel::game::Controller<Session, Task>;

class GameController : public ::testing::Test {
protected:
    // A session of the scripted core on `path`, running freely.
    std::unique_ptr<Session> started(const fs::path& path, std::optional<kivrel::emulator::Error> storage_fails = {}) {
        auto s = std::make_unique<Session>();
        s->paths = {path};
        s->files = {kivrel::persist::GameFiles::of(path)};
        s->info.system = emu_core::System::Gb;
        kivrel::emulator::Loaded loaded;
        loaded.paths = s->paths;
        loaded.bases = {s->files[0].base};
        loaded.core = std::make_unique<fakes::Core>(record, clock);
        kivrel::emulator::Services services;
        services.clock = clock;
        auto storage = std::make_unique<fakes::Storage>(storage_log);
        storage->fail = std::move(storage_fails);
        services.storage = std::move(storage);
        auto [tx, rx] = emu_core::channel<Event>();
        s->events = std::make_shared<emu_core::Receiver<Event>>(std::move(rx));
        auto made = kivrel::emulator::Emulator::start(std::move(loaded), std::move(tx), std::move(services));
        EXPECT_TRUE(made.ok());
        if (made.ok()) s->emulator.emplace(std::move(made.value()));
        return s;
    }

    fs::path game(std::string_view name) {
        fs::path p = dir / name;
        kivrel_test::write_file(p, std::string(0x150, '\0'));
        return p;
    }

    kivrel_test::TempDir dir;
    std::shared_ptr<fakes::Record> record = std::make_shared<fakes::Record>();
    std::shared_ptr<fakes::Clock> clock = std::make_shared<fakes::Clock>();
    std::shared_ptr<fakes::StorageLog> storage_log = std::make_shared<fakes::StorageLog>();
};

TEST_F(GameController, OpeningPlansFromThePathsAndTheSlot) {
    Controller c;
    // Archives and patches anywhere in the list are prepared first.
    EXPECT_EQ(c.plan_open({"a.gb", "Pack.ZIP"}).step, OpenPlan::Step::Prepare);
    EXPECT_EQ(c.plan_open({"fix.ips"}).step, OpenPlan::Step::Prepare);
    // Nothing given, nothing loading: nothing to do.
    EXPECT_EQ(c.plan_open({}).step, OpenPlan::Step::Nothing);
    // Relative paths become absolute; two paths are one game shown under both names.
    auto plan = c.plan_open({"games/a.nds", "/other/b.gba"});
    ASSERT_EQ(plan.step, OpenPlan::Step::Load);
    EXPECT_EQ(plan.paths, (std::vector<fs::path>{fs::current_path() / "games/a.nds", "/other/b.gba"}));
    EXPECT_EQ(plan.name, "a.nds + b.gba");
    EXPECT_FALSE(plan.stop_running);  // nothing runs
    // The same game loading already is not loaded twice; another one replaces it.
    c.set_load({plan.paths, std::nullopt, Task{}});
    EXPECT_EQ(c.state(), Controller::State::Loading);
    EXPECT_EQ(c.plan_open({"games/a.nds", "/other/b.gba"}).step, OpenPlan::Step::Nothing);
    EXPECT_EQ(c.plan_open({"games/a.nds"}).step, OpenPlan::Step::Load);
}

// A path is classified once, by the plan; preparing and loading read that record.
TEST_F(GameController, ThePlanClassifiesEachPathOnceAndTheLoadReadsTheRecord) {
    Controller c;
    fs::path rom = game("plain.gb");
    kivrel_test::write_file(dir / "Pack.zip", "not really");
    auto prepare = c.plan_open({(dir / "Pack.zip").string(), rom.string()});
    ASSERT_EQ(prepare.step, OpenPlan::Step::Prepare);
    ASSERT_EQ(prepare.games.size(), 2u);
    EXPECT_TRUE(prepare.games[0].archive);
    EXPECT_TRUE(prepare.games[0].regular_file);
    EXPECT_EQ(prepare.games[1].system, emu_core::System::Gb);

    auto plan = c.plan_open({rom.string()});
    ASSERT_EQ(plan.step, OpenPlan::Step::Load);
    ASSERT_EQ(plan.games.size(), 1u);
    EXPECT_EQ(plan.games[0].path, rom);
    EXPECT_TRUE(plan.games[0].loadable());

    // The load takes the record as it stands: a record that says 3DS is refused as one.
    auto record = plan.games;
    record[0].n3ds = true;
    record.push_back(plan.games[0]);
    auto refused = kivrel::emulator::open_with(record, {0, 0}, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain(), "A 3DS game plays on its own: open it without another game");
    // And one that names no system is not opened as a Game Boy game, whatever its extension.
    record = plan.games;
    record[0].system.reset();
    refused = kivrel::emulator::open_with(record, {0, 0}, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().chain().find("is not a .gb, .gbc, .gba, .nds or .3ds file"), std::string::npos)
        << refused.error().chain();
}

TEST_F(GameController, StartingPutsTheSessionInTheSlotBesideAWaitingLoad) {
    Controller c;
    c.set_load({{dir / "next.gb"}, std::nullopt, Task{}});
    c.run(started(game("first.gb")));
    EXPECT_EQ(c.state(), Controller::State::Running);
    ASSERT_TRUE(c.has_session());
    EXPECT_TRUE(c.session()->emulator.has_value());
    ASSERT_NE(c.load(), nullptr);  // the next game keeps loading
    c.mark_ended();
    EXPECT_EQ(c.state(), Controller::State::Ended);
    EXPECT_TRUE(c.has_session());  // an ended game still holds its session
    auto note = c.end_session([](Session&) {}, [](Session&) {});
    (void)note;
    EXPECT_EQ(c.state(), Controller::State::Loading);  // the waiting load stays
}

TEST_F(GameController, AGameSharingTheRunningGamesSaveStopsItAndGetsItsLastMessages) {
    Controller c;
    fs::path first = game("Quest.gb");
    c.run(started(first, kivrel::emulator::Error("the disk is full")));

    // The same file again, or a game whose battery save is the running game's: stop first.
    EXPECT_TRUE(c.plan_open({first.string()}).stop_running);
    fs::create_directories(dir / "copy");
    fs::path twin = game("copy/Quest.gbc");
    EXPECT_FALSE(c.plan_open({twin.string()}).stop_running);  // its own "Quest.sav" elsewhere
    EXPECT_FALSE(c.plan_open({game("Other.gb").string()}).stop_running);
    // A 3DS game runs in an outside process: the running game stops for it.
    EXPECT_TRUE(c.plan_open({game("Title.3ds").string()}).stop_running);
    // A path that cannot load leaves the running game alone (the load reports it).
    EXPECT_FALSE(c.plan_open({(dir / "missing.gb").string()}).stop_running);

    // Stopping: the resume point is asked for, the thread ends after handling it, and its
    // failure comes back as the last message.
    c.session()->emulator->send(Command::SaveCheckpoint{0});
    bool joined_before = true, joined_after = false;
    auto note = c.end_session([&](Session& s) { joined_before = !s.emulator.has_value(); },
                              [&](Session& s) { joined_after = !s.emulator.has_value(); });
    EXPECT_FALSE(joined_before);
    EXPECT_TRUE(joined_after);
    EXPECT_FALSE(c.has_session());
    EXPECT_EQ(c.state(), Controller::State::None);
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, "Could not save where you left off: the disk is full");
    EXPECT_EQ(storage_log->attempts, 1);

    // A clean stop leaves nothing to say; stopping with no game does nothing.
    c.run(started(first));
    c.session()->emulator->send(Command::SaveCheckpoint{0});
    EXPECT_EQ(c.end_session([](Session&) {}, [](Session&) {}), std::nullopt);
    EXPECT_EQ(c.end_session([](Session&) { ADD_FAILURE(); }, [](Session&) { ADD_FAILURE(); }), std::nullopt);
}

TEST_F(GameController, AFailedLoadReopensTheGameStoppedForIt) {
    Controller c;
    fs::path first = game("Quest.gb");
    Task task;
    c.set_load({{dir / "broken.gb"}, std::vector<fs::path>{first}, task});
    kivrel::emulator::Error unreadable("Cannot read broken.gb", "bad header");
    auto end = c.finish_load(&unreadable);
    EXPECT_EQ(end.step, LoadEnd::Step::Reopen);
    EXPECT_EQ(end.reopen, std::vector<fs::path>{first});
    EXPECT_EQ(end.text, "Cannot read broken.gb: bad header");
    EXPECT_EQ(*task.detached, 1);  // the continuation's own task is not cancelled
    EXPECT_EQ(c.state(), Controller::State::None);

    // Nothing stopped for it: the failure is reported.
    c.set_load({{dir / "broken.gb"}, std::nullopt, Task{}});
    kivrel::emulator::Error failure("Cannot read broken.gb");
    end = c.finish_load(&failure);
    EXPECT_EQ(end.step, LoadEnd::Step::Report);
    EXPECT_TRUE(end.reopen.empty());
    EXPECT_EQ(end.text, "Cannot read broken.gb");

    // A load that worked starts, and the slot keeps its running session.
    c.run(started(first));
    c.set_load({{dir / "next.gb"}, std::nullopt, Task{}});
    end = c.finish_load(nullptr);
    EXPECT_EQ(end.step, LoadEnd::Step::Start);
    EXPECT_EQ(c.state(), Controller::State::Running);
    EXPECT_EQ(c.load(), nullptr);
}

}  // namespace
