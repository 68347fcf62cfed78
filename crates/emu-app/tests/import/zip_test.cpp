/*
 * Tests archive unpacking from Zip files: a Sandbox fixture writes a built archive under in/ and
 * unpacks it into the games and patches folders, sharing one Progress so tests can read its totals
 * afterwards. The tests cover which entries are kept and where, name clashes, ZIP64 records,
 * unsafe names and links, per-entry and whole-archive limits, and the error texts and codes. They
 * also cover the string-error unpack entry point, the private patches folder under TMPDIR, and the
 * name checks is_archive and wanted.
 */
#include "archive/archive.hpp"
#include "fixtures.hpp"

using namespace import_test;
namespace archive = kivrel::archive;

namespace {

class Zip : public Sandbox {
protected:
    // Builds the members into a Zip, stores it as in/<name> and unpacks it with the fixture's
    // progress; a second call in one test needs another name to get a separate archive file.
    emu_core::Result<archive::Paths, archive::IoError> unpack_members(const std::vector<Member>& members,
                                                                      const char* name = "set.zip") {
        fs::path z = put(fs::path("in") / name, zip(members));
        return archive::unpack_any(z, games(), patches(), progress);
    }
    archive::Progress progress;
};

TEST_F(Zip, GamesAndPatchesArePlacedInArchiveOrder) {
    Bytes game = rom(20000, 1), patch = ips(4, {1, 2, 3});
    // The __MACOSX copy, the text file and the directory entry are all dropped, and the nested
    // roms/ path is flattened into the games folder.
    auto got = unpack_members({{"__MACOSX/._Game.gba", rom(50, 9)},
                               {"docs/readme.txt", bytes_of("hello")},
                               {"roms/", {}},
                               {"roms/Game.gba", game, true},
                               {"Game.ips", patch}});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], games() / "Game.gba");
    EXPECT_EQ((*got)[1], patches() / "Game.ips");
    EXPECT_EQ(read_file((*got)[0]), game);
    EXPECT_EQ(read_file((*got)[1]), patch);
    // Only wanted entries count towards the progress.
    EXPECT_EQ(progress.total.load(), game.size() + patch.size());
    EXPECT_EQ(progress.done.load(), progress.total.load());
    // No temporary .partial file may be left once the game is in place.
    EXPECT_FALSE(fs::exists(games() / "Game.gba.partial"));
}

TEST_F(Zip, SameNameInTwoFolders) {
    Bytes a = rom(3000, 1), b = rom(3000, 2);
    // Identical content under one name yields the same path twice rather than a second copy.
    auto same = unpack_members({{"a/Game.gba", a}, {"b/Game.gba", a, true}});
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, (archive::Paths{games() / "Game.gba", games() / "Game.gba"}));

    auto other = unpack_members({{"a/Game.gba", a}, {"b/Game.gba", b}}, "other.zip");
    ASSERT_TRUE(other);
    // Different content under a clashing name gets the " (2)" suffix before the extension.
    EXPECT_EQ(*other, (archive::Paths{games() / "Game.gba", games() / "Game (2).gba"}));
    EXPECT_EQ(read_file(games() / "Game (2).gba"), b);
}

TEST_F(Zip, Zip64Records) {
    Bytes a = rom(3000, 1), b = rom(70000, 2);
    fs::path z = put("in/wide.zip", zip({{"A.gb", a}, {"dir/B.nds", b, true}}, true));
    auto got = archive::unpack_any(z, games(), patches(), progress);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (archive::Paths{games() / "A.gb", games() / "B.nds"}));
    EXPECT_EQ(read_file(games() / "B.nds"), b);

    // A locator pointing at no ZIP64 record.
    Bytes broken = zip({{"A.gb", a}}, true);
    // With no archive comment, the classic end record is the last 22 bytes and the 20-byte ZIP64
    // locator sits just before it; offset 8 in the locator holds the ZIP64 end record's offset, so
    // flipping its low bit points at no record.
    size_t locator = broken.size() - 22 - 20;
    broken[locator + 8] ^= 0x01;
    fs::path bad = put("in/bad.zip", broken);
    auto failed = archive::unpack_any(bad, games(), patches(), progress);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("invalid Zip archive: ", 0), 0u) << failed.error().message();
}

