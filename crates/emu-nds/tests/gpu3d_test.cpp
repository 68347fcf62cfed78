// The 3D geometry engine driven through its command queue: packed and port writes, the halt at
// swap, matrix stacks, lighting, texture coordinates, primitive assembly, clipping and RAM limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "emu_nds/gpu3d.hpp"
#include "emu_nds/gpu3d/render.hpp"
#include "emu_nds/gpu3d/render/raster.hpp"
#include "emu_nds/gpu3d/render/scene.hpp"
#include "emu_nds/gpu3d/render/workers.hpp"
#include "emu_nds/vram.hpp"

namespace {

using emu_nds::gpu3d::Gpu3d;

constexpr uint32_t ONE = 4096;

struct Gx {
    Gpu3d g;

    // A command through its own port: one write per parameter, or one write of 0.
    void cmd(uint8_t command, std::initializer_list<uint32_t> params = {}) {
        uint32_t port = 0x400 + 4u * command;
        if (params.size() == 0) g.write_word(port, 0, ~0u);
        for (uint32_t p : params) g.write_word(port, p, ~0u);
    }
    void packed(uint32_t w) { g.write_word(0x400, w, ~0u); }
    uint32_t reg(uint32_t offset) const { return g.read_register(offset); }
    uint32_t stack_level() const { return (reg(0x600) >> 8) & 0x1F; }
    bool stack_error() const { return (reg(0x600) >> 15) & 1; }
    uint32_t polygons() const { return reg(0x604) & 0xFFFF; }
    uint32_t charged() const { return reg(0x604) >> 16; }
    const auto& back() const { return g.geometry.back; }

