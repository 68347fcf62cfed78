// Scaled screens: native pictures enlarged, engine A's lines recomposed with the
// high-resolution 3D layer (scroll, fallback colour, blending per sample), and a whole machine
// drawing a 3D frame on its render workers at scales 1 and 2.
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <vector>

#include "emu_nds/bios.hpp"
#include "emu_nds/display.hpp"
#include "emu_nds/gpu3d/render.hpp"
#include "emu_nds/hardware.hpp"

namespace {

namespace display = emu_nds::display;
namespace render = emu_nds::gpu3d::render;
namespace compose = emu_nds::gpu2d::compose;

uint32_t word6(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 6 | b << 12 | a << 18; }

TEST(ScaledScreens, EnlargedGeometry) {
    std::vector<uint32_t> a(256 * 192), b(256 * 192);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = 0xFF000000u | static_cast<uint32_t>(i);
        b[i] = 0xFF800000u | static_cast<uint32_t>(i);
    }
    EXPECT_TRUE(display::ScaledScreens::enlarged(1, a).screen_a.empty());
    auto s = display::ScaledScreens::enlarged(2, a);
    ASSERT_EQ(s.screen_a.size(), 8u);
    EXPECT_EQ(s.scale, 2);
    EXPECT_EQ(s.lines.size(), 192u);
    EXPECT_EQ(s.recorded, std::vector<uint8_t>(192, 0));
    EXPECT_EQ(s.lines[5].line_layers.window[9], 0x3F);
    for (const auto& band : s.screen_a) ASSERT_EQ(band.size(), 512u * 48);
    std::vector<uint32_t> whole(512 * 384), whole_b(512 * 384);
    s.copy_a(whole);
    display::enlarge(b, 2, whole_b);
    for (size_t y = 0; y < 384; y += 7)
        for (size_t x = 0; x < 512; x += 3) {
            ASSERT_EQ(whole[y * 512 + x], a[(y / 2) * 256 + x / 2]) << x << "," << y;
            ASSERT_EQ(whole_b[y * 512 + x], b[(y / 2) * 256 + x / 2]) << x << "," << y;
        }
    // At scale 3 every pixel is a 3 x 3 block; a short buffer takes the whole rows that fit.
    std::vector<uint32_t> three(768 * 576);
    display::enlarge(b, 3, three);
    for (size_t y = 0; y < 576; y += 5)
        for (size_t x = 0; x < 768; x += 2) ASSERT_EQ(three[y * 768 + x], b[(y / 3) * 256 + x / 3]) << x << "," << y;
    std::vector<uint32_t> short_out(768 * 4 + 7, 1u);
    display::enlarge(b, 3, short_out);
    EXPECT_EQ(short_out[768 * 2 + 5], b[1]);
    EXPECT_EQ(short_out[768 * 3], 1u);
    EXPECT_EQ(short_out.back(), 1u);
}

// A band source at scale 2 with one scaled band covering native lines 0-23 (scaled 0-47).
struct Source {
    display::BandSource source;
    render::pixel::Buffers* buffers = nullptr;

    Source() {
        source.scale = 2;
        source.lines.resize(192);
        source.recorded.assign(192, 0);
        source.scaled_bands = render::bands(2, 8);
        buffers = &*source.scaled_bands[0].buffers;
    }
    // Record native line `l` showing 3D on background 0 in front of background 1.
    display::LineRecord& line(size_t l) {
        auto& r = source.lines[l];
        source.recorded[l] = 1;
        r.has_layers = true;
        r.output.fill(0xFF123456u);
        r.effects.order = {0, 1};
        r.effects.count = 2;
        r.effects.priorities = 0x0100;  // background 1 behind at priority 1
        r.effects.backdrop = 0x80000000u | 0x001F;
        return r;
    }
    void sample(int scaled_line, size_t column, uint32_t value) {
        buffers->colour[static_cast<size_t>(scaled_line - buffers->first_row) * 512 + column] = value;
    }
    std::vector<uint32_t> run() {
        std::vector<uint32_t> band(512 * 48, 0xFFABCDEFu);
        display::recompose(source, 0, band);
        return band;
    }
};

