// Names of a game's files, recognising state files, set-aside names, before-load copies,
// fingerprints, keys and capture files.

#include <fcntl.h>

#include "emu_state/state.hpp"
#include "fixture.hpp"
#include "persist/persist.hpp"

namespace session_files {
namespace {

using namespace kivrel::persist;

class Persist : public Folder {};

// GameFiles::of drops the game's own extension from the base unless the folder holds another file
// whose name is the bare stem with a ROM-like extension in any letter case, or starts with the
// full game name and a dot. A matching .txt file, a copy of the game's own extension in other
// letters, or a name that is all extension (".nds") leaves the result as the rows show.
TEST_F(Persist, TheBaseKeepsTheExtensionOnlyWhenTheShortNameCouldBeShared) {
    struct Case {
        std::vector<std::string> present;
        std::string game;
        std::string base;
    };
    const std::vector<Case> cases = {
        {{}, "Quest.nds", "Quest"},
        {{"Quest.GBA"}, "Quest.nds", "Quest.nds"},
        {{"Quest.NDS"}, "Quest.nds", "Quest"},  // its own extension, in any case, is skipped
        {{"Quest.nds.ss7"}, "Quest.nds", "Quest.nds"},
        {{"Quest.nds.sav"}, "Quest.nds", "Quest.nds"},
        {{"Quest.txt"}, "Quest.nds", "Quest"},
        {{}, "Quest", "Quest"},
        {{}, ".nds", ".nds"},
        {{"Game.gba"}, "Game.nds", "Game.nds"},
        {{"Game.nds"}, "Game.gba", "Game.gba"},
    };
    // Each case starts from an empty folder, so files placed by an earlier row cannot change this
    // row's base.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        put(dir / c.game, "rom");
        for (const auto& p : c.present) put(dir / p, "x");
        // The game name and the number of neighbour files are streamed so that a failing row can
        // be found in the output.
        EXPECT_EQ(GameFiles::of(dir / c.game).base, dir / c.base) << c.game << " beside " << c.present.size();
    }
    // A folder standing where another game would be is not a game file.
    fs::remove_all(dir);
    // Only regular files count as neighbours: a directory named Quest.gba does not keep the
    // extension, so the base is still the bare stem.
    fs::create_directories(dir / "Quest.gba");
    put(dir / "Quest.nds", "rom");
    EXPECT_EQ(GameFiles::of(dir / "Quest.nds").base, dir / "Quest");
}

TEST_F(Persist, FilesOfOneGameAreNamedFromItsBase) {
    put(dir / "Quest.nds", "rom");
    fs::path base = GameFiles::of(dir / "Quest.nds").base;
    // The fields are, in order, the base, an optional cartridge name, the ROM value that states
    // are matched against, the linked flag and the system.
    StateFiles s{base, std::nullopt, 1, false, emu_core::System::Nds};
    EXPECT_EQ(GameFiles::named(base, "sav"), dir / "Quest.sav");
    // Slot n is named by appending ".ss" and the number to the base; the picture and saves record
    // append ".png" and ".saves" to the whole state path.
    EXPECT_EQ(s.path(3), dir / "Quest.ss3");
    EXPECT_EQ(state_picture_path(s.path(3)), dir / "Quest.ss3.png");
    EXPECT_EQ(saves_record_path(s.path(3)), dir / "Quest.ss3.saves");
    // With linked set the extension becomes ".ls", and slots above 9 keep every digit, so slot 10
    // is ".ls10".
    s.linked = true;
    EXPECT_EQ(s.path(2), dir / "Quest.ls2");
    EXPECT_EQ(s.path(10), dir / "Quest.ls10");
}

// Builds a genuine encoded state whose header fields are, in order, the ROM value, a state version
// of 1 and the system code.
Bytes state_of(uint8_t system, uint32_t rom) {
    return emu_state::encode({rom, 1, system}, bytes("payload"), std::nullopt);
}

TEST_F(Persist, StateFilesAreRecognisedByTheirFirstBytes) {
    struct Case {
        const char* what;
        Bytes content;
        StateFound want;
    };
    // A file cut to 19 bytes counts as Other rather than failing, even though its opening bytes
    // are those of a matching state.
    Bytes short_state = state_of(3, 7);
    short_state.resize(19);
    // Two copies get byte 10 overwritten, with 0 and with 6; both must be refused although the ROM
    // value is unchanged.
    Bytes system0 = state_of(3, 7), system6 = state_of(3, 7);
    system0[10] = 0;
    system6[10] = 6;
    const std::vector<Case> cases = {
        {"ours", state_of(3, 7), StateFound::Ours},
        {"19 bytes", short_state, StateFound::Other},
        {"system 0", system0, StateFound::Other},
        {"system 6", system6, StateFound::Other},
        {"same ROM, other system", state_of(2, 7), StateFound::Other},
        {"other ROM", state_of(3, 8), StateFound::Other},
        {"not a state", bytes("a text file that is long enough"), StateFound::Other},
    };
    for (const auto& c : cases) {
        put(dir / "Quest.ss1", c.content);
        // found is given the expected ROM value and system code. Every state here carries version
        // 1, and the matching one still counts as Ours, so the version is not compared.
        auto f = StateFiles::found(dir / "Quest.ss1", 7, 3);
        ASSERT_TRUE(f.ok()) << c.what;
        EXPECT_EQ(f.value(), c.want) << c.what;
    }
    // A path with no file is Missing, not an error; a folder in its place makes found fail.
    EXPECT_EQ(StateFiles::found(dir / "none.ss1", 7, 3).value(), StateFound::Missing);
    fs::create_directories(dir / "folder.ss1");
    EXPECT_FALSE(StateFiles::found(dir / "folder.ss1", 7, 3).ok());
}

TEST_F(Persist, ASecondCartridgeNamesItsOwnStatesButStillOffersTheOldOnes) {
    // A cartridge name is placed between the base and the slot extension.
    StateFiles s{dir / "Quest", "Extra", 7, false, emu_core::System::Nds};
    EXPECT_EQ(s.path(2), dir / "Quest.Extra.ss2");
    // to_read offers the plain, unnamed file only while the named file is absent and the plain one
    // holds a state of this StateFiles' ROM value, 7.
    EXPECT_EQ(s.to_read(2), dir / "Quest.Extra.ss2");  // nothing there: the named file
    put(dir / "Quest.ss2", state_of(3, 7));
    EXPECT_EQ(s.to_read(2), dir / "Quest.ss2");
    // ROM value 9 does not match 7, so the plain file is passed over and the named path is
    // returned.
    put(dir / "Quest.ss2", state_of(3, 9));  // another ROM's
    EXPECT_EQ(s.to_read(2), dir / "Quest.Extra.ss2");
    put(dir / "Quest.ss2", state_of(3, 7));
    put(dir / "Quest.Extra.ss2", state_of(3, 7));
    // Once the named file exists it wins, even though the plain file also matches.
    EXPECT_EQ(s.to_read(2), dir / "Quest.Extra.ss2");
}

TEST_F(Persist, SettingAsideTakesTheFirstFreeBackupName) {
    put(dir / "Quest.ss1", "new");
    put(dir / "Quest.ss1.bak", "old");
    // The first backup name, ".bak", is taken, so the file moves to ".bak2" and the older backup
    // is left untouched.
    auto r = set_aside(dir / "Quest.ss1");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), dir / "Quest.ss1.bak2");
    EXPECT_EQ(read(dir / "Quest.ss1.bak2"), "new");
    EXPECT_EQ(read(dir / "Quest.ss1.bak"), "old");
    // After the move the original path is empty, so a second call succeeds with no path rather
    // than failing.
    auto none = set_aside(dir / "Quest.ss1");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
}