TEST_F(Zip, UnsafeNamesAndLinksAreSkipped) {
    // The first three names leave the target folder, either upwards or from the root;
    // a/./b/../Kept.gb normalises to a path inside it and is kept.
    auto got = unpack_members({{"../Up.gba", rom(10, 1)},
                               {"/abs/Root.gba", rom(10, 2)},
                               {"a/../../Climb.gba", rom(10, 3)},
                               {"Link.gba", bytes_of("/etc/passwd"), false, 0xFFFF, false, 0120777},
                               {"a/./b/../Kept.gb", rom(10, 4)}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, archive::Paths{games() / "Kept.gb"});
    // The escaping entry must not appear next to the archive either.
    EXPECT_FALSE(fs::exists(dir / "in" / "Up.gba"));
    EXPECT_FALSE(fs::exists(games() / "Link.gba"));
}

TEST_F(Zip, Failures) {
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::string text;
        int code;
    };
    Member lzma{"Game.gba", rom(100, 1)};
    lzma.method_override = 14;
    Member secret{"notes.txt", bytes_of("secret")};
    secret.encrypted = true;
    Member huge{"Big.gba", rom(100, 1)};
    // 600 << 20 is 629,145,600 bytes, reported as 600 MB and refused with EFBIG against the 32 MB
    // cartridge limit.
    huge.declared = 600ll << 20;
    Member bad{"Bad.gba", rom(100, 1), true};
    bad.bad_crc = true;
    Member longer{"Long.gba", rom(100, 1)};
    longer.declared = 60;
    const Case cases[] = {
        {"lzma", {lzma}, "compression method not supported: 14", 0},
        {"encrypted text", {secret, {"Game.gba", rom(10, 1)}}, "unsupported Zip archive: Password required to decrypt file", 0},
        {"declared 600 MiB", {huge},
         "Big.gba is 600 MB, too large for a Game Boy Advance game: the largest cartridge holds 32 MB", EFBIG},
        {"crc", {bad}, "Invalid checksum", 0},
        {"longer than declared", {longer}, "File is larger than its declared uncompressed size", 0},
    };
    // Every case reuses set.zip and checks that no game file or partial file from any case is left
    // behind after the failure.
    for (const Case& c : cases) {
        auto got = unpack_members(c.members);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.text) << c.what;
        EXPECT_EQ(got.error().code, c.code) << c.what;
        EXPECT_FALSE(fs::exists(games() / "Big.gba")) << c.what;
        for (const char* n : {"Bad.gba", "Long.gba"}) EXPECT_FALSE(fs::exists(games() / n)) << c.what;
        EXPECT_FALSE(fs::exists(games() / "Bad.gba.partial")) << c.what;
    }
}

TEST_F(Zip, TheLimitsOfOtherArchivesHold) {
    // More files than any archive may hold: refused before anything is written.
    std::vector<Member> many;
    // i runs from 0 to 100,000 inclusive, so 100,001 text entries plus the game make 100,002
    // entries, past the 100,000 limit; over 65,535 entries do not fit the classic 16-bit count,
    // hence the ZIP64 form.
    for (int i = 0; i <= 100'000; ++i) many.push_back({"f" + std::to_string(i) + ".txt", {}});
    many.push_back({"Game.gba", rom(100, 1)});
    fs::path z = put(fs::path("in") / "many.zip", zip(many, true));
    auto got = archive::unpack_any(z, games(), patches(), progress);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "it unpacks to more than 100,000 files and folders");
    EXPECT_EQ(got.error().code, EFBIG);
    EXPECT_FALSE(fs::exists(games() / "Game.gba"));
    // More bytes in all than any archive may unpack to, each entry under its own cap.
    std::vector<Member> large;
    for (int i = 0; i < 9; ++i) {
        Member m{"part" + std::to_string(i) + ".bin", rom(10, 1)};
        // Each part declares 4,294,967,294 bytes, just under 4 GiB; nine of them declare about
        // 38.65e9 bytes, above 32 GB.
        m.declared = 0xFFFFFFFEll;
        large.push_back(m);
    }
    // The game goes first, so its absence shows the total was checked before any entry was
    // written.
    large.insert(large.begin(), Member{"Game.gba", rom(100, 1)});
    auto big = unpack_members(large, "large.zip");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "it unpacks to more than 32 GB");
    EXPECT_FALSE(fs::exists(games() / "Game.gba"));
}

