// Archives other than ZIP, read through libarchive: what is taken, in which order, by which names,
// and the limits every archive kind's headers are held to.
#include <cstdlib>

#include "archive/archive.hpp"
#include "fixtures.hpp"
#include "leftovers/leftovers.hpp"

using namespace import_test;
namespace archive = kivrel::archive;

namespace {

class Held : public Sandbox {
protected:
    // An archive made by bsdtar from the files under src/ (paths relative to it).
    fs::path pack(const std::string& name, const char* format, const std::vector<std::string>& members) {
        fs::path out = dir / "in" / name;
        std::string cmd = "cd '" + (dir / "src").string() + "' && bsdtar -cf '" + out.string() + "' --format " + format;
        for (const auto& m : members) cmd += " '" + m + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }
    bool work_folders_left() const {
        for (const auto& e : fs::directory_iterator(dir / "tmp"))
            if (e.path().filename().string().rfind("kivrel-unpack-", 0) == 0) return true;
        return false;
    }
    archive::Progress progress;
};

TEST_F(Held, SevenZipGamesAndPatchesInSortedOrder) {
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
    EXPECT_EQ(*got, (archive::Paths{patches() / "Hack.ups", games() / "Game.gba", games() / "Game (2).gba"}));
    EXPECT_EQ(read_file(games() / "Game.gba"), rom(4000, 1));
    EXPECT_EQ(read_file(games() / "Game (2).gba"), rom(4000, 2));
    EXPECT_FALSE(fs::exists(fs::symlink_status(games() / "Link.gb")));
    EXPECT_GT(progress.total.load(), 8000u);
    EXPECT_FALSE(work_folders_left());
    EXPECT_TRUE(kivrel::leftovers::held().empty());
}

TEST_F(Held, AnOpeningUnpacksTheEntryItNamesLiterally) {
    // The first game's name means something to a listing or a pattern; the second game is what a
    // misreading of that name would give. The first is written under its own name, and neither
    // the second nor the filler that nothing takes is ever written.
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
            if (!c.in_7z && std::string(format).rfind("7zip", 0) == 0) continue;
            std::string what = std::string(format) + " " + c.first;
            fs::path a = import_test::pack(dir / "in" / ("set-" + std::to_string(++n)), format,
                                           {{c.first, rom(2048, 1)}, {c.other, rom(512 << 10, 2)}, {"filler.bin", 16u << 20}});
            WorkWatch watch(dir / "tmp");
            auto got = archive::unpack(a, progress, {.first_only = true});
            uint64_t peak = watch.peak();
            ASSERT_TRUE(got) << what << ": " << got.error();
            EXPECT_EQ(*got, archive::Paths{games() / c.first}) << what;
            EXPECT_EQ(read_file(games() / c.first), rom(2048, 1)) << what;
            EXPECT_EQ(std::distance(fs::directory_iterator(games()), fs::directory_iterator()), 1) << what;
            EXPECT_EQ(progress.total.load(), 2048u + (512u << 10) + (16u << 20)) << what;
            EXPECT_LT(peak, 64u << 10) << what;
            fs::remove_all(games());
        }
    }
    EXPECT_FALSE(work_folders_left());
}

// A cpio of the old portable kind (odc) holding each file under a mode without file type bits.
Bytes odc(const std::vector<std::pair<std::string, Bytes>>& files) {
    auto octal = [](uint64_t v, size_t width) {
        std::string s(width, '0');
        for (size_t i = width; i-- > 0 && v; v >>= 3) s[i] = char('0' + (v & 7));
        return s;
    };
    Bytes out;
    auto entry = [&](const std::string& name, uint32_t mode, const Bytes& data) {
        const std::string h = "070707" + octal(0, 6) + octal(1, 6) + octal(mode, 6) + octal(0, 6) + octal(0, 6) +
                              octal(1, 6) + octal(0, 6) + octal(0, 11) + octal(name.size() + 1, 6) + octal(data.size(), 11);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
        out.insert(out.end(), data.begin(), data.end());
    };
    for (const auto& [name, data] : files) entry(name, 0644, data);
    entry("TRAILER!!!", 0, {});
    out.resize(out.size() + 512, 0);
    return out;
}

