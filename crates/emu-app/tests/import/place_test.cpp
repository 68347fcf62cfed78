/*
 * Exercises the archive helpers that place files under names that are free: candidate names with "
 * (n)" before the last extension, size caps by extension, place_free's search that reuses a file
 * already holding the same CRC, capped writes and moves, file CRCs, and keep_patch's deduplication
 * by content, including under many threads. Each placing test checks what is on disk afterwards,
 * not only the returned path.
 */
#include <fcntl.h>

#include <algorithm>
#include <thread>

#include "archive/archive.hpp"
#include "fixtures.hpp"
#include "leftovers/leftovers.hpp"

using namespace import_test;
namespace archive = kivrel::archive;

namespace {

// Adds nothing to Sandbox; the tests work under its dir.
class Place : public Sandbox {};

TEST(PlaceNames, Candidates) {
    // Candidate 1 is the name unchanged; from 2 on, " (n)" goes before the last extension only, so
    // "a.b.gba" becomes "a.b (13).gba".
    EXPECT_EQ(archive::candidate("Pokemon Red.gb", 1), "Pokemon Red.gb");
    EXPECT_EQ(archive::candidate("Pokemon Red.gb", 2), "Pokemon Red (2).gb");
    EXPECT_EQ(archive::candidate("a.b.gba", 13), "a.b (13).gba");
    EXPECT_EQ(archive::candidate("Game.\xFF", 2), "Game (2).\xEF\xBF\xBD");
    // Caps by extension: 4 GiB for .cia, 32 MiB for .gba, 512 MiB for .nds.
    EXPECT_EQ(archive::cap_of("x.cia"), 4ull << 30);
    EXPECT_EQ(archive::cap_of("x.gba"), 32ull << 20);
    EXPECT_EQ(archive::cap_of("x.nds"), 512ull << 20);
}

TEST_F(Place, FreeNameSearchReusesTheSameGame) {
    fs::path folder = dir / "g";
    put("g/Game.gba", rom(100, 1));
    put("g/Game (2).gba", rom(100, 2));
    int placed = 0;
    // Writes the file place_free chose and counts calls, so the test can see when an existing file
    // was reused instead.
    auto place = [&](const fs::path& p) -> emu_core::Result<void, archive::IoError> {
        ++placed;
        put(fs::relative(p, dir), rom(100, 3));
        return emu_core::ok;
    };
    // CRC of rom(100, 3) matches neither existing file, so the search moves past Game.gba and Game
    // (2).gba and places Game (3).gba.
    auto third = archive::place_free(folder, "Game.gba", crc(rom(100, 3)), place);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, folder / "Game (3).gba");
    // CRC of rom(100, 2) matches Game (2).gba, which is returned as it is; place is not called
    // again, so placed stays 1.
    auto second = archive::place_free(folder, "Game.gba", crc(rom(100, 2)), place);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, folder / "Game (2).gba");
    EXPECT_EQ(placed, 1);

    // A folder in the way stops the search with its error.
    fs::create_directories(dir / "h/Game.gba");
    // A folder under the first candidate name gives EISDIR, and the search stops there instead of
    // trying "(2)".
    auto blocked = archive::place_free(dir / "h", "Game.gba", 1, place);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, EISDIR);
    // A missing folder is created.
    auto fresh = archive::place_free(dir / "new/deeper", "Game.gba", 1, place);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fs::exists(dir / "new/deeper/Game.gba"));
}

TEST_F(Place, WriteCappedAcceptsTheCapAndRefusesOneByteMore) {
    fs::path src = put("src.gba", rom(1000, 1));
    int fd = ::open(src.c_str(), O_RDONLY);
    // A source exactly at the 1000-byte cap is written in full.
    ASSERT_TRUE(archive::write_capped(dir / "exact.gba", fd, "exact.gba", 1000));
    EXPECT_EQ(read_file(dir / "exact.gba"), rom(1000, 1));

    fd = ::open(src.c_str(), O_RDONLY);
    // One byte over the cap fails with EFBIG and leaves neither the target nor a .partial file,
    // and nothing stays in held().
    auto over = archive::write_capped(dir / "over.gba", fd, "over.gba", 999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "over.gba is too big to be a game");
    EXPECT_EQ(over.error().code, EFBIG);
    EXPECT_FALSE(fs::exists(dir / "over.gba"));
    EXPECT_FALSE(fs::exists(dir / "over.gba.partial"));
    EXPECT_TRUE(kivrel::leftovers::held().empty());
}

TEST_F(Place, MoveAndCrc) {
    fs::path src = put("a/Game.gba", rom(5000, 1));
    ASSERT_TRUE(archive::move_capped(src, dir / "Game.gba", "Game.gba"));
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(*archive::file_crc32(dir / "Game.gba"), crc(rom(5000, 1)));
    // An empty file's CRC is 0.
    EXPECT_EQ(*archive::file_crc32(put("empty", {})), 0u);
    auto missing = archive::file_crc32(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    // Moving a source that does not exist fails.
    EXPECT_FALSE(archive::move_capped(dir / "none", dir / "x.gba", "x.gba"));
}

// Two imports carrying different patches of one name keep both.
TEST_F(Place, PatchesOfOneNameNeverOverwriteEachOther) {
    Bytes first = ips(0, {1}), second = ips(0, {2});
    auto a = archive::keep_patch(first, patches(), "Kaizo.ips");
    auto b = archive::keep_patch(second, patches(), "Kaizo.ips");
    // Keeping the same bytes again returns the file already kept rather than a third copy.
    auto again = archive::keep_patch(first, patches(), "Kaizo.ips");
    ASSERT_TRUE(a && b && again);
    EXPECT_EQ(*a, patches() / "Kaizo.ips");
    EXPECT_EQ(*b, patches() / "Kaizo (2).ips");
    EXPECT_EQ(*again, *a);
    EXPECT_EQ(read_file(*a), first);
    EXPECT_EQ(read_file(*b), second);
}

TEST_F(Place, PatchesKeptAtOnceFromManyThreads) {
    // Eight threads keep different patches under one name at once; each must succeed, each file
    // must hold its own thread's bytes, and no two threads may end up with the same path.
    std::vector<std::thread> threads;
    std::vector<fs::path> kept(8);
    for (size_t i = 0; i < kept.size(); ++i)
        threads.emplace_back([&, i] {
            auto r = archive::keep_patch(ips(0, {uint8_t(i)}), patches(), "Kaizo.ips");
            if (r) kept[i] = *r;
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_FALSE(kept[i].empty());
        EXPECT_EQ(read_file(kept[i]), ips(0, {uint8_t(i)}));
    }
    // After sorting, unique would move duplicates to the end and return an earlier iterator;
    // getting end back proves all eight paths differ.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(std::unique(kept.begin(), kept.end()), kept.end());
}

TEST_F(Place, StoreWith) {
    fs::path src = put("made.gba", rom(300, 4));
    // The Games folder does not exist yet and is created; the second call with the same CRC
    // returns the first file's path.
    auto stored = archive::store_with(dir / "Games", "Made.gba", crc(rom(300, 4)), ::open(src.c_str(), O_RDONLY));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, dir / "Games/Made.gba");
    auto again = archive::store_with(dir / "Games", "Made.gba", crc(rom(300, 4)), ::open(src.c_str(), O_RDONLY));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *stored);
}

}  // namespace