TEST_F(Zip, EarlierGamesStayWhenALaterEntryFails) {
    Member secret{"notes.txt", bytes_of("secret")};
    secret.encrypted = true;
    // Entries are unpacked in order and a later failure does not remove what was already written.
    auto got = unpack_members({{"First.gba", rom(10, 1)}, secret});
    ASSERT_FALSE(got);
    EXPECT_TRUE(fs::exists(games() / "First.gba"));
}

TEST_F(Zip, ThreeDsGamesHaveTheLargerCap) {
    Member big3ds{"Big.cia", rom(100, 1)};
    big3ds.declared = 600ll << 20;  // under 4 GiB: read, then the data's length fails the checksum
    auto got = unpack_members({big3ds});
    ASSERT_FALSE(got);
    // The checksum error rather than EFBIG shows the 600 MiB declaration passed the size check for
    // a .cia entry.
    EXPECT_EQ(got.error().message(), "Invalid checksum");
}

TEST_F(Zip, NotAZip) {
    Bytes seven = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
    // Padding to 200 bytes keeps the file long enough that the failure comes from its content, not
    // its size.
    seven.resize(200, 0);
    fs::path p = put("in/Game.zip", seven);
    auto got = archive::unpack_any(p, games(), patches(), progress);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind("invalid Zip archive: ", 0), 0u) << got.error().message();
}

TEST_F(Zip, UnpackMessages) {
    fs::path texts = put("in/Texts.ZIP", zip({{"__MACOSX/Game.gba", rom(10, 1)}, {"a.txt", bytes_of("a")}}));
    // unpack returns a plain string error; the upper-case .ZIP extension is still accepted, and
    // the __MACOSX game does not count as a game.
    auto none = archive::unpack(texts, progress);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), texts.string() + " holds no .gb, .gbc, .gba, .nds or .3ds game, or patch for one");

    fs::path bad = put("in/Bad.zip", bytes_of("not a zip at all, just text that is long enough"));
    auto broken = archive::unpack(bad, progress);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("Cannot unpack " + bad.string() + ": invalid Zip archive: ", 0), 0u) << broken.error();
}

TEST_F(Zip, ThePatchesFolderInASetTmpdirIsMadePrivate) {
    fs::path shared = games().parent_path() / "shared-tmp";
    fs::create_directories(shared / "kivrel-patches");
    fs::permissions(shared / "kivrel-patches", fs::perms::all);  // left open by someone
    // The lambda confines the TMPDIR override to the single patches_dir call.
    auto dir = [&] {
        kivrel_test::ScopedEnv tmp("TMPDIR", shared.string());
        return archive::patches_dir();
    }();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, shared / "kivrel-patches");
    // The folder already existed with all permissions open and must come back as owner-only.
    EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ArchiveNames, IsArchiveAndWanted) {
    for (const char* yes : {"Game.zip", "Game.ZIP", "a/Game.7Z", "Game.rar", "x.y.zip"})
        EXPECT_TRUE(archive::is_archive(yes)) << yes;
    for (const char* no : {"Game.tar", ".zip", "zip", "Game.zip/..", "Game", "Game.zi"})
        EXPECT_FALSE(archive::is_archive(no)) << no;
    // A byte outside ASCII before the extension is not taken as part of a match.
    EXPECT_FALSE(archive::is_archive(std::string("Game.\xFFzip")));
    for (const char* yes : {"a/b/Game.GBA", "x.cia", "Hack.bps", "p.apemerald", "__MACOSXother/Game.gb"})
        EXPECT_TRUE(archive::wanted(yes)) << yes;
    // __MACOSX is refused only as a whole leading folder, and a bare extension with no stem is not
    // a game.
    for (const char* no : {"__MACOSX/Game.gb", "readme.txt", ".gba", "Game"}) EXPECT_FALSE(archive::wanted(no)) << no;
}

}  // namespace
