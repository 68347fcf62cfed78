// Archives that unpack far more than any game: the entry over its system's largest game is named
// and refused before anything is written, and an opening that is refused or fails leaves none of
// what it unpacked behind.

#include <cstdlib>
#include <map>

#include "../import/fixtures.hpp"
#include "adding/adding.hpp"
#include "archive/archive.hpp"
#include "game/controller.hpp"
#include "game/prepare.hpp"

using namespace import_test;
namespace archive = kivrel::archive;

namespace {

class Oversized : public Sandbox {
protected:
    // Every regular file below the games folder and the temporary folder (the patches folder in it).
    std::vector<fs::path> left() const {
        std::vector<fs::path> out;
        for (const fs::path& root : {games(), dir / "tmp"}) {
            std::error_code ec;
            if (!fs::exists(root, ec)) continue;
            for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file()) out.push_back(it->path());
        }
        return out;
    }
    // A 7z archive of the files under in/src made by bsdtar.
    fs::path seven(const std::string& name, const std::vector<std::pair<std::string, Bytes>>& files) {
        for (const auto& [rel, data] : files) put(fs::path("in/src") / rel, data);
        fs::path out = dir / "in" / name;
        std::string cmd = "cd '" + (dir / "in/src").string() + "' && bsdtar -cf '" + out.string() + "' --format 7zip .";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        fs::remove_all(dir / "in/src");
        return out;
    }
};

TEST_F(Oversized, TheEntryOverItsSystemsLargestGameIsNamedAndNothingIsWritten) {
    const Bytes zeros(40u << 20, 0);  // compresses to a few kilobytes
    struct Case {
        fs::path archive;
        std::string says;
    };
    const Case cases[] = {
        {put("in/Twenty.zip", zip({{"Small.gba", rom(1024, 1)}, {"Zeros/Big.gba", zeros, true}})),
         "Zeros/Big.gba is 40 MB, too large for a Game Boy Advance game: the largest cartridge holds 32 MB"},
        {put("in/Colour.zip", zip({{"Fine.gb", rom(4096, 2)}, {"Huge.gbc", Bytes(9u << 20, 0), true}})),
         "Huge.gbc is 9 MB, too large for a Game Boy game: the largest cartridge holds 8 MB"},
        // Declared, not stored: a DS entry claiming 600 MiB is refused by its directory record alone.
        {put("in/Claim.zip", zip({{"a.nds", rom(512, 3)}, {"b.nds", rom(512, 4), false, 0xFFFF, false, 0, 600 << 20}})),
         "b.nds is 600 MB, too large for a DS game: the largest cartridge holds 512 MB"},
        {seven("Packed.7z", {{"Small.gba", rom(1024, 5)}, {"deep/Big.gba", zeros}}),
         "deep/Big.gba is 40 MB, too large for a Game Boy Advance game: the largest cartridge holds 32 MB"},
    };
    for (const auto& c : cases) {
        archive::Progress progress;
        auto unpacked = archive::unpack(c.archive, progress);
        ASSERT_FALSE(unpacked) << c.archive;
        EXPECT_EQ(unpacked.error(), "Cannot unpack " + c.archive.string() + ": " + c.says);
        EXPECT_EQ(left(), std::vector<fs::path>{}) << c.archive;
    }
    // Games of exactly their system's largest size are taken.
    fs::path set = put("in/Set.zip", zip({{"A.gba", Bytes(32u << 20, 1), true}, {"B.gb", Bytes(8u << 20, 2), true}}));
    archive::Progress progress;
    auto unpacked = archive::unpack(set, progress);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(*unpacked, (std::vector<fs::path>{games() / "A.gba", games() / "B.gb"}));
}