    // Vertex with 4.12 coordinates.
    void vtx(int x, int y, int z = 0) {
        cmd(0x23, {static_cast<uint16_t>(x) | static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16,
                   static_cast<uint16_t>(z)});
    }
    void begin(uint32_t type, uint32_t attributes) {
        cmd(0x29, {attributes});
        cmd(0x40, {type});
    }
};

uint32_t xyz10(int x, int y, int z) {
    return (static_cast<uint32_t>(x) & 0x3FF) | (static_cast<uint32_t>(y) & 0x3FF) << 10 |
           (static_cast<uint32_t>(z) & 0x3FF) << 20;
}

constexpr uint32_t BOTH_FACES = 0xC0;
constexpr uint32_t OPAQUE = 31u << 16;

TEST(Gpu3dFifo, PackedWordsUnpackAndWaitForParameters) {
    Gx gx;
    gx.cmd(0x10, {1});  // position mode
    gx.packed(0);  // nothing
    EXPECT_EQ(gx.stack_level(), 0u);
    gx.packed(0x11FF11);  // push, invalid byte skipped, push
    EXPECT_EQ(gx.stack_level(), 2u);

    // VTX_16 first: the push waits for both vertex parameters.
    gx.packed(0x1123);
    gx.packed(0x11111111);  // a parameter, not commands
    EXPECT_EQ(gx.stack_level(), 2u);
    gx.packed(0);
    EXPECT_EQ(gx.stack_level(), 3u);
    EXPECT_EQ(gx.g.geometry.last_x, 0x1111);
    gx.packed(0x11);  // a fresh packed word
    EXPECT_EQ(gx.stack_level(), 4u);

    // 0x2315: identity runs at once, then two parameters feed VTX_16.
    gx.cmd(0x1B, {2 * ONE, ONE, ONE});
    gx.packed(0x2315);
    EXPECT_EQ(gx.reg(0x640), ONE);
    gx.packed(0x00050004);
    gx.packed(0x0006);
    EXPECT_EQ(gx.g.geometry.last_x, 4);
    EXPECT_EQ(gx.g.geometry.last_y, 5);
    EXPECT_EQ(gx.g.geometry.last_z, 6);
    EXPECT_EQ(gx.g.queued(), 0u);
}

TEST(Gpu3dFifo, InterruptedParametersAreAbandoned) {
    Gx gx;
    gx.cmd(0x10, {1});
    gx.g.write_word(0x400 + 4 * 0x1B, 5 * ONE, ~0u);  // one scale parameter
    gx.cmd(0x20, {0x1F});  // another command breaks the run
    gx.cmd(0x1B, {2 * ONE, 3 * ONE, ONE});
    EXPECT_EQ(gx.reg(0x640), 2 * ONE);
    EXPECT_EQ(gx.reg(0x640 + 4 * 5), 3 * ONE);
    // Two commands of one number in a row both run.
    gx.cmd(0x1B, {2 * ONE, ONE, ONE});
    gx.cmd(0x1B, {2 * ONE, ONE, ONE});
    EXPECT_EQ(gx.reg(0x640), 8 * ONE);
    // Invalid port numbers push nothing.
    gx.g.write_word(0x400 + 4 * 0x42, 0, ~0u);
    EXPECT_EQ(gx.g.queued(), 0u);
}

TEST(Gpu3dFifo, SwapHaltsUntilVblankAndExchangesLists) {
    Gx gx;
    gx.begin(0, BOTH_FACES | OPAQUE);
    gx.vtx(0, 0);
    gx.vtx(0x400, 0);
    gx.vtx(0, 0x400);
    EXPECT_EQ(gx.polygons(), 1u);
    gx.cmd(0x50, {2});
    uint32_t st = gx.reg(0x600);
    EXPECT_TRUE(st & (1u << 27));  // busy though nothing is queued
    EXPECT_TRUE(st & (1u << 26));
    for (int i = 0; i < 4; ++i) gx.cmd(0x41);
    st = gx.reg(0x600);
    EXPECT_EQ((st >> 16) & 0x1FF, 0u);
    EXPECT_TRUE(st & (1u << 26));
    for (int i = 4; i < 132; ++i) gx.cmd(0x41);
    st = gx.reg(0x600);
    EXPECT_EQ((st >> 16) & 0x1FF, 128u);
    EXPECT_FALSE(st & (1u << 25));
    EXPECT_FALSE(st & (1u << 26));
    gx.cmd(0x50, {0});  // a second swap waits in the queue

    gx.g.vblank();
    EXPECT_EQ(gx.g.front.polygons.size(), 1u);
    EXPECT_FALSE(gx.g.front.depth_from_w);
    EXPECT_TRUE(gx.back().depth_from_w);
    EXPECT_EQ(gx.reg(0x604), 0u);
    EXPECT_EQ(gx.g.queued(), 0u);
    EXPECT_TRUE(gx.reg(0x600) & (1u << 27));  // halted again by the queued swap

    // The list rendered after the next exchange keeps the flags it was collected with.
    gx.g.vblank();
    EXPECT_TRUE(gx.g.front.depth_from_w);
    EXPECT_FALSE(gx.back().depth_from_w);

    // A list collected after a parameter-2 swap takes w as depth.
    Gx w;
    w.cmd(0x50, {2});
    w.g.vblank();
    w.begin(0, BOTH_FACES | OPAQUE);
    w.vtx(0, 0);
    w.vtx(0x400, 0);
    w.vtx(0, 0x400);
    ASSERT_EQ(w.back().vertices.size(), 3u);
    EXPECT_EQ(w.back().vertices[0].depth, ONE);
}

TEST(Gpu3dRegisters, ReadBackValues) {
    Gx gx;
    gx.g.write_word(0x330, 0x12345678, ~0u);
    EXPECT_EQ(gx.g.registers.bytes[0], 0x78);
    EXPECT_EQ(gx.reg(0x330), 0u);
    EXPECT_EQ(gx.reg(0x320), 46u);
    gx.g.write_control(0xFFFF, 0xFFFF);
    EXPECT_EQ(gx.reg(0x060), 0x4FFFu);
    gx.g.write_word(0x610, 0xFFFF, ~0u);
    EXPECT_EQ(gx.g.geometry.one_dot_depth, 0x7FFF);
    EXPECT_EQ(gx.reg(0x610), 0u);
    gx.g.write_word(0x600, 0x80000000u, ~0u);
    EXPECT_EQ(gx.reg(0x600) >> 30, 2u);
}

TEST(Gpu3dMatrix, StackErrorsAndPointers) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, uint32_t>> commands;  // (command, parameter) after MTX_MODE
        uint32_t mode;
        bool error;
        uint32_t level;       // GXSTAT bits 8-12
        uint32_t projection;  // GXSTAT bit 13
    };
    const std::vector<Case> cases = {
        {"projection push once", {{0x11, 0}}, 0, false, 0, 1},
        {"projection push twice", {{0x11, 0}, {0x11, 0}}, 0, true, 0, 0},
        {"projection pop at 0", {{0x12, 0}}, 0, true, 0, 1},
        {"texture push twice", {{0x11, 0}, {0x11, 0}}, 3, true, 0, 0},
        {"position pop 1 at 0", {{0x12, 1}}, 1, true, 31, 0},
        {"position pop -1 pushes", {{0x12, 0x3F}}, 2, false, 1, 0},
        {"store slot 31", {{0x13, 31}}, 1, true, 0, 0},
        {"restore slot 31", {{0x14, 31}}, 1, true, 0, 0},
        {"store slot 30", {{0x13, 30}}, 1, false, 0, 0},
    };
    for (const auto& c : cases) {
        Gx gx;
        gx.cmd(0x10, {c.mode});
        for (auto [command, p] : c.commands) gx.cmd(command, {p});
        EXPECT_EQ(gx.stack_error(), c.error) << c.name;
        EXPECT_EQ(gx.stack_level(), c.level) << c.name;
        EXPECT_EQ((gx.reg(0x600) >> 13) & 1, c.projection) << c.name;
    }

    // Pushing to 31 errs and writes slot 31; at 32 the slot wraps to 0.
    Gx gx;
    gx.cmd(0x10, {1});
    for (int i = 0; i < 31; ++i) gx.cmd(0x11);
    EXPECT_FALSE(gx.stack_error());
    gx.cmd(0x1B, {3 * ONE, ONE, ONE});
    gx.cmd(0x11);
    EXPECT_TRUE(gx.stack_error());
    EXPECT_EQ(gx.g.geometry.matrices.position_stack[31].m[0], static_cast<int32_t>(3 * ONE));
    EXPECT_EQ(gx.stack_level(), 0u);  // pointer 32
    gx.cmd(0x11);
    EXPECT_EQ(gx.g.geometry.matrices.position_stack[0].m[0], static_cast<int32_t>(3 * ONE));

    // Popping 1 at pointer 0 loads slot 31.
    Gx pop;
    pop.cmd(0x10, {1});
    pop.cmd(0x1B, {5 * ONE, ONE, ONE});
    pop.cmd(0x13, {31});
    pop.cmd(0x15);
    pop.cmd(0x12, {1});
    EXPECT_EQ(pop.reg(0x640), 5 * ONE);

    // GXSTAT bit 15 clears the error and both one-slot pointers.
    Gx clear;
    clear.cmd(0x11);
    clear.cmd(0x11);
    clear.cmd(0x11);
    clear.cmd(0x10, {3});
    clear.cmd(0x11);
    ASSERT_TRUE(clear.stack_error());
    clear.g.write_word(0x600, 0x8000, ~0u);
    EXPECT_FALSE(clear.stack_error());
    EXPECT_EQ(clear.g.geometry.matrices.projection_pointer, 0);
    EXPECT_EQ(clear.g.geometry.matrices.texture_pointer, 0);
}

