// Console folders, a title's save folders and mods.

#include <gtest/gtest.h>

#include "emu_3ds/consoles.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using emu_3ds_test::read_file;
using emu_3ds_test::TempDir;
using emu_3ds_test::write_file;

TEST(Consoles, SaveFolderSpelling) {
    // The title ID is split into its high and low 32 bits, eight hex digits each, lowercase under
    // title and uppercase under extdata: 0x000400000ABCDEF0 gives 00040000/0abcdef0, and 0x0A0B0C
    // gives 00000000/000A0B0C.
    auto f = emu_3ds::save_folders(0x000400000ABCDEF0ull, 0x00000000000A0B0Cull);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], fs::path("title/00040000/0abcdef0/data"));
    EXPECT_EQ(f[1], fs::path("extdata/00000000/000A0B0C"));
    // With neither ID there is nothing to look for, so the list is empty.
    EXPECT_TRUE(emu_3ds::save_folders(std::nullopt, std::nullopt).empty());
}

TEST(Consoles, FoldersUnderEveryIdentityPairAndCopies) {
    TempDir dir;
    fs::path root = dir / "c1" / "Azahar" / "sdmc" / "Nintendo 3DS";
    write_file(root / "id0" / "idA" / "title/00040000/0abcdef0/data/save.bin", "one");
    write_file(root / "id1" / "idB" / "title/00040000/0abcdef0/data/save.bin", "two");
    write_file(root / "id1" / "idB" / "title/00040000/99999999/data/other.bin", "not ours");
    // Both save.bin files are found although they sit under different id0/id1 pairs; other.bin
    // belongs to title 99999999 and must not be.
    emu_3ds::SaveData saves(root, emu_3ds::save_folders(0x000400000ABCDEF0ull, std::nullopt));
    EXPECT_EQ(saves.folders().size(), 2u);
    auto files = saves.files();
    ASSERT_EQ(files.size(), 2u);
    // files() comes back in ascending order, so the id0 save comes before the id1 one.
    EXPECT_LT(files[0], files[1]);
    EXPECT_TRUE(emu_3ds::has_saves(dir / "c1"));
    // An empty folder list finds nothing, even though the root holds saves.
    emu_3ds::SaveData none(root, {});
    EXPECT_TRUE(none.folders().empty());

    // Copies keep what the target already has.
    write_file(dir / "c2" / "Azahar" / "sdmc" / "Nintendo 3DS" / "id0" / "idA" / "title/00040000/0abcdef0/data/save.bin",
               "kept");
    // Each folder is copied under the same id pair in c2, so id1/idB arrives while the other title
    // stays behind.
    ASSERT_TRUE(saves.copy_to(dir / "c2"));
    fs::path root2 = dir / "c2" / "Azahar" / "sdmc" / "Nintendo 3DS";
    EXPECT_EQ(read_file(root2 / "id0/idA/title/00040000/0abcdef0/data/save.bin"), "kept");
    EXPECT_EQ(read_file(root2 / "id1/idB/title/00040000/0abcdef0/data/save.bin"), "two");
    EXPECT_FALSE(fs::exists(root2 / "id1/idB/title/00040000/99999999"));
}

TEST(Consoles, NewConsolesModsAndTheGamesOwnConsole) {
    TempDir dir;
    fs::path from = dir / "from";
    write_file(from / "Azahar" / "sysdata" / "config.bin", "system");
    write_file(from / "Azahar" / "sdmc" / "save.bin", "save");
    write_file(from / "Azahar" / "load" / "mods" / "m" / "x", "mod");
    write_file(from / "Azahar" / "SDMC" / "kept.bin", "other capitals");
    // sysdata and the differently capitalised SDMC are copied, but sdmc and load are not, so that
    // name match is case-sensitive.
    ASSERT_TRUE(emu_3ds::new_console(from, dir / "to"));
    EXPECT_TRUE(fs::exists(dir / "to" / "Azahar" / "sysdata" / "config.bin"));
    EXPECT_TRUE(fs::exists(dir / "to" / "Azahar" / "SDMC" / "kept.bin"));
    EXPECT_FALSE(fs::exists(dir / "to" / "Azahar" / "sdmc"));
    EXPECT_FALSE(fs::exists(dir / "to" / "Azahar" / "load"));

    EXPECT_FALSE(emu_3ds::has_mod(dir / "to"));
    write_file(dir / "Mod A" / "romfs" / "a.bin", "a");
    // The mod folder lands in mods_dir under its own name, Mod A, with its contents.
    ASSERT_TRUE(emu_3ds::add_mod(dir / "to", dir / "Mod A"));
    EXPECT_TRUE(fs::exists(emu_3ds::mods_dir(dir / "to") / "Mod A" / "romfs" / "a.bin"));
    EXPECT_TRUE(emu_3ds::has_mod(dir / "to"));
    // The root path has no file name to name the mod by, so add_mod fails with this message.
    auto nameless = emu_3ds::add_mod(dir / "to", "/");
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().message(), "the mod's folder has no name");
    // Any entry in mods_dir counts as a mod, even a plain file.
    write_file(emu_3ds::mods_dir(dir / "c3") / "file-only", "x");
    EXPECT_TRUE(emu_3ds::has_mod(dir / "c3"));

    fs::path game = write_file(dir / "Game.3ds", "g");
    // A Game.console entry beside the game is used only when it is a folder; no entry, or a file
    // of that name, gives the default.
    EXPECT_EQ(emu_3ds::console_of(game, dir / "default"), dir / "default");
    write_file(dir / "Game.console", "a file, not a folder");
    EXPECT_EQ(emu_3ds::console_of(game, dir / "default"), dir / "default");
    fs::remove(dir / "Game.console");
    fs::create_directories(dir / "Game.console");
    EXPECT_EQ(emu_3ds::console_of(game, dir / "default"), dir / "Game.console");
}