TEST_F(Oversized, AnUnpackWritesOnlyTheEntriesItTakes) {
    // A small game before four 200 MiB games and 200 MiB of other data, the work folder watched
    // throughout: an opening writes its one game, Add Games refuses the games over their cap
    // before it writes anything, and takes every game of a set but none of the data beside them.
    const uint64_t big = 200ull << 20;
    for (const std::string format : {"7zip --options 7zip:compression=deflate", "pax"}) {
        std::vector<Packed> files{{"A.gba", rom(1024, 1)}, {"data.bin", big}};
        for (int i = 1; i <= 4; ++i) files.push_back({"Big" + std::to_string(i) + ".gba", big});
        fs::path reported = import_test::pack(dir / "in" / "Reported", format, files);
        fs::path set = import_test::pack(dir / "in" / "Set", format,
                                         {{"A.gba", rom(1024, 1)}, {"B.gb", rom(2048, 2)}, {"data.bin", big}});
        struct Case {
            fs::path archive;
            bool first_only;
            std::vector<fs::path> placed;  // none: refused with `says`
            std::string says;
        };
        const Case cases[] = {
            {reported, true, {games() / "A.gba"}, ""},
            {reported, false, {}, "Big1.gba is 200 MB, too large for a Game Boy Advance game: the largest cartridge holds 32 MB"},
            {set, false, {games() / "A.gba", games() / "B.gb"}, ""},
        };
        for (const Case& c : cases) {
            std::string what = format + (c.first_only ? " opening " : " adding ") + c.archive.filename().string();
            archive::Progress progress;
            WorkWatch watch(dir / "tmp");
            auto got = archive::unpack(c.archive, progress, {.first_only = c.first_only});
            uint64_t peak = watch.peak();
            if (c.placed.empty()) {
                ASSERT_FALSE(got) << what;
                EXPECT_EQ(got.error(), "Cannot unpack " + c.archive.string() + ": " + c.says) << what;
                EXPECT_EQ(peak, 0u) << what;
                EXPECT_EQ(left(), std::vector<fs::path>{}) << what;
                continue;
            }
            ASSERT_TRUE(got) << what << ": " << got.error();
            EXPECT_EQ(*got, c.placed) << what;
            EXPECT_EQ(read_file(games() / "A.gba"), rom(1024, 1)) << what;
            EXPECT_LT(peak, 1u << 20) << what;
            fs::remove_all(games());
        }
        fs::remove(reported);
        fs::remove(set);
    }
}

std::vector<kivrel::game_path::Classified> classified(const fs::path& p) { return {kivrel::game_path::classify(p)}; }

TEST_F(Oversized, AnOpeningUnpacksWhatItOpensAndTakesItBackWhenItFails) {
    // Only the first game and patch are taken, and what was written goes when preparing fails: a
    // patch that does not apply, an entry after the game that cannot be read.
    Member secret{"notes.txt", bytes_of("secret")};
    secret.encrypted = true;
    const fs::path refused[] = {
        put("in/Broken.zip", zip({{"Game.gba", rom(4096, 7)}, {"Other.gba", rom(4096, 8)}, {"Fix.ips", bytes_of("PATCH")}})),
        put("in/Locked.zip", zip({{"Game.gba", rom(4096, 7)}, secret})),
    };
    archive::Progress progress;
    std::vector<fs::path> unpacked;
    for (const fs::path& a : refused) {
        ASSERT_FALSE(kivrel::game::prepare(classified(a), {}, progress, &unpacked)) << a;
        EXPECT_EQ(left(), std::vector<fs::path>{}) << a;
        EXPECT_TRUE(unpacked.empty()) << a;
    }

    // A game the core refuses: what the opening unpacked goes with the failed load.
    fs::path bad = put("in/Bad.zip", zip({{"Bad.nds", rom(64, 9)}, {"Spare.nds", rom(64, 10)}}));
    auto prepared = kivrel::game::prepare(classified(bad), {}, progress, &unpacked);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(*prepared, std::vector<fs::path>{games() / "Bad.nds"});
    EXPECT_EQ(unpacked, std::vector<fs::path>{games() / "Bad.nds"});
    auto loaded = kivrel::game::load(classified(games() / "Bad.nds"), {0, 0}, unpacked);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(left(), std::vector<fs::path>{});

    // A game that was already there is found, not unpacked, and stays when the opening fails.
    fs::path kept = put("home/Library/Application Support/kivrel/Games/Bad.nds", rom(64, 9));
    std::vector<fs::path> again;
    ASSERT_TRUE(kivrel::game::prepare(classified(bad), {}, progress, &again));
    EXPECT_TRUE(again.empty());
    EXPECT_FALSE(kivrel::game::load(classified(kept), {0, 0}, again));
    EXPECT_TRUE(fs::exists(kept));
}