TEST(Gpu3dMatrix, ModesMultiplyTheRightMatrices) {
    Gx gx;
    gx.cmd(0x10, {2});
    gx.cmd(0x1B, {2 * ONE, 2 * ONE, 2 * ONE});  // scale: position only
    EXPECT_EQ(gx.reg(0x640), 2 * ONE);
    EXPECT_EQ(gx.reg(0x680), ONE);  // vector matrix untouched
    gx.cmd(0x1A, {0, ONE, 0, static_cast<uint32_t>(-int32_t(ONE)), 0, 0, 0, 0, ONE});  // rotation: both
    EXPECT_EQ(gx.reg(0x680), 0u);
    EXPECT_EQ(gx.reg(0x684), ONE);
    gx.cmd(0x1C, {ONE, 0, 0});  // translation, taken through the rotation and scale
    EXPECT_EQ(gx.reg(0x640 + 4 * 12), 0u);
    EXPECT_EQ(gx.reg(0x640 + 4 * 13), 2 * ONE);
    // The product x * current: a later scale leaves an earlier translation unscaled.
    gx.cmd(0x10, {1});
    gx.cmd(0x15);
    gx.cmd(0x1C, {ONE, 0, 0});
    gx.cmd(0x1B, {2 * ONE, 2 * ONE, 2 * ONE});
    EXPECT_EQ(gx.reg(0x640 + 4 * 12), ONE);
    EXPECT_EQ(gx.reg(0x640), 2 * ONE);

    // A read of a stale clip matrix computes it without storing it.
    gx.cmd(0x10, {0});
    gx.cmd(0x1B, {3 * ONE, ONE, ONE});
    EXPECT_TRUE(gx.g.geometry.matrices.clip_stale);
    EXPECT_EQ(gx.reg(0x640), 6 * ONE);
    EXPECT_TRUE(gx.g.geometry.matrices.clip_stale);

    // MTX_LOAD_4x3 fills the last column with (0, 0, 0, 1).
    Gx load;
    load.cmd(0x10, {1});
    load.cmd(0x17, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(load.g.geometry.matrices.position.m,
              (std::array<int32_t, 16>{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 4096}));
}

TEST(Gpu3dLighting, DiffuseAmbientSpecularAndEmission) {
    // Light 0 shines along -z with colour white; normals are unit z (511/512) either way.
    auto setup = [](Gx& gx, uint32_t attributes) {
        gx.cmd(0x10, {2});
        gx.cmd(0x32, {xyz10(0, 0, -512)});
        gx.cmd(0x33, {0x7FFF});
        gx.begin(0, attributes);
    };
    struct Case {
        const char* name;
        uint32_t lights, dif_amb, spe_emi;
        int normal_z;
        uint16_t colour;
    };
    const std::vector<Case> cases = {
        // No light enabled: emission only.
        {"emission only", 0, 0x7FFF7FFF, 3u << 16 | 4u << 21 | 5u << 26, 511, 3 | 4 << 5 | 5 << 10},
        // Facing away: each light adds colour x ambient (31 * 16 / 32 = 15).
        {"facing away", 1, 16u << 16 | 16u << 21 | 16u << 26 | 31, (2u << 16) | 31, -511, 17 | 15 << 5 | 15 << 10},
        // Facing the light: full diffuse, 31 * 4088 * 31 >> 17 = 29.
        {"diffuse", 1, 31, 0, 511, 29},
        // Straight along the half-way vector, table off: specular level 16 * 255.
        {"specular", 1, 0, 31, 511, 29},
        // Table on and all zero: no specular light.
        {"specular table", 1, 0, 31 | 0x8000, 511, 0},
    };
    for (const auto& c : cases) {
        Gx gx;
        setup(gx, c.lights);
        gx.cmd(0x30, {c.dif_amb});
        gx.cmd(0x31, {c.spe_emi});
        gx.cmd(0x21, {xyz10(0, 0, c.normal_z)});
        EXPECT_EQ(gx.g.geometry.colour, c.colour) << c.name;
    }
}

TEST(Gpu3dTexcoord, GenerationModes) {
    Gx gx;
    gx.cmd(0x22, {0x00200010});
    EXPECT_EQ(gx.g.geometry.s, 0x10);
    EXPECT_EQ(gx.g.geometry.t, 0x20);
    // Mode 1: a texture matrix whose products overflow wraps.
    gx.cmd(0x10, {3});
    gx.cmd(0x1B, {0x40000000, ONE, ONE});
    gx.cmd(0x2A, {1u << 30});
    gx.cmd(0x22, {0x7FFF});  // 0x40000000 * 0x7FFF wraps to 0xC0000000 -> bits 12-27 = 0
    EXPECT_EQ(gx.g.geometry.s, 0);
    gx.cmd(0x1B, {0x1000, ONE, ONE});  // (0x40000 ...) scale shrinks by 4096 -> 0x40000
    // Mode 3: each vertex derives its coordinates from its position.
    Gx v;
    v.cmd(0x10, {3});
    v.cmd(0x1B, {1 << 24, 1 << 24, ONE});
    v.cmd(0x2A, {3u << 30});
    v.cmd(0x22, {0x00010001});
    v.begin(0, BOTH_FACES);
    v.vtx(5, 7);
    EXPECT_EQ(v.g.geometry.s, 6);
    EXPECT_EQ(v.g.geometry.pending[0].v[4], 6);
    // Mode 2: the normal drives them.
    Gx n;
    n.cmd(0x10, {3});
    n.cmd(0x1B, {1 << 21, 1 << 21, ONE});
    n.cmd(0x2A, {2u << 30});
    n.cmd(0x22, {0});
    n.cmd(0x21, {xyz10(-3, 9, 0)});
    EXPECT_EQ(n.g.geometry.s, -3);
    EXPECT_EQ(n.g.geometry.t, 9);
}

TEST(Gpu3dPolygons, ViewportAndDepthOfTheCentre) {
    Gx gx;
    gx.begin(0, BOTH_FACES | OPAQUE);
    gx.vtx(0, 0);
    gx.vtx(0x800, 0);
    gx.vtx(0, 0x800);
    ASSERT_EQ(gx.back().vertices.size(), 3u);
    const auto& v = gx.back().vertices;
    EXPECT_EQ(v[0].x, 128);
    EXPECT_EQ(v[0].y, 96);
    EXPECT_EQ(v[0].depth, 0x7FFE00u);
    EXPECT_EQ(v[0].subpixel, (std::pair<int32_t, int32_t>{128 * 256, 96 * 256}));
    EXPECT_EQ(v[1].x, 192);
    EXPECT_EQ(v[2].y, 48);
    EXPECT_EQ(v[0].r, 63);  // white widened to 6 bits
    const auto& p = gx.back().polygons[0];
    EXPECT_EQ(p.top, 48);
    EXPECT_EQ(p.bottom, 96);
    EXPECT_EQ(p.translucent, 0);
    EXPECT_EQ(p.zero_area, 0);
    // A vertex before any BEGIN_VTXS only sets the last coordinates.
    Gx idle;
    idle.vtx(3, 4, 5);
    EXPECT_EQ(idle.g.geometry.last_z, 5);
    EXPECT_EQ(idle.g.geometry.pending_count, 0);
}

TEST(Gpu3dPolygons, StripsAndCharging) {
    // Triangle strip of five: (0,1,2), (2,1,3), (2,3,4), charging 3 + 1 + 1.
    Gx tri;
    tri.begin(2, BOTH_FACES | OPAQUE);
    const int xs[5] = {0, 0x400, 0, 0x400, 0};
    const int ys[5] = {0, 0, 0x400, 0x400, 0x800};
    for (int i = 0; i < 5; ++i) tri.vtx(xs[i], ys[i]);
    ASSERT_EQ(tri.polygons(), 3u);
    EXPECT_EQ(tri.charged(), 5u);
    const auto& v = tri.back().vertices;
    auto screen_y = [](int y) { return 96 - (y * 96) / 4096; };
    const int expect[3][3] = {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}};
    for (int p = 0; p < 3; ++p)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(v[3 * p + k].y, screen_y(ys[expect[p][k]])) << p << "," << k;
    EXPECT_EQ(v[4].x, 160);  // (2,1,3): vertex 1 second

    // Quad strip of six: (0,1,3,2), (2,3,5,4), charging 4 + 2.
    Gx quad;
    quad.begin(3, BOTH_FACES | OPAQUE);
    for (int i = 0; i < 3; ++i) {
        quad.vtx(0, i * 0x400);
        quad.vtx(0x400, i * 0x400);
    }
    ASSERT_EQ(quad.polygons(), 2u);
    EXPECT_EQ(quad.charged(), 6u);
    EXPECT_EQ(quad.back().vertices[2].x, 160);  // vertex 3 third
    EXPECT_EQ(quad.back().vertices[2].y, 72);

    // The middle triangle faces away and is culled: the third charges all three vertices.
    Gx cull;
    cull.begin(2, 0x80 | OPAQUE);
    cull.vtx(0, 0);
    cull.vtx(0x400, 0);
    cull.vtx(0, 0x400);
    cull.vtx(-0x400, 0);
    cull.vtx(0x400, 0x400);
    EXPECT_EQ(cull.polygons(), 2u);
    EXPECT_EQ(cull.charged(), 6u);
}

