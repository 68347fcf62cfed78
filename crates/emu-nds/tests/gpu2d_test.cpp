// The 2D engines: line drawing checked pixel by pixel on small scenes, display capture and VCOUNT
// timing through the display events, and whole screens of public DS programs kept as CRCs.
#include "fixture.hpp"

#include <cstring>
#include <random>

#include "emu_nds/display.hpp"
#include "emu_nds/gpu2d.hpp"

using namespace nds_test;
using emu_nds::gpu2d::Engine2d;
using emu_nds::gpu2d::Line;

namespace {

constexpr uint32_t RED = 0x3F, GREEN = 0x3F << 6, BLUE = 0x3Fu << 12, WHITE = 0x3FFFF;

// Bank A as engine A's backgrounds, bank B as its sprites. BG0 and BG1 are text layers of 16 colours with
// characters at 0x4000 and maps at 0x800 (BG0) / 0x1000 (BG1); tile n is filled with colour n.
struct Scene {
    emu_nds::hardware::Hardware hw = fresh_hardware();
    Engine2d& e = hw.engine_a;
    emu_nds::gpu2d::compose::LineLayers layers;
    Line out{};

    Scene() {
        hw.vram.set_control(0, 0x81);
        hw.vram.set_control(1, 0x82);
        for (unsigned n = 1; n < 4; ++n)
            for (unsigned i = 0; i < 32; ++i) bg()[0x4000 + n * 32 + i] = static_cast<uint8_t>(n * 0x11);
        for (unsigned i = 0; i < 32; ++i) hw.vram.banks[1][i] = 0x11;  // sprite tile 0: colour 1
        e.palette[0] = 0x7C00;                                        // backdrop blue
        e.palette[1] = 0x001F;                                        // red
        e.palette[2] = 0x03E0;                                        // green
        e.palette[257] = 0x7FFF;                                      // sprite white
        e.registers.bgcnt[0] = 0x0104;
        e.registers.bgcnt[1] = 0x0204;
        // Sprites hidden until a test shows one.
        for (unsigned i = 0; i < 128; ++i) e.oam[i * 4] = 0x0200;
    }
    uint8_t* bg() { return hw.vram.banks[0].data(); }
    void fill_map(unsigned bg_index, uint16_t entry) {
        for (unsigned i = 0; i < 1024; ++i) {
            bg()[0x800 * (bg_index + 1) + i * 2] = static_cast<uint8_t>(entry);
            bg()[0x800 * (bg_index + 1) + i * 2 + 1] = static_cast<uint8_t>(entry >> 8);
        }
    }
    void sprite(unsigned index, unsigned x, unsigned y, unsigned priority) {
        e.oam[index * 4] = static_cast<uint16_t>(y);
        e.oam[index * 4 + 1] = static_cast<uint16_t>(x);
        e.oam[index * 4 + 2] = static_cast<uint16_t>(priority << 10);
    }
    bool draw(unsigned line = 0) { return e.graphics_line(line, hw.vram, nullptr, layers, out); }
};

// Random bytes in every bank.
void fill_banks(emu_nds::vram::Vram& vram, std::mt19937& rng) {
    for (auto& bank : vram.banks)
        for (auto& byte : bank) byte = static_cast<uint8_t>(rng());
}

// A VRAMCNT value: a third of the banks off, the others mapped anywhere.
uint8_t random_bank_control(std::mt19937& rng) { return static_cast<uint8_t>(rng() % 3 ? 0x80 | (rng() & 0x1F) : 0); }

void remap_banks(emu_nds::vram::Vram& vram, std::mt19937& rng) {
    for (unsigned bank = 0; bank < emu_nds::vram::BANKS; ++bank) vram.set_control(bank, random_bank_control(rng));
}

}  // namespace

TEST(Gpu2dLine, ForcedBlankIsWhiteAndDrawsNothing) {
    Scene s;
    s.fill_map(0, 1);
    s.e.registers.dispcnt = 0x10180;
    EXPECT_FALSE(s.draw());
    for (uint32_t c : s.out) ASSERT_EQ(c, WHITE);
}

