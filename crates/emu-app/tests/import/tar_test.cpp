/*
 * Exercises unpacking through an external tar program: pack builds real archives with bsdtar, and
 * fake writes a shell script that answers the listing call (-tvf) with one text and the unpacking
 * call with another, so tests can script failures, bombs and children that linger. Checks cover
 * the sorted result paths, names taken literally, error texts, the watchdog's limits, and that no
 * work folder or descriptor is left over. listed_size, Limits and measure_unpacked are also tested
 * alone.
 */
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "archive/archive.hpp"
#include "fixtures.hpp"
#include "leftovers/leftovers.hpp"

using namespace import_test;
namespace archive = kivrel::archive;

namespace {

// Counts the entries of /proc/self/fd; the iterator's own descriptor is in every count, so two
// counts can be compared.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class Tar : public Sandbox {
protected:
    // An archive made by bsdtar from the files under in/<name>/ (paths relative to it).
    fs::path pack(const std::string& name, const char* format, const std::vector<std::string>& members) {
        fs::path out = dir / "in" / name;
        // Runs from dir/src, so members are paths relative to src, and writes the archive to
        // in/<name>.
        std::string cmd = "cd '" + (dir / "src").string() + "' && bsdtar -cf '" + out.string() + "' --format " + format;
        for (const auto& m : members) cmd += " '" + m + "'";
        // A failed bsdtar is reported, but the path is still returned.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }
    // A stand-in unpacking program: a shell script answering -tvf with `listing` and its unpacking
    // (the archive written out as a tar stream) with `extract`.
    archive::Unpacker fake(const std::string& listing, const std::string& extract) {
        // Each fake gets its own numbered script, so several can exist at once.
        fs::path script = dir / ("fake-tar-" + std::to_string(++fakes));
        // With -tvf as first argument the script prints the listing and exits 0 unless the listing
        // exits first; any other call runs the extract text.
        std::ofstream(script) << "#!/bin/sh\nif [ \"$1\" = -tvf ]; then\n" << listing << "\nexit 0\nfi\n" << extract << "\n";
        fs::permissions(script, fs::perms::owner_all);
        // The second field is the name that messages show, as the "tar isn't installed" case
        // shows.
        return {script.string(), "tar"};
    }
    bool work_folders_left() const {
        for (const auto& e : fs::directory_iterator(dir / "tmp"))
            if (e.path().filename().string().rfind("kivrel-unpack-", 0) == 0) return true;
        return false;
    }
    archive::Progress progress;
    int fakes = 0;
};

TEST_F(Tar, SevenZipGamesAndPatchesInSortedOrder) {
    put("src/a/b/Game.gba", rom(4000, 1));
    put("src/a.b/Game.gba", rom(4000, 2));
    put("src/Hack.ups", bytes_of("UPS1 not really"));
    put("src/readme.txt", bytes_of("hi"));
    fs::create_directories(dir / "src/__MACOSX");
    put("src/__MACOSX/Other.gb", rom(10, 3));
    fs::create_symlink("/etc/passwd", dir / "src/Link.gb");
    fs::path seven = pack("Set.7Z", "7zip", {"a", "a.b", "Hack.ups", "readme.txt", "__MACOSX", "Link.gb"});
    auto got = archive::unpack_any(seven, games(), patches(), progress);
    ASSERT_TRUE(got) << got.error().message();
    // a/b/Game.gba gets the plain name: entries are ordered by path component, "a" before "a.b",
    // not by raw bytes, where '.' would sort before '/'.
    EXPECT_EQ(*got, (archive::Paths{patches() / "Hack.ups", games() / "Game.gba", games() / "Game (2).gba"}));
    EXPECT_EQ(read_file(games() / "Game.gba"), rom(4000, 1));
    EXPECT_EQ(read_file(games() / "Game (2).gba"), rom(4000, 2));
    // The link member, the readme, the __MACOSX entry and the other names are not written as
    // games.
    EXPECT_FALSE(fs::exists(fs::symlink_status(games() / "Link.gb")));
    // More than the 8000 bytes of the two games passed through progress.
    EXPECT_GT(progress.total.load(), 8000u);
    EXPECT_FALSE(work_folders_left());
    EXPECT_TRUE(kivrel::leftovers::held().empty());
}

TEST_F(Tar, AnOpeningUnpacksTheEntryItNamesLiterally) {
    // The first game's name is printed in the unpacker's listing otherwise than it is stored, or
    // means something to its patterns; the second game is what a misreading of that name would
    // give. The first is written under its own name, and neither the second nor the filler that
    // nothing takes is ever written.
    struct Case {
        std::string first, other;
        bool in_7z = true;
    };
    const Case cases[] = {
        {"[br].gba", "r.gba"},
        {"q?.gba", "qq.gba"},
        {"st*r.gba", "stXr.gba"},
        {"^x.gba", "x.gba"},
        {"back\\slash.gba", "backslash.gba"},
        {"back\\141.gba", "backa.gba"},
        {"-dash.gba", "dash.gba"},
        {"Pokémon.gba", "Pokémon.gbc"},
        {"nl\nx.gba", "nlx.gba"},
        {"tab\tx.gba", "tabx.gba"},
        {"bad\xff.gba", "bad\xff.gbc", false},  // not UTF-8: a 7z cannot hold it
        {std::string(200, 'l') + ".gba", "m.gba"},  // longer than a tar header holds
    };
    int n = 0;
    for (const char* format : {"7zip --options 7zip:compression=deflate", "pax"}) {
        for (const Case& c : cases) {
            // The non-UTF-8 case runs only with pax.
            if (!c.in_7z && std::string(format).rfind("7zip", 0) == 0) continue;
            std::string what = std::string(format) + " " + c.first;
            // The free function import_test::pack, not the fixture's, built from name and content
            // pairs; the filler is given by size alone, 16 MiB.
            fs::path a = import_test::pack(dir / "in" / ("set-" + std::to_string(++n)), format,
                                           {{c.first, rom(2048, 1)}, {c.other, rom(512 << 10, 2)}, {"filler.bin", 16u << 20}});
            WorkWatch watch(dir / "tmp");
            auto got = archive::unpack(a, progress, {.first_only = true});
            // peak is the most the work folder held at once.
            uint64_t peak = watch.peak();
            ASSERT_TRUE(got) << what << ": " << got.error();
            EXPECT_EQ(*got, archive::Paths{games() / c.first}) << what;
            EXPECT_EQ(read_file(games() / c.first), rom(2048, 1)) << what;
            EXPECT_EQ(std::distance(fs::directory_iterator(games()), fs::directory_iterator()), 1) << what;
            // Progress still counts every listed byte: 2048 + 524,288 + 16,777,216.
            EXPECT_EQ(progress.total.load(), 2048u + (512u << 10) + (16u << 20)) << what;
            // Under 64 KiB at the peak shows that only the 2 KiB game was written, not the 512 KiB
            // other game or the filler.
            EXPECT_LT(peak, 64u << 10) << what;
            // Clears games so the next case's count of one file holds.
            fs::remove_all(games());
        }
    }
    EXPECT_FALSE(work_folders_left());
}

TEST_F(Tar, TarFilesGoToTarWhenAsked) {
    put("src/Game.gb", rom(100, 1));
    fs::path t = pack("Set.tar", "ustar", {"Game.gb"});
    // is_archive says no to a .tar, yet unpack_any still unpacks it.
    EXPECT_FALSE(archive::is_archive(t));
    auto got = archive::unpack_any(t, games(), patches(), progress);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, archive::Paths{games() / "Game.gb"});
}

