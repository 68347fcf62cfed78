// Opening a game: what the paths are, per-game locks, ROM and save reading, the core made
// from them, the game's identity and the folder write check.

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "emu_cores/emu_cores.hpp"
#include "emulator/open.hpp"
#include "emulator/rewind.hpp"
#include "emulator/saves.hpp"
#include "../common/temp_dir.hpp"
#include "fixture.hpp"
#include "persist/persist.hpp"
#include "kivrel_test/testroms.hpp"
#include "kivrel_test/three_ds_files.hpp"
#include "emu_os/folders.hpp"
#include "kivrel_test/tools.hpp"

namespace session_files {
namespace {

using emu_core::System;
using kivrel::emulator::CoreMaker;
using kivrel::emulator::open_with;

// What the fake registry was asked for.
struct Made {
    // These fields hold what the fake core maker received on its last call.
    System system = System::Gb;
    bool linked = false;
    std::vector<Bytes> roms, saves;
    std::optional<Bytes> second_rom, second_save;
    int64_t clock = 0;
    // These colours come from the {3, 4} that the fixture's open passes.
    uint8_t gb[2] = {0, 0};
};

class Open : public Folder {
protected:
    void SetUp() override {
        Folder::SetUp();
        // KIVREL_HOME points into the test folder, so lock files and per-user files stay inside
        // it.
        home_env.emplace("KIVREL_HOME", (dir / "home").string());
        locks = dir / "home" / "Locks";
        // Records the media it receives and returns a SaveCore with two battery saves when a
        // second ROM is given. When refuse is set, it fails as a core rejecting a bad header.
        cores.create = [this](System s, const emu_core::Media& m) -> emu_core::Result<CoreMaker::Box, emu_core::LoadError> {
            if (refuse) return emu_core::err(emu_core::LoadError::invalid_rom(s, "bad header"));
            // Reset on each call, so the fields describe only the latest open.
            made = Made{};
            made.system = s;
            made.roms.emplace_back(m.rom.begin(), m.rom.end());
            made.saves.push_back(m.save ? Bytes(m.save->begin(), m.save->end()) : Bytes{});
            if (m.second_rom) made.second_rom = Bytes(m.second_rom->begin(), m.second_rom->end());
            if (m.second_save) made.second_save = Bytes(m.second_save->begin(), m.second_save->end());
            made.clock = m.clock;
            made.gb[0] = m.gb_colours[0];
            made.gb[1] = m.gb_colours[1];
            auto core = std::make_unique<SaveCore>(m.second_rom ? 2 : 1, s);
            return CoreMaker::Box(std::move(core));
        };
        // A linked open records each console's ROM and makes one player per game given.
        cores.create_linked = [this](System s, std::span<const emu_core::Media> media)
            -> emu_core::Result<CoreMaker::Box, emu_core::LoadError> {
            made = Made{};
            made.system = s;
            made.linked = true;
            for (const auto& m : media) made.roms.emplace_back(m.rom.begin(), m.rom.end());
            auto core = std::make_unique<SaveCore>(media.size(), s);
            core->players = static_cast<uint32_t>(media.size());
            return CoreMaker::Box(std::move(core));
        };
    }
    void TearDown() override {
        // The home variable is restored before the base fixture removes the folders it points
        // into.
        home_env.reset();
        Folder::TearDown();
    }
    auto open(std::vector<fs::path> paths, bool with_locks = true) {
        // The GB colours are always 3 and 4, so the tests can check that they reach the core.
        // Passing no locks folder skips locking.
        return open_with(paths, {3, 4}, with_locks ? std::optional<fs::path>(locks) : std::nullopt, cores);
    }
    // An RPG Maker game folder with its player app.
    fs::path rpg_maker(const std::string& name) {
        // A Game.ini with a .app folder beside it is what counts as an RPG Maker game with its
        // player app.
        put(dir / name / "Game.ini", "[Game]\nTitle=Quest\n");
        fs::create_directories(dir / name / "Game.app");
        return dir / name;
    }