TEST(Gpu2dLine, TextBackgroundScrollWrapsAtItsWidth) {
    Scene s;
    s.fill_map(0, 1);
    s.bg()[0x800 + 31 * 2] = 2;  // map column 31 shows tile 2 (green)
    s.e.registers.dispcnt = 0x10100;
    s.e.registers.hofs[0] = 0x1FF;
    s.draw();
    EXPECT_EQ(s.out[0], GREEN);  // source column 255
    EXPECT_EQ(s.out[1], RED);    // source column 0
    EXPECT_EQ(s.out[249], GREEN);  // source column 248
    EXPECT_EQ(s.out[248], RED);
}

TEST(Gpu2dLine, PrioritiesOfBackgroundsAndSprites) {
    // BG0 red at priority 0 covers x 0-127 only (tile 0 is transparent on the right); BG1 green at priority 1.
    struct Case {
        unsigned sprite_x, sprite_priority, x;
        uint32_t expected;
    };
    const Case cases[] = {
        {200, 1, 200, WHITE},  // sprite above BG1 at equal priority
        {200, 2, 200, GREEN},  // lower priority: BG1 covers it
        {64, 1, 64, RED},      // BG0 at priority 0 covers the sprite
        {64, 0, 64, WHITE},    // the sprite at priority 0 is above BG0 too
        {200, 1, 210, GREEN},  // beside the 8-pixel sprite
    };
    for (const Case& c : cases) {
        Scene s;
        for (unsigned i = 0; i < 1024; ++i) s.bg()[0x800 + i * 2] = (i & 31) < 16 ? 1 : 0;
        s.fill_map(1, 2);
        s.e.registers.bgcnt[1] |= 1;
        s.e.registers.dispcnt = 0x11310;
        s.sprite(0, c.sprite_x, 0, c.sprite_priority);
        s.draw();
        EXPECT_EQ(s.out[c.x], c.expected) << c.sprite_x << " " << c.sprite_priority << " " << c.x;
    }
}

TEST(Gpu2dLine, LowerOamIndexWinsAtEqualPriority) {
    Scene s;
    s.e.palette[258] = 0x001F;
    for (unsigned i = 0; i < 32; ++i) s.hw.vram.banks[1][32 + i] = 0x22;  // tile 1: colour 2 (red)
    s.e.registers.dispcnt = 0x11010;
    s.sprite(0, 10, 0, 1);
    s.sprite(1, 14, 0, 1);
    s.e.oam[6] |= 1;  // sprite 1 uses tile 1
    s.draw();
    EXPECT_EQ(s.out[12], WHITE);
    EXPECT_EQ(s.out[20], RED);
    s.e.oam[6] = 1;  // sprite 1 now priority 0: it replaces sprite 0
    s.draw();
    EXPECT_EQ(s.out[14], RED);
    EXPECT_EQ(s.out[13], WHITE);
}

TEST(Gpu2dLine, WindowSpansWrapAndEmptyWhenEqual) {
    struct Case {
        uint16_t win0h, win0v;
        std::vector<std::pair<unsigned, uint32_t>> pixels;
    };
    // Inside window 0 only BG0 (red) shows, outside only the backdrop (blue).
    const Case cases[] = {
        {0x00F0, 0x00C0, {{0, RED}, {239, RED}, {240, BLUE}}},
        {0xF010, 0x00C0, {{0, RED}, {15, RED}, {16, BLUE}, {239, BLUE}, {240, RED}, {255, RED}}},
        {0x4040, 0x00C0, {{0, BLUE}, {64, BLUE}}},
        {0x00F0, 0xC80A, {{0, RED}}},   // top 200, bottom 10: line 0 is inside
        {0x00F0, 0x0505, {{0, BLUE}}},  // top = bottom: no line
    };
    for (const Case& c : cases) {
        Scene s;
        s.fill_map(0, 1);
        s.e.registers.dispcnt = 0x12100;
        s.e.registers.window_h[0] = c.win0h;
        s.e.registers.window_v[0] = c.win0v;
        s.e.registers.winin = 0x01;
        s.e.registers.winout = 0x00;
        s.draw();
        for (auto [x, colour] : c.pixels) EXPECT_EQ(s.out[x], colour) << std::hex << c.win0h << " " << c.win0v << " x " << x;
    }
}

