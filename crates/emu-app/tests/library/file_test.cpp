/*
 * Checks the library file end to end: what load accepts and the error it gives, the exact text
 * to_text writes, reading in pieces, and how a Saver keeps copies of the program that share one
 * file from losing each other's games. Each test gets its own folder under the temp directory,
 * with the file in a "kivrel" subfolder that write creates. A Copy pairs a Library with its Saver,
 * and its save keeps a fixed order: hand the library over, write, then append any games another
 * copy added and take them in with the write's token. start loads the file with its stamp;
 * start_over makes a saver with no stamp.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../common/file_events.hpp"
#include "emu_os/folders.hpp"
#include "library/file.hpp"
#include "library/saver.hpp"

namespace fs = std::filesystem;
using namespace kivrel::library;
using kivrel::rom_info::Platform;

namespace {

class LibraryFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps concurrent runs and separate tests out of each other's
        // folders; remove_all clears whatever an earlier run left.
        dir = fs::temp_directory_path() / ("library-file-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "kivrel" / "library.toml";
    }
    void TearDown() override {
        // Owner rights are added back first so that remove_all is not stopped by permissions a
        // test changed.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
    }
    void write(const std::string& text) {
        // The file sits in a subfolder that SetUp does not create.
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    std::string read() {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The title is the path's stem, so "/g/Plain.gb" gets "Plain"; every other field keeps Game's
    // default.
    static Game game(const std::string& path, uint32_t crc = 1) {
        Game g;
        g.path = path;
        g.crc32 = crc;
        g.title = fs::path(path).stem().string();
        return g;
    }
    // A running copy of the program: its library and the owner of its writes.
    struct Copy {
        Library lib;
        std::unique_ptr<Saver> saver;
        struct Saved {
            SaveReport report;
            size_t taken = 0;
        };
        // Saves as the library window does: hands what changed, writes, and takes in the games
        // another copy added.
        Saved save() {
            // The library is handed over before write, so the write includes this copy's latest
            // changes.
            saver->hand(lib);
            auto w = saver->write();
            Saved out{w.report, 0};
            // taken holds the games another copy added; they go to the end of the library, and
            // take_in with the token records them, so the next save reports none again.
            if (w.taken) {
                out.taken = w.taken->games.size();
                lib.append(w.taken->games);
                saver->take_in(lib, w.taken->token, true);
            }
            return out;
        }
        SaveState state() { return saver->state(); }
    };
    // A copy started over the file as it is.
    Copy start() { return start_at(file); }
    Copy start_at(const fs::path& at) {
        Copy c;
        // The stamp marks the version that was read, which the saver later uses to tell whether
        // another copy wrote since.
        auto loaded = load_stamped(at);
        EXPECT_TRUE(loaded) << loaded.error().message();
        c.lib = std::move(loaded->library);
        c.saver = std::make_unique<Saver>(at, c.lib, loaded->stamp);
        return c;
    }
    // A copy whose file failed to read at start, or that starts with these games, the file unread.
    Copy start_over(std::vector<Game> games, const fs::path& at) {
        Copy c;
        // The saver is made over the still-empty library with no stamp, and the games are assigned
        // only afterwards.
        c.saver = std::make_unique<Saver>(at, c.lib, std::nullopt);
        c.lib.assign(std::move(games));
        return c;
    }
    static std::vector<std::string> paths(const Library& lib) {
        std::vector<std::string> out;
        for (const auto& g : lib.games()) out.push_back(g.path.string());
        return out;
    }
    fs::path dir, file;
};

// Empty text, a header alone and an empty game array all load as an empty library, as does a
// missing file; to_text of no games writes the header, a blank line and an empty array.
TEST_F(LibraryFile, EmptyForms) {
    for (const char* text : {"", "# Saved by kivrel whenever the library changes.\n\n", "game = []\n"}) {
        write(text);
        auto lib = load(file);
        ASSERT_TRUE(lib) << text;
        EXPECT_TRUE(lib->empty());
    }
    fs::remove(file);
    ASSERT_TRUE(load(file));
    EXPECT_EQ(*to_text(std::vector<Game>{}), "# Saved by kivrel whenever the library changes.\n\ngame = []\n");
}

TEST_F(LibraryFile, InvalidFiles) {
    const std::string ok = "path = \"/g/a.gb\"\nplatform = \"gb\"\ncrc32 = \"1\"\ntitle = \"A\"\n";
    struct Case {
        std::string text;
        LibraryError::Kind kind;
        std::string message;  // empty: only the kind is checked
    };
    // Titles are required, platform names are case-sensitive, and checksums must be hexadecimal
    // within 32 bits ("100000000" has nine digits, "-1" is refused). Wrong value types, a negative
    // play_time, repeated keys, unknown keys, a randomized table without image or with a seed of
    // 2^32, top-level keys other than game and a plain [game] table are all Syntax errors.
    // Messages show the bad value escaped, quote and newline included.
    const Case cases[] = {
        {"[[game]]\npath = \"/g/a.gb\"\nplatform = \"gb\"\ncrc32 = \"1\"\n", LibraryError::Kind::Syntax, ""},
        {"[[game]]\npath = \"/a\"\nplatform = \"psx\"\ncrc32 = \"1\"\ntitle = \"A\"\n",
         LibraryError::Kind::UnknownPlatform, "unknown platform \"psx\" in the library"},
        {"[[game]]\npath = \"/a\"\nplatform = \"GB\"\ncrc32 = \"1\"\ntitle = \"A\"\n",
         LibraryError::Kind::UnknownPlatform, ""},
        {"[[game]]\npath = \"/a\"\nplatform = \"a\\\"b\\n\"\ncrc32 = \"1\"\ntitle = \"A\"\n",
         LibraryError::Kind::UnknownPlatform, "unknown platform \"a\\\"b\\n\" in the library"},
        {"[[game]]\npath = \"/a\"\nplatform = \"gb\"\ncrc32 = \"XYZ\"\ntitle = \"A\"\n", LibraryError::Kind::BadChecksum,
         "bad checksum \"XYZ\" in the library"},
        {"[[game]]\npath = \"/a\"\nplatform = \"gb\"\ncrc32 = \"-1\"\ntitle = \"A\"\n", LibraryError::Kind::BadChecksum,
         ""},
        {"[[game]]\npath = \"/a\"\nplatform = \"gb\"\ncrc32 = \"100000000\"\ntitle = \"A\"\n",
         LibraryError::Kind::BadChecksum, ""},
        {"[[game]]\n" + ok + "rating = 5\n", LibraryError::Kind::Syntax, ""},
        {"[[game]]\n" + ok + "play_time = -1\n", LibraryError::Kind::Syntax, ""},
        {"[[game]]\n" + ok + "looked_up = \"yes\"\n", LibraryError::Kind::Syntax, ""},
        {"[[game]]\n" + ok + "title = \"B\"\n", LibraryError::Kind::Syntax, ""},
        {"[[game]]\n" + ok + "[game.randomized]\nseed = 1\n", LibraryError::Kind::Syntax, ""},
        {"[[game]]\n" + ok + "[game.randomized]\nimage = \"/r\"\nseed = 4294967296\n", LibraryError::Kind::Syntax, ""},
        {"[[game]]\n" + ok + "[game.randomized]\nimage = \"/r\"\nseed = 1\nextra = 1\n", LibraryError::Kind::Syntax, ""},
        {"version = 1\n", LibraryError::Kind::Syntax, ""},
        {"[game]\n" + ok, LibraryError::Kind::Syntax, ""},
        {"[[game]\n", LibraryError::Kind::Syntax, ""},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto lib = load(file);
        ASSERT_FALSE(lib) << c.text;
        EXPECT_EQ(lib.error().kind, c.kind) << c.text << lib.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(lib.error().message(), c.message);
        }
        // Every Syntax error's message starts with "invalid library file: ", whatever the cause.
        if (c.kind == LibraryError::Kind::Syntax) {
            EXPECT_EQ(lib.error().message().rfind("invalid library file: ", 0), 0u);
        }
    }
    // A 0xFF byte is not valid UTF-8, and this comes back as an Io error rather than Syntax.
    write("game = []\n\xFF\n");
    auto bad = load(file);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, LibraryError::Kind::Io);
}

TEST_F(LibraryFile, ChecksumFormsReadAsOneNumber) {
    // A sign, leading zeros and either letter case all read as 0x1A2B, which is written back as
    // eight upper-case digits.
    for (const char* crc : {"+1a2b", "00000000001A2B", "1A2B"}) {
        write(std::string("[[game]]\npath = \"/a.gb\"\nplatform = \"gb\"\ncrc32 = \"") + crc + "\"\ntitle = \"A\"\n");
        auto lib = load(file);
        ASSERT_TRUE(lib) << crc;
        EXPECT_EQ((*lib)[0].crc32, 0x1A2Bu);
        EXPECT_NE(to_text(lib->games())->find("crc32 = \"00001A2B\"\n"), std::string::npos);
    }
}

// The exact text shows quotes and backslashes escaped, a tab written as \t, absent serial, name
// and settings left out, looked_up written for every game, and each randomized table after its
// game.
TEST_F(LibraryFile, WrittenFormAndRoundTrip) {
    Library lib;
    lib.append({game("/g/Plain.gb", 0xABCD)});
    Game full = game("/g/Full \"Quoted\"\\.nds", 0xDEADBEEF);
    full.platform = Platform::Nds;
    full.serial = "ABCE";
    full.title = "Tab\there";
    full.name = "Full (USA)";
    full.looked_up = true;
    full.play_time = std::chrono::milliseconds(61900);
    full.randomized = Randomized{"/h/Full (Random 7).nds", "SETTINGS", 7, true};
    lib.append({full});
    Game bare = game("/g/Run", 3);
    bare.platform = Platform::RpgMaker;
    bare.randomized = Randomized{"/h/Run (Random 1)", std::nullopt, 1, false};
    lib.append({bare});

    auto text = to_text(lib.games());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "# Saved by kivrel whenever the library changes.\n\n"
              "[[game]]\npath = \"/g/Plain.gb\"\nplatform = \"gb\"\ncrc32 = \"0000ABCD\"\ntitle = \"Plain\"\n"
              "looked_up = false\n"
              "\n[[game]]\npath = \"/g/Full \\\"Quoted\\\"\\\\.nds\"\nplatform = \"nds\"\ncrc32 = \"DEADBEEF\"\n"
              "serial = \"ABCE\"\ntitle = \"Tab\\there\"\nname = \"Full (USA)\"\nlooked_up = true\nplay_time = 61\n"
              "\n[game.randomized]\nimage = \"/h/Full (Random 7).nds\"\nseed = 7\nsettings = \"SETTINGS\"\non = true\n"
              "\n[[game]]\npath = \"/g/Run\"\nplatform = \"rpgmaker\"\ncrc32 = \"00000003\"\ntitle = \"Run\"\n"
              "looked_up = false\n"
              "\n[game.randomized]\nimage = \"/h/Run (Random 1)\"\nseed = 1\non = false\n");

    write(*text);
    auto back = load(file);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), 3u);
    // play_time is written in whole seconds: 61900 ms becomes 61 and reads back as 61000 ms.
    full.play_time = std::chrono::seconds(61);
    EXPECT_EQ((*back)[0], lib[0]);
    EXPECT_EQ((*back)[1], full);
    EXPECT_EQ((*back)[2], bare);
}

// Trace: the file holds Y and Z. B adds X and writes Y, Z, X. A, having removed Y, finds B's
// write, takes in X and writes Z, X. Because X has been taken in, A's removal of it sticks and
// nothing is taken again.
TEST_F(LibraryFile, TwoCopiesKeepEachOthersAdditions) {
    write(*to_text({game("/g/Y.gb", 1), game("/g/Z.gb", 2)}));
    Copy a = start(), b = start();

    b.lib.add_all({game("/g/X.gb", 3)});
    EXPECT_TRUE(b.save().report.written);

    a.lib.remove(0);  // A removes Y
    auto saved = a.save();
    EXPECT_TRUE(saved.report.written);
    EXPECT_EQ(saved.taken, 1u);
    EXPECT_EQ(paths(*load(file)), (std::vector<std::string>{"/g/Z.gb", "/g/X.gb"}));

    a.lib.remove(a.lib.size() - 1);  // A removes X, which it now knows
    EXPECT_EQ(a.save().taken, 0u);
    EXPECT_EQ(paths(*load(file)), (std::vector<std::string>{"/g/Z.gb"}));
}

// A library of many games is saved after every change: the file is read again (for the games another
// copy added) only when another copy wrote it since this one last read or wrote it.
TEST_F(LibraryFile, ASaveReadsTheFileOnlyWhenAnotherCopyWroteIt) {
    write(*to_text({game("/g/A.gb", 1)}));
    Copy a = start(), b = start();
    // Counts open events on files in the library folder; each of() call counts only those since
    // the call before, as the repeated counts of one show.
    kivrel_test::FileEvents opens(file.parent_path(), IN_OPEN);
    ASSERT_TRUE(opens.ok());
    for (int i = 0; i < 5; ++i) {
        a.lib.edit(0, [](Game& g) { g.play_time += std::chrono::seconds(1); });
        EXPECT_TRUE(a.save().report.written);
    }
    EXPECT_EQ(opens.of("library.toml"), 0u);  // its version is the one read at start

    b.lib.add_all({game("/g/B.gb", 2)});
    EXPECT_TRUE(b.save().report.written);
    EXPECT_EQ(opens.of("library.toml"), 1u);  // A wrote since B read it
    a.lib.edit(0, [](Game& g) { g.play_time += std::chrono::seconds(1); });
    // A's save reads the file once, sees B's game and takes it in.
    EXPECT_EQ(a.save().taken, 1u);
    EXPECT_EQ(opens.of("library.toml"), 1u);
    EXPECT_EQ(paths(*load(file)), (std::vector<std::string>{"/g/A.gb", "/g/B.gb"}));
    EXPECT_EQ(opens.of("library.toml"), 1u);  // the check's own read

    // Written over in place by hand, with the same size: read again.
    std::string text = read();
    // A replacement of the same length, written in in-out mode, overwrites in place without
    // truncating, so the size stays the same; the sleep spaces this write in time from A's last
    // one.
    text.replace(text.find("/g/B.gb"), 7, "/g/C.gb");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    { std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << text; }
    (void)opens.of("library.toml");
    a.lib.edit(0, [](Game& g) { g.play_time += std::chrono::seconds(1); });
    // C is new to A and is taken in; B was already known to A.
    EXPECT_EQ(a.save().taken, 1u);
    EXPECT_EQ(opens.of("library.toml"), 1u);
    EXPECT_EQ(paths(*load(file)), (std::vector<std::string>{"/g/A.gb", "/g/B.gb", "/g/C.gb"}));
}

TEST_F(LibraryFile, GameAtARandomizedImageIsNotTakenOver) {
    // The file's game sits at the image path of A's randomized Y, spelled there with a double
    // slash; A does not take it in, and its write leaves Y alone in the file.
    write(*to_text({game("/h/Y (Random 1).gb", 9)}));
    Game y = game("/g/Y.gb", 1);
    y.randomized = Randomized{"/h//Y (Random 1).gb", std::nullopt, 1, true};
    Copy a = start_over({y}, file);
    EXPECT_EQ(a.save().taken, 0u);
    EXPECT_EQ(paths(*load(file)), (std::vector<std::string>{"/g/Y.gb"}));
}

TEST_F(LibraryFile, DamagedFileIsWrittenOverAndFailuresToast) {
    // With no stamp, a damaged file is written over rather than refused.
    write("not toml [[[");
    Copy a = start_over({game("/g/A.gb")}, file);
    EXPECT_TRUE(a.save().report.written);
    EXPECT_EQ(paths(*load(file)), (std::vector<std::string>{"/g/A.gb"}));

    // The folder cannot be made: a file stands in its place.
    std::ofstream(dir / "blocker") << "x";
    Copy blocked = start_over({game("/g/A.gb")}, dir / "blocker" / "library.toml");
    auto failed = blocked.save().report;
    EXPECT_FALSE(failed.written);
    ASSERT_EQ(failed.toasts.size(), 1u);
    // The toast starts with the full path and a colon; the cause after it is not checked.
    EXPECT_EQ(failed.toasts[0].rfind("Cannot save the library to " + (dir / "blocker" / "library.toml").string() + ": ", 0),
              0u);
    EXPECT_FALSE(blocked.state().saved.contains("/g/A.gb"));

    // Root ignores permission bits, so the read-only folder case runs only for other users.
    if (geteuid() != 0) {
        // Read and search only: the file can still be read, but nothing in the folder can be
        // written.
        fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        a.lib.append({game("/g/B.gb")});
        auto report = a.save().report;
        EXPECT_FALSE(report.written);
        ASSERT_EQ(report.toasts.size(), 1u);
        EXPECT_EQ(report.toasts[0].rfind("Cannot save the library to " + file.string() + ": ", 0), 0u);
        EXPECT_FALSE(a.state().saved.contains("/g/B.gb"));
        fs::permissions(file.parent_path(), fs::perms::owner_all);
        // After the failed write the file still holds only A.
        EXPECT_EQ(paths(*load(file)), (std::vector<std::string>{"/g/A.gb"}));
    }
}

// What the app writes it reads back: a library filling the file to the reader's last byte is written,
// one byte more is refused with a notice, and the file stays as it was.
TEST_F(LibraryFile, ALibraryIsNeverWrittenLargerThanItsReaderTakes) {
    // The cap is the reader's limit; a 4000-character folder makes each entry large, so the cap is
    // reached with fewer games.
    const uint64_t cap = emu_os::kLibraryFileCap.bytes;
    const std::string folder = "/g/" + std::string(4000, 'd') + "/";
    auto nth = [&](size_t i) { return game(fmt::format("{}{:06}.gb", folder, i)); };
    const size_t one = to_text({nth(0)}).value().size();
    // one counts the header with one game and per is what each further game adds, so k games take
    // one + (k − 1) × per bytes.
    const size_t per = to_text({nth(0), nth(1)}).value().size() - one;
    Copy a = start_over({}, file);
    // Adding game i makes i + 1 games of one + i × per bytes; the test one + (i + 1) × per ≤ cap
    // leaves at least one entry's worth of room.
    for (size_t i = 0; one + (i + 1) * per <= cap; ++i) a.lib.append({nth(i)});
    {
        // The remaining bytes go into the last title; plain 't's need no escaping, so each adds
        // one byte and the text reaches the cap exactly.
        const size_t fill = cap - to_text(a.lib.games()).value().size();
        a.lib.edit(a.lib.size() - 1, [&](Game& g) { g.title += std::string(fill, 't'); });
    }
    ASSERT_EQ(to_text(a.lib.games()).value().size(), cap);
    ASSERT_TRUE(a.save().report.written);
    const std::string kept = read();
    auto back = load(file);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->size(), a.lib.size());

    // One byte over the cap: the write is refused with a notice naming 32 MiB, and the file keeps
    // its earlier bytes.
    a.lib.edit(a.lib.size() - 1, [](Game& g) { g.title += "t"; });
    auto report = a.save().report;
    EXPECT_FALSE(report.written);
    EXPECT_EQ(report.toasts,
              std::vector<std::string>{"Cannot save the library to " + file.string() + ": it would be larger than 32 MiB"});
    EXPECT_TRUE(read() == kept);
}

TEST_F(LibraryFile, NonUnicodeNamesWarnOncePerRun) {
    // A 0xFF byte makes the path invalid UTF-8; the first save warns once by title and leaves the
    // game out of the file, and later saves in the same run say nothing.
    Game bad = game("/g/Bad\xFF.gb");
    bad.title = "Bad";
    Copy a = start_over({game("/g/A.gb"), bad}, file);
    auto first = a.save().report;
    ASSERT_EQ(first.toasts.size(), 1u);
    EXPECT_EQ(first.toasts[0],
              "Bad plays, but will not be in the library next time: its file's name is not valid Unicode. "
              "Rename the file to keep it.");
    a.lib.edit(0, [](Game& g) { g.play_time += std::chrono::seconds(1); });
    EXPECT_TRUE(a.save().report.toasts.empty());
    EXPECT_EQ(paths(*load(file)), (std::vector<std::string>{"/g/A.gb"}));
}

}  // namespace

namespace {

// The games handed over piece by piece, with the end: the error's text, or "".
std::pair<std::vector<Game>, std::string> in_pieces(const fs::path& file, size_t bytes) {
    std::vector<Game> games;
    auto end = load_in_pieces(file, bytes, [&](std::vector<Game> piece) {
        EXPECT_FALSE(piece.empty());
        games.insert(games.end(), piece.begin(), piece.end());
        return true;
    });
    return {games, end ? "" : end.error().message()};
}

}  // namespace

// Read a piece at a time, a file gives the games and the error read whole gives: cuts before lines
// "[[game]]" inside multi-line texts and arrays, keys before the first game and damage anywhere.
TEST_F(LibraryFile, ReadInPiecesAsReadWhole) {
    auto entry = [](int i) {
        return fmt::format("[[game]]\npath = \"/g/{}.gb\"\nplatform = \"gb\"\ncrc32 = \"{:X}\"\ntitle = \"Game {}\"\n", i, i, i);
    };
    std::string many;
    // Forty entries, each after the first preceded by a blank line.
    for (int i = 0; i < 40; ++i) many += (i ? "\n" : "") + entry(i);
    const std::string header = std::string(kFileHeader) + "\n\n";
    // A title in a multi-line basic or literal string may hold lines that read "[[game]]"; those
    // must not start a new piece.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"as written", header + many},
        {"without a header", many},
        {"empty", header + "game = []\n"},
        {"a multi-line title holding game lines",
         header + entry(1) + "\n[[game]]\npath = \"/g/x.gb\"\nplatform = \"gb\"\ncrc32 = \"2\"\ntitle = \"\"\"x\n[[game]]\npath = \"/g/y.gb\"\n\"\"\"\n\n" + entry(3)},
        {"a literal title holding game lines",
         header + entry(1) + "\n[[game]]\npath = \"/g/x.gb\"\nplatform = \"gb\"\ncrc32 = \"2\"\ntitle = '''\n[[game]]\n'''\n\n" + entry(3)},
        {"a key before the games", "game = []\n" + many},
        {"a table before the games", "[other]\nx = 1\n" + many},
        {"damaged in the middle", header + many.substr(0, many.size() / 2) + "\n[[game]]\ntitle = 5\n" + many.substr(many.size() / 2)},
        {"an unknown platform at the end", header + many + "\n[[game]]\npath = \"/g/z.gb\"\nplatform = \"psx\"\ncrc32 = \"1\"\ntitle = \"Z\"\n"},
        {"a sub-table per game", header + entry(1) + "\n[game.randomized]\nimage = \"/h/1.gb\"\nseed = 4\non = true\n\n" + entry(2)},
        {"invalid UTF-8 in the last game", header + many + "\n" + entry(50) + "# \xff\n"},
        {"invalid UTF-8 before a damaged game", header + "# \xc3\n" + many + "\n[[game]]\ntitle = 5\n"},
        {"a second game table key", header + entry(1) + "\n[game]\npath = \"/g/q.gb\"\n\n" + entry(2)},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        write(text);
        auto whole = load(file);
        // Each text is read whole and then in pieces of 1 byte, 100 bytes and 1 MiB; 1 byte puts a
        // cut at every possible point, and 1 << 20 takes each of these texts in one piece. The
        // error text must match, and when the whole read succeeds, so must the games.
        for (size_t bytes : {size_t{1}, size_t{100}, size_t{1} << 20}) {
            auto [games, error] = in_pieces(file, bytes);
            EXPECT_EQ(error, whole ? "" : whole.error().message()) << bytes;
            // Games before an error may have been handed over; with none, all of them were.
            if (whole) {
                EXPECT_EQ(games, whole->games()) << bytes;
            }
        }
    }
}

// A large file's first piece comes before the rest is read: the file is read from the disk as the
// pieces go, so that what is written at its end meanwhile is read too (and the version is then none).
TEST_F(LibraryFile, ReadInPiecesTheFirstPieceComesBeforeTheRestIsRead) {
    std::vector<Game> games;
    // Twenty thousand games make a file much larger than one 64 KiB piece.
    for (int i = 0; i < 20000; ++i) games.push_back(game(fmt::format("/g/{:05}.gb", i), static_cast<uint32_t>(i + 1)));
    write(*to_text(games));
    const std::string later = "\n[[game]]\npath = \"/g/later.gb\"\nplatform = \"gb\"\ncrc32 = \"1\"\ntitle = \"later\"\n";
    std::vector<Game> read;
    bool first = true;
    auto end = load_in_pieces(file, 64 * 1024, [&](std::vector<Game> piece) {
        // Only the first call appends, while most of the file is still unread.
        if (first) std::ofstream(file, std::ios::binary | std::ios::app) << later;
        first = false;
        read.insert(read.end(), piece.begin(), piece.end());
        return true;
    });
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_FALSE(*end);  // changed while it was read
    // The game appended after the first piece arrives last, so the file was read from the disk as
    // the pieces went.
    ASSERT_EQ(read.size(), games.size() + 1);
    EXPECT_EQ(read.back().path, "/g/later.gb");
}