TEST_F(Held, TheHeadersSayWhatEachEntryIs) {
    // Owner names that would shift or add a line of a printed listing, hard links that carry
    // the data of the files they name (a pax link with data of its own; cpio keeps the data of
    // files linked together with the last of their names, the first coming empty), and files
    // whose modes carry no file type (binutils' ar, a hand-made cpio).
    const Bytes a = rom(3000, 1), c = rom(700, 3);
    const fs::path owners = put("in/owners.7z", tar({{"A.gba", a, '0', "", "some one"},
                                                     {"C.gb", c, '0', "", "x\n-rw-r--r-- 0 u g 5 Dec 1 00:00 Fake.gb"}}));
    const fs::path pax = put("in/pax.7z", tar({{"A.gba", a}, {"B.gba", a, '1', "A.gba", "player", true}}));
    put("src/A.gba", a);
    fs::create_hard_link(dir / "src/A.gba", dir / "src/B.gba");
    const fs::path cpio = pack("linked.7z", "newc", {"A.gba", "B.gba"});
    put("src/C.gb", c);
    const fs::path ar = dir / "in/members.7z";
    const std::string make_ar = "cd '" + (dir / "src").string() + "' && ar rc '" + ar.string() + "' A.gba C.gb";
    ASSERT_EQ(std::system(make_ar.c_str()), 0) << make_ar;
    const fs::path untyped = put("in/untyped.7z", odc({{"A.gba", a}, {"C.gb", c}}));
    struct Case {
        fs::path archive;
        bool first_only;
        std::map<std::string, Bytes> games;
    };
    const Case cases[] = {
        {owners, false, {{"A.gba", a}, {"C.gb", c}}},
        {pax, false, {{"A.gba", a}, {"B.gba", a}}},
        {cpio, false, {{"A.gba", a}, {"B.gba", a}}},
        {cpio, true, {{"A.gba", a}}},
        {ar, false, {{"A.gba", a}, {"C.gb", c}}},
        {untyped, false, {{"A.gba", a}, {"C.gb", c}}},
    };
    for (const Case& k : cases) {
        std::string what = k.archive.filename().string() + (k.first_only ? ", opening" : ", adding");
        auto got = archive::unpack(k.archive, progress, {.first_only = k.first_only});
        ASSERT_TRUE(got) << what << ": " << got.error();
        std::map<std::string, Bytes> placed;
        for (const auto& e : fs::directory_iterator(games())) placed[e.path().filename().string()] = read_file(e.path());
        EXPECT_EQ(placed, k.games) << what;
        EXPECT_EQ(got->size(), k.games.size()) << what;
        fs::remove_all(games());
    }
}

TEST_F(Held, EveryFormatBsdtarWritesGivesTheGame) {
    // Each kind the reader knows, as bsdtar writes it; a WARC record's data is followed by the
    // record's end, which is not the game's.
    const Bytes game = rom(40000, 9);
    put("src/Game.gb", game);
    for (const char* format : {"7zip", "arbsd", "argnu", "cpio", "newc", "odc", "bin", "iso9660", "pax", "ustar",
                               "v7tar", "gnutar", "warc", "xar", "zip"}) {
        SCOPED_TRACE(format);
        const fs::path a = pack(std::string(format) + ".7z", format, {"Game.gb"});
        auto got = archive::unpack(a, progress, {.first_only = true});
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, archive::Paths{games() / "Game.gb"});
        EXPECT_EQ(read_file(games() / "Game.gb"), game);
        fs::remove_all(games());
    }
}

