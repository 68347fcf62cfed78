// Battery saves through the writer thread, state slots, the resume point and picking it up.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "emu_state/state.hpp"
#include "emulator/save_writer.hpp"
#include "emulator/saves.hpp"
#include "fixture.hpp"

namespace session_files {
namespace {

using kivrel::emulator::Resume;
using kivrel::emulator::saves::Saves;
using kivrel::persist::StateFiles;
using namespace std::chrono_literals;

// Each test builds a SaveCore and a Saves over it inside the fixture folder. A test that needs a
// differently prepared core sets tune before calling open. A test that needs other paths resets
// saves and starts a new one over the same core.
class SavesTest : public Folder {
protected:
    // With count above one, the first battery save is Quest.sav and every later one is Other.sav.
    // Every state written here carries the ROM value 0xC0FFEE.
    void open(size_t count = 1, emu_core::System system = emu_core::System::Nds) {
        core = std::make_unique<SaveCore>(count, system);
        if (tune) tune(*core);
        std::vector<fs::path> paths;
        for (size_t i = 0; i < count; ++i) paths.push_back(dir / (i == 0 ? "Quest.sav" : "Other.sav"));
        StateFiles states{dir / "Quest", std::nullopt, 0xC0FFEE, false, system};
        // The clock reads the member now, so a test moves time forward simply by adding to now.
        auto made = Saves::start(states, paths, {}, *core, [this] { return now; });
        ASSERT_TRUE(made.ok());
        saves = std::move(made.value());
    }
    // Returns the warnings gathered since the previous take, so a second call after nothing new is
    // empty.
    std::vector<std::string> warnings() { return saves->take_messages().warnings; }