TEST_F(Tar, ProgramFailures) {
    // The listing's failures refuse the archive before anything is unpacked; the unpacking's come
    // after a listing that names a game.
    const std::string game = "echo '-rw-r--r--  0 u g  1024 Dec 13 12:00 Game.gba'";
    // A line of error output as the program writes it, after its own name.
    auto say = [](const std::string& line) { return "echo \"$(basename \"$0\"): " + line + "\" >&2\n"; };
    struct Case {
        const char* what;
        archive::Unpacker unpacker;
        std::string text;
    };
    // Listing failures give "cannot list"; "(null)" lines and the delayed-exit line are dropped as
    // carrying no text; unpacking failures give the exit status or signal, or the message with
    // "tar: ERROR: " and "(null)" parts removed.
    const Case cases[] = {
        {"missing", {(dir / "no-such-tar").string(), "tar"}, "tar isn't installed"},
        {"listing: silent exit 1", fake("exit 1", "exit 1"), "tar cannot list what it holds"},
        {"listing: no text",
         fake(say("(null)") + say("Error exit delayed from previous errors.") + "exit 1", "exit 1"),
         "tar cannot list what it holds"},
        {"listing: a message", fake(say("Truncated input file") + "exit 1", "exit 1"),
         "tar cannot list what it holds: Truncated input file"},
        {"silent exit 1", fake(game, "exit 1"), "tar stopped: exit status: 1"},
        {"prefixed message", fake(game, say("tar: ERROR: Damaged archive") + "exit 2"), "Damaged archive"},
        {"the reader's lines without text",
         fake(game, say("(null)") + say("(null): Game.gba: Truncated tar archive: (null)") +
                        say("Error exit delayed from previous errors.") + "exit 1"),
         "Game.gba: Truncated tar archive"},
        {"killed", fake(game, "kill -9 $$"), "tar stopped: signal: 9"},
    };
    fs::path any = put("in/x.7z", bytes_of("x"));
    for (const Case& c : cases) {
        auto got = archive::unpack_held(c.unpacker, any, games(), patches(), progress);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.text) << c.what;
        EXPECT_FALSE(work_folders_left()) << c.what;
    }
    // The real program's complaint, without its name.
    auto real = archive::unpack_any(any, games(), patches(), progress);
    ASSERT_FALSE(real);
    EXPECT_EQ(real.error().message().find("tar: "), std::string::npos) << real.error().message();
    EXPECT_FALSE(real.error().message().empty());
}