TEST_F(Held, AHeaderTheReaderWarnsAboutIsTakenAsItReadsIt) {
    // A pax tar made in the C locale holds names' bytes as they are, which the reader cannot take
    // as UTF-8: it warns, and the entry is taken, under the name's own bytes.
    const Bytes game = rom(3000, 1);
    const std::string latin = "Pok\xe9mon.gb";
    struct Case {
        std::string what;
        std::vector<TarMember> members;
        std::string placed;
    };
    const Case cases[] = {
        {"a readme's name", {{"Game.gb", game}, {"Lisez-moi\xe9.txt", bytes_of("hi"), '0', "", "player", true}}, "Game.gb"},
        {"the game's name", {{latin, game, '0', "", "player", true}}, latin},
        {"its owner's name", {{"Game.gb", game, '0', "", "player", false, {"uname=Andr\xe9"}}}, "Game.gb"},
    };
    for (const Case& c : cases) {
        const fs::path a = put("in/set.7z", tar(c.members));
        for (bool first_only : {true, false}) {
            auto got = archive::unpack(a, progress, {.first_only = first_only});
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            EXPECT_EQ(*got, archive::Paths{games() / c.placed}) << c.what;
            EXPECT_EQ(read_file(games() / c.placed), game) << c.what;
            fs::remove_all(games());
        }
    }
}