    std::optional<kivrel_test::ScopedEnv> home_env;
    fs::path locks;
    CoreMaker cores;
    Made made;
    bool refuse = false;
};

TEST_F(Open, WhatCanBeOpened) {
    put(dir / "a.gbc", "rom");
    put(dir / "b.ZIP", "zip");
    put(dir / "c.3ds", "3ds");
    put(dir / "d.txt", "text");
    fs::create_directories(dir / "e.nds");
    put(dir / "Windows" / "Game.ini", "[Game]\n");
    struct Case {
        fs::path path;
        bool want;
    };
    const std::vector<Case> cases = {
        {dir / "a.gbc", true},    {dir / "b.ZIP", true},        {dir / "c.3ds", true},
        {dir / "d.txt", false},   {dir / "e.nds", false},       {dir / "missing.gba", false},
        {rpg_maker("Quest"), true}, {dir / "Windows", false},
    };
    // Extensions match regardless of case, as with b.ZIP. A folder named like a ROM, a missing
    // file and a Game.ini folder without an app are all refused.
    for (const auto& c : cases) EXPECT_EQ(kivrel::emulator::loadable(c.path), c.want) << c.path;
}

TEST_F(Open, OneRomWithItsSave) {
    put(dir / "Quest.nds", "ds rom");
    put(dir / "Quest.sav", "progress");
    auto opened = open({dir / "Quest.nds"});
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    EXPECT_EQ(made.system, System::Nds);
    EXPECT_EQ(made.roms[0], bytes("ds rom"));
    EXPECT_EQ(made.saves[0], bytes("progress"));
    EXPECT_EQ(made.gb[0], 3);
    EXPECT_EQ(made.gb[1], 4);
    EXPECT_LT(std::abs(made.clock - static_cast<int64_t>(std::time(nullptr))), 15 * 3600);
    const auto& loaded = opened.value().loaded;
    EXPECT_EQ(loaded.paths, std::vector<fs::path>{dir / "Quest.nds"});
    // For a single game, the base is the ROM path without its extension, so Quest.sav sits next to
    // it.
    EXPECT_EQ(loaded.bases, std::vector<fs::path>{dir / "Quest"});
    // With one game, the identity is the crc32 of its ROM bytes.
    EXPECT_EQ(loaded.rom_identity, kivrel::persist::crc32(bytes("ds rom")));
    EXPECT_FALSE(opened.value().warning);
    // No probe file is left behind, and the only new entry is the home folder from KIVREL_HOME.
    EXPECT_EQ(opened.value().locks.size(), 1u);
    // No probe file is left behind.
    EXPECT_EQ(listing(dir), (std::set<std::string>{"Quest.nds", "Quest.sav", "home"}));

    // Without a save file the core gets none.
    fs::remove(dir / "Quest.sav");
    // The reopen skips locks because the earlier result still holds its lock while the new open
    // runs.
    opened = open({dir / "Quest.nds"}, false);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(made.saves[0].empty());
}

TEST_F(Open, TwoGamesOfOneNameAndDifferentSystems) {
    // A DS game with a GBA cartridge of the same name in its second slot.
    put(dir / "Quest.nds", "ds rom");
    put(dir / "Quest.gba", "gba rom");
    put(dir / "Quest.gba.sav", "gba progress");
    auto opened = open({dir / "Quest.nds", dir / "Quest.gba"});
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    EXPECT_FALSE(made.linked);
    EXPECT_EQ(made.second_rom, bytes("gba rom"));
    EXPECT_EQ(made.second_save, bytes("gba progress"));
    const auto& loaded = opened.value().loaded;
    // When the two names match, the bases keep their extensions so the two games' files stay
    // apart.
    EXPECT_EQ(loaded.bases, (std::vector<fs::path>{dir / "Quest.nds", dir / "Quest.gba"}));
    Bytes crcs;
    // The identity is the crc32 of both ROM crc32s, each written as four bytes with the lowest
    // byte first: eight bytes in all.
    for (const auto& r : {bytes("ds rom"), bytes("gba rom")}) {
        uint32_t c = kivrel::persist::crc32(r);
        for (int s = 0; s < 32; s += 8) crcs.push_back(uint8_t(c >> s));
    }
    EXPECT_EQ(loaded.rom_identity, kivrel::persist::crc32(crcs));
    auto states = kivrel::emulator::state_files(loaded);
    // The state file name joins the first base with the second game's stem: Quest.nds, then
    // .Quest, then .ss2.
    EXPECT_EQ(states.path(2), dir / "Quest.nds.Quest.ss2");
    EXPECT_EQ(opened.value().locks.size(), 2u);

    // The other way round they would be linked consoles of different systems.
    opened = emu_core::err(kivrel::emulator::Error("closed"));
    auto refused = open({dir / "Quest.gba", dir / "Quest.nds"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain(), "linked games must be for the same system");
}

TEST_F(Open, LinkedConsoles) {
    put(dir / "Red.gb", "red");
    put(dir / "Blue.gb", "blue");
    auto opened = open({dir / "Red.gb", dir / "Blue.gb"});
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    EXPECT_TRUE(made.linked);
    EXPECT_EQ(made.roms, (std::vector<Bytes>{bytes("red"), bytes("blue")}));
    auto states = kivrel::emulator::state_files(opened.value().loaded);
    // Linked consoles name their states after the first game, with an ls extension.
    EXPECT_EQ(states.path(1), dir / "Red.ls1");
}

TEST_F(Open, RefusalsNameTheProblem) {
    put(dir / "Quest.nds", "ds rom");
    put(dir / "notes.txt", "text");
    put(dir / "Quest.3ds", "3ds");
    put(dir / "Windows" / "Game.ini", "[Game]\n");
    // A folder named like the save makes the save exist but fail to read.
    fs::create_directories(dir / "Locked.sav");
    put(dir / "Locked.gba", "rom");
    struct Case {
        std::vector<fs::path> paths;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{dir / "notes.txt"}, (dir / "notes.txt").string() + " is not a .gb, .gbc, .gba, .nds or .3ds file, or an RPG Maker game"},
        {{dir / "Windows"}, (dir / "Windows").string() + " is an RPG Maker game for Windows: it needs an mkxp-z player app in its folder"},
        {{dir / "Quest.nds", dir / "Windows"}, (dir / "Windows").string() + " is an RPG Maker game for Windows: it needs an mkxp-z player app in its folder"},
        {{dir / "Quest.nds", dir / "Quest.3ds"}, "A 3DS game plays on its own: open it without another game"},
        {{dir / "missing.nds"}, "cannot read " + (dir / "missing.nds").string() + ": No such file or directory"},
        {{}, "no ROM given"},
    };
    for (const auto& c : cases) {
        auto r = open(c.paths);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), c.error);
    }
    // A save that exists but cannot be read.
    auto unreadable = open({dir / "Locked.gba"});
    ASSERT_FALSE(unreadable.ok());
    // The message names the save. The reason is kept as a single cause rather than in the message.
    EXPECT_EQ(unreadable.error().message, "cannot read " + (dir / "Locked.sav").string());
    EXPECT_EQ(unreadable.error().causes.size(), 1u);
    // The core's own refusal.
    refuse = true;
    auto bad = open({dir / "Quest.nds"});
    ASSERT_FALSE(bad.ok());
    // The core's own refusal is passed through as its error chain.
    EXPECT_EQ(bad.error().chain(), "not a valid nds rom: bad header");
}