TEST_F(Tar, WatchdogStopsABomb) {
    // Lists a 1 KiB game beside a link, then writes far more and keeps running: a header giving
    // the game more than it lists, or an end of the archive followed by endless zeros. Neither is
    // written nor waited for.
    put("src/Game.gba", {});
    // A 2 MiB game made without writing its bytes, so the archive's header gives it 2 MiB.
    fs::resize_file(dir / "src/Game.gba", 2u << 20);
    fs::path claims = pack("claims.tar", "gnutar", {"Game.gba"});
    const std::string game = "echo '-rw-r--r--  0 u g  1024 Dec 13 12:00 Game.gba'\n"
                             "echo 'lrwxrwxrwx  0 u g  0 Dec 13 12:00 Link.gb -> x'";
    struct Case {
        archive::Unpacker bomb;
        std::string says;
        int code;
    };
    const Case cases[] = {
        {fake(game, "head -c 1024 '" + claims.string() + "'\nexec sleep 30"), "it unpacks to more than it lists", EFBIG},
        {fake(game, "head -c 5000000 /dev/zero\nexec sleep 30"), "tar's output is damaged: it goes on after its end",
         archive::kOther},
    };
    fs::path any = put("in/bomb.7z", bytes_of("x"));
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto got = archive::unpack_held(c.bomb, any, games(), patches(), progress);
        ASSERT_FALSE(got) << c.says;
        EXPECT_EQ(got.error().message(), c.says);
        EXPECT_EQ(got.error().code, c.code) << c.says;
        // Returning within 10 seconds though each script sleeps 30 shows the unpack stops the
        // program instead of waiting for it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.says;
        EXPECT_FALSE(work_folders_left()) << c.says;
        EXPECT_FALSE(fs::exists(games())) << c.says;
    }
}

TEST_F(Tar, AProgramLeftHoldingThePipesIsNotWaitedFor) {
    // The listing, or the unpacking, starts a program that keeps its standard output and error,
    // then exits: the unpack returns within the pipes' grace and leaves no descriptor open.
    fs::path pid_file = dir / "left.pid";
    // A background sleep inherits the script's standard output and error and keeps the pipes open
    // 20 seconds; its pid is saved so the test can kill it.
    const std::string leave = "sleep 20 &\necho $! > '" + pid_file.string() + "'\n";
    const std::string listed = "echo '-rw-r--r--  0 u g  0 Dec 13 12:00 Game.gba'";
    put("src/Game.gba", {});
    // The unpacking streams a real archive holding an empty Game.gba.
    const std::string stream = "cat '" + pack("game.tar", "gnutar", {"Game.gba"}).string() + "'\nexit 0";
    const std::tuple<std::string, std::string, std::string> programs[] = {
        {"the listing", leave + listed, stream},
        {"the unpacking", listed, leave + stream},
    };
    fs::path any = put("in/x.7z", bytes_of("x"));
    for (const auto& [what, listing, unpacking] : programs) {
        auto unpacker = fake(listing, unpacking);
        size_t before = open_descriptors();
        auto start = std::chrono::steady_clock::now();
        auto got = archive::unpack_held(unpacker, any, games(), patches(), progress);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << what;
        ASSERT_TRUE(got) << what << ": " << got.error().message();
        EXPECT_EQ(*got, archive::Paths{games() / "Game.gba"}) << what;
        // The same descriptor count before and after shows the unpack closed its ends of the
        // pipes.
        EXPECT_EQ(open_descriptors(), before) << what;
        EXPECT_FALSE(work_folders_left()) << what;
        pid_t left = 0;
        std::ifstream(pid_file) >> left;
        ASSERT_GT(left, 0) << what;
        ::kill(left, SIGKILL);
        fs::remove(pid_file);
        fs::remove_all(games());
    }
}