TEST_F(Held, TarsInEveryPackingAreRead) {
    // Every filter the reader knows, and LZ4's legacy frame (which carries no sum).
    const Bytes game = rom(48 << 10, 5);
    put("src/Game.gb", game);
    const std::string src = (dir / "src").string();
    std::vector<fs::path> archives;
    for (const char* filter : {"-z", "-j", "-J", "--lzma", "--lzip", "--zstd", "--lz4", "-Z"}) {
        archives.push_back(dir / "in" / ("packed" + std::to_string(archives.size()) + ".7z"));
        const std::string cmd = "cd '" + src + "' && bsdtar -c " + filter + " -f '" + archives.back().string() + "' Game.gb";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const fs::path plain = pack("plain.tar", "ustar", {"Game.gb"}), legacy = dir / "in/legacy.7z";
    const std::string cmd = "lz4 -q -l '" + plain.string() + "' '" + legacy.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    archives.push_back(legacy);
    for (const fs::path& a : archives) {
        auto got = archive::unpack(a, progress, {.first_only = true});
        ASSERT_TRUE(got) << a << ": " << got.error();
        EXPECT_EQ(*got, archive::Paths{games() / "Game.gb"}) << a;
        EXPECT_EQ(read_file(games() / "Game.gb"), game) << a;
        fs::remove_all(games());
    }
}

TEST_F(Held, ARarsHeadersAreReadWhereverTheyLieInItsStream) {
    // A readme sized so that the game's header begins at each offset around the 64 KiB edge where
    // a packed stream's blocks meet, and where the header's own fields are split by it; in both
    // RAR versions, as they are and packed in gzip and xz.
    const Bytes game = rom(3000, 4);
    struct Version {
        const char* name;
        Bytes (*make)(const std::vector<RarMember>&);
        size_t end;         // the size of its closing block
        size_t type_at;     // where a header's type lies in it
        uint8_t file_type;  // a file header's
    };
    const Version versions[] = {
        {"4", [](const std::vector<RarMember>& m) { return rar(m); }, 7, 2, 0x74},
        {"5", [](const std::vector<RarMember>& m) { return rar5(m); }, 8, 5, 2},
    };
    constexpr size_t kEdge = 64 << 10;
    for (const Version& v : versions) {
        // Where the second file's header begins, for a readme of `size` bytes.
        auto header_at = [&](size_t size) { return v.make({{"Pad.txt", Bytes(size, 'p')}}).size() - v.end; };
        const size_t before = header_at(kEdge) - kEdge;
        const fs::path folder = dir / "in" / v.name;
        for (size_t at = kEdge - 40; at <= kEdge + 2; ++at) {
            const Bytes plain = v.make({{"Pad.txt", Bytes(at - before, 'p')}, {"Game.gb", game}});
            ASSERT_EQ(plain[at + v.type_at], v.file_type) << "RAR " << v.name << " at " << at;
            put(folder.lexically_relative(dir) / (std::to_string(at) + ".rar"), plain);
        }
        const std::string pack = "cd '" + folder.string() +
                                 "' && for f in *.rar; do gzip -c -n \"$f\" > \"$f.gz\" && xz -0 -c \"$f\" > \"$f.xz\" || exit 1; done";
        ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
        for (size_t at = kEdge - 40; at <= kEdge + 2; ++at)
            for (const char* packing : {"", ".gz", ".xz"}) {
                const fs::path a = folder / (std::to_string(at) + ".rar" + packing);
                const std::string what = "RAR " + std::string(v.name) + packing + ", its header at " + std::to_string(at);
                auto got = archive::unpack(a, progress, {.first_only = true});
                if (!got) {
                    ADD_FAILURE() << what << ": " << got.error();
                    continue;
                }
                EXPECT_EQ(*got, archive::Paths{games() / "Game.gb"}) << what;
                EXPECT_TRUE(read_file(games() / "Game.gb") == game) << what;
                fs::remove_all(games());
            }
    }
    EXPECT_FALSE(work_folders_left());
}

TEST_F(Held, AnEncryptedGameIsToldItNeedsAPassword) {
    // In every kind that can hold one, as the ZIP reader tells it; nothing is written. Its header
    // is read all the same, and a file beside it that is not taken does not matter.
    const Bytes game = rom(5000, 6);
    put("src/Game.gb", game);
    const std::string seven = (dir / "in/locked.7z").string();
    const std::string make_7z = "cd '" + (dir / "src").string() + "' && 7zz a -bd -mx=0 -pSecret '" + seven + "' Game.gb > /dev/null";
    ASSERT_EQ(std::system(make_7z.c_str()), 0) << make_7z;
    Member zipped{"Game.gb", game};
    zipped.encrypted = true;
    const RarMember locked{"Game.gb", game, 0100644, false, true}, note{"notes.txt", bytes_of("secret"), 0100644, false, true};
    const fs::path rar5_file = put("in/locked5.rar", rar5({{"readme.txt", bytes_of("hi")}, locked}));
    const std::string gzipped = (dir / "in/locked5.7z").string();
    ASSERT_EQ(std::system(("gzip -c -n '" + rar5_file.string() + "' > '" + gzipped + "'").c_str()), 0);
    const std::string says = "Game.gb: Password required to decrypt file";
    struct Case {
        fs::path archive;
        std::string says;  // empty: the game is given
    };
    const Case cases[] = {
        {put("in/locked.rar", rar({{"readme.txt", bytes_of("hi")}, locked})), says},
        {rar5_file, says},
        {gzipped, says},
        {seven, says},
        {put("in/zip.7z", zip({zipped})), says},
        {put("in/locked.zip", zip({zipped})), "unsupported Zip archive: Password required to decrypt file"},
        {put("in/note.rar", rar({note, {"Game.gb", game}})), ""},
        {put("in/note5.rar", rar5({note, {"Game.gb", game}})), ""},
    };
    for (const Case& c : cases)
        for (bool first_only : {true, false}) {
            const std::string what = c.archive.filename().string() + (first_only ? ", opening" : ", adding");
            auto got = archive::unpack(c.archive, progress, {.first_only = first_only});
            if (c.says.empty()) {
                ASSERT_TRUE(got) << what << ": " << got.error();
                EXPECT_EQ(*got, archive::Paths{games() / "Game.gb"}) << what;
                EXPECT_TRUE(read_file(games() / "Game.gb") == game) << what;
                fs::remove_all(games());
                continue;
            }
            ASSERT_FALSE(got) << what;
            EXPECT_EQ(got.error(), "Cannot unpack " + c.archive.string() + ": " + c.says) << what;
            EXPECT_FALSE(fs::exists(games())) << what;
        }
    EXPECT_FALSE(work_folders_left());
}

TEST_F(Held, TarFilesAreReadWhenAsked) {
    put("src/Game.gb", rom(100, 1));
    fs::path t = pack("Set.tar", "ustar", {"Game.gb"});
    EXPECT_FALSE(archive::is_archive(t));
    auto got = archive::unpack_any(t, games(), patches(), progress);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, archive::Paths{games() / "Game.gb"});
}