TEST(ScaledScreens, RecomposedLines) {
    const uint32_t RED = display::screen_pixel(0, word6(63, 0, 0, 0));
    const uint32_t GREY = display::screen_pixel(0, word6(20, 20, 20, 0));
    {
        Source s;
        auto& r = s.line(3);
        r.line_layers.backgrounds[1].fill(0);
        r.line_layers.backgrounds[1][200] = 0x80000000u | 0x2A52;  // 2D pixel behind the 3D layer
        r.bg0_hofs = 128;
        // Scaled line 6 and 7 carry native line 3: 3D samples at columns 2(x + 128) + i.
        for (size_t c = 0; c < 512; ++c) {
            s.sample(6, c, word6(20, 20, 20, 31));
            s.sample(7, c, c == 300 ? 0 : word6(20, 20, 20, 31));
        }
        s.sample(6, 2 * (10 + 128), word6(63, 0, 0, 31));
        auto band = s.run();
        const uint32_t* row6 = band.data() + 6 * 512;
        const uint32_t* row7 = band.data() + 7 * 512;
        EXPECT_EQ(row6[20], RED);  // sub-pixel 0 of screen x 10
        EXPECT_EQ(row6[21], GREY);
        EXPECT_EQ(row6[0], GREY);
        // Columns 512 and beyond for screen x 128-255: the fallback colour (backdrop, or the 2D pixel).
        const uint32_t BACKDROP = display::screen_pixel(0, compose::rgb666(0x001F));
        EXPECT_EQ(row6[2 * 128], BACKDROP);
        EXPECT_EQ(row6[2 * 255 + 1], BACKDROP);
        EXPECT_EQ(row6[2 * 200], display::screen_pixel(0, compose::rgb666(0x2A52)));
        // A transparent sample shows the native composition without background 0.
        EXPECT_EQ(row7[2 * (150 - 128)], BACKDROP);
        EXPECT_EQ(row7[2 * (150 - 128) + 1], GREY);
        // Unrecorded lines keep their pixels.
        EXPECT_EQ(band[0], 0xFFABCDEFu);
    }
    {
        // A line without the 3D layer, and one whose scaled band is away, show the native row enlarged.
        Source s;
        s.line(1).has_layers = false;
        s.line(2);
        s.source.scaled_bands[0].buffers.reset();
        auto band = s.run();
        for (size_t x : {0u, 1u, 511u}) {
            EXPECT_EQ(band[2 * 512 + x], 0xFF123456u);
            EXPECT_EQ(band[5 * 512 + x], 0xFF123456u);
        }
    }
    {
        // A semi-transparent sprite of priority 0 over the 3D layer blends with each sample.
        Source s;
        auto& r = s.line(4);
        r.effects.bldcnt = 1u << 8;  // background 0 as second target
        r.effects.eva = 8;
        r.effects.evb = 8;
        r.line_layers.sprites[30] = {0x80000000u | 0x7FFF, 0, 1, 0};
        s.sample(8, 60, word6(63, 0, 0, 31));
        s.sample(8, 61, word6(0, 0, 63, 31));
        // Master brightness applies after the recomposition.
        r.master_bright = 1u << 14 | 16;
        s.sample(9, 60, word6(0, 0, 0, 31));
        auto band = s.run();
        EXPECT_EQ(band[8 * 512 + 60], 0xFFFFFFFFu);
        EXPECT_EQ(band[9 * 512 + 60], 0xFFFFFFFFu);
        r.master_bright = 0;
        band = s.run();
        EXPECT_EQ(band[8 * 512 + 60], display::screen_pixel(0, word6(63, 31, 31, 0)));
        EXPECT_EQ(band[8 * 512 + 61], display::screen_pixel(0, word6(31, 31, 63, 0)));
        EXPECT_EQ(band[9 * 512 + 60], display::screen_pixel(0, word6(31, 31, 31, 0)));
    }
}

