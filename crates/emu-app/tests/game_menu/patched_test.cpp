// Archives and patches prepared for opening: unpacked, patched, or sent back for the base game.

#include "../import/fixtures.hpp"
#include "game/prepare.hpp"

using namespace import_test;

namespace {

// Each path is classified in the order given, and that order is kept for prepare and shown_path.
std::vector<kivrel::game_path::Classified> classified(const std::vector<fs::path>& paths) {
    std::vector<kivrel::game_path::Classified> out;
    for (const auto& p : paths) out.push_back(kivrel::game_path::classify(p));
    return out;
}

// From the cases at the end: an archive is shown ahead of a plain game and a patch, and with only
// a game and a patch, the patch's path is shown.
fs::path shown_path(const std::vector<fs::path>& paths) { return kivrel::game::shown_path(classified(paths)); }

// An IPS patch that writes AB CD at offset 0x10, which the checks read back as patched[0x10].
Bytes ips_patch() { return ips(0x10, {0xAB, 0xCD}); }

class Patched : public Sandbox {
protected:
    // A fresh progress for each call; library maps checksums to game files and is empty by
    // default.
    auto run(std::vector<fs::path> paths, kivrel::romhack::Candidates library = {}) {
        kivrel::archive::Progress progress;
        return kivrel::game::prepare(classified(paths), library, progress);
    }
};

}  // namespace

TEST_F(Patched, APatchAloneAsksForItsBaseGameUnlessTheLibraryHasIt) {
    Bytes base = rom(2048, 3);
    fs::path game = put("in/Base.gba", base);
    fs::path ips = put("in/Hack.ips", ips_patch());
    // A patch alone with an empty library fails with no_game, and the error names that patch.
    auto alone = run({ips});
    ASSERT_FALSE(alone.ok());
    ASSERT_TRUE(alone.error().no_game());
    EXPECT_EQ(std::get<kivrel::romhack::MakeError::NoGame>(alone.error().v).patch, ips);

    // With the chosen game the patched copy is opened, not the game.
    auto chosen = run({game, ips});
    ASSERT_TRUE(chosen.ok()) << chosen.error().message();
    ASSERT_EQ(chosen->size(), 1u);
    // The result is a file under hacks(), not the chosen game itself.
    EXPECT_EQ((*chosen)[0].parent_path(), hacks());
    Bytes patched = read_file((*chosen)[0]);
    EXPECT_EQ(patched[0x10], 0xAB);

    // A BPS patch names its source: found among the library's checksums.
    Bytes target = base;
    target[5] = 0x77;
    fs::path bps_path = put("in/Fix.bps", bps(base, target));
    // The library maps the base's CRC to its file. The BPS source matches that CRC, so the base is
    // found and the output equals target byte for byte.
    auto found = run({bps_path}, {{crc(base), game}});
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(read_file((*found)[0]), target);
}

// Two patches, or two games with one patch, are refused with these messages, while games alone
// come back unchanged and in order.
TEST_F(Patched, RefusalsNameTheMistake) {
    fs::path a = put("in/A.gba", rom(1024, 1));
    fs::path b = put("in/B.gba", rom(1024, 2));
    fs::path one = put("in/One.ips", ips_patch());
    fs::path two = put("in/Two.ips", ips_patch());
    auto patches = run({a, one, two});
    ASSERT_FALSE(patches.ok());
    EXPECT_EQ(patches.error().message(), "Open one patch at a time");
    auto games = run({a, b, one});
    ASSERT_FALSE(games.ok());
    EXPECT_EQ(games.error().message(), "Open a patch with just the game it patches");
    // Games without a patch pass through.
    auto plain = run({a, b});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, (std::vector<fs::path>{a, b}));
}

TEST_F(Patched, ArchivesGiveTheirFirstGameAndPatch) {
    Bytes base = rom(2048, 5);
    fs::path with_patch = put("in/Hack.zip", zip({{"Game.gba", base}, {"Hack.ips", ips_patch()}}));
    auto hacked = run({with_patch});
    ASSERT_TRUE(hacked.ok()) << hacked.error().message();
    ASSERT_EQ(hacked->size(), 1u);
    EXPECT_EQ((*hacked)[0].parent_path(), hacks());
    EXPECT_EQ(read_file((*hacked)[0])[0x10], 0xAB);

    // With two games and no patch, only the first listed entry comes back.
    fs::path two = put("in/Two.zip", zip({{"First.gba", rom(1024, 6)}, {"Second.gba", rom(1024, 7)}}));
    auto first = run({two});
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].filename(), "First.gba");

    // Bytes that are not a zip fail with a message that is not a no_game error.
    auto broken = run({put("in/Broken.zip", bytes_of("not a zip"))});
    ASSERT_FALSE(broken.ok());
    EXPECT_FALSE(broken.error().no_game());
    EXPECT_FALSE(broken.error().message().empty());

    EXPECT_EQ(shown_path({dir / "in/A.gba", with_patch, dir / "in/One.ips"}), with_patch);
    EXPECT_EQ(shown_path({dir / "in/A.gba", dir / "in/One.ips"}), dir / "in/One.ips");
}