// Bytes that no method compresses, different by seed.
Bytes noise(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = uint8_t(x);
    }
    return b;
}

// Archives of every kind holding a game beside what no unpack may write: a second entry of the
// game's path, links, names leaving the folder. The games folder and the work folders are watched
// while a game is opened from each and while each is added to the library.
class Hostile : public Oversized {
protected:
    // An entry: its data (bytes, or that many zero bytes), or a link to `link`.
    struct Entry {
        std::string name;
        std::variant<Bytes, uint64_t> data = Bytes{};
        std::string link;
        bool hard = false;
    };
    enum class Kind { SevenZip, Tar, TarGz, Zip, Rar };
    static constexpr const char* kNames[] = {"7z", "tar named .7z", "tar.gz named .7z", "zip", "rar"};

    static Bytes bytes_in(const Entry& e) {
        if (const Bytes* b = std::get_if<Bytes>(&e.data)) return *b;
        return Bytes(std::get<uint64_t>(e.data), 0);
    }
    // The entries in this order under these names, made by bsdtar (from files named f0, f1, …
    // renamed as it stores them) or built here (ZIP, RAR).
    fs::path make(Kind kind, const std::string& name, const std::vector<Entry>& entries) {
        static const char* const extensions[] = {".7z", ".7z", ".7z", ".zip", ".rar"};
        fs::path out = dir / "in" / (name + extensions[static_cast<int>(kind)]);
        if (kind == Kind::Zip || kind == Kind::Rar) {
            std::vector<Member> zipped;
            std::vector<RarMember> rared;
            for (const Entry& e : entries) {
                Bytes data = e.link.empty() ? bytes_in(e) : bytes_of(e.link);
                uint32_t mode = e.link.empty() ? 0100644 : 0120777;
                zipped.push_back({e.name, data, true, 0xFFFF, false, e.link.empty() ? 0u : mode});
                rared.push_back({e.name, data, mode});
            }
            return put(out.lexically_relative(dir), kind == Kind::Zip ? zip(zipped) : rar(rared));
        }
        fs::path src = dir / "in" / (name + ".src");
        fs::remove_all(src);
        fs::create_directories(src);
        std::string cmd = "cd '" + src.string() + "' && bsdtar -cf '" + out.string() + "' -P";
        cmd += kind == Kind::SevenZip ? " --format 7zip" : kind == Kind::Tar ? " --format pax" : " -z --format ustar";
        std::string members;
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            std::string file = "f" + std::to_string(i);
            fs::path p = src / file;
            if (e.hard) {
                fs::create_hard_link(src / e.link, p);
            } else if (!e.link.empty()) {
                fs::create_symlink(e.link, p);
            } else if (const Bytes* b = std::get_if<Bytes>(&e.data)) {
                std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b->data()), std::streamsize(b->size()));
            } else {
                std::ofstream{p};
                fs::resize_file(p, std::get<uint64_t>(e.data));
            }
            cmd += " -s ',^" + file + "$," + e.name + ",'";
            members += " " + file;
        }
        EXPECT_EQ(std::system((cmd + members).c_str()), 0) << cmd;
        fs::remove_all(src);
        return out;
    }

    struct Run {
        std::string refused;              // the message when the archive was refused
        std::map<std::string, std::string> games;  // the games folder afterwards, by `seen`
        uint64_t peak = 0;                // the most bytes the games and work folders held
        uint64_t done = 0;                // what the unpack read of the archive's data
    };
    static std::string seen(const Bytes& b) { return std::to_string(b.size()) + " bytes, CRC " + std::to_string(crc(b)); }
    // Opens a game from the archive (opening = true) or adds it to the library.
    Run run(const fs::path& a, bool opening) {
        archive::Progress progress;
        Run r;
        {
            WorkWatch watch(dir / "tmp", {games()});
            if (opening) {
                std::vector<fs::path> unpacked;
                auto got = kivrel::game::prepare(classified(a), {}, progress, &unpacked);
                if (!got) r.refused = got.error().message();
            } else {
                for (const auto& added : kivrel::adding::add_games({.path = a}, progress))
                    if (const std::string* text = std::get_if<std::string>(&added); text && text->rfind("Cannot", 0) == 0)
                        r.refused = *text;
            }
            r.peak = watch.peak();
        }
        r.done = progress.done.load();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(games(), ec)) r.games[e.path().filename().string()] = seen(read_file(e.path()));
        fs::remove_all(games());
        return r;
    }
};