TEST(TarLimits, ListedSizeAndLimits) {
    // Only regular-file lines count: 100 from the line ending in "\r\n" plus 23 from "+23" make
    // 123; the folder, "1x", the short line, the empty line and the link add nothing.
    EXPECT_EQ(archive::listed_size("-rw-r--r--  0 u g 100 Dec 1 a\r\n"
                                   "drwxr-xr-x  0 u g 4096 Dec 1 d\n"
                                   "-rw-r--r--  0 u g +23 Dec 1 b\n"
                                   "-rw-r--r--  0 u g 1x Dec 1 c\n"
                                   "-rw-r--r--  0 u\n"
                                   "\n"
                                   "lrwxrwxrwx  0 u g 7 Dec 1 l -> x\n"),
              123u);
    // Nothing listed allows 8 GiB; 1 GiB listed allows twice that plus 16 MiB; 20 GiB listed, or
    // the largest value, stays at the 32 GiB ceiling.
    EXPECT_EQ(archive::Limits::for_listed(0).bytes, 8ull << 30);
    EXPECT_EQ(archive::Limits::for_listed(1ull << 30).bytes, (2ull << 30) + (16ull << 20));
    EXPECT_EQ(archive::Limits::for_listed(20ull << 30).bytes, 32ull << 30);
    EXPECT_EQ(archive::Limits::for_listed(~0ull).bytes, 32ull << 30);
}

class Measure : public Sandbox {};

TEST_F(Measure, LimitTexts) {
    // One 100-byte file, so a limit of 99 bytes is exceeded.
    put("w/a", Bytes(100));
    struct Case {
        uint64_t listed;
        uint64_t bytes;
        std::string text;
    };
    const Case cases[] = {
        {0, 99, "it unpacks to more than 8 GB, and does not list what it holds"},
        {10, 99, "it unpacks to more than twice what it lists"},
        {20ull << 30, 99, "it unpacks to more than 32 GB"},
    };
    for (const Case& c : cases) {
        archive::Limits l = archive::Limits::for_listed(c.listed);
        // Only the byte limit is lowered; the text still follows which case for_listed chose from
        // the listed size.
        l.bytes = c.bytes;
        auto got = archive::measure_unpacked(dir / "w", l);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.text);
    }
    auto fine = archive::measure_unpacked(dir / "w", archive::Limits::for_listed(0));
    ASSERT_TRUE(fine);
    // Within the limits, the result is the total of the files' sizes.
    EXPECT_EQ(*fine, 100u);
}

TEST_F(Measure, DepthAndEntries) {
    fs::path deep = dir / "d";
    // 64 folders below d pass; the 65th makes it too deep.
    for (int i = 0; i < 64; ++i) deep /= "x";
    fs::create_directories(deep);
    EXPECT_TRUE(archive::measure_unpacked(dir / "d", archive::Limits::for_listed(0)));
    fs::create_directories(deep / "x");
    auto too_deep = archive::measure_unpacked(dir / "d", archive::Limits::for_listed(0));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message(), "it holds folders more than 64 deep");

    fs::create_directories(dir / "many");
    // 100,000 entries pass and the next one fails, so the count is of files and folders together.
    for (int i = 0; i < 100000; ++i) std::ofstream(dir / "many" / std::to_string(i));
    EXPECT_TRUE(archive::measure_unpacked(dir / "many", archive::Limits::for_listed(0)));
    std::ofstream(dir / "many" / "one more");
    auto many = archive::measure_unpacked(dir / "many", archive::Limits::for_listed(0));
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message(), "it unpacks to more than 100,000 files and folders");
}

}  // namespace

// The patches folder is made by the first patch an unpack keeps, in every archive format, and
// never by an unpack that finds none.
TEST_F(Tar, ThePatchesFolderWaitsForAPatch) {
    put("src/Game.gba", rom(4000, 1));
    put("src/Hack.ips", ips(0, {1, 2}));
    put("in/Game.zip", zip({{"Game.gba", rom(4000, 1)}}));
    put("in/Hack.zip", zip({{"Game.gba", rom(4000, 1)}, {"Hack.ips", ips(0, {1, 2})}}));
    // Each row pairs an archive with only a game and one that also holds a patch, once as zip and
    // once as 7z.
    const fs::path archives[][2] = {
        {dir / "in/Game.zip", dir / "in/Hack.zip"},
        {pack("Game.7z", "7zip", {"Game.gba"}), pack("Hack.7z", "7zip", {"Game.gba", "Hack.ips"})},
    };
    for (const auto& [game_only, with_patch] : archives) {
        // Cleared at each row so each format has to make the folder itself.
        fs::remove_all(patches());
        auto got = archive::unpack(game_only, progress);
        ASSERT_TRUE(got) << got.error();
        EXPECT_FALSE(fs::exists(patches())) << game_only;
        got = archive::unpack(with_patch, progress);
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(fs::exists(patches() / "Hack.ips")) << with_patch;
        // The folder is made for the owner alone, with no permissions for anyone else.
        EXPECT_EQ(fs::status(patches()).permissions() & fs::perms::all, fs::perms::owner_all) << with_patch;
    }
}