// Every sub-pixel of a recomposed band against the rule worked out pixel by pixel: the 3D column
// wraps at 512s and shows the fallback from 256s on, across scroll values at the edges, at several
// scales and brightness modes, on lines without effects and on lines where a sprite over the 3D
// layer blends as first target over a 2D background, with lines without 3D in between and one line
// left unrecorded.
TEST(ScaledScreens, RecomposedBandMatchesThePixelRule) {
    struct Case {
        int scale;
        uint16_t hofs, master_bright;
    };
    const Case cases[] = {{2, 0, 0},   {2, 1, 1u << 14 | 7},  {2, 127, 0},           {2, 128, 2u << 14 | 16},
                          {2, 255, 0}, {2, 256, 0},           {2, 383, 3u << 14},    {2, 511, 1u << 14 | 31},
                          {3, 171, 2u << 14 | 5}, {3, 400, 0}, {4, 64, 1u << 14 | 3}, {4, 300, 0}};
    std::mt19937 rng(105);
    for (const Case& c : cases) {
        const size_t s = static_cast<size_t>(c.scale), w = 256 * s;
        display::BandSource source;
        source.scale = c.scale;
        source.lines.resize(192);
        source.recorded.assign(192, 0);
        source.scaled_bands = render::bands(c.scale, 8);
        render::pixel::Buffers& buffers = *source.scaled_bands[0].buffers;
        ASSERT_GE(source.scaled_bands[0].end, static_cast<int>(24 * s));
        for (auto& sample : buffers.colour)
            sample = (rng() & 7) == 0 ? rng() & 0x3FFFF : (rng() & 0x7FFFFF) | 1u << 18;
        for (size_t l = 0; l < 24; ++l) {
            if (l == 5) continue;
            source.recorded[l] = 1;
            auto& r = source.lines[l];
            for (auto& o : r.output) o = 0xFF000000u | (rng() & 0xFFFFFF);
            if (l % 2) continue;
            r.has_layers = true;
            r.bg0_hofs = c.hofs;
            r.master_bright = c.master_bright;
            r.effects.order = {0, 1};
            r.effects.count = 2;
            r.effects.priorities = 0x0100;
            r.effects.backdrop = 0x80000000u | 0x001F;
            // Sprites blended over background 1 or the backdrop; every other 3D line without effects.
            r.effects.bldcnt = l % 4 ? 0 : 0x10 | 1u << 6 | 1u << 9 | 1u << 13;
            r.effects.eva = 9;
            r.effects.evb = 6;
            for (size_t x = 0; x < 256; ++x) {
                r.line_layers.backgrounds[1][x] = (rng() & 1) ? 0x80000000u | (rng() & 0x7FFF) : 0;
                if ((rng() & 3) == 0)
                    r.line_layers.sprites[x] = {0x80000000u | static_cast<uint32_t>(rng() & 0x7FFF), 0, 0, 0};
            }
        }
        std::vector<uint32_t> band(w * 24 * s, 0xFFABCDEFu);
        display::recompose(source, 0, band);
        for (size_t l = 0; l < 24; ++l) {
            const auto& r = source.lines[l];
            const auto& e = r.effects;
            for (size_t j = 0; j < s; ++j) {
                const uint32_t* row = band.data() + (l * s + j) * w;
                const uint32_t* samples =
                    buffers.colour.data() + (l * s + j - static_cast<size_t>(buffers.first_row)) * w;
                for (size_t x = 0; x < 256; ++x) {
                    const auto& sprite = r.line_layers.sprites[x];
                    const uint32_t bg1 = r.line_layers.backgrounds[1][x];
                    const unsigned below = bg1 ? 1 : compose::LAYER_BACKDROP;
                    const uint32_t below_pixel = bg1 ? bg1 : e.backdrop;
                    for (size_t i = 0; i < s; ++i) {
                        uint32_t expect;
                        if (l == 5) {
                            expect = 0xFFABCDEFu;
                        } else if (!r.has_layers) {
                            expect = r.output[x];
                        } else {
                            const size_t column = (s * c.hofs + s * x + i) % (512 * s);
                            const uint32_t sample = column < w ? samples[column] : 0;
                            const uint32_t layer = (sample & 0x7FFFFF) | 0xC0000000u;
                            const unsigned spr = compose::LAYER_SPRITES;
                            uint32_t rgb;
                            if ((sample >> 18) & 31)
                                rgb = sprite.colour ? e.apply(true, spr, sprite.colour, 0, layer, 0, 0)
                                                    : e.apply(true, 0, layer, below, below_pixel, 0, 0);
                            else if (sprite.colour)
                                rgb = e.apply(true, spr, sprite.colour, below, below_pixel, 0, 0);
                            else
                                rgb = bg1 ? e.apply(true, 1, bg1, compose::LAYER_BACKDROP, e.backdrop, 0, 0)
                                          : e.apply(true, compose::LAYER_BACKDROP, e.backdrop, compose::LAYER_NONE, 0,
                                                    0, 0);
                            expect = display::screen_pixel(r.master_bright, rgb);
                        }
                        ASSERT_EQ(row[x * s + i], expect)
                            << "scale " << s << " hofs " << c.hofs << " line " << l << "." << j << " x " << x << "."
                            << i;
                    }
                }
            }
        }
    }
}