TEST_F(Hostile, AnUnpackWritesTheGameAloneWhateverElseTheArchiveHolds) {
    const uint64_t big = 9u << 20;  // over a Game Boy game's largest, and far over what is taken
    const Bytes small = rom(1024, 1), other = rom(1024, 2);
    struct Case {
        std::string what;
        std::vector<Entry> entries;
        std::map<std::string, Bytes> games;  // what opening and adding leave, or none when refused with `says`
        std::string says;
        bool tar_only = false;               // hard links: no ZIP or RAR here, and a 7z stores a copy
    };
    const Case cases[] = {
        {"a repeated name", {{"a.gb", small}, {"a.gb", big}}, {{"a.gb", small}}, ""},
        {"./ and the bare name", {{"./a.gb", small}, {"a.gb", big}}, {{"a.gb", small}}, ""},
        {"the same name twice, both small", {{"d/a.gb", small}, {"d//a.gb", other}}, {{"a.gb", small}}, ""},
        {"the first of a repeated name too big", {{"a.gb", big}, {"notes.txt", other}, {"a.gb", small}}, {},
         "a.gb is 9 MB, too large for a Game Boy game: the largest cartridge holds 8 MB"},
        {"a symbolic link", {{"A.gba", small}, {"B.bin", big}, {"C.bin", big}, {"link.gb", {}, "A.gba"}},
         {{"A.gba", small}}, ""},
        {"a link to a data file", {{"A.gba", small}, {"B.bin", big}, {"link.gba", {}, "B.bin"}}, {{"A.gba", small}}, ""},
        {"a hard link", {{"A.gba", small}, {"B.bin", big}, {"C.gba", {}, "f1", true}}, {{"A.gba", small}}, "", true},
        {"names leaving the folder", {{"A.gba", small}, {"B.bin", big}, {"../up.gb", other}, {"/abs.gb", other}},
         {{"A.gba", small}}, ""},
    };
    for (int k = 0; k < 5; ++k) {
        const Kind kind = static_cast<Kind>(k);
        for (const Case& c : cases) {
            if (c.tar_only && kind != Kind::Tar && kind != Kind::TarGz) continue;
            fs::path a = make(kind, "set", c.entries);
            for (bool opening : {true, false}) {
                std::string what = std::string(kNames[k]) + ", " + c.what + (opening ? ", opening" : ", adding");
                Run r = run(a, opening);
                if (!c.says.empty()) {
                    EXPECT_EQ(r.refused, "Cannot unpack " + a.string() + ": " + c.says) << what;
                    EXPECT_EQ(r.peak, 0u) << what;
                } else {
                    EXPECT_EQ(r.refused, "") << what;
                    EXPECT_LT(r.peak, 64u << 10) << what;
                    // The program's output is not read past the game (a ZIP reads no other entry).
                    EXPECT_LT(r.done, 64u << 10) << what;
                }
                std::map<std::string, std::string> games;
                for (const auto& [name, bytes] : c.games) games[name] = seen(bytes);
                EXPECT_EQ(r.games, games) << what;
                EXPECT_EQ(left(), std::vector<fs::path>{}) << what;
            }
            fs::remove(a);
        }
    }
}

