// The 3D renderer: texture formats and coordinate modes, the pixel pipeline, the rear plane and
// finishing passes, whole scenes sent through the command queue and drawn on the render workers
// at scales 1 and 2, and the scaled screens' recomposition of engine A.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#undef STB_IMAGE_WRITE_IMPLEMENTATION

#include "picture.hpp"

#include "emu_nds/bios.hpp"
#include "emu_nds/display.hpp"
#include "emu_nds/gpu3d.hpp"
#include "emu_nds/gpu3d/render.hpp"
#include "emu_nds/gpu3d/render/finish.hpp"
#include "emu_nds/gpu3d/render/pixel.hpp"
#include "emu_nds/gpu3d/render/texture.hpp"
#include "emu_nds/hardware.hpp"
#include "emu_nds/vram.hpp"

namespace {

namespace render = emu_nds::gpu3d::render;
namespace texture = emu_nds::gpu3d::render::texture;
namespace pixel = emu_nds::gpu3d::render::pixel;
namespace finish = emu_nds::gpu3d::render::finish;
namespace raster = emu_nds::gpu3d::render::raster;
namespace registers = emu_nds::gpu3d::registers;
using emu_nds::gpu3d::Gpu3d;
using emu_nds::gpu3d::polygon::Polygon;

uint32_t rgb6(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }
uint32_t word6(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 6 | b << 12 | a << 18; }

void put16(std::vector<uint8_t>& m, uint32_t at, uint32_t v) {
    m[at] = static_cast<uint8_t>(v);
    m[at + 1] = static_cast<uint8_t>(v >> 8);
}

using picture::crc32;

// ---------------------------------------------------------------- textures

TEST(Gpu3dTexture, CoordinateModes) {
    struct Case {
        int32_t si;
        bool repeat, flip;
        uint32_t u;
    };
    const Case cases[] = {
        {9, true, true, 6}, {9, true, false, 1}, {9, false, false, 7}, {9, false, true, 7},
        {-1, true, true, 0}, {-1, true, false, 7}, {-1, false, false, 0}, {3, true, true, 3},
        {16, true, true, 0}, {-9, true, true, 7}, {100, false, false, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texture::wrap(c.si, 8, c.repeat, c.flip), c.u) << c.si << " " << c.repeat << c.flip;

    // Coordinates arrive in 1/16 texel: 9.5 texels with repeat and flip on a 16 x 8 texture.
    std::vector<uint8_t> image(render::TEXTURE_BYTES), palette(render::PALETTE_BYTES);
    const uint32_t param = (7u << 26) | (1u << 20) | 0x5u << 16;  // direct 16 x 8, repeat S and flip S
    for (uint32_t u = 0; u < 16; ++u) put16(image, 2 * u, 0x8000 | u);
    texture::Sampler sampler(image.data(), palette.data(), param, 0);
    EXPECT_EQ(sampler.sample(9 * 16 + 8, 0) & 63, texture::expand(9));
    EXPECT_EQ(sampler.sample(-16, 0) & 63, 0u);  // mirrored to texel 0 (colour 0)
    EXPECT_EQ(sampler.sample(-2 * 16, 0) & 63, texture::expand(1));
    EXPECT_EQ(sampler.sample(-17 * 16, 0) & 63, texture::expand(15));
}

// The per-polygon axes and the colour widening the fill uses, against `wrap` and `expand`: every
// size and mode over coordinates well beyond a few repetitions, and every 15-bit colour.
TEST(Gpu3dTexture, FastAxesAndWideningMatchTheirReference) {
    for (uint32_t size = 8; size <= 1024; size *= 2)
        for (const bool repeat : {false, true})
            for (const bool flip : {false, true}) {
                const texture::Axis axis(size, repeat, flip);
                for (int32_t i = -5 * static_cast<int32_t>(size); i < 5 * static_cast<int32_t>(size); ++i)
                    ASSERT_EQ(axis(i), texture::wrap(i, size, repeat, flip)) << i << " " << size << repeat << flip;
                for (const int32_t i : {INT32_MIN, INT32_MIN + 1, INT32_MAX - 1, INT32_MAX})
                    ASSERT_EQ(axis(i), texture::wrap(i, size, repeat, flip)) << i << " " << size << repeat << flip;
            }
    for (uint32_t c = 0; c < 0x10000; ++c)
        ASSERT_EQ(texture::widen(c & 0x7FFF), texture::expand(c & 31) | texture::expand((c >> 5) & 31) << 8 |
                                                   texture::expand((c >> 10) & 31) << 16)
            << std::hex << c;
}

TEST(Gpu3dTexture, FormatsDecode) {
    std::vector<uint8_t> image(render::TEXTURE_BYTES), palette(render::PALETTE_BYTES);
    const uint32_t RED = 0x001F, GREEN = 0x03E0, BLUE = 0x7C00, WHITE = 0x7FFF;
    // Palette word k holds red k % 32, so entry i of a base of B bytes is red (B / 2 + i) % 32.
    for (uint32_t k = 0; k < 64; ++k) put16(palette, 2 * k, (k % 32) | 0x8000);
    auto colour = [](uint32_t c15) { return texture::widen(c15); };
    const uint32_t OPAQUE = 31u << 24;
    struct Case {
        const char* name;
        uint32_t format, u, v, pltt_field;
        bool transparent_zero;
        std::vector<std::pair<uint32_t, uint8_t>> bytes;  // texture bytes at address 0
        uint32_t expect;
    };
    const std::vector<Case> cases = {
        {"a3i5", 1, 1, 0, 1, false, {{1, 0xA3}}, colour(8 + 3) | 22u << 24},
        {"4 colours", 2, 2, 1, 1, false, {{2, 0x30}}, colour(4 + 3) | OPAQUE},
        {"4 colours zero clear", 2, 0, 0, 0, true, {{0, 0x00}}, 0},
        {"4 colours zero kept", 2, 0, 0, 0, false, {{0, 0x00}}, colour(0) | OPAQUE},
        {"16 colours odd texel", 3, 3, 0, 0, false, {{1, 0x52}}, colour(5) | OPAQUE},
        {"16 colours even texel", 3, 2, 0, 0, false, {{1, 0x52}}, colour(2) | OPAQUE},
        {"16 colours zero clear", 3, 2, 0, 0, true, {{1, 0x50}}, 0},
        {"256 colours", 4, 0, 1, 1, false, {{8, 7}}, colour(8 + 7) | OPAQUE},
        {"a5i3", 6, 0, 0, 1, false, {{0, 20 << 3 | 5}}, colour(8 + 5) | 20u << 24},
        {"direct opaque", 7, 1, 0, 0, false, {{2, 0x1F}, {3, 0x80}}, colour(RED) | OPAQUE},
        {"direct clear", 7, 1, 0, 0, false, {{2, 0xE0}, {3, 0x03}}, colour(GREEN)},
    };
    for (const auto& c : cases) {
        std::fill_n(image.begin(), 64, 0);
        for (auto [at, value] : c.bytes) image[at] = value;
        uint32_t param = c.format << 26 | (c.transparent_zero ? 1u << 29 : 0);
        texture::Sampler s(image.data(), palette.data(), param, c.pltt_field);
        EXPECT_EQ(s.texel(c.u, c.v), c.expect) << c.name;
    }

    // 4x4 blocks: texel values 0-3 along row 0, the block's index word in slot 1.
    std::fill(palette.begin(), palette.end(), 0);
    for (uint32_t k = 0; k < 4; ++k) put16(palette, 0x40 + 2 * k, std::array{RED, BLUE, GREEN, WHITE}[k]);
    image[0] = 0xE4;
    auto mixed = [&](uint32_t r, uint32_t b) { return colour(r | b << 10) | OPAQUE; };
    const std::array<std::array<uint32_t, 4>, 4> expect = {{
        {colour(RED) | OPAQUE, colour(BLUE) | OPAQUE, colour(GREEN) | OPAQUE, 0},
        {colour(RED) | OPAQUE, colour(BLUE) | OPAQUE, mixed(15, 15), 0},
        {colour(RED) | OPAQUE, colour(BLUE) | OPAQUE, colour(GREEN) | OPAQUE, colour(WHITE) | OPAQUE},
        {colour(RED) | OPAQUE, colour(BLUE) | OPAQUE, mixed(19, 11), mixed(11, 19)},
    }};
    for (uint32_t mode = 0; mode < 4; ++mode) {
        put16(image, 0x20000, mode << 14 | 0x10);  // palette offset 0x10 x 4
        texture::Sampler s(image.data(), palette.data(), 5u << 26, 0);
        for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(s.texel(x, 0), expect[mode][x]) << "mode " << mode << " x " << x;
    }
    // A block in slot 2 finds its index in the second half of slot 1.
    image[0x40000] = 0xFF;
    put16(image, 0x30000, 2u << 14 | 0x10);
    texture::Sampler high(image.data(), palette.data(), 5u << 26 | (0x40000 / 8), 0);
    EXPECT_EQ(high.texel(0, 0), colour(WHITE) | OPAQUE);
}

// ---------------------------------------------------------------- pixel pipeline

struct PixelFixture {
    render::Scene scene;
    pixel::Buffers buffers = pixel::Buffers::make(1, 0, 1);

    PixelFixture() {
        std::fill_n(buffers.depth.begin(), buffers.pixels, 0xFFFFFFu);
        std::fill_n(buffers.colour.begin(), buffers.pixels, word6(0, 0, 0, 31));
    }
    Polygon polygon(uint32_t mode, uint32_t alpha, uint32_t id, uint32_t format = 0, uint32_t extra = 0) {
        Polygon p;
        p.attributes = mode << 4 | alpha << 16 | id << 24 | extra;
        p.texture_parameters = format << 26;
        return p;
    }
};

raster::Fragment fragment(uint32_t colour, uint32_t depth = 0x1000) {
    raster::Fragment f;
    f.colour = colour;
    f.depth = depth;
    return f;
}

TEST(Gpu3dPixel, ShadingModes) {
    PixelFixture fx;
    fx.scene.config.texture_mapping = 1;
    // Texel (0, 0): direct colour.
    auto set_texel = [&](uint32_t c15) { put16(fx.scene.texture, 0, c15); };
    fx.scene.toon[31] = {63, 0, 0};
    fx.scene.toon[10] = {10, 20, 30};
    struct Case {
        const char* name;
        uint32_t mode, alpha, format;
        uint32_t texel;
        bool highlight;
        uint32_t vertex;
        uint32_t colour, out_alpha;
    };
    const Case cases[] = {
        {"modulate untextured", 0, 20, 0, 0, false, rgb6(1, 2, 3), rgb6(1, 2, 3), 20},
        {"modulate white texel", 0, 31, 7, 0xFFFF, false, rgb6(10, 20, 30), rgb6(10, 20, 30), 31},
        {"modulate halves", 0, 31, 7, 0x800F, false, rgb6(63, 63, 63), rgb6(31, 0, 0), 31},
        {"modulate alpha", 0, 15, 6, 0, false, rgb6(63, 63, 63), 0, 0},
        {"decal clear texel", 1, 12, 7, 0x7FFF, false, rgb6(5, 6, 7), rgb6(5, 6, 7), 12},
        {"decal opaque texel", 1, 12, 7, 0xFC1F, false, rgb6(5, 6, 7), rgb6(63, 0, 63), 12},
        {"toon white", 2, 31, 0, 0, false, rgb6(63, 1, 1), rgb6(63, 0, 0), 31},
        {"highlight white", 2, 31, 0, 0, true, rgb6(63, 1, 1), rgb6(63, 63, 63), 31},
        {"toon entry by red", 2, 31, 0, 0, false, rgb6(20, 63, 63), rgb6(10, 20, 30), 31},
        {"highlight entry plus red", 2, 31, 0, 0, true, rgb6(20, 0, 0), rgb6(30, 40, 50), 31},
        {"shadow untextured", 3, 9, 0, 0, false, rgb6(4, 5, 6), rgb6(4, 5, 6), 9},
        {"wireframe is opaque", 0, 0, 0, 0, false, rgb6(4, 5, 6), rgb6(4, 5, 6), 31},
    };
    for (const auto& c : cases) {
        set_texel(c.texel);
        fx.scene.config.highlight_shading = c.highlight;
        pixel::PolygonTarget target(fx.buffers, fx.scene, fx.polygon(c.mode, c.alpha, 1, c.format));
        uint32_t alpha = 99;
        EXPECT_EQ(target.colour_of(fragment(c.vertex), alpha), c.colour) << c.name;
        EXPECT_EQ(alpha, c.out_alpha) << c.name;
    }
}

TEST(Gpu3dPixel, AlphaTestBlendingAndDepth) {
    PixelFixture fx;
    fx.scene.config.texture_mapping = 1;
    fx.scene.config.alpha_blending = 1;
    auto& b = fx.buffers;
    // A 16-colour texel of index 0 with colour 0 transparent draws nothing.
    {
        pixel::PolygonTarget t(b, fx.scene, [&] {
            Polygon p = fx.polygon(0, 31, 1, 3);
            p.texture_parameters |= 1u << 29;
            return p;
        }());
        t.shade(0, fragment(rgb6(63, 63, 63)));
        EXPECT_EQ(b.colour[0], word6(0, 0, 0, 31));
    }
    // Two translucent polygons of one ID: only the first blends; another ID blends again.
    {
        pixel::PolygonTarget first(b, fx.scene, fx.polygon(0, 15, 4));
        first.shade(1, fragment(rgb6(63, 0, 0)));
        EXPECT_EQ(b.colour[1], word6(31, 0, 0, 31));
        EXPECT_EQ(b.attributes[1][2], 4);
        pixel::PolygonTarget same(b, fx.scene, fx.polygon(0, 15, 4));
        same.shade(1, fragment(rgb6(0, 63, 0)));
        EXPECT_EQ(b.colour[1], word6(31, 0, 0, 31));
        pixel::PolygonTarget other(b, fx.scene, fx.polygon(0, 15, 5));
        other.shade(1, fragment(rgb6(0, 63, 0)));
        EXPECT_EQ(b.colour[1], word6(15, 31, 0, 31));
        EXPECT_EQ(b.depth[1], 0xFFFFFFu);  // translucent depth update off
    }
    // Over an empty pixel a translucent colour is taken as it is; blending off does the same.
    b.colour[2] = 0;
    {
        pixel::PolygonTarget t(b, fx.scene, fx.polygon(0, 15, 6, 0, 1u << 11));
        t.shade(2, fragment(rgb6(63, 0, 0), 0x1234));
        EXPECT_EQ(b.colour[2], word6(63, 0, 0, 15));
        EXPECT_EQ(b.depth[2], 0x1234u);
    }
    // Depth: ordinary polygons need a strictly nearer depth, depth-equal ones within 0x200 either way.
    b.depth[3] = 0x10000;
    struct DepthCase {
        bool equal;
        uint32_t z;
        bool pass;
    };
    const DepthCase depths[] = {{false, 0xFFFF, true}, {false, 0x10000, false}, {true, 0x10200, true},
                                {true, 0xFE00, true},  {true, 0x10201, false},  {true, 0xFDFF, false}};
    for (const auto& d : depths) {
        pixel::PolygonTarget t(b, fx.scene, fx.polygon(0, 31, 1, 0, d.equal ? 1u << 14 : 0));
        size_t index = 3;
        EXPECT_EQ(t.test(index, d.z), d.pass) << d.equal << " " << std::hex << d.z;
    }
    // The alpha-test reference drops alphas at or below it.
    fx.scene.config.alpha_test = 1;
    fx.scene.config.alpha_test_ref = 15;
    b.colour[4] = word6(0, 0, 0, 31);
    pixel::PolygonTarget low(b, fx.scene, fx.polygon(0, 15, 7));
    low.shade(4, fragment(rgb6(63, 63, 63)));
    EXPECT_EQ(b.colour[4], word6(0, 0, 0, 31));
    pixel::PolygonTarget high(b, fx.scene, fx.polygon(0, 16, 7));
    high.shade(4, fragment(rgb6(63, 63, 63)));
    EXPECT_NE(b.colour[4], word6(0, 0, 0, 31));
}

TEST(Gpu3dPixel, ShadowMaskAndShadow) {
    PixelFixture fx;
    auto& b = fx.buffers;
    // Pixel 0: scene nearer than the mask, opaque ID 1. Pixel 1: scene nearer, opaque ID 2 (the
    // shadow's own). Pixel 2: scene farther than the mask.
    b.depth[0] = 0x100;
    b.attributes[0][1] = 1;
    b.depth[1] = 0x100;
    b.attributes[1][1] = 2;
    b.depth[2] = 0x900000;
    pixel::PolygonTarget mask(b, fx.scene, fx.polygon(3, 20, 0));
    for (size_t i = 0; i < 3; ++i) {
        size_t index = i;
        EXPECT_FALSE(mask.test(index, 0x800000));
    }
    EXPECT_EQ(b.stencil[0], 1);
    EXPECT_EQ(b.stencil[1], 1);
    EXPECT_EQ(b.stencil[2], 0);
    pixel::PolygonTarget shadow(b, fx.scene, fx.polygon(3, 20, 2));
    std::vector<bool> passed;
    for (size_t i = 0; i < 3; ++i) {
        size_t index = i;
        passed.push_back(shadow.test(index, 0x50));
    }
    EXPECT_EQ(passed, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(b.stencil[0], 0);  // the mark is used up
    size_t again = 0;
    EXPECT_FALSE(shadow.test(again, 0x50));
    // A shadow blends at any alpha (blending is off here: the pixel takes the shadow's alpha).
    shadow.shade(0, fragment(rgb6(0, 0, 0)));
    EXPECT_EQ((b.colour[0] >> 18) & 31, 20u);
    EXPECT_EQ(b.attributes[0][2], 2);
}

// ---------------------------------------------------------------- rear plane and passes

TEST(Gpu3dFinish, RearPlane) {
    render::Scene scene;
    scene.config.clear_colour = 0x15 | 0x8000 | 12u << 16 | 9u << 24;
    scene.config.clear_depth = 0x123456;
    auto b = pixel::Buffers::make(1, 0, 2);
    finish::rear_plane(scene, b);
    EXPECT_EQ(b.colour[5], word6(43, 0, 0, 12));
    EXPECT_EQ(b.depth[300], 0x123456u);
    EXPECT_EQ(b.attributes[511], (pixel::Attributes{1, 9, 0xFF, 0xFF}));

    // Bitmap at scale 2 from x offset 255: the first native column reads column 255, the next wraps.
    scene.config.rear_bitmap = true;
    scene.config.clear_image_x = 255;
    scene.config.clear_image_y = 3;
    auto at = [](uint32_t x, uint32_t y) { return (y * 256 + x) * 2; };
    put16(scene.texture, 0x40000 + at(255, 4), 0x801F);
    put16(scene.texture, 0x40000 + at(0, 4), 0x03E0);
    put16(scene.texture, 0x60000 + at(255, 4), 0x7FFF);
    put16(scene.texture, 0x60000 + at(0, 4), 0xFFFF);
    put16(scene.texture, 0x60000 + at(1, 4), 0x7FFE);
    auto s2 = pixel::Buffers::make(2, 1, 2);  // rows 1 and 2 at scale 2: native line 0 and 1
    finish::rear_plane(scene, s2);
    const size_t row1 = 512;  // held row 1 is line 2: native line 1, bitmap row 4
    EXPECT_EQ(s2.colour[row1 + 0], word6(63, 0, 0, 31));
    EXPECT_EQ(s2.colour[row1 + 1], word6(63, 0, 0, 31));
    EXPECT_EQ(s2.colour[row1 + 2], word6(0, 63, 0, 0));
    EXPECT_EQ(s2.depth[row1 + 1], 0xFFFFFFu);
    EXPECT_EQ(s2.depth[row1 + 2], 0xFFFFFFu);
    EXPECT_EQ(s2.depth[row1 + 4], 0xFFFC00u);
    EXPECT_EQ(s2.attributes[row1][0], 0);
    EXPECT_EQ(s2.attributes[row1 + 3][0], 1);
    EXPECT_EQ(s2.attributes[row1 + 3][1], 9);
}

// A band of `rows` rows with the rear plane at the clear depth, ID 63.
pixel::Buffers band_with_rear(int scale, int rows, registers::RenderConfig& config) {
    config.clear_colour = 63u << 24 | 31u << 16;
    config.clear_depth = 0x7FFF00;
    render::Scene scene;
    scene.config = config;
    auto b = pixel::Buffers::make(scale, 0, rows);
    finish::rear_plane(scene, b);
    return b;
}

void paint(pixel::Buffers& b, size_t o, uint8_t id, uint32_t depth, uint8_t edge) {
    b.colour[o] = word6(1, 1, 1, 31);
    b.depth[o] = depth;
    b.attributes[o] = {0, id, 0xFF, edge};
}

TEST(Gpu3dFinish, EdgeMarking) {
    registers::RenderConfig config;
    config.edge_colours[0] = 0x001F;
    config.edge_colours[1] = 0x7C00;
    const uint32_t RED = word6(63, 0, 0, 31), BLUE = word6(0, 0, 63, 31), PLAIN = word6(1, 1, 1, 31);
    {
        auto b = band_with_rear(1, 3, config);
        // A polygon of ID 2 at columns 10-12 of row 1; its edge pixels at 10 and 12.
        paint(b, 256 + 10, 2, 0x1000, 31);
        paint(b, 256 + 11, 2, 0x1000, 0xFF);
        paint(b, 256 + 12, 2, 0x1000, 31);
        // Two touching polygons of one ID: no edge between them (their other sides face ID 2).
        paint(b, 256 + 13, 3, 0x1000, 31);
        // Left border, nearer than the clear depth.
        paint(b, 256 + 0, 9, 0x1000, 31);
        // Same ID as the rear plane: no edge against a missing neighbour.
        paint(b, 512 + 255, 63, 0x1000, 31);
        finish::edge_marking(config, b);
        EXPECT_EQ(b.colour[256 + 10], RED);
        EXPECT_EQ(b.colour[256 + 11], PLAIN);
        EXPECT_EQ(b.colour[256 + 12], RED);   // above and below: the rear plane
        EXPECT_EQ(b.colour[256 + 0], BLUE);   // ID 9 uses edge colour 1
        EXPECT_EQ(b.colour[512 + 255], word6(1, 1, 1, 31));
        EXPECT_EQ(b.attributes[256 + 10][3], 31);  // no anti-aliasing: coverage untouched
    }
    {
        auto b = band_with_rear(1, 3, config);
        for (int k = 20; k < 23; ++k)
            for (int r = 0; r < 3; ++r) paint(b, static_cast<size_t>(r * 256 + k), 4, 0x1000, 31);
        for (int r = 0; r < 3; ++r) paint(b, static_cast<size_t>(r * 256 + 23), 4, 0x1000, 31);
        finish::edge_marking(config, b);
        EXPECT_EQ(b.colour[256 + 21], PLAIN);  // every neighbour has its ID
    }
    {
        // At scale 3 a marked left edge paints two more pixels to its right with the same ID.
        registers::RenderConfig aa = config;
        aa.anti_aliasing = 1;
        auto b = band_with_rear(3, 3, aa);
        for (int k = 30; k < 40; ++k) paint(b, static_cast<size_t>(768 + k), 5, 0x1000, k == 30 ? 31 : 0xFF);
        for (int k = 30; k < 40; ++k) {
            paint(b, static_cast<size_t>(k), 5, 0x1000, 0xFF);
            paint(b, static_cast<size_t>(1536 + k), 5, 0x1000, 0xFF);
        }
        finish::edge_marking(aa, b);
        EXPECT_EQ(b.colour[768 + 30], RED);
        EXPECT_EQ(b.colour[768 + 31], RED);
        EXPECT_EQ(b.colour[768 + 32], RED);
        EXPECT_EQ(b.colour[768 + 33], PLAIN);
        EXPECT_EQ(b.attributes[768 + 30][3], 16);
        EXPECT_EQ(b.attributes[768 + 31][3], 0xFF);
    }
}

// Random polygons of a few IDs over a band with margins, at scales 1 to 3, with and without
// anti-aliasing, against each pixel worked out alone: an edge pixel nearer than a neighbour of
// another ID (beyond the screen's sides and the held rows: the rear plane) takes its ID's edge
// colour, and at higher scales paints that colour up to scale - 1 pixels of its own ID away from
// that neighbour.
TEST(Gpu3dFinish, EdgeMarkingOfRandomPolygons) {
    std::mt19937 random(3);
    for (const int scale : {1, 2, 3})
        for (const bool anti_aliasing : {false, true}) {
            registers::RenderConfig config;
            config.anti_aliasing = anti_aliasing;
            for (size_t i = 0; i < 8; ++i) config.edge_colours[i] = static_cast<uint16_t>(0x1111 * i + 0x0421);
            auto b = band_with_rear(scale, 8, config);
            b.first_row = 0;
            b.start = 2;  // held rows 0-1 and 7 are margins
            b.end = 7;
            const int width = 256 * scale, rows = 8;
            const uint8_t ids[] = {63, 2, 5, 9, 40};  // 63 is the rear plane's
            for (size_t o = 0; o < b.pixels; ++o) {
                if (random() % 5 == 0) continue;  // rear plane left bare
                const uint8_t cover = random() % 3 == 0 ? 0xFF : static_cast<uint8_t>(random() % 32);
                b.colour[o] = static_cast<uint32_t>(random()) & 0x7FFFFF;
                b.depth[o] = 0x7FFE00 + static_cast<uint32_t>(random() % 0x400);  // about the clear depth
                // The rear plane's ID often at the screen's sides, where it makes no edge against them.
                const size_t x = o % static_cast<size_t>(width);
                const bool side = x == 0 || x == static_cast<size_t>(width - 1);
                b.attributes[o] = {0, side && random() % 2 == 0 ? uint8_t{63} : ids[random() % 5], 0xFF, cover};
            }
            auto marked = b;
            finish::edge_marking(config, marked);
            std::vector<uint32_t> want(b.colour.begin(), b.colour.begin() + static_cast<ptrdiff_t>(b.pixels));
            std::vector<uint8_t> cover(b.pixels);
            for (size_t o = 0; o < b.pixels; ++o) cover[o] = b.attributes[o][3];
            auto id_at = [&](int x, int y) { return b.attributes[static_cast<size_t>(y * width + x)][1]; };
            for (int y = std::max(0, 2 - (scale - 1)); y < std::min(rows, 7 + scale - 1); ++y)
                for (int x = 0; x < width; ++x) {
                    const size_t o = static_cast<size_t>(y * width + x);
                    if (b.attributes[o][3] == 0xFF) continue;
                    const uint8_t id = id_at(x, y);
                    const uint32_t edge = word6(((config.edge_colours[id >> 3] & 31) * 2 + 1),
                                                (((config.edge_colours[id >> 3] >> 5) & 31) * 2 + 1),
                                                (((config.edge_colours[id >> 3] >> 10) & 31) * 2 + 1), 0);
                    const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
                    for (int side = 0; side < 4; ++side) {
                        const int nx = x + dx[side], ny = y + dy[side];
                        const bool inside = nx >= 0 && nx < width && ny >= 0 && ny < rows;
                        const uint8_t other = inside ? id_at(nx, ny) : 63;
                        const uint32_t far =
                            inside ? b.depth[static_cast<size_t>(ny * width + nx)] : config.clear_depth;
                        if (other == id || b.depth[o] >= far) continue;
                        if (anti_aliasing) cover[o] = 16;
                        for (int n = 0; n < scale; ++n) {
                            const int px = x - n * dx[side], py = y - n * dy[side];
                            if (px < 0 || px >= width || py < 0 || py >= rows || id_at(px, py) != id) break;
                            uint32_t& c = want[static_cast<size_t>(py * width + px)];
                            c = (c & (31u << 18)) | edge;
                        }
                    }
                }
            for (size_t o = 0; o < b.pixels; ++o) {
                ASSERT_EQ(marked.colour[o], want[o]) << "scale " << scale << " pixel " << o % width << ","
                                                     << o / width << " anti-aliasing " << anti_aliasing;
                ASSERT_EQ(marked.attributes[o][3], cover[o]) << "scale " << scale << " pixel " << o;
            }
        }
}

TEST(Gpu3dFinish, FogDensityAndColour) {
    registers::RenderConfig config;
    for (int i = 0; i < 32; ++i) config.fog_table[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 4);
    config.fog_table[31] = 127;
    config.fog_shift = 9;  // a step is 0x400 of 24-bit depth
    config.fog_offset = 2;  // 0x400
    struct Case {
        uint32_t depth, density;
    };
    const Case cases[] = {{0, 0}, {0x400, 0}, {0x800, 0}, {0xA00, 2}, {0xC00, 4}, {0x400 + 31 * 0x400, 120},
                          {0x400 + 31 * 0x400 + 0x200, 123}, {0x400 + 32 * 0x400, 128}, {0xFFFFFF, 128}};
    for (const auto& c : cases) EXPECT_EQ(finish::fog_density(config, c.depth), c.density) << std::hex << c.depth;
    // Every depth of the curve and past it, on a curve that falls as well as rises, at two step sizes.
    registers::RenderConfig curve = config;
    for (int i = 0; i < 32; ++i) curve.fog_table[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 37 + 11) % 128);
    for (const uint8_t shift : {uint8_t{9}, uint8_t{13}}) {
        curve.fog_shift = shift;
        const uint32_t step = 1u << (19 - shift);
        for (uint32_t z = 0; z < 0x400 + 34 * step; z += 3) {
            const uint32_t dz = z > 0x400 ? z - 0x400 : 0, i = dz / step, f = dz % step;
            uint32_t want = i == 0   ? curve.fog_table[0]
                            : i > 31 ? curve.fog_table[31]
                                     : ((step - f) * curve.fog_table[i - 1] + f * curve.fog_table[i]) / step;
            if (want > 126) want = 128;
            ASSERT_EQ(finish::fog_density(curve, z), want) << std::hex << z << " shift " << int{shift};
        }
    }

    config.fog_colour = 0x7FFF | 0u << 16;
    auto b = pixel::Buffers::make(1, 0, 1);
    b.colour[0] = word6(10, 20, 30, 31);
    b.depth[0] = 0xFFFFFF;
    b.attributes[0] = {1, 0, 0xFF, 0xFF};
    b.colour[1] = word6(10, 20, 30, 31);
    b.depth[1] = 0xFFFFFF;
    b.attributes[1] = {0, 0, 0xFF, 0xFF};
    // A partly covered edge: the pixel beneath is fogged too.
    b.colour[2] = word6(0, 0, 0, 31);
    b.attributes[2] = {0, 0, 0xFF, 12};
    b.colour[2 + b.pixels] = word6(2, 2, 2, 31);
    b.depth[2 + b.pixels] = 0xA00;
    b.attributes[2 + b.pixels] = {1, 0, 0xFF, 0xFF};
    finish::fog(config, b);
    EXPECT_EQ(b.colour[0], word6(63, 63, 63, 0));  // full fog replaces colour and alpha
    EXPECT_EQ(b.colour[1], word6(10, 20, 30, 31));
    EXPECT_EQ(b.colour[2 + b.pixels], word6(2, 2, 2, (31 * 126) >> 7));
    config.fog_alpha_only = 1;
    b.colour[0] = word6(10, 20, 30, 31);
    finish::fog(config, b);
    EXPECT_EQ(b.colour[0], word6(10, 20, 30, 0));
}

// A colour word fogged at density q, worked out channel by channel.
uint32_t fogged_word(uint32_t c, uint32_t q, const uint32_t (&fog)[4], bool alpha_only) {
    uint32_t word = 0;
    for (int channel = 0; channel < 4; ++channel) {
        const uint32_t v = (c >> (6 * channel)) & (channel == 3 ? 31 : 63);
        const uint32_t mixed = (fog[channel] * q + v * (128 - q)) >> 7;
        word |= (alpha_only && channel < 3 ? v : mixed) << (6 * channel);
    }
    return word;
}

// Every density on random colours of fogged and unfogged pixels, against the blend worked out
// channel by channel.
TEST(Gpu3dFinish, FogMixesEachChannelAlone) {
    registers::RenderConfig config;
    for (int i = 0; i < 32; ++i) config.fog_table[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 4 + 3);
    config.fog_shift = 10;  // a step is 0x200, so one density per depth below 0x4000
    config.fog_colour = 0x5A3C | 21u << 16;
    auto b = pixel::Buffers::make(1, 0, 192);
    std::mt19937 random(7);
    for (size_t o = 0; o < b.pixels; ++o) {
        b.colour[o] = static_cast<uint32_t>(random()) & 0x7FFFFF;
        b.depth[o] = static_cast<uint32_t>(random()) % 0x4400;
        b.attributes[o] = {static_cast<uint8_t>(random() % 4 != 0), 0, 0xFF, 0xFF};
    }
    for (const bool alpha_only : {false, true}) {
        config.fog_alpha_only = alpha_only;
        auto fogged = b;
        finish::fog(config, fogged);
        const uint32_t fog[4] = {(0x5A3C & 31) * 2 + 1, ((0x5A3C >> 5) & 31) * 2 + 1, ((0x5A3C >> 10) & 31) * 2 + 1, 21};
        for (size_t o = 0; o < b.pixels; ++o) {
            const uint32_t q = finish::fog_density(config, b.depth[o]), c = b.colour[o];
            uint32_t want = fogged_word(c, q, fog, alpha_only);
            if (!(b.attributes[o][0] & 1)) want = c;
            ASSERT_EQ(fogged.colour[o], want) << "pixel " << o << " density " << q << " alpha only " << alpha_only;
        }
    }
}

// The fog of a band's two layers on curves that start at zero, stay at zero, saturate or fall,
// at the smallest and largest steps and offsets, against each pixel worked out alone: depths on
// and beside every step's start, and past the curve, on the band's own rows only.
TEST(Gpu3dFinish, FogOfEveryCurveShapeStepAndOffset) {
    std::array<uint8_t, 32> rising_late{}, flat{}, saturating{}, falling{};
    for (size_t i = 0; i < 32; ++i) {
        rising_late[i] = static_cast<uint8_t>(i < 7 ? 0 : std::min<size_t>(127, (i - 6) * 9));
        saturating[i] = static_cast<uint8_t>(std::min<size_t>(127, 100 + i * 3));
        falling[i] = static_cast<uint8_t>(127 - i * 4);
    }
    rising_late[7] = 40;  // step 7 climbs steeply from 0
    struct Curve {
        const char* name;
        std::array<uint8_t, 32> table;
    };
    const Curve curves[] = {
        {"rising late", rising_late}, {"flat", flat}, {"saturating", saturating}, {"falling", falling}};
    std::mt19937 random(11);
    for (const auto& curve : curves)
        for (const uint8_t shift : {uint8_t{0}, uint8_t{7}, uint8_t{15}})
            for (const uint16_t offset : {uint16_t{0}, uint16_t{0x155}, uint16_t{0x7FFF}})
                for (const bool alpha_only : {false, true}) {
                    registers::RenderConfig config;
                    config.fog_table = curve.table;
                    config.fog_shift = shift;
                    config.fog_offset = offset;
                    config.fog_alpha_only = alpha_only;
                    config.fog_colour = 0x2DB7 | 13u << 16;
                    auto b = pixel::Buffers::make(1, 10, 6);
                    b.start = 11;  // held rows 0 and 5 are margins
                    b.end = 15;
                    const uint32_t step = 1u << (19 - shift), first = uint32_t{offset} * 0x200;
                    for (size_t o = 0; o < 2 * b.pixels; ++o) {
                        b.colour[o] = static_cast<uint32_t>(random()) & 0x7FFFFF;
                        const uint32_t k = static_cast<uint32_t>(random() % 34);
                        // On and beside a step's start, or anywhere.
                        const uint32_t near_step = first + k * step + static_cast<uint32_t>(random() % 3) - 1;
                        const uint32_t z = random() % 4 == 0 ? static_cast<uint32_t>(random()) : near_step;
                        b.depth[o] = z & 0xFFFFFF;
                        const uint8_t cover[] = {0, 17, 30, 31, 0xFF, 0xFF};
                        b.attributes[o] = {static_cast<uint8_t>(random() % 3 != 0), 0, 0xFF, cover[random() % 6]};
                    }
                    auto fogged = b;
                    finish::fog(config, fogged);
                    const uint32_t fc = config.fog_colour;
                    const uint32_t fog[4] = {texture::expand(fc & 31), texture::expand((fc >> 5) & 31),
                                             texture::expand((fc >> 10) & 31), 13};
                    auto mixed = [&](size_t o) {
                        return fogged_word(b.colour[o], finish::fog_density(config, b.depth[o]), fog, alpha_only);
                    };
                    for (size_t o = 0; o < b.pixels; ++o) {
                        const bool own = o >= 256 && o < 5 * 256;
                        const size_t under = o + b.pixels;
                        const uint32_t top = own && (b.attributes[o][0] & 1) ? mixed(o) : b.colour[o];
                        const bool edge = own && b.attributes[o][3] <= 30 && (b.attributes[under][0] & 1);
                        const uint32_t beneath = edge ? mixed(under) : b.colour[under];
                        ASSERT_EQ(fogged.colour[o], top) << curve.name << " shift " << int{shift} << " offset "
                                                         << offset << " alpha only " << alpha_only << " pixel " << o;
                        ASSERT_EQ(fogged.colour[under], beneath) << curve.name << " shift " << int{shift} << " offset "
                                                                 << offset << " alpha only " << alpha_only
                                                                 << " pixel beneath " << o;
                    }
                }
}

TEST(Gpu3dFinish, AntiAliasing) {
    auto b = pixel::Buffers::make(1, 0, 1);
    const size_t beneath = b.pixels;
    b.colour[0] = word6(40, 40, 40, 31);
    b.attributes[0][3] = 15;
    b.colour[beneath] = 0;
    b.colour[1] = word6(62, 0, 0, 31);
    b.attributes[1][3] = 15;
    b.colour[beneath + 1] = word6(0, 62, 0, 31);
    b.colour[2] = word6(1, 2, 3, 31);
    b.attributes[2][3] = 31;
    finish::anti_alias(b);
    EXPECT_EQ(b.colour[0], word6(40, 40, 40, 15));
    EXPECT_EQ(b.colour[1], word6(31, 31, 0, 31));
    EXPECT_EQ(b.colour[2], word6(1, 2, 3, 31));
}

// Edge pixels of every coverage over random colours, some beneath with alpha 0, on the band's own
// rows only, against each pixel worked out channel by channel.
TEST(Gpu3dFinish, AntiAliasingOfEveryCoverage) {
    auto b = pixel::Buffers::make(2, 3, 4);
    b.start = 3;  // the last held row is a margin
    b.end = 6;
    std::mt19937 random(5);
    for (size_t o = 0; o < 2 * b.pixels; ++o) {
        b.colour[o] = static_cast<uint32_t>(random()) & 0x7FFFFF;
        if (random() % 4 == 0) b.colour[o] &= 0x3FFFF;
        const uint32_t cover = random() % 3 == 0 ? 0xFF : static_cast<uint32_t>(random() % 34);
        b.attributes[o] = {0, 0, 0xFF, static_cast<uint8_t>(cover)};
    }
    auto mixed = b;
    finish::anti_alias(mixed);
    for (size_t o = 0; o < b.pixels; ++o) {
        const uint32_t c = b.attributes[o][3], t = b.colour[o], u = b.colour[o + b.pixels];
        uint32_t want = t;
        if (o < 3 * 512 && c <= 30) {
            want = 0;
            const bool beneath_clear = ((u >> 18) & 31) == 0;
            for (int channel = 0; channel < 4; ++channel) {
                const uint32_t mask = channel == 3 ? 31 : 63;
                const uint32_t tv = (t >> (6 * channel)) & mask, uv = (u >> (6 * channel)) & mask;
                const uint32_t v = beneath_clear && channel < 3 ? tv : (tv * (c + 1) + uv * (31 - c)) >> 5;
                want |= v << (6 * channel);
            }
        }
        ASSERT_EQ(mixed.colour[o], want) << "pixel " << o << " coverage " << c;
        ASSERT_EQ(mixed.colour[o + b.pixels], u) << "pixel beneath " << o;
    }
}

// ---------------------------------------------------------------- scenes through the command queue

struct Gx {
    Gpu3d g;

    void cmd(uint8_t command, std::initializer_list<uint32_t> params = {}) {
        uint32_t port = 0x400 + 4u * command;
        if (params.size() == 0) g.write_word(port, 0, ~0u);
        for (uint32_t p : params) g.write_word(port, p, ~0u);
    }
    void reg32(uint32_t offset, uint32_t value) { g.write_word(offset, value, ~0u); }
    static uint32_t f(double v) { return static_cast<uint32_t>(static_cast<int32_t>(v * 4096)) & 0xFFFF; }
    void vtx(double x, double y, double z) { cmd(0x23, {f(x) | f(y) << 16, f(z)}); }
    void colour(uint32_t c15) { cmd(0x20, {c15}); }
    void texcoord(int s, int t) { cmd(0x22, {(static_cast<uint32_t>(s * 16) & 0xFFFF) | static_cast<uint32_t>(t * 16) << 16}); }
    void begin(uint32_t type, uint32_t attributes) {
        cmd(0x29, {attributes});
        cmd(0x40, {type});
    }
    void identities() {
        for (uint32_t m : {0u, 2u, 3u}) {
            cmd(0x10, {m});
            cmd(0x15);
        }
    }
    void swap(uint32_t parameter = 0) {
        cmd(0x50, {parameter});
        g.vblank();
    }
};

constexpr uint32_t BOTH = 0xC0;
uint32_t attr(uint32_t alpha, uint32_t id, uint32_t extra = 0) { return BOTH | alpha << 16 | id << 24 | extra; }

// The first scene: a Gouraud triangle, a textured quad behind it and a translucent quad in front,
// with edge marking and alpha blending.
void basic_scene(Gx& gx, emu_nds::vram::Vram& vram) {
    vram.set_control(0, 0x83);  // bank A: texture slot 0
    for (uint32_t v = 0; v < 8; ++v)
        for (uint32_t u = 0; u < 8; ++u) {
            uint16_t c = ((u ^ v) & 4) ? 0xFFFF : 0x8000 | 0x1F << 5 | 8;
            vram.banks[0][(v * 8 + u) * 2] = static_cast<uint8_t>(c);
            vram.banks[0][(v * 8 + u) * 2 + 1] = static_cast<uint8_t>(c >> 8);
        }
    gx.g.write_control(0x29, 0xFFFF);  // texture mapping, blending, edge marking
    gx.reg32(0x350, 0x4 | 0x4u << 5 | 0xCu << 10 | 31u << 16 | 63u << 24);
    gx.reg32(0x354, 0x7FFF);
    gx.reg32(0x330, 0x03FF);  // edge colour 0: yellow
    gx.identities();

    gx.cmd(0x2A, {(7u << 26) | (3u << 16)});  // direct colour 8 x 8, repeating
    gx.begin(1, attr(31, 2));
    gx.colour(0x7FFF);
    gx.texcoord(0, 0), gx.vtx(-0.9, 0.9, 0.5);
    gx.texcoord(0, 32), gx.vtx(-0.9, -0.2, 0.5);
    gx.texcoord(32, 32), gx.vtx(0.2, -0.2, 0.5);
    gx.texcoord(32, 0), gx.vtx(0.2, 0.9, 0.5);

    gx.cmd(0x2A, {0});
    gx.begin(0, attr(31, 1));
    gx.colour(0x001F), gx.vtx(-0.8, -0.6, 0.2);
    gx.colour(0x03E0), gx.vtx(0.6, -0.8, 0.2);
    gx.colour(0x7C00), gx.vtx(0.0, 0.8, 0.2);

    gx.begin(1, attr(12, 3));
    gx.colour(0x7FE0);
    gx.vtx(0.0, 0.3, -0.5), gx.vtx(0.0, -0.9, -0.5), gx.vtx(0.9, -0.9, -0.5), gx.vtx(0.9, 0.3, -0.5);
    gx.swap();
}

// The second scene: highlight shading, fog, anti-aliasing, a wireframe quad and a shadow.
void effects_scene(Gx& gx, emu_nds::vram::Vram&) {
    gx.g.write_control(0x029A, 0xFFFF);  // highlight, blending, anti-aliasing, fog, fog shift 2
    gx.reg32(0x350, 0x0842 | 0x8000 | 31u << 16);
    gx.reg32(0x354, 0x7FFF);
    gx.reg32(0x358, 0x5294 | 31u << 16);  // fog colour
    gx.reg32(0x35C, 0x6000);               // fog offset
    for (uint32_t i = 0; i < 32; i += 4) {
        uint32_t w = 0;
        for (uint32_t k = 0; k < 4; ++k) w |= std::min(127u, (i + k) * 4) << (8 * k);
        gx.reg32(0x360 + i, w);
    }
    for (uint32_t i = 0; i < 32; i += 2)
        gx.reg32(0x380 + 2 * i, (i / 2) | (i / 2 + 16) << 5 | ((i + 1) / 2) << 21 | (i / 2) << 26);
    gx.identities();

    gx.begin(0, attr(31, 5, 0x20 | 0x8000));  // toon mode, fog
    gx.colour(0x001F), gx.vtx(-0.95, 0.9, -0.6);
    gx.colour(0x0008), gx.vtx(-0.95, -0.9, 0.9);
    gx.colour(0x0010), gx.vtx(0.3, 0.1, 0.1);

    gx.begin(0, attr(31, 9));  // a slanted opaque triangle with anti-aliased edges
    gx.colour(0x03E0), gx.vtx(0.1, 0.7, -0.2);
    gx.colour(0x03FF), gx.vtx(0.95, 0.5, -0.2);
    gx.colour(0x7C1F), gx.vtx(0.4, -0.85, -0.2);

    gx.begin(1, attr(0, 12));  // wireframe
    gx.colour(0x7FFF);
    gx.vtx(-0.5, -0.3, -0.7), gx.vtx(0.2, -0.3, -0.7), gx.vtx(0.2, -0.8, -0.7), gx.vtx(-0.5, -0.8, -0.7);

    // A shadow volume: its mask where the scene is nearer, then a dark shadow over the triangle.
    gx.begin(1, attr(1, 0, 0x30));
    gx.colour(0);
    gx.vtx(-0.7, 0.6, 0.95), gx.vtx(-0.7, 0.0, 0.95), gx.vtx(0.0, 0.0, 0.95), gx.vtx(0.0, 0.6, 0.95);
    gx.begin(1, attr(20, 30, 0x30));
    gx.vtx(-0.7, 0.6, -0.9), gx.vtx(-0.7, 0.0, -0.9), gx.vtx(0.0, 0.0, -0.9), gx.vtx(0.0, 0.6, -0.9);
    gx.swap(1);  // manual translucent order: the mask before the shadow
}

// The rendered 3D picture of a renderer's bands (native or scaled), as 0xFFRRGGBB.
std::vector<uint32_t> band_picture(const std::vector<render::Band>& list, int scale) {
    const size_t w = 256 * static_cast<size_t>(scale);
    std::vector<uint32_t> out(w * 192 * static_cast<size_t>(scale), 0xFF000000u);
    for (const auto& band : list) {
        const auto& b = *band.buffers;
        for (int line = band.start; line < band.end; ++line)
            for (size_t x = 0; x < w; ++x) {
                uint32_t c = b.colour[static_cast<size_t>(line - b.first_row) * w + x];
                auto to8 = [](uint32_t v) { return (v << 2) | (v >> 4); };
                out[static_cast<size_t>(line) * w + x] =
                    0xFF000000u | to8(c & 63) << 16 | to8((c >> 6) & 63) << 8 | to8((c >> 12) & 63);
            }
    }
    return out;
}

void keep_png(const std::string& name, const std::vector<uint32_t>& pixels, int scale) {
    picture::keep_png(name, pixels, 256 * scale, 192 * scale);
}

struct Golden {
    const char* name;
    void (*scene)(Gx&, emu_nds::vram::Vram&);
    uint32_t scale1, scale2;
};

class Gpu3dScene : public ::testing::TestWithParam<Golden> {};

TEST_P(Gpu3dScene, DrawsItsPicture) {
    const Golden& golden = GetParam();
    Gx gx;
    emu_nds::vram::Vram vram;
    golden.scene(gx, vram);
    auto& renderer = gx.g.renderer();
    renderer.set_scale(2);
    gx.g.render_frame(vram);
    renderer.receive_all();
    auto native = band_picture(renderer.bands, 1);
    auto scaled = band_picture(renderer.scaled_bands, 2);
    keep_png(std::string(golden.name) + "-1", native, 1);
    keep_png(std::string(golden.name) + "-2", scaled, 2);
    EXPECT_EQ(crc32(native), golden.scale1) << std::hex << crc32(native);
    EXPECT_EQ(crc32(scaled), golden.scale2) << std::hex << crc32(scaled);

    // The same frame again gives the same picture; the lines the display takes are the bands' rows.
    gx.g.render_frame(vram);
    renderer.receive_all();
    EXPECT_EQ(crc32(band_picture(renderer.bands, 1)), golden.scale1);
    const uint32_t* line = gx.g.native_line(100);
    const auto& band = renderer.bands[4];
    EXPECT_EQ(line, band.buffers->colour.data() + (100 - band.buffers->first_row) * 256);
}

INSTANTIATE_TEST_SUITE_P(Scenes, Gpu3dScene,
                         ::testing::Values(Golden{"basic", basic_scene, 0xc572ec92, 0x29b2388e},
                                           Golden{"effects", effects_scene, 0x6147ea54, 0xf296f9aa}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Gpu3dRenderer, DroppedWithJobsInFlight) {
    // Dropping a renderer (and its pool) while a frame is out never hangs and never crashes.
    for (int round = 0; round < 9; ++round) {
        Gx gx;
        emu_nds::vram::Vram vram;
        basic_scene(gx, vram);
        gx.g.renderer().set_scale(std::array{1, 2, 8}[round % 3]);
        gx.g.render_frame(vram);
    }
    // The largest scale draws the same scene: flat areas keep their colours.
    {
        Gx gx;
        emu_nds::vram::Vram vram;
        basic_scene(gx, vram);
        auto& renderer = gx.g.renderer();
        renderer.set_scale(8);
        gx.g.render_frame(vram);
        renderer.receive_all();
        auto native = band_picture(renderer.bands, 1);
        auto large = band_picture(renderer.scaled_bands, 8);
        EXPECT_EQ(large[(150 * 8 + 4) * 2048 + 235 * 8 + 4], native[150 * 256 + 235]);
        EXPECT_EQ(large[(5 * 8 + 4) * 2048 + 250 * 8 + 4], native[5 * 256 + 250]);
    }
    // A copied engine starts with its own renderer at the same scale and compares equal.
    Gx gx;
    gx.g.renderer().set_scale(3);
    Gpu3d copy = gx.g;
    EXPECT_EQ(copy.renderer().scale, 3);
    EXPECT_NE(&copy.renderer(), &gx.g.renderer());
    EXPECT_TRUE(copy == gx.g);
    copy.registers.control = 1;
    EXPECT_FALSE(copy == gx.g);
}

}  // namespace

namespace {

TEST(Gpu3dScene, TexturePagesFromBanks) {
    // One bank under a page is copied straight; two overlapping banks read as their OR; no bank reads 0.
    emu_nds::vram::Vram vram;
    vram.set_control(0, 0x83);  // A: texture slot 0
    vram.set_control(1, 0x83);  // B: texture slot 0 as well
    vram.set_control(2, 0x8B);  // C: texture slot 1
    vram.banks[0][0x10] = 0x0F;
    vram.banks[1][0x10] = 0x30;
    vram.banks[2][0x2000] = 0x77;
    std::vector<uint8_t> copy(render::TEXTURE_BYTES, 0xEE);
    uint64_t loaded = 0;
    render::load(vram, emu_nds::vram::Texture, copy, loaded, 0, 0x2000);
    render::load(vram, emu_nds::vram::Texture, copy, loaded, 0x22000, 0x10);
    render::load(vram, emu_nds::vram::Texture, copy, loaded, 0x7E000, 0x4000);  // wraps to page 0
    EXPECT_EQ(copy[0x10], 0x3F);
    EXPECT_EQ(copy[0x22000], 0x77);
    EXPECT_EQ(copy[0x7E000], 0x00);  // slot 3: nothing mapped
    EXPECT_EQ(copy[0x4000], 0xEE);   // not asked for
    EXPECT_EQ(loaded, (uint64_t{1} << 0) | (uint64_t{1} << 17) | (uint64_t{1} << 63));
}

}  // namespace

namespace {

TEST(Gpu3dRaster, SpanInterpolation) {
    // A wide span whose ends differ in w: depth is screen-linear unless the list uses w, colours
    // and texture coordinates always follow the perspective fraction.
    struct Recording : raster::Target {
        std::vector<raster::Fragment> seen = std::vector<raster::Fragment>(256 * 192);
        std::vector<bool> hit = std::vector<bool>(256 * 192);
        bool test(size_t&, uint32_t) override { return true; }
        void shade(size_t index, const raster::Fragment& f) override {
            seen.at(index) = f;
            hit.at(index) = true;
        }
    };
    auto vertex = [](int x, int y, int w, uint32_t depth, uint8_t red, int s) {
        emu_nds::gpu3d::polygon::ScreenVertex v;
        v.x = x, v.y = y, v.w = w, v.depth = depth, v.r = red, v.s = s;
        return v;
    };
    for (bool from_w : {false, true}) {
        std::vector<emu_nds::gpu3d::polygon::ScreenVertex> vs = {
            vertex(3, 10, 100, 0x1000, 0, 0), vertex(250, 10, 4000, 0xF00000, 63, 4096),
            vertex(250, 12, 4000, 0xF00000, 63, 4096), vertex(3, 12, 100, 0x1000, 0, 0)};
        raster::Points points;
        size_t n = raster::prepare(vs.data(), vs.size(), 1, points);
        Recording target;
        raster::fill(points, n, raster::Band{1, 0, 192}, from_w, target);
        const int y = 11;
        const int64_t lx = 3 * 65536, rx = 250 * 65536, total = rx - lx;
        const int64_t lw = points[0].w, rw = points[1].w;
        for (int k = 3; k < 250; ++k) {
            const size_t index = static_cast<size_t>(y * 256 + k);
            ASSERT_TRUE(target.hit[index]) << k;
            const int64_t d = int64_t{k} * 65536 + 32768 - lx;
            const int64_t f = (d * lw * 65536) / (d * lw + (total - d) * rw);
            const int64_t dz = 0xF00000 - 0x1000;
            const int64_t depth = from_w ? 0x1000 + ((f * dz) >> 16) : 0x1000 + d * dz / total;
            const auto& got = target.seen[index];
            EXPECT_EQ(got.depth, static_cast<uint32_t>(depth)) << from_w << " " << k;
            EXPECT_EQ(got.colour & 63, static_cast<uint32_t>((f * 63 * 256 >> 16) >> 8)) << k;
            EXPECT_EQ(got.s, static_cast<int32_t>((f * 4096 * 256 >> 16) >> 8)) << k;
        }
    }
}

}  // namespace