// A machine whose engine A shows a 3D triangle on background 0 over a red backdrop.
struct Machine3d {
    emu_nds::hardware::Hardware hw{emu_nds::bios::stub_arm9(), emu_nds::bios::stub_arm7()};

    void cmd(uint8_t command, std::initializer_list<uint32_t> params = {}) {
        uint32_t port = 0x400 + 4u * command;
        if (params.size() == 0) hw.gpu3d.write_word(port, 0, ~0u);
        for (uint32_t p : params) hw.gpu3d.write_word(port, p, ~0u);
    }
    static uint32_t f(double v) { return static_cast<uint32_t>(static_cast<int32_t>(v * 4096)) & 0xFFFF; }
    void vtx(double x, double y) { cmd(0x23, {f(x) | f(y) << 16, 0}); }

    Machine3d() {
        hw.powcnt1 = 0x820F;
        hw.engine_a.registers.dispcnt = 0x00010108;  // graphics, background 0 enabled and 3D
        hw.engine_a.palette[0] = 0x001F;
        hw.gpu3d.write_control(0, 0xFFFF);
        hw.gpu3d.write_word(0x350, 0, ~0u);  // clear colour: transparent
        hw.gpu3d.write_word(0x354, 0x7FFF, ~0u);
        cmd(0x29, {0xC0 | 31u << 16 | 1u << 24});
        cmd(0x40, {0});
        cmd(0x20, {0x7C00});
        vtx(-0.51, -0.73);
        cmd(0x20, {0x03E0});
        vtx(0.77, -0.3);
        cmd(0x20, {0x7FFF});
        vtx(0.05, 0.81);
        cmd(0x50, {0});
    }
    void frames(int n) {
        for (int i = 0; i < 263 * n; ++i) {
            hw.line_start(0);
            hw.hblank(0);
        }
    }
};

uint32_t to_screen(uint32_t sample) { return display::screen_pixel(0, sample & 0x3FFFF); }

TEST(ScaledScreens, MachineDrawsThe3dLayer) {
    Machine3d m;
    m.frames(2);
    const uint32_t BACKDROP = 0xFFFF0000u;
    auto& renderer = m.hw.gpu3d.renderer();
    renderer.receive_all();
    int shown = 0;
    for (int y = 0; y < 192; ++y)
        for (int x = 0; x < 256; ++x) {
            const render::Band& band = renderer.bands[static_cast<size_t>(y / 24)];
            uint32_t sample = band.buffers->colour[static_cast<size_t>(y - band.buffers->first_row) * 256 + x];
            uint32_t expect = ((sample >> 18) & 31) ? to_screen(sample) : BACKDROP;
            shown += expect != BACKDROP;
            ASSERT_EQ(m.hw.screens[0][static_cast<size_t>(y) * 256 + x], expect) << x << "," << y;
        }
    EXPECT_GT(shown, 5000);

    // At scale 2 every output pixel takes its own high-resolution sample.
    renderer.set_scale(2);
    m.hw.scaled = display::ScaledScreens::enlarged(2, m.hw.screens[0]);
    EXPECT_EQ(m.hw.scaled.screen_a[3][100], m.hw.screens[0][72 * 256 + 50]);
    // Until the first frame at the new scale is drawn, lines show their native result enlarged.
    m.frames(1);
    std::vector<uint32_t> a(512 * 384);
    m.hw.scaled.copy_a(a);
    for (int y = 0; y < 384; y += 3)
        for (int x = 0; x < 512; x += 3)
            ASSERT_EQ(a[static_cast<size_t>(y) * 512 + x], m.hw.screens[0][static_cast<size_t>(y / 2) * 256 + x / 2])
                << x << "," << y;
    m.frames(1);
    renderer.receive_all();
    m.hw.scaled.copy_a(a);
    int high = 0;
    for (int y = 0; y < 384; ++y)
        for (int x = 0; x < 512; ++x) {
            const render::Band* band = nullptr;
            for (const auto& b : renderer.scaled_bands)
                if (y >= b.start && y < b.end) band = &b;
            ASSERT_NE(band, nullptr);
            uint32_t sample = band->buffers->colour[static_cast<size_t>(y - band->buffers->first_row) * 512 + x];
            uint32_t expect = ((sample >> 18) & 31) ? to_screen(sample) : BACKDROP;
            high += expect != BACKDROP;
            ASSERT_EQ(a[static_cast<size_t>(y) * 512 + x], expect) << x << "," << y;
        }
    EXPECT_GT(high, 4 * 5000);

    // A line in VRAM display mode shows its native result enlarged, 3D or not.
    m.hw.engine_a.registers.dispcnt = 0x00020108;
    m.frames(1);
    m.hw.scaled.copy_a(a);
    for (int x = 0; x < 512; x += 5) ASSERT_EQ(a[200 * 512 + x], m.hw.screens[0][100 * 256 + x / 2]);
}

}  // namespace