TEST_F(Held, WhatCannotBeReadIsRefusedWithTheReadersReason) {
    fs::create_directories(dir / "in/folder.7z");
    struct Case {
        fs::path archive;
        std::string says;
        int code = archive::kOther;
    };
    const Case cases[] = {
        {dir / "in/missing.7z", "No such file or directory", ENOENT},
        {put("in/text.7z", bytes_of("not an archive, only words\n")), "Unrecognized archive format"},
        {dir / "in/folder.7z", "Is a directory", EISDIR},
        // A second tar header whose checksum does not hold, after the game.
        {put("in/header.7z", [] {
             Bytes t = tar({{"Game.gb", rom(600, 1)}, {"Other.gb", rom(600, 2)}});
             t[1536] ^= 1;
             return t;
         }()),
         "Damaged tar archive"},
    };
    for (const Case& c : cases) {
        auto got = archive::unpack_any(c.archive, games(), patches(), progress);
        ASSERT_FALSE(got) << c.archive;
        EXPECT_EQ(got.error().message().substr(0, c.says.size()), c.says) << c.archive << ": " << got.error().message();
        EXPECT_EQ(got.error().code, c.code) << c.archive;
        EXPECT_FALSE(fs::exists(games())) << c.archive;
        EXPECT_FALSE(work_folders_left()) << c.archive;
    }
    // An empty file is an archive of nothing.
    auto nothing = archive::unpack(put("in/empty.7z", {}), progress);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), (dir / "in/empty.7z").string() + " holds no .gb, .gbc, .gba, .nds or .3ds game, or patch for one");
}

// The entries of an archive by their names: a game at `game`, then `empties` empty files, then a
// folder entry at `folder` when there is one.
struct Layout {
    std::string game;
    int empties = 0;
    std::string folder;
};

std::string deep(int folders, const std::string& file) {
    std::string out;
    for (int i = 0; i < folders; ++i) out += "d/";
    return out + file;
}

class Limits : public Held {
protected:
    enum class Kind { SevenZip, Tar, Zip, Rar };
    static constexpr const char* kNames[] = {"7z", "tar named .7z", "zip", "rar"};

    // The layout as an archive of the kind: the 7z from bsdtar's reading of a list (no file on
    // disk for the empty ones), the others built here.
    fs::path make(Kind kind, const Layout& l, const Bytes& game) {
        static const char* const extensions[] = {".7z", ".7z", ".zip", ".rar"};
        fs::path out = dir / "in" / (std::string("set") + extensions[static_cast<int>(kind)]);
        fs::remove(out);
        auto empty = [](int i) { return "e/" + std::to_string(i); };
        switch (kind) {
            case Kind::SevenZip: {
                fs::path data = put("in/game.bin", game), list = dir / "in/list.mtree";
                std::ofstream m(list);
                m << "#mtree\n./" << l.game << " type=file contents=" << data.string() << "\n";
                for (int i = 0; i < l.empties; ++i) m << "./" << empty(i) << " type=file size=0\n";
                if (!l.folder.empty()) m << "./" << l.folder << " type=dir\n";
                m.close();
                std::string cmd = "bsdtar -cf '" + out.string() + "' --format 7zip '@" + list.string() + "'";
                EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
                return out;
            }
            case Kind::Tar: {
                std::vector<TarMember> members{{l.game, game}};
                for (int i = 0; i < l.empties; ++i) members.push_back({empty(i), {}});
                if (!l.folder.empty()) members.push_back({l.folder + "/", {}, '5'});
                return put(out.lexically_relative(dir), tar(members));
            }
            case Kind::Zip: {
                std::vector<Member> members{{l.game, game}};
                for (int i = 0; i < l.empties; ++i) members.push_back({empty(i), {}});
                if (!l.folder.empty()) members.push_back({l.folder + "/", {}});
                return put(out.lexically_relative(dir), zip(members, true));
            }
            case Kind::Rar: {
                std::vector<RarMember> members{{l.game, game, 0100644}};
                for (int i = 0; i < l.empties; ++i) members.push_back({empty(i), {}, 0100644});
                return put(out.lexically_relative(dir), rar(members));
            }
        }
        return out;
    }
};