TEST_F(Open, FilesLargerThanAnyCartridgeAreRefusedUnread) {
    struct Case {
        const char* name;
        uint64_t size;
        std::string error;  // empty: opened
    };
    const Case cases[] = {
        {"Big.gb", (8ull << 20) + 1, "is 9 MB, too large for a Game Boy game: the largest cartridge holds 8 MB"},
        {"Big.gbc", 700ull << 20, "is 700 MB, too large for a Game Boy game: the largest cartridge holds 8 MB"},
        {"Big.gba", (32ull << 20) + 1, "is 33 MB, too large for a Game Boy Advance game: the largest cartridge holds 32 MB"},
        {"Big.nds", (512ull << 20) + 1, "is 513 MB, too large for a DS game: the largest cartridge holds 512 MB"},
        {"Full.gb", 8ull << 20, ""},
        {"Full.gba", 32ull << 20, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = dir / c.name;
        put(p, "");
        fs::resize_file(p, c.size);  // sparse: nothing is written
        // Reset so a refused case cannot pass on bytes from an earlier case.
        made = Made{};
        auto r = open({p});
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().chain();
            EXPECT_EQ(made.roms.at(0).size(), c.size);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().chain(), p.string() + " " + c.error);
            // No ROM reached the maker, so the file was refused before being read.
            EXPECT_TRUE(made.roms.empty());
        }
        fs::remove(p);
    }
}