TEST(Gpu3dPolygons, FacingCases) {
    struct Case {
        const char* name;
        uint32_t type, attributes;
        std::vector<std::pair<int, int>> points;
        uint32_t kept;
    };
    const std::vector<Case> cases = {
        {"front kept", 0, 0x80, {{0, 0}, {0x400, 0}, {0, 0x400}}, 1},
        {"front culled", 0, 0x40, {{0, 0}, {0x400, 0}, {0, 0x400}}, 0},
        {"back kept", 0, 0x40, {{0, 0}, {0, 0x400}, {0x400, 0}}, 1},
        {"back culled", 0, 0x80, {{0, 0}, {0, 0x400}, {0x400, 0}}, 0},
        {"collinear always", 0, 0, {{0, 0}, {0x400, 0}, {0x800, 0}}, 1},
        {"quad decides by 0,2,3", 1, 0x80, {{0, 0}, {0x400, 0}, {0x800, 0}, {0, 0x400}}, 1},
        {"quad decides by 0,2,3 back", 1, 0x40, {{0, 0}, {0x400, 0}, {0x800, 0}, {0, 0x400}}, 0},
    };
    for (const auto& c : cases) {
        Gx gx;
        gx.begin(c.type, c.attributes | OPAQUE);
        for (auto [x, y] : c.points) gx.vtx(x, y);
        EXPECT_EQ(gx.polygons(), c.kept) << c.name;
    }
    Gx z;
    z.begin(0, 0);
    for (int i = 0; i < 3; ++i) z.vtx(0x400 * i, 0);
    EXPECT_EQ(z.back().polygons[0].zero_area, 1);
}

TEST(Gpu3dPolygons, ClippingAgainstTheViewVolume) {
    // Crossing x = w: a quad (0,0), (w,0), (w,w/4), (0,w/2) on screen.
    Gx gx;
    gx.begin(0, BOTH_FACES | OPAQUE);
    gx.cmd(0x20, {0x001F});
    gx.vtx(0, 0);
    gx.cmd(0x20, {0x7C00});
    gx.vtx(0x2000, 0);
    gx.vtx(0, 0x800);
    ASSERT_EQ(gx.polygons(), 1u);
    const auto& v = gx.back().vertices;
    ASSERT_EQ(v.size(), 4u);
    const int expect[4][2] = {{128, 96}, {256, 96}, {256, 72}, {128, 48}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(v[i].x, expect[i][0]) << i;
        EXPECT_EQ(v[i].y, expect[i][1]) << i;
    }
    EXPECT_EQ(v[1].r, 32);  // halfway from red to blue, interpolated from the inside vertex
    EXPECT_EQ(v[1].b, 31);
    EXPECT_EQ(gx.charged(), 4u);

    // Beyond the far plane: dropped, or clipped away entirely when far polygons are kept.
    for (uint32_t far : {0u, 0x1000u}) {
        Gx f;
        f.cmd(0x10, {1});
        f.cmd(0x1C, {0, 0, 2 * ONE});
        f.begin(0, BOTH_FACES | far);
        f.vtx(0, 0);
        f.vtx(0x400, 0);
        f.vtx(0, 0x400);
        EXPECT_EQ(f.polygons(), 0u) << far;
    }
    // Crossing the far plane: only kept with bit 12.
    for (uint32_t far : {0u, 0x1000u}) {
        Gx f;
        f.begin(0, BOTH_FACES | far);
        f.vtx(0, 0, 0);
        f.vtx(0x400, 0, 0x1800);
        f.vtx(0, 0x400, 0);
        EXPECT_EQ(f.polygons(), far ? 1u : 0u) << far;
    }
}

TEST(Gpu3dPolygons, OneDotRule) {
    struct Case {
        uint32_t attributes;
        uint16_t depth;
        uint32_t kept;
    };
    for (const auto& c : std::vector<Case>{{0, 0, 0}, {0x2000, 0, 1}, {0, 0x7FFF, 1}}) {
        Gx gx;
        gx.g.write_word(0x610, c.depth, ~0u);
        gx.begin(0, BOTH_FACES | c.attributes);
        gx.vtx(0, 0);
        gx.vtx(1, 0);
        gx.vtx(0, 1);
        EXPECT_EQ(gx.polygons(), c.kept) << c.attributes << " " << c.depth;
    }
}

TEST(Gpu3dPolygons, RamLimits) {
    Gx gx;
    gx.begin(0, BOTH_FACES | OPAQUE);
    for (int i = 0; i < 2049; ++i) {
        gx.vtx(0, 0);
        gx.vtx(0x400, 0);
        gx.vtx(0, 0x400);
    }
    EXPECT_EQ(gx.polygons(), 2048u);
    EXPECT_EQ(gx.charged(), 6144u);
    EXPECT_TRUE(gx.reg(0x060) & 0x2000);
    gx.g.write_control(0x2000, 0xFFFF);
    EXPECT_FALSE(gx.reg(0x060) & 0x2000);

    // The vertex budget: a quad that no longer fits is refused, a triangle still fits.
    Gx v;
    v.begin(1, BOTH_FACES | OPAQUE);
    auto quad = [&] {
        v.vtx(0, 0);
        v.vtx(0x400, 0);
        v.vtx(0x400, 0x400);
        v.vtx(0, 0x400);
    };
    for (int i = 0; i < 1535; ++i) quad();
    v.vtx(0, 0);  // a pending vertex is lost when BEGIN_VTXS restarts
    v.cmd(0x40, {1});
    ASSERT_EQ(v.charged(), 6140u);
    v.cmd(0x40, {0});
    v.vtx(0, 0);
    v.vtx(0x400, 0);
    v.vtx(0, 0x400);
    EXPECT_EQ(v.charged(), 6143u);
    v.cmd(0x40, {1});
    quad();
    EXPECT_EQ(v.charged(), 6143u);
    EXPECT_TRUE(v.reg(0x060) & 0x2000);
}

