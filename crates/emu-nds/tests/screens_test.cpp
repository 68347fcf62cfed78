// Whole screens of public DS programs, driven with key presses, against pictures checked once by eye.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emu_nds/nds.hpp"

namespace {

using emu_core::input::Button;

uint32_t crc32(const std::vector<uint32_t>& pixels) {
    uint32_t c = 0xFFFFFFFF;
    for (uint32_t p : pixels)
        for (int i = 0; i < 4; ++i) {
            c ^= static_cast<uint8_t>(p >> (8 * i));
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
    return ~c;
}

struct Press {
    uint64_t frame;
    Button button;
    uint64_t count;
};

struct Picture {
    const char* name;
    const char* rom;
    uint64_t frames;
    std::vector<Press> presses;
    uint32_t top, bottom;
};

class PublicProgram : public ::testing::TestWithParam<Picture> {};

TEST_P(PublicProgram, DrawsItsPicture) {
    const Picture& p = GetParam();
    std::ifstream f(std::string(KIVREL_SHARED_DIR) + "/testroms/nds/" + p.rom, std::ios::binary);
    std::vector<uint8_t> rom{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (rom.empty()) GTEST_SKIP() << p.rom << " not present";
    emu_core::Media media;
    media.rom = rom;
    auto core = emu_nds::Nds::create(media);
    ASSERT_TRUE(core);
    std::vector<emu_core::PlayerInput> inputs(1);
    emu_core::core::Samples audio;
    for (uint64_t frame = 0; frame < p.frames; ++frame) {
        inputs[0] = {};
        for (const Press& press : p.presses)
            if (frame >= press.frame && frame - press.frame < press.count) inputs[0].buttons.set(press.button, true);
        audio.clear();
        (*core)->run_frame(inputs, audio);
    }
    auto screens = (*core)->screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(crc32(screens[0].pixels), p.top) << std::hex << crc32(screens[0].pixels);
    EXPECT_EQ(crc32(screens[1].pixels), p.bottom) << std::hex << crc32(screens[1].pixels);
}

constexpr uint32_t WHITE_SCREEN = 0x523F1D19;

INSTANTIATE_TEST_SUITE_P(
    Nds, PublicProgram,
    ::testing::Values(
        // The test menus and verdict pages, drawn through the VRAM display mode.
        Picture{"ArmwrestlerMenu", "armwrestler-fixed/armwrestler.nds", 60, {}, 0xA5870466, WHITE_SCREEN},
        Picture{"ArmwrestlerAluAllOk", "armwrestler-fixed/armwrestler.nds", 200, {{60, Button::Start, 5}}, 0x9570B9D7,
                WHITE_SCREEN},
        Picture{"RockwrestlerMenu", "rockwrestler/rockwrestler.nds", 120, {}, 0x1ACDF3DE, WHITE_SCREEN},
        Picture{"RockwrestlerSqrt32Ok",
                "rockwrestler/rockwrestler.nds",
                300,
                {{60, Button::Down, 3}, {100, Button::Down, 3}, {140, Button::Down, 3}, {180, Button::A, 5}, {230, Button::A, 5}},
                0x7127C91E,
                WHITE_SCREEN},
        // libnds examples: a tiled map with sprites, a bitmap map with a sprite, generated tiles.
        Picture{"BasicFirstGame", "nds-homebrew-development/examples/Graphics/basic-first-game/basic-first-game.nds",
                120, {}, 0xDB49E905, 0x0566E32F},
        Picture{"BitmapSpriteMovement",
                "nds-homebrew-development/examples/Graphics/bitmap-sprite-movement/bitmap-sprite-movement.nds", 120, {},
                0xC3C3720A, WHITE_SCREEN},
        Picture{"TileGenerator", "nds-homebrew-development/examples/Graphics/tile-generator/tile-generator.nds", 120,
                {}, WHITE_SCREEN, 0x16FECFD9},
        // A rotating affine sprite under a console text line; a unit and a house of the RTS example.
        Picture{"MultiSimple", "nds-homebrew-development/examples/Graphics/multi-simple/multi-simple.nds", 120, {},
                WHITE_SCREEN, 0x2E8D744A},
        Picture{"BasicRts", "nds-homebrew-development/examples/Basic-RTS/PART_1/PART_1.nds", 120, {}, WHITE_SCREEN,
                0xD006D65D}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