TEST(Gpu2dLine, ColourEffectsAndMasterBrightness) {
    // BG0 red covers x 0-127; the backdrop (blue) shows on the right.
    struct Case {
        uint16_t bldcnt, bldalpha, bldy;
        uint32_t left, right;
    };
    const Case cases[] = {
        {0x3F7F, 0x1010, 0, RED | BLUE, BLUE},                // top + second, backdrop alone unchanged
        {0x2041, 0x0808, 0, 31u | 31u << 12, BLUE},             // half of each: 63*8>>4 = 31
        {0x00A0, 0, 16, RED, WHITE},                            // brighten only the backdrop
        {0x00C1, 0, 8, 32u, BLUE},                              // darken BG0 by half: 63 - 31
        {0x0141, 0x1010, 0, RED, BLUE},                         // no second target: unblended
    };
    for (const Case& c : cases) {
        Scene s;
        for (unsigned i = 0; i < 1024; ++i) s.bg()[0x800 + i * 2] = (i & 31) < 16 ? 1 : 0;
        s.e.registers.dispcnt = 0x10100;
        s.e.registers.bldcnt = c.bldcnt;
        s.e.registers.bldalpha = c.bldalpha;
        s.e.registers.bldy = c.bldy;
        s.draw();
        EXPECT_EQ(s.out[0], c.left) << std::hex << c.bldcnt;
        EXPECT_EQ(s.out[200], c.right) << std::hex << c.bldcnt;
    }
    Line line{};
    line.fill(RED);
    std::array<uint32_t, 256> px{};
    Engine2d::output(0x401F, line, px.data());
    EXPECT_EQ(px[0], 0xFFFFFFFFu);
    Engine2d::output(0x8008, line, px.data());
    EXPECT_EQ(px[0], 0xFF000000u | (32u << 2 | 32u >> 4) << 16);
    Engine2d::output(0xC01F, line, px.data());
    EXPECT_EQ(px[0], 0xFFFF0000u);
}

// The line output reads the brightness from a table and the effects skip pixels that show their
// top colour as it is: both must agree with the colour worked out in full for every input.
TEST(Gpu2dLine, QuickPathsAgreeWithTheFullColour) {
    std::mt19937 rng(34);
    Line line{};
    std::array<uint32_t, 256> px{};
    for (unsigned mode = 0; mode < 4; ++mode)
        for (unsigned f = 0; f < 32; ++f) {
            const uint16_t bright = static_cast<uint16_t>(mode << 14 | (rng() & 0x3FE0) | f);
            for (int round = 0; round < 4; ++round) {
                for (auto& c : line) c = rng() & 0x3FFFF;
                Engine2d::output(bright, line, px.data());
                for (unsigned x = 0; x < 256; ++x)
                    ASSERT_EQ(px[x], emu_nds::display::screen_pixel(bright, line[x])) << std::hex << bright << " " << line[x];
            }
        }
    using emu_nds::gpu2d::compose::Effects;
    for (int round = 0; round < 200000; ++round) {
        Effects e;
        e.bldcnt = static_cast<uint16_t>(rng());
        e.eva = rng() % 17;
        e.evb = rng() % 17;
        e.evy = rng() % 17;
        const unsigned top_layer = rng() % 6, second_layer = 1 + rng() % 6;
        // Layer pixels: BGR555 with bit 31, or a 3D pixel with RGB666 and alpha.
        auto pixel = [&] { return rng() % 3 ? 0x80000000u | (rng() & 0x7FFF) : 0xC0000000u | (rng() & 0x7FFFFF); };
        const uint32_t top = pixel(), second = pixel();
        const bool enabled = rng() & 1;
        const uint8_t mode = static_cast<uint8_t>(rng() % 3), alpha = static_cast<uint8_t>(rng() % 16);
        const uint32_t full = e.blend(enabled, top_layer, top, second_layer, second, mode, alpha);
        ASSERT_EQ(e.apply(enabled, top_layer, top, second_layer, second, mode, alpha), full)
            << std::hex << e.bldcnt << " " << top_layer << " " << second_layer;
        if (e.never_blends()) { ASSERT_EQ(full, emu_nds::gpu2d::compose::layer_rgb666(top)) << std::hex << e.bldcnt; }
    }
}

