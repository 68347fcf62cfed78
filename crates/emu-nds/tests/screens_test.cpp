// Whole screens of public DS programs, driven with key presses, against pictures checked once by eye.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "emu_nds/machine.hpp"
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

// A public program whose bottom-screen sprite follows the stylus.
const std::string SPRITE_GAME =
    "nds-homebrew-development/examples/Graphics/basic-sprite-collision/basic-sprite-collision.nds";

std::vector<uint8_t> read_rom(const std::string& name) {
    std::ifstream f(std::string(KIVREL_SHARED_DIR) + "/testroms/nds/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The screens are presented when someone asks for them rather than at the end of each frame.
// Whatever happens between the end of a frame and the question, a core presenting late must
// answer what a core asked at once (the old way) answers: the same pictures, in the same order.
struct Shared {
    uint16_t powcnt1 = 0;  // the register as the frame left it
};

struct AfterFrame {
    const char* name;
    uint32_t scale;
    // Done to the console presenting at once, then to the other.
    void (*act)(emu_nds::Nds& nds, Shared& shared);
};

class LatePresentation : public ::testing::TestWithParam<AfterFrame> {};

TEST_P(LatePresentation, ShowsTheFinishedFrame) {
    const AfterFrame& c = GetParam();
    const std::vector<uint8_t> rom = read_rom(SPRITE_GAME);
    if (rom.empty()) GTEST_SKIP() << SPRITE_GAME << " not present";
    emu_core::Media media;
    media.rom = rom;
    auto made_late = emu_nds::Nds::create(media);
    auto made_at_once = emu_nds::Nds::create(media);
    ASSERT_TRUE(made_late && made_at_once);
    emu_nds::Nds& late = **made_late;
    emu_nds::Nds& at_once = **made_at_once;
    late.set_render_scale(c.scale);
    at_once.set_render_scale(c.scale);

    // A sprite on the bottom screen follows the stylus, which moves every frame, so a picture from
    // the wrong frame shows.
    std::vector<emu_core::PlayerInput> inputs(1);
    emu_core::core::Samples audio;
    std::vector<emu_core::video::Frame> before;
    std::vector<emu_core::video::Frame> finished;
    for (int frame = 0; frame < 120; ++frame) {
        if (frame >= 60) inputs[0].touch = emu_core::input::Touch{static_cast<uint16_t>(frame * 2), static_cast<uint16_t>(frame)};
        late.run_frame(inputs, audio);
        at_once.run_frame(inputs, audio);
        before = std::move(finished);
        finished = at_once.screens();
        audio.clear();
    }
    ASSERT_NE(before, finished) << "the program must change its picture every frame";
    ASSERT_NE(finished[0], finished[1]) << "the two screens must differ";

    // The session's hand-over, into buffers of the wrong size and then into its own.
    std::vector<emu_core::video::Frame> taken(1, emu_core::video::Frame(3, 3));
    late.screens_into(taken);
    EXPECT_EQ(taken, finished);
    late.screens_into(taken);
    EXPECT_EQ(taken, finished);

    Shared shared;
    shared.powcnt1 = at_once.machine().hw.powcnt1;
    c.act(at_once, shared);
    c.act(late, shared);
    const std::vector<emu_core::video::Frame> expected = at_once.screens();
    EXPECT_EQ(late.screens(), expected);
    late.screens_into(taken);
    EXPECT_EQ(taken, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Nds, LatePresentation,
    ::testing::Values(
        AfterFrame{"Nothing", 1, [](emu_nds::Nds&, Shared&) {}},
        AfterFrame{"NothingAtScale2", 2, [](emu_nds::Nds&, Shared&) {}},
        // A cheat or script swapping the screens after the frame does not reorder its pictures.
        AfterFrame{"ScreensSwapped", 1,
                   [](emu_nds::Nds& n, Shared& s) {
                       n.poke_io_16(0, 0x04000304, static_cast<uint16_t>(s.powcnt1 ^ 0x8000));
                   }},
        AfterFrame{"ScreensSwappedAtScale2", 2,
                   [](emu_nds::Nds& n, Shared& s) {
                       n.poke_io_16(0, 0x04000304, static_cast<uint16_t>(s.powcnt1 ^ 0x8000));
                   }},
        // A reset starts a new machine but leaves the last frame on the screens.
        AfterFrame{"Reset", 2, [](emu_nds::Nds& n, Shared&) { n.reset(); }},
        // Whoever runs the machine on its own (the debugger, a linked pair) leaves the last whole
        // frame on the screens until the next one ends, here half a frame later.
        AfterFrame{"MachineRunsHalfAFrame", 2,
                   [](emu_nds::Nds& n, Shared&) {
                       emu_nds::machine::Machine& m = n.machine();
                       const uint64_t limit = m.now() + emu_nds::hardware::FRAME_CYCLES / 2;
                       while (m.now() < limit) m.run_slice(limit);
                       ASSERT_GT(m.hw.vcount, 20);
                       ASSERT_LT(m.hw.vcount, 150);
                   }},
        // A loaded state shows its own pictures.
        AfterFrame{"StateLoaded", 2,
                   [](emu_nds::Nds& n, Shared&) {
                       std::vector<uint8_t> state;
                       n.save_state(state);
                       std::vector<emu_core::PlayerInput> inputs(1);
                       emu_core::core::Samples audio;
                       n.run_frame(inputs, audio);
                       ASSERT_TRUE(n.load_state(state));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a 3D layer the screens at every render scale are the native pictures, each pixel an
// s x s block: both screens, every frame, with a sprite on the bottom one following the stylus.
TEST(ScaledPresentation, ATwoDimensionalGameShowsItsNativePicturesEnlarged) {
    const std::vector<uint8_t> rom = read_rom(SPRITE_GAME);
    if (rom.empty()) GTEST_SKIP() << SPRITE_GAME << " not present";
    emu_core::Media media;
    media.rom = rom;
    std::vector<std::unique_ptr<emu_nds::Nds>> consoles;
    for (uint32_t scale : {1u, 2u, 3u}) {
        auto made = emu_nds::Nds::create(media);
        ASSERT_TRUE(made);
        (*made)->set_render_scale(scale);
        consoles.push_back(std::move(*made));
    }
    std::vector<emu_core::PlayerInput> inputs(1);
    emu_core::core::Samples audio;
    std::vector<emu_core::video::Frame> taken;
    for (int frame = 0; frame < 100; ++frame) {
        if (frame >= 60) inputs[0].touch = emu_core::input::Touch{static_cast<uint16_t>(frame * 2), static_cast<uint16_t>(frame)};
        for (auto& c : consoles) c->run_frame(inputs, audio);
        audio.clear();
        if (frame < 60 || frame % 3 != 0) continue;
        const auto native = consoles[0]->screens();
        for (uint32_t s = 2; s <= 3; ++s) {
            consoles[s - 1]->screens_into(taken);
            ASSERT_EQ(taken.size(), 2u);
            for (size_t k = 0; k < 2; ++k) {
                const emu_core::video::Frame& big = taken[k];
                ASSERT_EQ(big.width, 256 * s);
                ASSERT_EQ(big.height, 192 * s);
                for (uint32_t y = 0; y < big.height; ++y)
                    for (uint32_t x = 0; x < big.width; ++x)
                        ASSERT_EQ(big.at(x, y), native[k].at(x / s, y / s))
                            << "frame " << frame << " scale " << s << " screen " << k << " at " << x << "," << y;
            }
        }
    }
}

}  // namespace