TEST_F(Hostile, AnArchiveThatEndsEarlyIsRefusedUnwritten) {
    // A 7z holds its headers at its end; a tar, packed or not, is cut after its game, within the
    // data that follows. Every header is read before anything is written, so none is.
    const std::vector<Entry> entries{{"A.gba", rom(1024, 1)}, {"B.bin", noise(64 << 10, 2)}};
    fs::path seven = make(Kind::SevenZip, "whole", entries);
    fs::path plain = make(Kind::Tar, "plain", entries);
    fs::path packed = make(Kind::TarGz, "packed", entries);
    auto cut = [&](const fs::path& from, const std::string& name, size_t keep) {
        Bytes b = read_file(from);
        b.resize(keep);
        return put(fs::path("in") / name, b);
    };
    struct Case {
        fs::path archive;
        std::string says;
    };
    const Case cases[] = {
        {cut(seven, "cut.7z", read_file(seven).size() / 2), "the archive is damaged or ends early"},
        {cut(plain, "cut-tar.7z", 512 * 6), "the archive is damaged or ends early"},
        {cut(packed, "cut-tar-gz.7z", read_file(packed).size() / 2), "truncated gzip input"},
    };
    for (const Case& c : cases)
        for (bool opening : {true, false}) {
            std::string what = c.archive.filename().string() + (opening ? ", opening" : ", adding");
            Run r = run(c.archive, opening);
            EXPECT_EQ(r.refused.substr(0, r.refused.find(" (")), "Cannot unpack " + c.archive.string() + ": " + c.says) << what;
            EXPECT_EQ(r.peak, 0u) << what;
            EXPECT_TRUE(r.games.empty()) << what;
        }
}

TEST_F(Hostile, DamagedDataIsRefusedWithTheArchivesOwnReason) {
    // A game stored or packed by each method: whole, the archive gives the game; with one byte
    // flipped where it lies in the game's stored data, the archive's own check names it; wherever
    // the byte lies, an unpack either refuses the archive or gives the game as it was, never other
    // bytes.
    const Bytes game = noise(48 << 10, 1);
    put("in/src/Game.gb", game);
    auto seven = [&](const std::string& name, const std::string& options) {
        fs::path out = dir / "in" / name;
        std::string cmd = "cd '" + (dir / "in/src").string() + "' && bsdtar -cf '" + out.string() +
                          "' --format 7zip --options 7zip:compression=" + options + " Game.gb";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    };
    auto packed = [&](const std::string& filter) {
        fs::path out = dir / "in" / ("packed-" + filter + ".7z");
        std::string cmd = "cd '" + (dir / "in/src").string() + "' && bsdtar -c --" + filter + " -f '" + out.string() +
                          "' --format ustar Game.gb";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    };
    auto run_shell = [&](const std::string& cmd, const fs::path& out) {
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    };
    const std::string src = "cd '" + (dir / "in/src").string() + "' && ";
    const fs::path stored_rar = put("in/stored.rar", rar({{"Game.gb", game, 0100644}}));
    struct Method {
        fs::path archive;
        // Where the flipped byte lies in the game's data, stored as it is: the reason
        std::string says;
        bool named = true;  // given after "Game.gb: "
    };
    const Method methods[] = {
        {seven("store.7z", "store"), "7-Zip bad CRC"},
        {seven("deflate.7z", "deflate"), ""},
        {seven("ppmd.7z", "ppmd"), ""},
        {seven("lzma2.7z", "lzma2"), ""},
        {seven("bzip2.7z", "bzip2"), ""},
        {stored_rar, "File CRC error"},
        // RAR 4 files whose header is read all the same: a name holding a zero byte without the
        // Unicode flag, one volume of several, the archive packed in LZ4's legacy frame (which
        // has no sum of its own).
        {put("in/zero.rar", rar({{std::string("Game.gb\0.txt", 12), game, 0100644}})), "File CRC error"},
        {put("in/volume.rar", rar({{"Game.gb", game, 0100644}}, 0x0001)), "File CRC error"},
        {run_shell("lz4 -q -l '" + stored_rar.string() + "' '" + (dir / "in/rar-lz4.7z").string() + "'", dir / "in/rar-lz4.7z"),
         "File CRC error"},
        {put("in/stored5.rar", rar5({{"Game.gb", game, 0100644}})), "File CRC error"},
        {put("in/hashed5.rar", rar5({{"Game.gb", game, 0100644, true}})), "Checksum error: BLAKE2"},
        // A cpio "crc": the sum of its data's bytes.
        {run_shell(src + "echo Game.gb | cpio --quiet -o -H crc > '" + (dir / "in/crc.7z").string() + "'", dir / "in/crc.7z"),
         "File checksum error"},
        {put("in/zip.7z", zip({{"Game.gb", game}})), "ZIP bad CRC"},
        {put("in/deflated-zip.7z", zip({{"Game.gb", game, true}})), ""},
        // The sums of the packing around a tar: a tar has none for its data.
        {packed("gzip"), "its gzip stream is damaged: incorrect data check", false},
        {packed("lz4"), "lz4 stream checksum error", false},
        {packed("xz"), ""},
        {packed("bzip2"), ""},
    };
    auto flipped = [&](const fs::path& from, size_t at) {
        Bytes b = read_file(from);
        b[at] ^= 0x10;
        return put(fs::path("in") / ("flipped-" + from.filename().string()), b);
    };
    for (const Method& m : methods) {
        const Bytes whole = read_file(m.archive);
        {
            archive::Progress progress;
            auto got = archive::unpack(m.archive, progress, {.first_only = true});
            ASSERT_TRUE(got) << m.archive << ": " << got.error();
            EXPECT_EQ(*got, std::vector<fs::path>{games() / "Game.gb"}) << m.archive;
            EXPECT_TRUE(read_file(games() / "Game.gb") == game) << m.archive;
            fs::remove_all(games());
        }
        if (!m.says.empty()) {
            const auto middle = game.begin() + long(game.size() / 2);
            auto found = std::search(whole.begin(), whole.end(), middle, middle + 256);
            ASSERT_NE(found, whole.end()) << m.archive;
            fs::path a = flipped(m.archive, size_t(found - whole.begin()));
            for (bool opening : {true, false}) {
                std::string what = m.archive.filename().string() + (opening ? ", opening" : ", adding");
                Run r = run(a, opening);
                const std::string start = "Cannot unpack " + a.string() + ": " + (m.named ? "Game.gb: " : "") + m.says;
                EXPECT_EQ(r.refused.substr(0, start.size()), start) << what << ": " << r.refused;
                EXPECT_TRUE(r.games.empty()) << what;
                EXPECT_EQ(left(), std::vector<fs::path>{}) << what;
            }
        }
        const size_t flips = 40;
        for (size_t i = 0; i < flips; ++i) {
            const size_t at = whole.size() * i / flips;
            fs::path a = flipped(m.archive, at);
            archive::Progress progress;
            auto got = archive::unpack(a, progress, {.first_only = true});
            const std::string what = m.archive.filename().string() + ", byte " + std::to_string(at);
            // A name without a check of its own may change with the byte; the data may not.
            if (got) {
                ASSERT_EQ(got->size(), 1u) << what;
                EXPECT_TRUE(read_file(got->front()) == game) << what << ": other bytes given as the game";
            } else {
                EXPECT_FALSE(fs::exists(games())) << what;
            }
            fs::remove_all(games());
            EXPECT_EQ(left(), std::vector<fs::path>{}) << what;
        }
    }
}