// Without colour effects a line is composed from its top layers alone. A brightness mode that
// picks no layer changes nothing but takes the full composition: both must give the same line on
// scenes of text layers, the 3D layer, sprites and windows at random priorities and places.
TEST(Gpu2dLine, TopLayersAloneMatchTheFullComposition) {
    std::mt19937 rng(36);
    Scene s;
    for (unsigned i = 0; i < 0x1000; ++i) s.bg()[0x800 + i] = static_cast<uint8_t>(rng() & 3);  // maps of BG0, BG1
    for (unsigned n = 0; n < 4; ++n)
        for (unsigned i = 0; i < 32; ++i) s.hw.vram.banks[1][n * 32 + i] = static_cast<uint8_t>(rng());
    for (unsigned c = 0; c < 512; ++c) s.e.palette[c] = static_cast<uint16_t>(rng());
    std::array<uint32_t, 256> line3d{};
    for (int round = 0; round < 300; ++round) {
        for (unsigned bg = 0; bg < 2; ++bg) {
            s.e.registers.bgcnt[bg] = static_cast<uint16_t>((s.e.registers.bgcnt[bg] & ~3u) | (rng() & 3));
            s.e.registers.hofs[bg] = static_cast<uint16_t>(rng() & 0x1FF);
        }
        for (auto& p : line3d) p = rng() & 0x7FFFFF;
        // BG0 and BG1 each on or off, BG0 as the 3D layer or text, sprites, the three windows.
        s.e.registers.dispcnt = 0x10000 | (rng() & 0xF308);
        s.e.registers.window_h = {static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())};
        s.e.registers.window_v = {0x00FF, static_cast<uint16_t>(rng() & 0xFF)};
        s.e.registers.winin = static_cast<uint16_t>(rng() & 0x3F3F);
        s.e.registers.winout = static_cast<uint16_t>(rng() & 0x3F3F);
        for (unsigned i = 0; i < 128; ++i) {
            const bool shown = rng() % 4 == 0;
            s.e.oam[i * 4] = static_cast<uint16_t>(shown ? (rng() & 0xC00) : 0x200);  // normal, semi-transparent, window
            s.e.oam[i * 4 + 1] = static_cast<uint16_t>(rng() & 0xC1FF);
            s.e.oam[i * 4 + 2] = static_cast<uint16_t>(rng() & 0xFC03);
        }
        const unsigned line = rng() % 192;
        s.e.registers.bldcnt = 0;
        s.e.graphics_line(line, s.hw.vram, line3d.data(), s.layers, s.out);
        const Line top_only = s.out;
        s.e.registers.bldcnt = static_cast<uint16_t>((2 + rng() % 2) << 6);
        s.e.registers.bldy = static_cast<uint16_t>(rng() & 31);
        s.e.graphics_line(line, s.hw.vram, line3d.data(), s.layers, s.out);
        ASSERT_EQ(top_only, s.out) << round << " " << std::hex << s.e.registers.dispcnt;
    }
}