TEST_F(Persist, BeforeLoadCopiesRotate) {
    fs::path save = dir / "Quest.sav";
    // Copies 0 and 1 share the unnumbered name; any higher number is appended directly, so 12
    // gives ".before-load12".
    EXPECT_EQ(before_load_path(save, 0), dir / "Quest.sav.before-load");
    EXPECT_EQ(before_load_path(save, 1), dir / "Quest.sav.before-load");
    EXPECT_EQ(before_load_path(save, 12), dir / "Quest.sav.before-load12");

    struct Case {
        std::vector<uint32_t> present;
        std::optional<uint32_t> drop;
        std::vector<std::optional<std::string>> want;  // copies 1 to 5 afterwards
    };
    // The new copy takes number 1 and older copies move up one, stopping at the first gap or at
    // the copy named by drop, which is removed. For example, with 1, 2 and 3 present and drop 2,
    // c1 moves to 2, c2 is removed and c3 stays at 3. With 1 and 3 present, c1 fills the gap at 2.
    const std::vector<Case> cases = {
        {{1, 2, 3}, 2, {"fresh", "c1", "c3", std::nullopt, std::nullopt}},
        {{1, 2, 3, 4, 5}, std::nullopt, {"fresh", "c1", "c2", "c3", "c4"}},
        {{1, 3}, std::nullopt, {"fresh", "c1", "c3", std::nullopt, std::nullopt}},
        {{}, std::nullopt, {"fresh", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {{1, 2, 3, 4, 5}, 3, {"fresh", "c1", "c2", "c4", "c5"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        put(save, "fresh");
        for (auto k : c.present) put(before_load_path(save, k), "c" + std::to_string(k));
        // The save is first copied to ".before-load.new"; placing it later must move that name
        // into copy 1 and leave nothing under it.
        auto fresh = fresh_copy_before_load(save);
        ASSERT_TRUE(fresh.ok());
        EXPECT_EQ(fresh.value(), dir / "Quest.sav.before-load.new");
        // The save is replaced by a rename, as the writer does: the copy keeps the old content.
        put(dir / "next", "newer");
        fs::rename(dir / "next", save);
        auto placed = place_newest_before_load(save, fresh.value(), c.drop);
        ASSERT_TRUE(placed.ok());
        EXPECT_EQ(placed.value(), before_load_path(save, 1));
        for (uint32_t k = 1; k <= 5; ++k) EXPECT_EQ(read(before_load_path(save, k)), c.want[k - 1]) << k;
        EXPECT_FALSE(fs::exists(dir / "Quest.sav.before-load.new"));
    }
    // Nothing to copy: the error, and nothing left behind.
    fs::remove(save);
    // With no save to copy, the error reports not_found and no temporary copy is created.
    EXPECT_TRUE(fresh_copy_before_load(save).error().not_found());
    EXPECT_FALSE(fs::exists(dir / "Quest.sav.before-load.new"));
}

TEST_F(Persist, FingerprintsListEverySaveInOrder) {
    put(dir / "B.sav", "hello");
    std::vector<fs::path> list = {dir / "Quest.sav", dir / "B.sav"};
    auto f = saves_fingerprint(list);
    ASSERT_TRUE(f.ok());
    // Each path gives one line, in list order: its file name, then "none" when absent or eight hex
    // digits derived from its content.
    EXPECT_EQ(f.value(), "Quest.sav none\nB.sav 3610A686\n");
    EXPECT_EQ(saves_fingerprint({}).value(), "");
    fs::create_directories(dir / "C.sav");  // exists but cannot be read
    list.push_back(dir / "C.sav");
    // A path that exists but cannot be read fails the whole fingerprint, not just its line.
    EXPECT_FALSE(saves_fingerprint(list).ok());
}

TEST_F(Persist, KeysIgnoreCaseAndFolderSteps) {
    fs::create_directories(dir / "sub");
    // backup_key folds letter case and "." and ".." steps, yet a genuinely different folder still
    // gives a different key.
    EXPECT_EQ(backup_key(dir / "Quest.sav"), backup_key(dir / "sub" / ".." / "." / "QUEST.SAV"));
    EXPECT_NE(backup_key(dir / "Quest.sav"), backup_key(dir / "sub" / "Quest.sav"));
}

TEST_F(Persist, CapturesNeverReplaceAFile) {
    put(dir / "Quest.nds", "rom");
    put(dir / "Quest 2026-12-13 at 14.00.00 2.png", "kept");
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // The name is built from the game's stem, the stamp and the extension. The first call
        // takes the plain name; the second finds " 2" already present and takes " 3", so an
        // existing file is skipped and never opened over.
        auto c = create_capture(dir / "Quest.nds", "2026-12-13 at 14.00.00", "png");
        ASSERT_TRUE(c.ok());
        EXPECT_TRUE(c.value().file.is_open());
        names.push_back(c.value().path.filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Quest 2026-12-13 at 14.00.00.png", "Quest 2026-12-13 at 14.00.00 3.png",
                                               "Quest 2026-12-13 at 14.00.00 4.png"}));
    EXPECT_EQ(read(dir / "Quest 2026-12-13 at 14.00.00 2.png"), "kept");
}

}  // namespace
}  // namespace session_files