TEST(Gpu3dTests, PositionVectorAndBox) {
    Gx gx;
    gx.cmd(0x10, {1});
    gx.cmd(0x1C, {ONE, 2 * ONE, 3 * ONE});
    gx.cmd(0x71, {0x00000800, 0});
    EXPECT_EQ(gx.reg(0x620), ONE + 0x800);
    EXPECT_EQ(gx.reg(0x624), 2 * ONE);
    EXPECT_EQ(gx.reg(0x628), 3 * ONE);
    EXPECT_EQ(gx.reg(0x62C), ONE);
    EXPECT_EQ(gx.g.geometry.last_x, 0x800);

    gx.cmd(0x72, {xyz10(511, -512, 0)});
    EXPECT_EQ(gx.reg(0x630) & 0xFFFF, 4088u);
    EXPECT_EQ(gx.reg(0x630) >> 16, 0xF000u);  // -4096
    EXPECT_EQ(gx.reg(0x634), 0u);

    auto box = [](uint32_t p0, uint32_t p1, uint32_t p2) {
        Gx b;
        b.cmd(0x70, {p0, p1, p2});
        return (b.reg(0x600) >> 1) & 1;
    };
    // Inside the volume: visible. Enclosing the whole volume: every face is outside.
    EXPECT_EQ(box(0, 0x04000000, 0x04000400), 1u);
    EXPECT_EQ(box(0xE000E000, 0x4000E000, 0x40004000), 0u);
    EXPECT_EQ(box(0x00003000, 0x04000000, 0x04000400), 0u);  // off to the right
}

TEST(Gpu3dScene, RenderRegistersDecode) {
    Gx gx;
    auto put = [&](uint32_t offset, uint32_t value) { gx.g.write_word(offset, value, ~0u); };
    put(0x330, 0x7C1F001F);            // edge colours 0, 1
    put(0x340, 0x3F);                  // alpha-test reference
    put(0x350, 0x81234567);            // clear colour
    put(0x354, 0x12347FFF);            // clear depth, clear image offset
    put(0x358, 0x00007C00);            // fog colour
    put(0x35C, 0xFFFF);                // fog offset
    put(0x360, 0x80FF7F01);            // fog table 0-3
    put(0x380, 0x7FFF0000);            // toon 0, 1
    gx.g.write_control(0x40A5 | 0x300, 0xFFFF);
    auto c = gx.g.registers.config();
    EXPECT_EQ(c.edge_colours[0], 0x001F);
    EXPECT_EQ(c.edge_colours[1], 0x7C1F);
    EXPECT_EQ(c.alpha_test_ref, 0x1F);
    EXPECT_EQ(c.clear_colour, 0x81234567u);
    EXPECT_EQ(c.clear_depth, 0xFFFFFFu);
    EXPECT_EQ(c.clear_image_x, 0x34);
    EXPECT_EQ(c.clear_image_y, 0x12);
    EXPECT_EQ(c.fog_colour, 0x7C00u);
    EXPECT_EQ(c.fog_offset, 0x7FFF);
    EXPECT_EQ(c.fog_table[0], 0x01);
    EXPECT_EQ(c.fog_table[2], 0x7F);
    EXPECT_EQ(c.fog_table[3], 0x00);
    EXPECT_EQ(c.toon_table[1], 0x7FFF);
    EXPECT_EQ(c.fog_shift, 3);
    EXPECT_EQ(c.texture_mapping, 1);
    EXPECT_EQ(c.alpha_test, 1);
    EXPECT_EQ(c.anti_aliasing, 0);
    EXPECT_EQ(c.edge_marking, 1);
    EXPECT_EQ(c.fog_alpha_only, 0);
    EXPECT_TRUE(c.fog);
    EXPECT_TRUE(c.rear_bitmap);
    put(0x354, 0x7FFE);
    EXPECT_EQ(gx.g.registers.config().clear_depth, 0xFFFC00u);
}

TEST(Gpu3dScene, PolygonOrder) {
    using emu_nds::gpu3d::polygon::Polygon;
    using emu_nds::gpu3d::polygon::PolygonList;
    auto make = [](std::vector<std::array<int, 3>> polys, bool manual) {
        PolygonList list;
        list.manual_sort = manual;
        for (auto [bottom, top, translucent] : polys) {
            Polygon p;
            p.bottom = bottom;
            p.top = top;
            p.translucent = static_cast<uint8_t>(translucent);
            list.polygons.push_back(p);
        }
        return list;
    };
    // (bottom, top, translucent)
    std::vector<std::array<int, 3>> polys = {{50, 10, 1}, {40, 5, 0}, {40, 5, 0}, {30, 0, 1}, {40, 2, 0}};
    EXPECT_EQ(emu_nds::gpu3d::render::order(make(polys, false)), (std::vector<uint32_t>{4, 1, 2, 3, 0}));
    EXPECT_EQ(emu_nds::gpu3d::render::order(make(polys, true)), (std::vector<uint32_t>{4, 1, 2, 0, 3}));

    // Alpha 31 with format 6 is translucent.
    Gx gx;
    gx.cmd(0x2A, {6u << 26});
    gx.begin(0, BOTH_FACES | OPAQUE);
    gx.vtx(0, 0);
    gx.vtx(0x400, 0);
    gx.vtx(0, 0x400);
    EXPECT_EQ(gx.back().polygons.at(0).translucent, 1);
}

