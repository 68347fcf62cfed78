// Archives that unpack far more than any game: the entry over its system's largest game is named
// and refused before anything is written, and an opening that is refused or fails leaves none of
// what it unpacked behind.

#include <cstdlib>

#include "../import/fixtures.hpp"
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

}  // namespace