#include "emu_nds/nds.hpp"
#include "fixture.hpp"
#include "picture.hpp"

namespace {

// A program of ours feeds the command ports and packed GXFIFO words; the frame shows its scene
// and display capture takes the 3D lines. Checked once by eye at scales 1 and 2.
TEST(Gpu3dProgram, CommandsFromTheArm9ReachTheScreens) {
    auto m = nds_test::boot_programs("gx9", "idle7");
    ASSERT_GT(nds_test::run_until_done(*m, 0, ~0u, 30), 0);
    EXPECT_EQ(nds_test::result9(*m, 2), 3u | 11u << 16);  // RAM_COUNT before the swap
    EXPECT_TRUE(nds_test::result9(*m, 1) & (1u << 27));   // busy while the swap waits
    EXPECT_EQ(nds_test::result9(*m, 3), 0u);              // the new back list is empty
    m->run_frame();
    const auto& top = m->hw.screens[0];
    picture::keep_png("gx9-1", top, 256, 192);
    EXPECT_EQ(picture::crc32(top), 0x1cd955e6u) << std::hex << picture::crc32(top);
    unsigned mismatches = 0;
    for (unsigned l = 0; l < 192; ++l) {
        const uint32_t* line = m->hw.gpu3d.native_line(l);
        for (unsigned x = 0; x < 256; ++x) {
            uint32_t p = line[x];
            uint16_t expected = static_cast<uint16_t>(((p & 63) >> 1) | (((p >> 6) & 63) >> 1) << 5 |
                                                      (((p >> 12) & 63) >> 1) << 10 | (((p >> 18) & 31) ? 0x8000 : 0));
            const uint8_t* d = m->hw.vram.banks[3].data() + (l * 256 + x) * 2;
            mismatches += static_cast<uint16_t>(d[0] | d[1] << 8) != expected;
        }
    }
    EXPECT_EQ(mismatches, 0u);

    // The console at render scale 2.
    auto rom = nds_test::make_rom(nds_test::read_program("gx9"), nds_test::read_program("idle7"));
    emu_core::Media media;
    media.rom = rom;
    auto core = emu_nds::Nds::create(media);
    ASSERT_TRUE(core);
    (*core)->set_render_scale(2);
    std::vector<emu_core::input::PlayerInput> inputs(1);
    emu_core::core::Samples audio;
    for (int f = 0; f < 12; ++f) (*core)->run_frame(inputs, audio);
    auto screens = (*core)->screens();
    ASSERT_EQ(screens[0].pixels.size(), 512u * 384);
    picture::keep_png("gx9-2", screens[0].pixels, 512, 384);
    EXPECT_EQ(picture::crc32(screens[0].pixels), 0xdc65429au) << std::hex << picture::crc32(screens[0].pixels);
}

}  // namespace