TEST(Gpu3dScene, TexturePages) {
    using emu_nds::gpu3d::render::pages;
    using emu_nds::gpu3d::render::Range;
    using emu_nds::gpu3d::render::texture_ranges;
    EXPECT_EQ(pages(0, 1, 0x80000), 1u);
    EXPECT_EQ(pages(0x1FFF, 2, 0x80000), 3u);
    EXPECT_EQ(pages(0x7F000, 0x2000, 0x80000), (1ull << 63) | 1u);  // wraps to the start
    EXPECT_EQ(pages(0x17000, 0x10008, 0x18000), 0x8FFu);  // pages 11, then 0-7
    emu_nds::gpu3d::polygon::Polygon p;
    p.texture_parameters = (5u << 26) | (1u << 20) | (2u << 23) | 0x8000 | 0x10;
    p.palette_base = 2;
    EXPECT_EQ(texture_ranges(p), (std::vector<Range>{{false, 0x8010 * 8, 16u << 3},
                                                    {false, 0x30000 + 0x40, 8u << 3},
                                                    {true, 32, 0x10008}}));
    p.texture_parameters = 2u << 26;
    EXPECT_EQ(texture_ranges(p), (std::vector<Range>{{false, 0, 16}, {true, 16, 8}}));
    p.texture_parameters = 0;
    EXPECT_TRUE(texture_ranges(p).empty());
}

namespace raster = emu_nds::gpu3d::render::raster;

// Counts the times each pixel of a band is shaded.
struct CountingTarget : raster::Target {
    std::vector<int> hits;
    explicit CountingTarget(size_t pixels) : hits(pixels) {}
    bool test(size_t&, uint32_t) override { return true; }
    void shade(size_t index, const raster::Fragment&) override { ++hits.at(index); }
};

emu_nds::gpu3d::polygon::ScreenVertex screen(int x, int y) {
    emu_nds::gpu3d::polygon::ScreenVertex v;
    v.x = x;
    v.y = y;
    v.w = 4096;
    return v;
}

void draw(std::vector<emu_nds::gpu3d::polygon::ScreenVertex> vs, int scale, CountingTarget& target, bool fill = true) {
    raster::Points points;
    size_t n = raster::prepare(vs.data(), vs.size(), scale, points);
    raster::Band band{scale, 0, 192 * scale};
    if (fill)
        raster::fill(points, n, band, false, target);
    else
        raster::outline(points, n, band, false, target);
}

TEST(Gpu3dRaster, TriangleCoverage) {
    CountingTarget target(256 * 192);
    draw({screen(10, 10), screen(20, 10), screen(10, 20)}, 1, target);
    int total = 0;
    for (int y = 0; y < 192; ++y)
        for (int x = 0; x < 256; ++x) {
            int hit = target.hits[y * 256 + x];
            total += hit;
            bool inside = y >= 10 && y <= 18 && x >= 10 && x <= 28 - y;
            ASSERT_EQ(hit, inside ? 1 : 0) << x << "," << y;
        }
    EXPECT_EQ(total, 45);

    // Two triangles sharing an edge cover each pixel once.
    CountingTarget pair(256 * 192);
    draw({screen(10, 10), screen(40, 10), screen(10, 40)}, 1, pair);
    draw({screen(40, 10), screen(40, 40), screen(10, 40)}, 1, pair);
    for (int y = 10; y < 40; ++y)
        for (int x = 10; x < 40; ++x) ASSERT_EQ(pair.hits[y * 256 + x], 1) << x << "," << y;
}

TEST(Gpu3dRaster, PointsAndScale) {
    // A polygon on one point draws a scale x scale square.
    CountingTarget dot(512 * 384);
    draw({screen(5, 7), screen(5, 7), screen(5, 7)}, 2, dot, false);
    int total = 0;
    for (int h : dot.hits) total += h;
    EXPECT_EQ(total, 4);
    EXPECT_EQ(dot.hits[14 * 512 + 10], 1);
    EXPECT_EQ(dot.hits[15 * 512 + 11], 1);

    // At scale 2 the sub-pixel position decides the column.
    auto v = screen(10, 7);
    v.subpixel = std::pair{2688, 7 * 256};
    raster::Points points;
    raster::prepare(&v, 1, 2, points);
    EXPECT_EQ(points[0].x, 21);
    v.subpixel.reset();
    raster::prepare(&v, 1, 2, points);
    EXPECT_EQ(points[0].x, 20);
}

TEST(Gpu3dScene, BuildCopiesOnlyUsedPagesWhenMapping) {
    emu_nds::vram::Vram vram;
    vram.set_control(0, 0x83);  // bank A as texture slot 0
    vram.banks[0][0x2000] = 0x5A;
    emu_nds::gpu3d::polygon::PolygonList front;
    emu_nds::gpu3d::polygon::Polygon p;
    p.texture_parameters = (7u << 26) | (0x2000 / 8);  // direct colour 8x8 at 0x2000
    front.polygons.push_back(p);
    front.manual_sort = true;
    emu_nds::gpu3d::registers::RenderRegisters registers;
    registers.bytes[80] = 0x01;  // toon 0: red 1
    emu_nds::gpu3d::render::Scene scene;
    emu_nds::gpu3d::render::build(scene, front, registers, vram);
    EXPECT_EQ(scene.texture_pages, 0u);  // texture mapping off
    EXPECT_TRUE(scene.manual_sort);
    EXPECT_EQ(scene.toon[0][0], 3);
    registers.control = 1;
    emu_nds::gpu3d::render::build(scene, front, registers, vram);
    EXPECT_EQ(scene.texture_pages, 2u);
    EXPECT_EQ(scene.texture[0x2000], 0x5A);
    EXPECT_EQ(scene.order, (std::vector<uint32_t>{0}));
}

TEST(Gpu3dRaster, AntiAliasedLeftEdgeCoverage) {
    struct Recording : raster::Target {
        std::vector<int> cover = std::vector<int>(256 * 192, -1);
        bool test(size_t&, uint32_t) override { return true; }
        void shade(size_t index, const raster::Fragment& f) override { cover.at(index) = f.coverage; }
    };
    struct Case {
        int left_bottom_x;  // left edge from (10, 0) to (x, 1): row 0 crosses at (10 + x) / 2
        std::vector<std::pair<int, int>> expect;  // (column, coverage or -1 for skipped)
    };
    const std::vector<Case> cases = {
        {11, {{9, -1}, {10, 15}, {11, 31}}},           // centre on the crossing: 16 - 1
        {12, {{9, -1}, {10, 7}, {11, 23}, {12, 31}}},  // half a pixel either side at slope 2
        {13, {{10, 4}, {11, 15}, {12, 26}, {13, 31}}},
    };
    for (const auto& c : cases) {
        Recording target;
        std::vector<emu_nds::gpu3d::polygon::ScreenVertex> vs = {screen(10, 0), screen(60, 0),
                                                                 screen(c.left_bottom_x, 1)};
        raster::Points points;
        size_t n = raster::prepare(vs.data(), vs.size(), 1, points);
        raster::fill(points, n, raster::Band{1, 0, 192}, false, target, true);
        for (auto [column, cover] : c.expect) EXPECT_EQ(target.cover[column], cover) << c.left_bottom_x << ":" << column;
    }
}