TEST_F(Open, ASecondOpenerOfTheSameGameIsRefused) {
    put(dir / "Quest.nds", "ds rom");
    auto first = open({dir / "Quest.nds"});
    ASSERT_TRUE(first.ok());
    auto started = std::chrono::steady_clock::now();
    auto second = open({dir / "Quest.nds"});
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().chain(),
              "Quest.nds is already open. If another copy of Corvane Emulator is playing it, close it there first.");
    // The second opener waits at least 250 ms for the lock before giving up.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    auto files = listing(locks);
    ASSERT_EQ(files.size(), 1u);
    std::string key = kivrel::persist::backup_key(dir / "Quest.sav");
    auto crc = kivrel::persist::crc32(bytes(key));
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", crc);
    // The lock file name is the save's name in lower case, then a dash, the crc32 of the save's
    // backup key as eight lowercase hex digits, and .lock.
    EXPECT_EQ(*files.begin(), std::string("quest.sav-") + hex + ".lock");

    // Closed within the wait, the game opens.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // Dropping the first result after 60 ms frees its lock while the third open is still
        // waiting.
        first = emu_core::err(kivrel::emulator::Error("closed"));
    });
    auto third = open({dir / "Quest.nds"});
    closer.join();
    EXPECT_TRUE(third.ok());
}

TEST_F(Open, TwoGamesThatWouldShareASaveFile) {
    put(dir / "Quest.gb", "one");
    put(dir / "QUEST.gb", "two");
    auto r = open({dir / "Quest.gb", dir / "QUEST.gb"});
    ASSERT_FALSE(r.ok());
    // The two names differ only in case, so they map to the same save key.
    EXPECT_EQ(r.error().chain(), "Quest.gb and QUEST.gb would both save to QUEST.sav; rename one of them");
    EXPECT_TRUE(listing(locks).empty());  // one key, one lock, gone with the failed open
}

TEST_F(Open, LockFilesGoWithTheirGameAndStaleOnesAreCleared) {
    put(dir / "Quest.nds", "ds rom");
    {
        auto opened = open({dir / "Quest.nds"});
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(listing(locks).size(), 1u);
    }
    // The lock file goes when the result holding it is destroyed.
    EXPECT_TRUE(listing(locks).empty());
    // A game that fails to load leaves no lock file.
    refuse = true;
    ASSERT_FALSE(open({dir / "Quest.nds"}).ok());
    EXPECT_TRUE(listing(locks).empty());
    refuse = false;
    // Lock files that a crashed run left are removed; a held one stays.
    auto held = open({dir / "Quest.nds"});
    ASSERT_TRUE(held.ok());
    put(locks / "old.sav-00000000.lock", "");
    put(locks / "notes.txt", "");
    // Only the unheld .lock file counts as stale. The held lock and the non-lock file remain,
    // leaving two.
    EXPECT_EQ(kivrel::persist::remove_stale_locks(locks), 1u);
    EXPECT_EQ(listing(locks).size(), 2u);
    EXPECT_FALSE(fs::exists(locks / "old.sav-00000000.lock"));
}

TEST_F(Open, UnwritableFoldersAreWarnedAbout) {
    // The warning names the first unwritable folder, /proc, followed by a reason in parentheses.
    auto w = kivrel::emulator::unwritable_folder_warning({"/proc/a.gb", "/proc/b.gb", "/sys/c.gb"});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->rfind("/proc cannot be written to (", 0), 0u) << *w;
    EXPECT_NE(w->find("), so the app cannot keep this game's saves or save states there. Move the game to a "
                      "folder you can write to."),
              std::string::npos);
    // A writable test folder gives no warning.
    EXPECT_FALSE(kivrel::emulator::unwritable_folder_warning({dir / "a.gb", dir / "b.gb"}));
}