    std::function<void(SaveCore&)> tune;
    std::unique_ptr<SaveCore> core;
    std::unique_ptr<Saves> saves;
    // The clock starts one hour in rather than at zero.
    kivrel::emulator::Instant now{std::chrono::hours(1)};
};

TEST_F(SavesTest, OnlyChangedBatterySavesAreWritten) {
    // backups[0] is the battery save the session starts with; Saves compares against these bytes,
    // not against the write counter.
    tune = [](SaveCore& c) { c.backups[0] = bytes("start"); };
    open();
    // A game that never writes: nothing is written.
    EXPECT_TRUE(saves->write_everything(*core));
    EXPECT_FALSE(fs::exists(dir / "Quest.sav"));
    // The counter moves but the bytes are what the session started with.
    core->write_save(0, bytes("start"));
    EXPECT_TRUE(saves->write_everything(*core));
    EXPECT_FALSE(fs::exists(dir / "Quest.sav"));
    core->write_save(0, bytes("level 2"));
    // flush only queues the write, so the writer is still busy afterwards; write_everything waits
    // until nothing is being written.
    saves->flush(*core);
    EXPECT_TRUE(saves->writing());
    EXPECT_TRUE(saves->write_everything(*core));
    EXPECT_FALSE(saves->writing());
    EXPECT_EQ(read(dir / "Quest.sav"), "level 2");
    EXPECT_EQ(listing(dir), std::set<std::string>{"Quest.sav"});  // no temporary file left
}

TEST_F(SavesTest, AWriteFailureIsToldOnceAndRetried) {
    open();
    fs::path sub = dir / "gone";
    // Saves is restarted over a folder that does not exist, so every battery write fails until
    // that folder is made.
    saves.reset();
    StateFiles states{sub / "Quest", std::nullopt, 1, false, emu_core::System::Nds};
    saves = std::move(Saves::start(states, {sub / "Quest.sav"}, {}, *core, [this] { return now; }).value());
    core->write_save(0, bytes("a"));
    EXPECT_FALSE(saves->write_everything(*core));
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    // The warning must begin with "Could not write ", the path and ": ", followed by the reason.
    EXPECT_EQ(w[0].rfind("Could not write " + (sub / "Quest.sav").string() + ": ", 0), 0u) << w[0];
    // The same failure again is not told again; the next flush retries.
    EXPECT_FALSE(saves->write_everything(*core));
    EXPECT_TRUE(warnings().empty());
    fs::create_directories(sub);
    // The bytes that failed are still pending, so this flush writes them without a new write from
    // the game.
    EXPECT_TRUE(saves->write_everything(*core));
    EXPECT_EQ(read(sub / "Quest.sav"), "a");
    // A success clears the memory: a new failure is told again.
    fs::remove_all(sub);
    core->write_save(0, bytes("b"));
    EXPECT_FALSE(saves->write_everything(*core));
    EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(SavesTest, SavingOverAnotherGamesStateSetsItAside) {
    open();
    // A state for ROM value 0xBEEF sits in slot 2, so it belongs to another game.
    put(dir / "Quest.ss2", emu_state::encode({0xBEEF, 7, 3}, bytes("theirs"), std::nullopt));
    ASSERT_TRUE(saves->save_state(*core, 2).ok());
    // A warning, which a save made as the app quits still tells at the next start.
    auto m = saves->take_messages();
    EXPECT_EQ(m.warnings, std::vector<std::string>{
                              "Quest.ss2 was another game's, or this one's with another cartridge in; it is kept as "
                              "Quest.ss2.bak"});
    auto kept = read(dir / "Quest.ss2.bak");
    ASSERT_TRUE(kept);
    // The set-aside file keeps the other game's header. The new state carries 0xC0FFEE, system
    // code 3 for an Nds core, and state version 7.
    EXPECT_EQ(emu_state::decode(bytes(*kept)).value().game, 0xBEEFu);
    const Bytes ours_file = bytes(*read(dir / "Quest.ss2"));
    auto ours = emu_state::decode(ours_file);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(ours.value().game, 0xC0FFEEu);
    EXPECT_EQ(ours.value().system, 3);
    EXPECT_EQ(ours.value().state_version, 7);
    // Our own state is replaced in place, quietly.
    ASSERT_TRUE(saves->save_state(*core, 2).ok());
    m = saves->take_messages();
    EXPECT_TRUE(m.warnings.empty());
    // Replacing a state of this game makes no second backup: only the slot and the first backup
    // remain.
    EXPECT_EQ(listing(dir), (std::set<std::string>{"Quest.ss2", "Quest.ss2.bak"}));
}

// Whatever stands in a slot's place that this game cannot load is never written over: a file is
// set aside and the player told where it is kept; anything else fails the save and stays.
TEST_F(SavesTest, WhatCannotBeLoadedIsNotWrittenOver) {
    open();
    Bytes payload;
    core->save_state(payload);
    const Bytes good = emu_state::encode({0xC0FFEE, 7, 3}, payload, std::nullopt);
    Bytes damaged = good;
    // Flipping one bit at offset 30 leaves the length intact, so decoding reports a checksum
    // mismatch rather than truncation.
    damaged[30] ^= 1;
    const fs::path at = dir / "Quest.ss2";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string told;  // the warning, or the failure when nothing is set aside
        bool kept_aside = true;
    };
    const std::string cannot_read = "cannot read " + at.string() + ": ";
    const std::vector<Case> cases = {
        {"a state of this game grown to a terabyte",
         [&] {
             put(at, good);
             // Growing the file to 2^40 bytes makes it too big to read as a state; the case then
             // checks that it is still set aside whole.
             fs::resize_file(at, uintmax_t{1} << 40);
         },
         "Quest.ss2 could not be read (it is too big to be a state); it is kept as Quest.ss2.bak"},
        {"a damaged state", [&] { put(at, damaged); },
         "Quest.ss2 could not be loaded (save state checksum does not match); it is kept as Quest.ss2.bak"},
        {"a state cut short", [&] { put(at, Bytes(good.begin(), good.end() - 1)); },
         "Quest.ss2 could not be loaded (save state is truncated or has trailing bytes); it is kept as Quest.ss2.bak"},
        {"a state of another version", [&] { put(at, emu_state::encode({0xC0FFEE, 6, 3}, payload, std::nullopt)); },
         "Quest.ss2 could not be loaded (it is state version 6, this build reads 7); it is kept as Quest.ss2.bak"},
        {"zeros", [&] { put(at, Bytes(64, 0)); }, "Quest.ss2 is not a state; it is kept as Quest.ss2.bak"},
        // Its container is whole, but the core refused what it holds when it was loaded.
        {"a state the core refused",
         [&] {
             put(at, emu_state::encode({0xC0FFEE, 7, 3}, bytes("xx"), std::nullopt));
             // The container is valid, so only the core's refusal on this load marks the slot as
             // unloadable; the save that follows must still set it aside. The ASSERT here returns
             // only from the lambda.
             ASSERT_FALSE(saves->load_state(*core, 2).ok());
         },
         "Quest.ss2 could not be loaded (state data ended early); it is kept as Quest.ss2.bak"},
        {"a folder", [&] { fs::create_directories(at); }, cannot_read + std::strerror(EISDIR), false},
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, cannot_read + "it is a named pipe, not a file",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.make();
        // symlink_status avoids following or opening the path, so a named pipe is never opened.
        // Content is read only for regular files under 1024 bytes, so the terabyte file is never
        // loaded into memory.
        const auto type = fs::symlink_status(at).type();
        const uintmax_t size = type == fs::file_type::regular ? fs::file_size(at) : 0;
        const auto before = type == fs::file_type::regular && size < 1024 ? read(at) : std::nullopt;
        auto saved = saves->save_state(*core, 2);
        auto m = saves->take_messages();
        if (!c.kept_aside) {
            ASSERT_FALSE(saved.ok());
            EXPECT_EQ(saved.error().chain(), c.told);
            EXPECT_TRUE(m.warnings.empty());
            // When the save fails, whatever stood in the slot must still be there, with the same
            // file type.
            EXPECT_EQ(fs::symlink_status(at).type(), type);
            EXPECT_FALSE(fs::exists(dir / "Quest.ss2.bak"));
            continue;
        }
        ASSERT_TRUE(saved.ok()) << saved.error().chain();
        EXPECT_EQ(m.warnings, std::vector<std::string>{c.told});
        // The backup must have the original size, the terabyte included, so the file was moved
        // rather than rewritten.
        EXPECT_EQ(fs::file_size(dir / "Quest.ss2.bak"), size);
        if (before) { EXPECT_EQ(read(dir / "Quest.ss2.bak"), before); }
        auto ours = read(at);
        ASSERT_TRUE(ours);
        EXPECT_TRUE(emu_state::decode(bytes(*ours)).ok());
        // The new state written in the slot must load back into the core.
        EXPECT_TRUE(saves->load_state(*core, 2).ok());
    }
}

// A state larger than a state of its system is read is not written: the slot keeps what it had.
TEST_F(SavesTest, AStateTooBigToLoadBackIsNotWritten) {
    // A Game Boy core is used, so state_cap gives the limit for that system.
    open(1, emu_core::System::Gb);
    ASSERT_TRUE(saves->save_state(*core, 1).ok());
    const auto before = read(dir / "Quest.ss1");
    // RAM alone is exactly the cap in size, so the encoded state, with its header added, goes past
    // it.
    core->ram = Bytes(kivrel::persist::state_cap(emu_core::System::Gb).bytes, 7);
    auto saved = saves->save_state(*core, 1);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().chain(), "cannot write " + (dir / "Quest.ss1").string() + ": it would be larger than 16 MiB");
    // The earlier state is still there byte for byte, and no temporary file is left.
    EXPECT_TRUE(read(dir / "Quest.ss1") == before);
    EXPECT_EQ(listing(dir), std::set<std::string>{"Quest.ss1"});
}

TEST_F(SavesTest, StatePicturesAreShrunkToTheNativeSize) {
    // scale 3 makes the core's frame three times the native 4 by 2 size, so it is 12 by 6.
    tune = [](SaveCore& c) { c.scale = 3; };
    open();
    ASSERT_TRUE(saves->save_state(*core, 1).ok());
    const Bytes file = bytes(*read(dir / "Quest.ss1"));
    auto view = emu_state::decode(file);  // a view into file
    ASSERT_TRUE(view.ok() && view.value().thumbnail);
    const auto& t = *view.value().thumbnail;
    EXPECT_EQ(t.width, 4);
    EXPECT_EQ(t.height, 2);
    // Native pixel (1, 1) is the scaled frame's pixel (4, 4): index 4 * 12 + 4.
    uint32_t want = 52 * 0x010203;
    // The thumbnail holds three bytes per pixel in rows 4 pixels wide, so pixel (1, 1) starts at
    // byte (1 * 4 + 1) * 3 = 15.
    size_t at = (1 * 4 + 1) * 3;
    EXPECT_EQ(t.rgb[at], uint8_t(want >> 16));
    EXPECT_EQ(t.rgb[at + 1], uint8_t(want >> 8));
    EXPECT_EQ(t.rgb[at + 2], uint8_t(want));
}

TEST_F(SavesTest, LoadingRefusesStatesOfAnotherGame) {
    open();
    struct Case {
        Bytes file;
        std::string error;
    };
    Bytes payload;
    core->save_state(payload);
    Bytes damaged = emu_state::encode({0xC0FFEE, 7, 3}, payload, std::nullopt);
    damaged[30] ^= 1;
    // System codes 2 and 1 are reported as gba and gb states, and only code 3 is accepted for this
    // Nds core. A wrong ROM value, version 6, a flipped bit, or a payload the core cannot take
    // each give their own message.
    const std::vector<Case> cases = {
        {emu_state::encode({0xC0FFEE, 7, 2}, payload, std::nullopt), "it is a gba state"},
        {emu_state::encode({0xC0FFEE, 7, 1}, payload, std::nullopt), "it is a gb state"},
        {emu_state::encode({0xBAD, 7, 3}, payload, std::nullopt), "it was saved from a different ROM"},
        {emu_state::encode({0xC0FFEE, 6, 3}, payload, std::nullopt), "it is state version 6, this build reads 7"},
        {damaged, "save state checksum does not match"},
        {emu_state::encode({0xC0FFEE, 7, 3}, bytes("xx"), std::nullopt), "state data ended early"},
    };
    core->ram = bytes("untouched");
    for (const auto& c : cases) {
        put(dir / "Quest.ss1", c.file);
        auto r = saves->load_state(*core, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), c.error);
        // A refused load must leave the core's RAM as it was, including when the core itself
        // rejected the payload.
        EXPECT_EQ(core->ram, bytes("untouched"));
    }
    auto missing = saves->load_state(*core, 4);
    ASSERT_FALSE(missing.ok());
    // The top message names the missing file, and the reason it could not be read is carried in
    // causes.
    EXPECT_EQ(missing.error().message, "cannot read " + (dir / "Quest.ss4").string());
    EXPECT_FALSE(missing.error().causes.empty());
}