namespace workers = emu_nds::gpu3d::render::workers;

TEST(Gpu3dWorkers, BudgetAndThreadGrowth) {
    const std::pair<unsigned, unsigned> budgets[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {8, 4}, {10, 5}, {12, 6}};
    for (auto [n, b] : budgets) EXPECT_EQ(workers::budget_for(n), b) << n;

    workers::Workers pool(4);
    EXPECT_EQ(pool.threads(), 0u);
    std::atomic<int> done{0};
    auto batch = [&](int n) {
        std::vector<workers::Job> jobs;
        for (int i = 0; i < n; ++i) jobs.emplace_back([&done, owned = std::make_unique<int>(i)] { ++done; });
        return jobs;
    };
    pool.run(batch(2));
    EXPECT_EQ(pool.threads(), 2u);
    pool.run(batch(24));
    EXPECT_EQ(pool.threads(), 4u);
    while (done.load() < 26) std::this_thread::yield();
}

// A batch reaches every sleeping thread: each job of the second batch waits until all of them run
// at once, which only happens when every thread was woken for it.
TEST(Gpu3dWorkers, ABatchWakesEverySleepingThread) {
    for (unsigned threads : {2u, 4u}) {
        std::mutex m;
        std::condition_variable cv;
        unsigned running = 0, met = 0, finished = 0;
        std::atomic<unsigned> first{0};
        workers::Workers pool(threads);  // joined before the state its jobs use goes
        std::vector<workers::Job> warm;
        for (unsigned i = 0; i < threads; ++i) warm.emplace_back([&] { ++first; });
        pool.run(std::move(warm));
        while (first.load() < threads) std::this_thread::yield();
        ASSERT_EQ(pool.threads(), threads);

        std::vector<workers::Job> jobs;
        for (unsigned i = 0; i < threads; ++i)
            jobs.emplace_back([&] {
                std::unique_lock lock(m);
                ++running;
                cv.notify_all();
                // Generous: a thread that never wakes leaves the others waiting this long.
                if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == threads; })) ++met;
                ++finished;
                cv.notify_all();
            });
        pool.run(std::move(jobs));
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return finished == threads; });
        EXPECT_EQ(met, threads) << threads << " threads";
    }
}

TEST(Gpu3dWorkers, DroppingThePoolSkipsQueuedJobs) {
    std::atomic<int> ran{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    auto started_future = started.get_future();
    std::thread opener;
    {
        workers::Workers pool(1);
        std::vector<workers::Job> jobs;
        jobs.emplace_back([&, gate] {
            started.set_value();
            gate.wait();
            ++ran;
        });
        for (int i = 0; i < 5; ++i) jobs.emplace_back([&] { ++ran; });
        pool.run(std::move(jobs));
        started_future.wait();
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release.set_value();
        });
    }  // the running job finishes, the queued five never run, the thread is joined
    opener.join();
    EXPECT_EQ(ran.load(), 1);
}

TEST(Gpu3dWorkers, BandsCoverTheFrameWithMargins) {
    struct Case {
        int scale, count, index, start, first_row, rows;
    };
    const Case cases[] = {
        {1, 8, 0, 0, 0, 25}, {1, 8, 1, 24, 23, 26}, {1, 8, 7, 168, 167, 25},
        {3, 16, 0, 0, 0, 39}, {3, 16, 15, 540, 537, 39}, {2, 16, 5, 120, 118, 28},
    };
    for (const auto& c : cases) {
        auto list = emu_nds::gpu3d::render::bands(c.scale, c.count);
        ASSERT_EQ(list.size(), static_cast<size_t>(c.count));
        const auto& band = list[static_cast<size_t>(c.index)];
        const auto& b = *band.buffers;
        EXPECT_EQ(band.start, c.start) << c.scale << "/" << c.index;
        EXPECT_EQ(b.first_row, c.first_row) << c.scale << "/" << c.index;
        EXPECT_EQ(b.rows, c.rows) << c.scale << "/" << c.index;
        EXPECT_EQ(b.pixels, static_cast<size_t>(c.rows) * 256 * c.scale);
        EXPECT_EQ(b.colour.size(), 2 * b.pixels);
        EXPECT_EQ(b.attributes.back(), emu_nds::gpu3d::render::pixel::FRESH_ATTRIBUTES);
        EXPECT_EQ(b.stencil.size(), b.pixels);
    }
}

namespace render = emu_nds::gpu3d::render;

// Opaque strips of flat colour across the screen, eight native lines high, their colours set by
// `frame`, and under the lowest quarter a heap of small polygons, so bands differ in cost.
render::Scene striped_scene(int frame) {
    render::Scene scene;
    scene.config.clear_colour = 0x1084 | 31u << 16;
    scene.config.clear_depth = 0x7FFF00;
    auto add = [&](int left, int top, int right, int bottom, uint32_t colour) {
        emu_nds::gpu3d::polygon::Polygon p;
        p.first_vertex = static_cast<uint32_t>(scene.vertices.size());
        p.vertex_count = 4;
        p.attributes = 31u << 16 | 0xC0;
        p.top = top;
        p.bottom = bottom;
        const int corners[4][2] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
        for (const auto& [x, y] : corners) {
            emu_nds::gpu3d::polygon::ScreenVertex v;
            v.x = x;
            v.y = y;
            v.depth = 0x1000 + static_cast<uint32_t>(scene.polygons.size());
            v.w = 0x1000;
            v.r = static_cast<uint8_t>(colour & 63);
            v.g = static_cast<uint8_t>(colour >> 6 & 63);
            v.b = static_cast<uint8_t>(colour >> 12 & 63);
            v.subpixel = std::pair{x * 256, y * 256};
            scene.vertices.push_back(v);
        }
        scene.order.push_back(static_cast<uint32_t>(scene.polygons.size()));
        scene.polygons.push_back(p);
    };
    for (int strip = 0; strip < 24; ++strip)
        add(-4, strip * 8, 260, strip * 8 + 8, static_cast<uint32_t>(strip * 37 + frame * 11) & 0x3FFFF);
    for (int k = 0; k < 300; ++k) add(k % 64 * 4, 150 + k % 7 * 5, k % 64 * 4 + 3, 152 + k % 7 * 5, 0x3F);
    return scene;
}