TEST_F(Hostile, AStreamsSumsPastTheArchivesEndAreChecked) {
    // A tar padded to 4 MiB, its packing's sums far past its last header, read all the same. Each
    // packing stores this game's bytes as they are; one of them is flipped.
    const Bytes game = noise(3 << 20, 3);
    Bytes padded = tar({{"Game.gb", game}});
    padded.resize(4 << 20, 0);
    const fs::path plain = put("in/padded.tar", padded);
    struct Packing {
        std::string option;
        std::string says;
    };
    const Packing packings[] = {
        {"-J", "Lzma library error: Corrupted input data"},
        {"--lz4", "lz4 stream checksum error"},
        {"-z", "its gzip stream is damaged: incorrect data check"},
    };
    for (const Packing& k : packings) {
        const fs::path a = dir / "in" / "padded.7z";
        const std::string cmd = "bsdtar -c --format raw " + k.option + " -f '" + a.string() + "' -C '" +
                                plain.parent_path().string() + "' padded.tar";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        Bytes b = read_file(a);
        const auto middle = game.begin() + long(game.size() / 2);
        auto found = std::search(b.begin(), b.end(), middle, middle + 256);
        ASSERT_NE(found, b.end()) << k.option;
        *found ^= 0x10;
        put("in/padded.7z", b);
        archive::Progress progress;
        auto got = archive::unpack(a, progress, {.first_only = true});
        ASSERT_FALSE(got) << k.option;
        EXPECT_EQ(got.error(), "Cannot unpack " + a.string() + ": " + k.says) << k.option;
        EXPECT_FALSE(fs::exists(games())) << k.option;
        EXPECT_EQ(left(), std::vector<fs::path>{}) << k.option;
    }
}

}  // namespace