TEST_F(SavesTest, OneCopyOfTheSaveIsKeptPerSeriesOfLoads) {
    tune = [](SaveCore& c) { c.backups[0] = bytes("progress"); };
    open();
    core->write_save(0, bytes("progress 1"));
    ASSERT_TRUE(saves->write_everything(*core));
    core->write_save(0, bytes("from the state"));
    ASSERT_TRUE(saves->save_state(*core, 1).ok());
    core->write_save(0, bytes("progress 2"));
    ASSERT_TRUE(saves->write_everything(*core));

    // Moves the clock, then loads slot 1 and flushes; the before-load copy is taken when the
    // battery save is replaced after the load.
    auto load_and_write = [&](kivrel::emulator::Nanos after) {
        now += after;
        ASSERT_TRUE(saves->load_state(*core, 1).ok());
        EXPECT_TRUE(saves->write_everything(*core));
        return;
    };
    load_and_write(0s);
    // The state carried the battery save "from the state", so loading it brings that back into
    // Quest.sav and the previous file content goes to the copy.
    EXPECT_EQ(read(dir / "Quest.sav"), "from the state");
    EXPECT_EQ(read(dir / "Quest.sav.before-load"), "progress 2");
    EXPECT_EQ(warnings(), std::vector<std::string>{"Your save from before you loaded the state is kept as Quest.sav.before-load"});

    // Five minutes on, after more play: same series, no second copy.
    core->write_save(0, bytes("progress 3"));
    ASSERT_TRUE(saves->write_everything(*core));
    // A load 5 minutes after the last belongs to the same series, so "progress 3" is overwritten
    // without a copy.
    load_and_write(5min);
    EXPECT_FALSE(fs::exists(dir / "Quest.sav.before-load2"));
    EXPECT_TRUE(warnings().empty());

    // Eleven minutes after that: a new series, a new copy.
    core->write_save(0, bytes("progress 4"));
    ASSERT_TRUE(saves->write_everything(*core));
    // A load 11 more minutes later starts a new series: the new copy takes number 1 and the older
    // one moves to 2. The cutoff therefore lies between 5 and 11 minutes.
    load_and_write(11min);
    EXPECT_EQ(read(dir / "Quest.sav.before-load"), "progress 4");
    EXPECT_EQ(read(dir / "Quest.sav.before-load2"), "progress 2");
    EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(SavesTest, ASaveWrittenJustBeforeLoadingAStateIsKept) {
    tune = [](SaveCore& c) { c.backups[0] = bytes("progress"); };
    open();
    core->write_save(0, bytes("from the state"));
    ASSERT_TRUE(saves->save_state(*core, 1).ok());
    ASSERT_TRUE(saves->write_everything(*core));
    // The game saves, and the player loads a state before the next periodic flush.
    core->write_save(0, bytes("saved a moment ago"));
    // The game's newest battery save is still only in the core, and the file on disk holds "from
    // the state".
    ASSERT_TRUE(saves->load_state(*core, 1).ok());
    EXPECT_TRUE(saves->write_everything(*core));
    EXPECT_EQ(read(dir / "Quest.sav"), "from the state");
    // The copy holds the unwritten bytes from the core, not the older file content.
    EXPECT_EQ(read(dir / "Quest.sav.before-load"), "saved a moment ago");
}

TEST_F(SavesTest, DroppingTheSavesWritesWhatIsQueued) {
    open();
    for (int i = 0; i < 20; ++i) {
        core->write_save(0, bytes("save " + std::to_string(i)));
        saves->flush(*core);
    }
    // Dropping Saves writes out everything still queued: the last bytes win and no temporary file
    // is left.
    saves.reset();
    EXPECT_EQ(read(dir / "Quest.sav"), "save 19");
    EXPECT_EQ(listing(dir), std::set<std::string>{"Quest.sav"});
}

TEST_F(SavesTest, TheWriterKeepsNoDuplicateCopies) {
    using namespace kivrel::save_writer;
    auto writer = SaveWriter::start();
    ASSERT_TRUE(writer.ok());
    fs::path save = dir / "Quest.sav";
    // Each job sends one Save with a before-load request for the given epoch, then a Sync, and
    // waits on it, so take returns exactly that job's result.
    auto job = [&](const std::string& b, uint64_t epoch, emu_core::System sys = emu_core::System::Nds) {
        writer.value().send(Save{save, bytes(b), BeforeLoad{epoch, sys}, 0, epoch});
        auto [tx, rx] = emu_core::channel<bool>();
        writer.value().send(Sync{std::move(tx)});
        rx.recv();
        auto w = writer.value().take();
        EXPECT_EQ(w.size(), 1u);
        return w.empty() ? Written{} : w[0];
    };
    // The first save ever: nothing to keep.
    auto first = job("one", 1);
    // No save existed before, so there is nothing to copy and no error.
    EXPECT_FALSE(first.copy);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(read(save), "one");
    // The current save equals copy 3: it moves to the front, nothing new to tell.
    put(kivrel::persist::before_load_path(save, 1), "c1");
    put(kivrel::persist::before_load_path(save, 2), "c2");
    put(kivrel::persist::before_load_path(save, 3), "one");
    // The file being replaced equals copy 3, so that copy moves to the front instead of a new
    // copy. copy stays empty, but copied_epoch records the request as met.
    auto again = job("two", 2);
    EXPECT_FALSE(again.copy);
    EXPECT_EQ(again.copied_epoch, 2u);
    EXPECT_EQ(read(kivrel::persist::before_load_path(save, 1)), "one");
    EXPECT_EQ(read(kivrel::persist::before_load_path(save, 2)), "c1");
    EXPECT_EQ(read(kivrel::persist::before_load_path(save, 3)), "c2");
    // A Game Boy save that differs only in its clock block needs no copy.
    Bytes gb(8192 + 48, 1), gb2 = gb;
    gb2.back() = 9;
    put(save, gb);
    auto clock = job(std::string(gb2.begin(), gb2.end()), 3, emu_core::System::Gb);
    EXPECT_FALSE(clock.copy);
    EXPECT_FALSE(clock.copied_epoch);
    // No copy is made, and copy 1 still holds "one".
    EXPECT_EQ(read(kivrel::persist::before_load_path(save, 1)), "one");
}

TEST_F(SavesTest, AFolderThatRefusesNewFilesKeepsTheSaveAsItWas) {
    using namespace kivrel::save_writer;
    fs::path save = dir / "ro" / "Quest.sav";
    put(save, "before the load");
    // The save itself is made writable, while its folder is left readable and searchable only, so
    // new files cannot be created in it.
    fs::permissions(save, fs::perms::all, fs::perm_options::add);
    const auto read_exec = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir / "ro", read_exec);
    // Others get read and search access on the fixture folder, so the user with id 65534 can reach
    // "ro".
    fs::permissions(dir, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    auto refused_twice = [&] {
        auto writer = SaveWriter::start();
        if (!writer.ok()) return false;
        writer.value().send(Save{save, bytes("from the state"), BeforeLoad{1, emu_core::System::Nds}, 0, 1});
        // A later job without a request of its own retries the copy.
        writer.value().send(Save{save, bytes("later"), std::nullopt, 0, 2});
        auto [tx, rx] = emu_core::channel<bool>();
        writer.value().send(Sync{std::move(tx)});
        rx.recv();
        // Both jobs must fail with no copy recorded, the save must keep its old content, and no
        // stray file may appear in the folder.
        auto w = writer.value().take();
        return w.size() == 2 && w[0].error && w[1].error && !w[0].copied_epoch && !w[1].copied_epoch &&
               read(save) == "before the load" && listing(dir / "ro") == std::set<std::string>{"Quest.sav"};
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(refused_twice());
        return;
    }
    // Folder permissions do not stop the superuser: the writer runs as an ordinary user.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
            std::_Exit(refused_twice() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SameSave, GameBoyClockBlocksAreLeftOut) {
    using kivrel::save_writer::same_save;
    // a is 8192 + 48 bytes; b differs from it only in its last byte; c ends 4 bytes sooner; d has
    // no block after 8192; e differs from d in its last byte.
    Bytes a(8192 + 48, 1), b = a, c(8192 + 44, 1), d(8192, 1), e = d;
    b.back() = 2;
    e.back() = 2;
    // For Game Boy saves a trailing block of 48 or 44 bytes is left out of the comparison, so a,
    // b, c and d all compare equal.
    EXPECT_TRUE(same_save(a, b, emu_core::System::Gb));
    EXPECT_TRUE(same_save(a, c, emu_core::System::Gb));
    EXPECT_TRUE(same_save(a, d, emu_core::System::Gb));
    // d and e carry no trailing block, so their differing last byte counts.
    EXPECT_FALSE(same_save(d, e, emu_core::System::Gb));
    // The same pair is different for a Game Boy Advance save, where every byte is compared.
    EXPECT_FALSE(same_save(a, b, emu_core::System::Gba));
}

// ---- the resume point ---------------------------------------------------------------

TEST_F(SavesTest, TheResumePointCarriesAPictureAndASavesRecord) {
    tune = [](SaveCore& c) { c.backups[0] = bytes("start"); };
    open();
    core->write_save(0, bytes("saved"));
    // Slot 0 first writes the battery save, then the state with its picture and a saves record
    // holding the fingerprint line of Quest.sav.
    ASSERT_TRUE(saves->save_checkpoint(*core, 0).ok());
    EXPECT_EQ(read(dir / "Quest.sav"), "saved");
    EXPECT_EQ(read(dir / "Quest.ss0.saves"), "Quest.sav F9E3D325\n");
    auto png = read(dir / "Quest.ss0.png");
    ASSERT_TRUE(png);
    // Bytes 1 to 3 of any PNG file spell "PNG".
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(listing(dir), (std::set<std::string>{"Quest.sav", "Quest.ss0", "Quest.ss0.png", "Quest.ss0.saves"}));

    // Without screens: the state and the record, no picture.
    fs::remove(dir / "Quest.ss0.png");
    // A core without screens gets no picture, but the state and its record are still written.
    core->with_screen = false;
    ASSERT_TRUE(saves->save_checkpoint(*core, 0).ok());
    EXPECT_FALSE(fs::exists(dir / "Quest.ss0.png"));
    EXPECT_TRUE(fs::exists(dir / "Quest.ss0.saves"));
}

TEST_F(SavesTest, ANamedResumePointAlsoPicturesThePlainSlot) {
    open();
    saves.reset();
    StateFiles states{dir / "Quest", "Extra", 1, false, emu_core::System::Nds};
    saves = std::move(Saves::start(states, {dir / "Quest.sav"}, {}, *core, [this] { return now; }).value());
    // With a cartridge name the resume point is written under the named files, and its picture is
    // also copied to the plain Quest.ss0.png.
    ASSERT_TRUE(saves->save_checkpoint(*core, 0).ok());
    EXPECT_EQ(listing(dir), (std::set<std::string>{"Quest.Extra.ss0", "Quest.Extra.ss0.png", "Quest.Extra.ss0.saves",
                                                   "Quest.ss0.png"}));
    EXPECT_EQ(read(dir / "Quest.ss0.png"), read(dir / "Quest.Extra.ss0.png"));
}

TEST_F(SavesTest, NoResumePointWhileTheBatterySaveCannotBeWritten) {
    open();
    saves.reset();
    fs::path sub = dir / "gone";
    StateFiles states{dir / "Quest", std::nullopt, 1, false, emu_core::System::Nds};
    saves = std::move(Saves::start(states, {sub / "Quest.sav"}, {}, *core, [this] { return now; }).value());
    core->write_save(0, bytes("a"));
    // The battery save's folder does not exist, so the resume point is refused before any state is
    // written.
    auto r = saves->save_checkpoint(*core, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "the battery save could not be written");
    EXPECT_FALSE(fs::exists(dir / "Quest.ss0"));
}

TEST_F(SavesTest, PickingUpTheResumePoint) {
    tune = [](SaveCore& c) { c.backups[0] = bytes("start"); };
    open();
    // Nothing there.
    EXPECT_EQ(saves->load_checkpoint(*core, 0).value(), Resume::Nothing);

    core->ram = bytes("at the resume point");
    core->write_save(0, bytes("saved"));
    ASSERT_TRUE(saves->save_checkpoint(*core, 0).ok());
    core->ram = bytes("later");
    // The record still matches the battery saves, so the state is loaded back into the core.
    EXPECT_EQ(saves->load_checkpoint(*core, 0).value(), Resume::Resumed);
    EXPECT_EQ(core->ram, bytes("at the resume point"));

    // The game saved after the resume point was made: it is not loaded.
    core->ram = bytes("later");
    core->write_save(0, bytes("saved again"));
    ASSERT_TRUE(saves->write_everything(*core));
    // Quest.sav changed after the record was made, so the resume point is not loaded and the RAM
    // stays "later".
    EXPECT_EQ(saves->load_checkpoint(*core, 0).value(), Resume::SavesChanged);
    EXPECT_EQ(core->ram, bytes("later"));

    // Another game's file in slot 0 is left alone.
    put(dir / "Quest.ss0", emu_state::encode({0xBAD, 7, 3}, bytes("x"), std::nullopt));
    // A state of another ROM in slot 0 gives Nothing, and the file is left as it is.
    EXPECT_EQ(saves->load_checkpoint(*core, 0).value(), Resume::Nothing);
}

TEST_F(SavesTest, ASaveWrittenJustBeforePickingUpIsNotLost) {
    tune = [](SaveCore& c) { c.backups[0] = bytes("start"); };
    open();
    core->write_save(0, bytes("saved"));
    ASSERT_TRUE(saves->save_checkpoint(*core, 0).ok());
    // The game saves and, before the next periodic flush, the player picks up the resume point.
    core->write_save(0, bytes("saved a moment ago"));
    // The unwritten battery save is written first, so the comparison sees it differ from the
    // record and the player's newest save stays on disk and in the core.
    EXPECT_EQ(saves->load_checkpoint(*core, 0).value(), Resume::SavesChanged);
    EXPECT_EQ(read(dir / "Quest.sav"), "saved a moment ago");
    EXPECT_EQ(core->backups[0], bytes("saved a moment ago"));
}

TEST_F(SavesTest, WithoutASavesRecordTheLoadIsTriedAndUndone) {
    tune = [](SaveCore& c) { c.backups[0] = bytes("start"); };
    open();
    core->ram = bytes("then");
    ASSERT_TRUE(saves->save_state(*core, 0).ok());  // no record beside it
    core->ram = bytes("now");
    // With no record, the state is loaded and kept, because the battery save it restores matches
    // what is on disk.
    EXPECT_EQ(saves->load_checkpoint(*core, 0).value(), Resume::Resumed);
    EXPECT_EQ(core->ram, bytes("then"));

    core->ram = bytes("now");
    core->write_save(0, bytes("newer progress"));
    ASSERT_TRUE(saves->write_everything(*core));
    // Here the battery save the state would restore differs from "newer progress", so the load is
    // undone: the RAM and battery save go back to what they were.
    EXPECT_EQ(saves->load_checkpoint(*core, 0).value(), Resume::SavesChanged);
    EXPECT_EQ(core->ram, bytes("now"));
    EXPECT_EQ(core->backups[0], bytes("newer progress"));
    // The restored save is not written again, and no copy is made of it.
    EXPECT_TRUE(saves->write_everything(*core));
    EXPECT_EQ(read(dir / "Quest.sav"), "newer progress");
    // The undo does not count as a load: no before-load copy is made, and the file still holds
    // "newer progress".
    EXPECT_FALSE(fs::exists(dir / "Quest.sav.before-load"));

    // A core that saves only when asked is not tried.
    core->every_frame = false;
    core->ram = bytes("now");
    // With every_frame false, a resume point that has no record is not tried at all, and the RAM
    // is untouched.
    EXPECT_EQ(saves->load_checkpoint(*core, 0).value(), Resume::Nothing);
    EXPECT_EQ(core->ram, bytes("now"));
}

}  // namespace
}  // namespace session_files