// Frames in a row (the second sends the scaled bands out in the first's cost order), by one and by
// four threads: every line of the frame is a band's own exactly once and shows that frame as drawn
// whole, natively and at each scale.
TEST(Gpu3dWorkers, EveryLineFromItsBandInEachFrame) {
    for (int scale = 1; scale <= 8; ++scale)
        for (unsigned threads : {1u, 4u}) {
            render::Renderer renderer(threads);
            renderer.set_scale(scale);
            renderer.bands = render::bands(1, 8);
            for (int frame = 0; frame < 2; ++frame) {
                const render::Scene scene = striped_scene(frame);
                renderer.writable_scene() = scene;
                renderer.dispatch();
                renderer.receive_all();
                for (int s : scale > 1 ? std::vector{1, scale} : std::vector{1}) {
                    SCOPED_TRACE(testing::Message() << threads << " threads, scale " << scale << ", frame " << frame
                                                    << ", bands at scale " << s);
                    auto whole = render::pixel::Buffers::make(s, 0, 192 * s);
                    render::draw_band(scene, whole);
                    const size_t width = 256 * static_cast<size_t>(s);
                    const auto& list = s == 1 ? renderer.bands : renderer.scaled_bands;
                    std::vector<int> shown(192 * static_cast<size_t>(s), 0);
                    for (const auto& band : list) {
                        ASSERT_TRUE(band.buffers.has_value());
                        const auto& b = *band.buffers;
                        for (int line = band.start; line < band.end; ++line) {
                            ASSERT_GE(line, 0);
                            ASSERT_LT(line, 192 * s);
                            ++shown[static_cast<size_t>(line)];
                            const auto row = b.colour.begin() + static_cast<ptrdiff_t>((line - b.first_row) * width);
                            ASSERT_TRUE(std::equal(row, row + static_cast<ptrdiff_t>(width),
                                                   whole.colour.begin() + static_cast<ptrdiff_t>(line * width)))
                                << "line " << line;
                        }
                    }
                    EXPECT_EQ(std::count(shown.begin(), shown.end(), 1), 192 * s);
                }
            }
        }
}

// One thread runs the jobs in the order sent and the results come back in that order: native bands
// by index, then scaled bands by their last cost, longest first (equal costs by index).
TEST(Gpu3dWorkers, NativeBandsFirstThenLongestScaledBands) {
    render::Renderer renderer(1);
    renderer.set_scale(2);
    renderer.bands = render::bands(1, 8);
    const int64_t costs[16] = {5, 90, 5, 40, 7, 7, 300, 1, 2, 60, 60, 3, 8, 9, 4, 6};
    for (size_t i = 0; i < 16; ++i) renderer.scaled_bands[i].cost = costs[i];
    renderer.dispatch();
    std::vector<std::pair<bool, size_t>> returned;
    while (renderer.outstanding > 0) {
        std::vector<bool> had_native, had_scaled;
        for (const auto& b : renderer.bands) had_native.push_back(b.buffers.has_value());
        for (const auto& b : renderer.scaled_bands) had_scaled.push_back(b.buffers.has_value());
        renderer.receive();
        for (size_t i = 0; i < 8; ++i)
            if (!had_native[i] && renderer.bands[i].buffers) returned.emplace_back(false, i);
        for (size_t i = 0; i < 16; ++i)
            if (!had_scaled[i] && renderer.scaled_bands[i].buffers) returned.emplace_back(true, i);
    }
    std::vector<std::pair<bool, size_t>> expected;
    for (size_t i = 0; i < 8; ++i) expected.emplace_back(false, i);
    for (size_t i : {6, 1, 9, 10, 3, 13, 12, 4, 5, 15, 0, 2, 14, 11, 8, 7}) expected.emplace_back(true, i);
    EXPECT_EQ(returned, expected);
    // Each band now carries the time its drawing took.
    for (const auto& b : renderer.scaled_bands) EXPECT_GT(b.cost, 0);
}

// Receiving several bands at once puts back exactly that many, never more than are out.
TEST(Gpu3dWorkers, ReceivingSeveralBands) {
    for (unsigned threads : {1u, 4u}) {
        render::Renderer renderer(threads);
        renderer.set_scale(3);
        renderer.bands = render::bands(1, 8);
        auto back = [&] {
            size_t n = 0;
            for (const auto* list : {&renderer.bands, &renderer.scaled_bands})
                for (const auto& b : *list) n += b.buffers.has_value();
            return n;
        };
        renderer.dispatch();
        renderer.receive(5);
        EXPECT_EQ(renderer.outstanding, 19u) << threads;
        EXPECT_EQ(back(), 5u) << threads;
        renderer.receive(0);
        EXPECT_EQ(back(), 5u) << threads;
        renderer.receive(100);
        EXPECT_EQ(renderer.outstanding, 0u) << threads;
        EXPECT_EQ(back(), 24u) << threads;
    }
}

TEST(Gpu3dWorkers, RendererSendsAndReceivesEveryBand) {
    emu_nds::gpu3d::render::Renderer renderer;
    renderer.bands = emu_nds::gpu3d::render::bands(1, 8);
    renderer.set_scale(0);
    EXPECT_EQ(renderer.scale, 1);
    EXPECT_TRUE(renderer.scaled_bands.empty());
    renderer.set_scale(9);
    EXPECT_EQ(renderer.scale, 8);
    renderer.set_scale(2);
    ASSERT_EQ(renderer.scaled_bands.size(), 16u);

    renderer.bands[3].buffers->stencil.assign(renderer.bands[3].buffers->pixels, 1);
    auto held = renderer.scene;  // a reader of the last frame's scene
    renderer.writable_scene().charged = 7;
    EXPECT_NE(held.get(), renderer.scene.get());
    held.reset();
    renderer.dispatch();
    EXPECT_EQ(renderer.outstanding, 24u);
    renderer.receive_all();
    for (const auto& band : renderer.bands) ASSERT_TRUE(band.buffers.has_value());
    for (const auto& band : renderer.scaled_bands) ASSERT_TRUE(band.buffers.has_value());
    EXPECT_EQ(renderer.bands[3].buffers->stencil[0], 0);  // the band's stencil starts clear
    EXPECT_EQ(renderer.bands[7].buffers->first_row, 167);

    // A band whose buffers are too short comes back and its failure is raised here.
    renderer.bands[0].buffers->colour.clear();
    renderer.dispatch();
    int failures = 0;
    while (renderer.outstanding > 0) {
        try {
            renderer.receive();
        } catch (const std::logic_error&) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(renderer.bands[0].buffers.has_value());
}

}  // namespace