TEST_F(Open, AGameInAReadOnlyFolderOpensWithAWarning) {
    put(dir / "ro" / "Quest.gba", "rom");
    // The game's folder is made read and execute only, and the test folder is opened to others so
    // an unprivileged child can reach it.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    auto opens_with_warning = [&] {
        auto opened = open({dir / "ro" / "Quest.gba"}, false);
        return opened.ok() && opened.value().warning &&
               opened.value().warning->rfind((dir / "ro").string() + " cannot be written to (", 0) == 0;
    };
    // The superuser ignores folder permissions, so it cannot see the warning directly.
    if (::geteuid() != 0) {
        EXPECT_TRUE(opens_with_warning());
        return;
    }
    // Folder permissions do not stop the superuser: the open runs as an ordinary user.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
            std::_Exit(opens_with_warning() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Open, AGameInAReadOnlyFolderKeepsItsFilesInThePerUserFolder) {
    put(dir / "ro" / "Quest.gba", "rom");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    fs::path data = dir / "home" / "Library" / "Application Support";
    fs::create_directories(data);
    // Every folder from the data folder up to the test folder is opened to all, so the child can
    // create folders inside.
    for (fs::path p = data; p != dir; p = p.parent_path()) fs::permissions(p, fs::perms::all);
    // The per-user folder is named after the game's stem and the crc32 of its ROM in eight
    // uppercase hex digits.
    const fs::path kept = data / "kivrel" / "Saves" / fmt::format("Quest-{:08X}", kivrel::persist::crc32(bytes("rom")));
    // The steps, as the player; an empty answer when all went as it should.
    auto steps = [&]() -> std::string {
        std::string ro = (dir / "ro").string();
        {
            auto first = open({dir / "ro" / "Quest.gba"}, false);
            if (!first.ok()) return "first open failed: " + first.error().chain();
            const auto& w = first.value().warning;
            if (!w || w->rfind(ro + " cannot be written to (", 0) != 0 ||
                w->find("), so this game's saves and save states are kept in " + kept.string()) == std::string::npos)
                return "first warning: " + w.value_or("none");
            // The base moves into the per-user folder, so saves and states are written there.
            if (first.value().loaded.bases.at(0) != kept / "Quest") return "first base";
            if (!fs::is_directory(kept)) return "no folder made";
        }
        // Said once: the next start finds the folder and says nothing.
        put(kept / "Quest.sav", "progress");
        auto again = open({dir / "ro" / "Quest.gba"}, false);
        if (!again.ok()) return "second open failed";
        if (again.value().warning) return "second warning: " + *again.value().warning;
        if (again.value().loaded.bases.at(0) != kept / "Quest") return "second base";
        // The second open reads the save from the per-user folder, not from the game's folder.
        if (made.saves.at(0) != bytes("progress")) return "the kept save was not read";
        return "";
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(steps(), "");
    } else {
        // Folder permissions do not stop the superuser: the steps run as an ordinary user.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
                std::string failed = steps();
                if (!failed.empty()) std::fprintf(stderr, "%s\n", failed.c_str());
                std::_Exit(failed.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // Files already in the per-user folder are found first, even once the game's folder is writable.
    fs::permissions(dir / "ro", fs::perms::owner_all, fs::perm_options::add);
    fs::create_directories(kept);
    put(kept / "Quest.sav", "kept");
    auto later = open({dir / "ro" / "Quest.gba"}, false);
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later.value().loaded.bases.at(0), kept / "Quest");
    EXPECT_FALSE(later.value().warning);
    EXPECT_EQ(made.saves.at(0), bytes("kept"));
}

TEST_F(Open, ThreeDsGamesReachTheCoreAndPackagesPlayTheirExecutable) {
    // KIVREL_3DS_PINS is unset so the built-in pins are the ones used.
    kivrel_test::ScopedEnv no_pins("KIVREL_3DS_PINS", std::nullopt);
    put(dir / "Quest.3ds", "3ds");
    auto three = open({dir / "Quest.3ds"});
    ASSERT_FALSE(three.ok());
    // The built-in pins are not checked yet: nothing is downloaded.
    EXPECT_EQ(three.error().chain(), "could not download the 3DS core: its size and digest are not checked yet; "
                                     "name a pins file in KIVREL_3DS_PINS");

    using namespace kivrel_test::three_ds;
    Ncch exe;
    Bytes package = cia(exe.build(), 0x99, false, 100);
    put(dir / "Quest.cia", package);
    auto played = kivrel::emulator::playable_3ds(dir / "Quest.cia");
    ASSERT_TRUE(played.ok()) << played.error().chain();
    // A package's executable is copied under the data folder's Games folder, named after the
    // package with a cxi extension.
    EXPECT_EQ(played.value(), *emu_os::data_dir() / "kivrel" / "Games" / "Quest.cxi");
    Bytes built = exe.build();
    EXPECT_EQ(read(played.value()), std::string(built.begin(), built.end()));
    // Asking again gives the same path.
    EXPECT_EQ(kivrel::emulator::playable_3ds(dir / "Quest.cia").value(), played.value());
    Bytes locked = cia(exe.build(), 0x99, true);
    put(dir / "Locked.cia", locked);
    auto refused = kivrel::emulator::playable_3ds(dir / "Locked.cia");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain(), (dir / "Locked.cia").string() + " is encrypted: Azahar plays only decrypted games");
    // A .3ds file is played where it lies.
    EXPECT_EQ(kivrel::emulator::playable_3ds(dir / "Quest.3ds").value(), dir / "Quest.3ds");
}