// Text layers draw whole tiles straight into the line, skip blank rows and reuse a tile drawn just
// before under the same map entry. Mosaic blocks of one pixel draw pixel by pixel: both give the
// same lines over maps full of repeated entries, flips, palettes, blank tiles and scrolling.
TEST(Gpu2dLine, WholeTextTilesMatchPixelByPixel) {
    std::mt19937 rng(39);
    Scene s;
    static constexpr uint8_t BYTES[4] = {0x00, 0x05, 0x0C, 0xF7};  // tiles 0 and 5, both flips, palettes
    for (unsigned i = 0; i < 0x20000; ++i) s.bg()[i] = BYTES[rng() % 4];
    for (unsigned i = 0x4000; i < 0x4000 + 6 * 64; ++i) s.bg()[i] = i & 64 ? static_cast<uint8_t>(rng()) : 0;
    for (auto& c : s.e.palette) c = static_cast<uint16_t>(rng());
    s.hw.vram.set_control(4, 0x84);  // bank E: engine A's extended background palettes
    for (auto& byte : s.hw.vram.banks[4]) byte = static_cast<uint8_t>(rng());
    s.e.registers.mosaic = 0;
    for (int round = 0; round < 400; ++round) {
        s.e.registers.dispcnt = 0x10100 | (rng() & 0x40000000u);
        s.e.registers.bgcnt[0] = static_cast<uint16_t>((rng() & 0xE0BC) | 0x0100);  // screen base 1, colours, size
        s.e.registers.hofs[0] = static_cast<uint16_t>(rng() & 0x1FF);
        s.e.registers.vofs[0] = static_cast<uint16_t>(rng() & 0x1FF);
        const unsigned line = rng() % 192;
        s.draw(line);
        const Line whole = s.out;
        s.e.registers.bgcnt[0] |= 0x40;
        s.draw(line);
        ASSERT_EQ(whole, s.out) << round << " " << std::hex << s.e.registers.bgcnt[0];
    }
}

// Character rows are read four bytes at a time: the same bytes as one by one, also where several
// banks overlap in a view (their bytes OR together) and where no bank is mapped.
TEST(Gpu2dLine, WordReadsOfVramMatchByteReads) {
    std::mt19937 rng(34);
    emu_nds::vram::Vram vram;
    fill_banks(vram, rng);
    for (int layout = 0; layout < 40; ++layout) {
        remap_banks(vram, rng);
        for (int n = 0; n < 2000; ++n) {
            const unsigned view = rng() % (emu_nds::vram::VIEWS + 1);
            const uint32_t address = rng() & 0xFFFFF;
            uint32_t bytes = 0;
            for (unsigned k = 0; k < 4; ++k) bytes |= uint32_t{vram.read_8(view, (address & ~3u) + k)} << (8 * k);
            ASSERT_EQ(vram.read_32(view, address), bytes) << view << " " << std::hex << address;
        }
    }
}

// Reads and stores of a page with one bank go straight to it: the same bytes as the banks under
// each address ORed (reads) and as byte stores into every bank under it (`write_page`), over
// random layouts with pages of one bank, none and several, at addresses past each view's end.
TEST(Gpu2dLine, VramAccessesMatchTheBankLayout) {
    using emu_nds::vram::BANK_SIZES, emu_nds::vram::BANKS, emu_nds::vram::VIEW_SIZES, emu_nds::vram::VIEWS;
    std::mt19937 rng(37);
    emu_nds::vram::Vram fast, reference;
    fill_banks(fast, rng);
    reference.banks = fast.banks;
    // The bytes of the banks under a view's address, ORed.
    auto byte_at = [&](unsigned view, uint32_t address) {
        if (view >= VIEWS) return uint8_t{0};
        address %= VIEW_SIZES[view];
        uint8_t v = 0;
        for (unsigned i = 0; i < BANKS; ++i) {
            const auto& m = fast.mapping[i];
            if (m && m->view == view && address >= m->offset && address - m->offset < BANK_SIZES[i])
                v |= fast.banks[i][address - m->offset];
        }
        return v;
    };
    for (int layout = 0; layout < 40; ++layout) {
        for (unsigned bank = 0; bank < BANKS; ++bank) {
            const uint8_t control = random_bank_control(rng);
            fast.set_control(bank, control);
            reference.set_control(bank, control);
        }
        for (int n = 0; n < 3000; ++n) {
            const unsigned view = rng() % (VIEWS + 1);
            const uint32_t address = rng() & 0x1FFFFF;
            const int width = 1 << (rng() % 3);
            const uint32_t value = rng();
            fast.write(view, address, value, width);
            uint8_t bytes[4];
            std::memcpy(bytes, &value, 4);
            reference.write_page(view, address & ~uint32_t(width - 1), {bytes, static_cast<size_t>(width)});
            const uint32_t at = rng() & 0x1FFFFF;
            uint32_t expected = 0;
            for (unsigned k = 0; k < 4; ++k) expected |= uint32_t{byte_at(view, (at & ~3u) + k)} << (8 * k);
            ASSERT_EQ(fast.read_8(view, at), byte_at(view, at)) << view << " " << std::hex << at;
            ASSERT_EQ(fast.read_16(view, at), static_cast<uint16_t>(expected >> ((at & 2) * 8))) << view << " " << std::hex << at;
            ASSERT_EQ(fast.read_32(view, at), expected) << view << " " << std::hex << at;
        }
        ASSERT_TRUE(fast.banks == reference.banks) << layout;
    }
}

