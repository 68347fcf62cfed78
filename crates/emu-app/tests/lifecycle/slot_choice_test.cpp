// The state slot choice: the slot cycle, the age texts at their edges, and what a slot file
// shows when it is damaged or its picture does not fit its bytes.

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "emu_state/state.hpp"
#include "game/slots.hpp"

namespace fs = std::filesystem;
namespace slots = kivrel::game::slots;
using namespace std::chrono_literals;

TEST(SlotChoice, SlotsCycleBothWays) {
    // Each table is indexed by the slot itself, with index 0 unused: forward runs 1→2→3→4 and
    // wraps 4→1, backward wraps 1→4.
    const uint8_t next[] = {0, 2, 3, 4, 1};
    const uint8_t previous[] = {0, 4, 1, 2, 3};
    for (uint8_t s = 1; s <= 4; ++s) {
        EXPECT_EQ(slots::next_slot(s, true), next[s]) << int(s);
        EXPECT_EQ(slots::next_slot(s, false), previous[s]) << int(s);
    }
}

TEST(SlotChoice, AgeTextsAtTheirEdges) {
    struct Case {
        uint64_t seconds;
        const char* text;
    };
    // Each pair sits at a unit's edge: 59 s is still "just now" and 60 s gives minutes, 3600 s
    // gives hours, 86400 s gives days.
    const Case cases[] = {{0, "just now"},        {59, "just now"},      {60, "1 min ago"},
                          {3599, "59 min ago"},   {3600, "1 h ago"},     {86399, "23 h ago"},
                          {86400, "1 days ago"},  {3 * 86400 + 5, "3 days ago"}};
    for (const auto& c : cases) EXPECT_EQ(slots::age_text(c.seconds), c.text) << c.seconds;

    auto now = std::chrono::system_clock::now();
    // A save time after now gives 0 rather than a negative age.
    EXPECT_EQ(slots::age_seconds(now + 1h, now), 0u);  // saved in the future
    EXPECT_EQ(slots::age_seconds(now - 61s, now), 61u);
    // Part seconds are dropped, so 1.5 s reads as 1.
    EXPECT_EQ(slots::age_seconds(now - 1500ms, now), 1u);
}

TEST(SlotChoice, ThumbnailPicturesFitTheirBytesAndAreSmall) {
    // Two pixels at three bytes each need 6 bytes; the seventh is left over and ignored.
    const std::vector<uint8_t> two = {0x10, 0x20, 0x30, 0xFF, 0x00, 0x80, 0x99};  // a spare byte
    auto frame = slots::thumbnail_frame(two, 2, 1);
    ASSERT_TRUE(frame);
    // Each pixel packs as 0xFF then red, green, blue: bytes 10 20 30 give 0xFF102030.
    EXPECT_EQ(frame->pixels, (std::vector<uint32_t>{0xFF102030u, 0xFFFF0080u}));

    // 3×1 pixels need 9 bytes, and only 7 are given.
    EXPECT_FALSE(slots::thumbnail_frame(two, 3, 1));              // fewer bytes than its size needs
    // 65535 × 65535 × 3 bytes is about 1.29e10, nowhere near the 7 given.
    EXPECT_FALSE(slots::thumbnail_frame(two, 65535, 65535));      // far larger than its bytes
    std::vector<uint8_t> wide(1025 * 3, 0);
    // Width 1025 is refused even with all its bytes; 1024 is taken.
    EXPECT_FALSE(slots::thumbnail_frame(wide, 1025, 1));          // above 1024
    EXPECT_TRUE(slots::thumbnail_frame(std::vector<uint8_t>(1024 * 3), 1024, 1));
    EXPECT_FALSE(slots::thumbnail_frame({}, 0, 0));
}

TEST(SlotChoice, DamagedForeignAndMissingFilesReadAsEmpty) {
    // The process id in the name keeps runs at the same time apart.
    fs::path dir = fs::temp_directory_path() / ("kivrel-slots-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<uint8_t> payload = {1, 2, 3, 4};
    std::vector<uint8_t> rgb = {9, 8, 7};
    auto good = emu_state::encode(emu_state::Header{7, 1, 1}, payload, emu_state::Thumbnail{rgb, 1, 1});
    auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return dir / name;
    };
    auto read = slots::read_preview(write("good.ss1", good));
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->thumbnail);
    EXPECT_EQ(read->thumbnail->rgb, rgb);
    // The saved time is set when encoded, so it should be only seconds old.
    EXPECT_LE(slots::age_seconds(read->saved, std::chrono::system_clock::now()), 5u);

    auto damaged = good;
    // One byte flipped in the middle is enough for the whole file to read as empty.
    damaged[damaged.size() / 2] ^= 0xFF;
    EXPECT_FALSE(slots::read_preview(write("damaged.ss1", damaged)));
    EXPECT_FALSE(slots::read_preview(write("text.ss1", {'h', 'e', 'l', 'l', 'o'})));
    EXPECT_FALSE(slots::read_preview(dir / "missing.ss1"));
    // A folder at the path reads as empty too.
    EXPECT_FALSE(slots::read_preview(dir));  // a folder
    fs::remove_all(dir);
}