TEST_F(Open, AnRpgMakerGamePlaysThroughItsPlayer) {
    // The fake player needs ruby, so the test needs the tool.
    KIVREL_NEEDS_TOOL(std::system("ruby -e 'exit 0' >/dev/null 2>&1") == 0, "ruby");
    fs::path fake = fs::path(KIVREL_SOURCE_DIR) / "crates/emu-mkxp/tests/fake_player";
    fs::path game = dir / "Marker Quest";
    fs::copy(fake / "game", game, fs::copy_options::recursive);
    fs::copy(fake / "Player.app", game / "Player.app", fs::copy_options::recursive);
    put(game / "Save1.rxdata", "progress");

    auto opened = open({game / "Player.app"});  // the player app stands for its game
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    auto& loaded = opened.value().loaded;
    // The player app path resolves to its game folder, which serves as both path and base.
    EXPECT_EQ(loaded.paths, std::vector<fs::path>{game});
    EXPECT_EQ(loaded.bases, std::vector<fs::path>{game});
    const std::string& text = game.native();
    // The identity is the crc32 of the game folder's path text, since there are no ROM bytes.
    EXPECT_EQ(loaded.rom_identity,
              kivrel::persist::crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    EXPECT_EQ(loaded.core->info().system, System::RpgMaker);
    EXPECT_EQ(opened.value().locks.size(), 1u);
    ASSERT_TRUE(loaded.own_saves);
    // The game's own save files are found in its folder.
    EXPECT_EQ(loaded.own_saves.files(), std::vector<fs::path>{game / "Save1.rxdata"});
    ASSERT_TRUE(loaded.audio_tap);
    // The audio tap takes a callback and also takes nullptr.
    loaded.audio_tap([](std::span<const emu_core::core::Sample>) {});
    loaded.audio_tap(nullptr);
    // The player copy lives in the RPG Maker data folder.
    fs::path players = dir / "home/Library/Application Support/kivrel/RPG Maker";
    EXPECT_TRUE(fs::is_regular_file(players / "bridge.rb"));
}

TEST_F(Open, AnRpgMakerGameWithoutAPlayerSaysSo) {
    put(dir / "Essentials" / "Game.ini", "[Game]\n");
    fs::create_directories(dir / "Essentials" / "Broken.app");  // no Info.plist: nothing to start
    auto rpg = open({dir / "Essentials"});
    ASSERT_FALSE(rpg.ok());
    EXPECT_TRUE(rpg.error().chain().starts_with("reading " + (dir / "Essentials/Broken.app").string() + ": "))
        << rpg.error().chain();
}

TEST_F(Open, ARealGameBoyGameOpens) {
    KIVREL_NEEDS_TESTROMS();
    if (!emu_cores::built(System::Gb)) GTEST_SKIP() << "the Game Boy core is not part of this build";
    fs::path rom = fs::path(KIVREL_SHARED_DIR) / "testroms" / "gb" / "mealybug-tearoom-tests" / "m3_lcdc_win_map_change.gb";
    fs::copy_file(rom, dir / "game.gb");
    // The real core maker is used here, not the fixture's fake.
    auto opened = open_with({dir / "game.gb"}, {0, 0}, locks);
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    auto& core = *opened.value().loaded.core;
    EXPECT_EQ(core.info().system, System::Gb);

    // Its states go through the rewind history and come back byte for byte, and each one
    // loads into the core.
    kivrel::rewind::Rewind history;
    std::vector<Bytes> states;
    emu_core::core::Samples sound;
    std::vector<emu_core::PlayerInput> inputs(1);
    for (int f = 0; f < 30; ++f) {
        // The buttons change on every frame, so the saved states differ from one another.
        inputs[0].buttons = emu_core::Buttons(static_cast<uint16_t>(f & 0xFF));
        core.run_frame(inputs, sound);
        Bytes s;
        core.save_state(s);
        states.push_back(s);
        history.push(std::move(s));
    }
    for (size_t k = states.size(); k-- > 0;) {
        // back yields the newest stored state, which must match the one recorded at that frame.
        auto back = history.back();
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(*back, states[k]) << k;
        // Each state must also load into the core and save back to the same bytes.
        ASSERT_TRUE(core.load_state(*back).ok());
        Bytes again;
        core.save_state(again);
        EXPECT_EQ(again, states[k]);
        history.give_back(std::move(*back));
    }
    // After all 30 states have been taken, the history is empty.
    EXPECT_FALSE(history.back().has_value());
}

}  // namespace
}  // namespace session_files