// A line's reads through a view resolved once to bank memory: the same values as the reads of
// `Vram` in every view, over pages with one bank, none or several, at addresses past the view's
// end, and after the banks were remapped (a new reader for the new layout).
TEST(Gpu2dLine, ResolvedViewReadsMatchVramReads) {
    std::mt19937 rng(35);
    emu_nds::vram::Vram vram;
    fill_banks(vram, rng);
    for (int layout = 0; layout < 60; ++layout) {
        remap_banks(vram, rng);
        for (unsigned view = 0; view <= emu_nds::vram::VIEWS; ++view) {
            const emu_nds::vram::ViewReader reader(vram, view);
            for (int n = 0; n < 1500; ++n) {
                const uint32_t address = rng() & 0x1FFFFF;
                ASSERT_EQ(reader.read_8(address), vram.read_8(view, address)) << view << " " << std::hex << address;
                ASSERT_EQ(reader.read_16(address), vram.read_16(view, address)) << view << " " << std::hex << address;
                ASSERT_EQ(reader.read_32(address), vram.read_32(view, address)) << view << " " << std::hex << address;
            }
        }
    }
}

TEST(Gpu2dLine, BitmapBackgroundsAndSemiTransparentSprites) {
    Scene s;
    // BG3 as a 256x256 direct-colour bitmap at base 0x10000 (BG3CNT bits 8-12 = 4).
    s.e.registers.bgcnt[3] = 0x4484;
    s.e.registers.dispcnt = 0x10803;
    uint8_t* bmp = s.bg() + 0x10000;
    bmp[0] = 0x1F; bmp[1] = 0x80;  // x 0: red, opaque
    bmp[2] = 0x1F; bmp[3] = 0x00;  // x 1: bit 15 clear, transparent
    s.draw();
    EXPECT_EQ(s.out[0], RED);
    EXPECT_EQ(s.out[1], BLUE);
    // A semi-transparent sprite blends over BG3 when BG3 is a second target, whatever the first targets.
    s.e.registers.dispcnt |= 0x1010;
    s.sprite(0, 0, 0, 0);
    s.e.oam[0] |= 0x0400;
    s.e.registers.bldcnt = 0x0800;
    s.e.registers.bldalpha = 0x0808;
    s.draw();
    EXPECT_EQ(s.out[0], 63u | 31u << 6 | 31u << 12);  // white and red, half each
    EXPECT_EQ(s.out[1], WHITE);                      // over the backdrop, not a second target
}

TEST(Gpu2dRegisters, EngineBMaskAndAffineReference) {
    Engine2d b(emu_nds::gpu2d::EngineId::B);
    b.write_register_bytes(0, 0xFFFF, 0xFFFF);
    b.write_register_bytes(2, 0xFFFF, 0xFFFF);
    EXPECT_EQ(*b.read_register(0), 0xFFF7);
    EXPECT_EQ(*b.read_register(2), 0xC0B1);
    Engine2d a;
    a.write_register_bytes(0x28, 0xFFFF, 0xFFFF);
    a.write_register_bytes(0x2A, 0x0FFF, 0xFFFF);
    EXPECT_EQ(a.registers.affine[0].current.first, -1);
    a.write_register_bytes(0x2A, 0x0100, 0xFF00);  // high byte of BG2X only
    EXPECT_EQ(a.registers.affine[0].x, 0x01FFFFFFu);
    EXPECT_EQ(a.registers.affine[0].current.first, 0x01FFFFFF);
}