TEST_F(Limits, EveryKindsHeadersAreHeldToTheLimitsBeforeAnythingIsWritten) {
    const Bytes game = rom(4096, 7);
    struct Case {
        std::string what;
        Layout layout;
        std::string says;  // empty: the game opens
        bool folders = true;  // RAR here holds no folder entries
    };
    const Case cases[] = {
        {"100,000 entries", {"Game.gb", 99'999}, ""},
        {"100,001 entries", {"Game.gb", 100'000}, "it unpacks to more than 100,000 files and folders"},
        {"a game 64 folders deep", {deep(64, "Game.gb")}, ""},
        {"a game 65 folders deep", {deep(65, "Game.gb")}, "it holds folders more than 64 deep"},
        {"a folder 64 deep", {"Game.gb", 0, deep(63, "x")}, "", false},
        {"a folder 65 deep", {"Game.gb", 0, deep(64, "x")}, "it holds folders more than 64 deep", false},
    };
    for (int k = 0; k < 4; ++k) {
        const Kind kind = static_cast<Kind>(k);
        for (const Case& c : cases) {
            if (!c.folders && kind == Kind::Rar) continue;
            const std::string what = std::string(kNames[k]) + ", " + c.what;
            fs::path a = make(kind, c.layout, game);
            WorkWatch watch(dir / "tmp", {games()});
            auto got = archive::unpack(a, progress, {.first_only = true});
            const uint64_t peak = watch.peak();
            if (c.says.empty()) {
                ASSERT_TRUE(got) << what << ": " << got.error();
                EXPECT_EQ(read_file(games() / "Game.gb"), game) << what;
            } else {
                ASSERT_FALSE(got) << what;
                EXPECT_EQ(got.error(), "Cannot unpack " + a.string() + ": " + c.says) << what;
                EXPECT_EQ(peak, 0u) << what;
                EXPECT_FALSE(fs::exists(games())) << what;
            }
            EXPECT_FALSE(work_folders_left()) << what;
            fs::remove_all(games());
        }
    }
}

TEST_F(Limits, GamesListingMoreThanAnyArchiveMayHoldAreRefusedUnwritten) {
    // Nine 4 GiB 3DS games, each within its cap, 36 GiB in all: files without data, which bsdtar
    // stores as sparse entries of a few bytes.
    std::vector<Packed> files;
    for (int i = 1; i <= 9; ++i) files.push_back({"Game" + std::to_string(i) + ".3ds", uint64_t{4} << 30});
    fs::path a = import_test::pack(dir / "in" / "Huge.7z", "pax", files);
    ASSERT_LT(fs::file_size(a), 1u << 20);
    for (bool first_only : {true, false}) {
        WorkWatch watch(dir / "tmp", {games()});
        auto got = archive::unpack(a, progress, {.first_only = first_only});
        EXPECT_EQ(watch.peak(), 0u);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Cannot unpack " + a.string() + ": it unpacks to more than 32 GB");
        EXPECT_FALSE(fs::exists(games()));
    }
}

}  // namespace

// The patches folder is made by the first patch an unpack keeps, in every archive format, and
// never by an unpack that finds none.
TEST_F(Held, ThePatchesFolderWaitsForAPatch) {
    put("src/Game.gba", rom(4000, 1));
    put("src/Hack.ips", ips(0, {1, 2}));
    put("in/Game.zip", zip({{"Game.gba", rom(4000, 1)}}));
    put("in/Hack.zip", zip({{"Game.gba", rom(4000, 1)}, {"Hack.ips", ips(0, {1, 2})}}));
    const fs::path archives[][2] = {
        {dir / "in/Game.zip", dir / "in/Hack.zip"},
        {pack("Game.7z", "7zip", {"Game.gba"}), pack("Hack.7z", "7zip", {"Game.gba", "Hack.ips"})},
    };
    for (const auto& [game_only, with_patch] : archives) {
        fs::remove_all(patches());
        auto got = archive::unpack(game_only, progress);
        ASSERT_TRUE(got) << got.error();
        EXPECT_FALSE(fs::exists(patches())) << game_only;
        got = archive::unpack(with_patch, progress);
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(fs::exists(patches() / "Hack.ips")) << with_patch;
        EXPECT_EQ(fs::status(patches()).permissions() & fs::perms::all, fs::perms::owner_all) << with_patch;
    }
}