namespace {

// Runs whole display lines through the events from the current line on.
void run_lines(emu_nds::hardware::Hardware& hw, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        hw.line_start(0);
        hw.hblank(0);
    }
}

}  // namespace

TEST(Gpu2dDisplay, CaptureOfEngineALineIntoBankC) {
    struct Case {
        uint32_t control;
        unsigned lines, width;
        bool mapped;
    };
    const Case cases[] = {
        {0x80100000u, 64, 256, true},    // size 1: lines 0-63
        {0x80000000u, 128, 128, true},   // size 0: 128-pixel rows
        {0x80140000u, 64, 256, true},    // at offset 32 KiB
        {0x80100000u, 64, 256, false},   // bank C mapped as backgrounds: nothing written
    };
    for (const Case& c : cases) {
        Scene s;
        s.fill_map(0, 1);
        s.e.registers.dispcnt = 0x10100;
        s.hw.vram.set_control(2, c.mapped ? 0x80 : 0x84);
        uint32_t control = c.control | 0x20000;  // bank C
        std::memcpy(s.hw.io_pages[0].data() + 0x64, &control, 4);
        s.hw.vcount = 261;
        run_lines(s.hw, 1);  // line 262
        run_lines(s.hw, 193);
        const uint8_t* bank = s.hw.vram.banks[2].data() + ((control >> 18) & 3) * 0x8000;
        auto half = [&](unsigned line, unsigned x) { return uint16_t(bank[(line * c.width + x) * 2] | bank[(line * c.width + x) * 2 + 1] << 8); };
        uint16_t red = c.mapped ? 0x801F : 0;
        EXPECT_EQ(half(0, 0), red) << std::hex << c.control;
        EXPECT_EQ(half(c.lines - 1, c.width - 1), red) << std::hex << c.control;
        EXPECT_EQ(half(c.lines, 0), 0) << std::hex << c.control;
        EXPECT_EQ(s.hw.io_pages[0][0x67] & 0x80, 0) << std::hex << c.control;
    }
}

TEST(Gpu2dDisplay, DisplayModesAndScreens) {
    Scene s;
    s.fill_map(0, 1);
    s.e.registers.dispcnt = 0x00100;  // display off: white, even with darkening
    s.e.registers.master_bright = 0x8010;
    s.hw.vcount = 262;
    run_lines(s.hw, 1);
    EXPECT_EQ(s.hw.screens[0][0], 0xFFFFFFFFu);
    s.e.registers.dispcnt = 0x30100;  // main-memory display: black through brightness
    s.e.registers.master_bright = 0x4010;
    run_lines(s.hw, 1);
    EXPECT_EQ(s.hw.screens[0][256], 0xFFFFFFFFu);
    s.e.registers.dispcnt = 0x20000;  // VRAM display of bank A
    s.e.registers.master_bright = 0;
    s.hw.vram.set_control(0, 0x80);
    s.bg()[2 * 512] = 0xE0;
    s.bg()[2 * 512 + 1] = 0x03;
    run_lines(s.hw, 1);
    EXPECT_EQ(s.hw.screens[0][2 * 256], 0xFF00FF00u);
}

TEST(Gpu2dDisplay, VcountMatchInterrupt) {
    struct Case {
        uint16_t dispstat;
        int line;  // -1: never
    };
    const Case cases[] = {{0x6420, 100}, {0x06A0, 262}, {0xC0A0, -1}};
    for (const Case& c : cases) {
        auto hw = fresh_hardware();
        hw.arm9.dispstat = c.dispstat;
        int seen = -1;
        for (unsigned i = 0; i < 263; ++i) {
            hw.arm9.if_ = 0;
            uint16_t line = hw.line_start(0);
            if (hw.arm9.if_ & 4) seen = line;
        }
        EXPECT_EQ(seen, c.line) << std::hex << c.dispstat;
    }
}

namespace {

uint32_t screen_crc(const std::vector<uint32_t>& pixels) {
    uint32_t c = 0xFFFFFFFF;
    for (uint32_t p : pixels)
        for (int i = 0; i < 4; ++i) {
            c ^= static_cast<uint8_t>(p >> (8 * i));
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
    return ~c;
}

}  // namespace

// A program of ours: text, affine and bitmap layers, sprites (plain, affine double size,
// semi-transparent), a window, blending, brightening and master brightness; checked once by eye.
TEST(Gpu2dProgram, SceneOnBothScreensAndItsCapture) {
    auto m = boot_programs("draw9", "idle7");
    ASSERT_GT(run_until_done(*m, 0, ~0u, 30), 0);
    m->run_frame();
    EXPECT_EQ(screen_crc(m->hw.screens[0]), 0xC512A374u) << std::hex << screen_crc(m->hw.screens[0]);
    EXPECT_EQ(screen_crc(m->hw.screens[1]), 0x5DFE1D03u) << std::hex << screen_crc(m->hw.screens[1]);
    // The captured frame in bank D is engine A's picture in 15-bit colour.
    const uint8_t* d = m->hw.vram.banks[3].data();
    unsigned mismatches = 0;
    for (unsigned i = 0; i < 256 * 192; ++i) {
        uint32_t p = m->hw.screens[0][i];
        uint16_t expected = static_cast<uint16_t>(0x8000 | ((p >> 19) & 31) | ((p >> 11) & 31) << 5 | ((p >> 3) & 31) << 10);
        uint16_t got = static_cast<uint16_t>(d[i * 2] | d[i * 2 + 1] << 8);
        mismatches += got != expected;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(m->hw.io_pages[0][0x67] & 0x80, 0);
}

TEST(Gpu2dLine, AffineDoubleSizeAndBitmapSprites) {
    {
        // A 32x32 double-size affine sprite at X = 500 (-12) with the identity matrix: its box columns
        // 16-47 hold the sprite, at screen x 4-35.
        Scene s;
        for (unsigned i = 0; i < 512; ++i) s.hw.vram.banks[1][i] = 0x11;
        s.e.registers.dispcnt = 0x11010;
        s.e.oam[0] = 0x0300;
        s.e.oam[1] = 0x8000 | 500;
        s.e.oam[2] = 0;
        s.e.oam[3] = 256;
        s.e.oam[15] = 256;
        s.draw(32);  // the middle row of the 64-line box
        EXPECT_EQ(s.out[3], BLUE);
        EXPECT_EQ(s.out[4], WHITE);
        EXPECT_EQ(s.out[35], WHITE);
        EXPECT_EQ(s.out[36], BLUE);
    }
    struct Case {
        uint32_t bitmap_mapping;  // DISPCNT bits 5-6
        unsigned alpha;
        uint32_t expected;
    };
    // A red 8x8 bitmap sprite (OAM 0) over a white tiled sprite (OAM 1) at the same place.
    const Case cases[] = {{2, 15, RED}, {2, 0, WHITE}, {3, 15, WHITE}};
    for (const Case& c : cases) {
        Scene s;
        for (unsigned i = 0; i < 64; ++i) {
            s.hw.vram.banks[1][512 + i * 2] = 0x1F;
            s.hw.vram.banks[1][512 + i * 2 + 1] = 0x80;
        }
        s.e.registers.dispcnt = 0x11010 | c.bitmap_mapping << 5;
        s.e.oam[0] = 0x0C00;
        s.e.oam[1] = 8;
        s.e.oam[2] = static_cast<uint16_t>(4 | c.alpha << 12);
        s.sprite(1, 8, 0, 0);
        s.draw();
        EXPECT_EQ(s.out[10], c.expected) << c.bitmap_mapping << " " << c.alpha;
    }
}
