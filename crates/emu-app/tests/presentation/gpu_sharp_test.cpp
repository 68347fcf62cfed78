// The sharp pass on the window's OpenGL context (llvmpipe under a private Xvfb) against
// its processor reference.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu_upscale/passes.hpp"
#include "gpu_upscale/sharp.hpp"
#include "view/screens/upscaler.hpp"
#include "uifw/app.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/tools.hpp"


extern char** environ;

namespace {

// A view that draws only an empty full-size element; it exists so that a window, and with it a GPU
// context, can be opened.
struct Blank {
    uifw::AnyElement render(uifw::Window&, uifw::Context<Blank>&) { return uifw::div().size_full(); }
};

// Fills a frame with a fixed pattern whose red, green and blue come from x, y and x XOR y, each
// times a different constant and masked to a byte, so neighbouring pixels differ; pixel (1, 0) is
// 0xFF25001D.
emu_core::video::Frame pattern(uint16_t w, uint16_t h) {
    emu_core::video::Frame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            f.at(x, y) = 0xFF000000u | (x * 37 & 0xFF) << 16 | (y * 53 & 0xFF) << 8 | ((x ^ y) * 29 & 0xFF);
    return f;
}

}  // namespace

TEST(GpuSharp, MatchesTheProcessorReference) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(800, 600), "Xvfb");
    auto app = uifw::App::create(uifw::Backend::Sdl);
    uifw::WindowOptions o;
    o.bounds = uifw::WindowBounds::centered({64, 48});
    auto h = app->open_window<Blank>(
        o, [](uifw::Window&, uifw::App& a) { return a.new_entity<Blank>([](uifw::Context<Blank>&) { return Blank{}; }); });
    ASSERT_TRUE(h.ok());
    // The window's GPU; a null pointer here means there is no context to run the comparison on.
    uifw::Gpu* gpu = app->window(h->id())->gpu();
    ASSERT_NE(gpu, nullptr);

    const auto frame = pattern(16, 12);
    struct Size {
        uint32_t w, h;
    };
    // The output sizes cover an exact 3× enlargement of the 16×12 pattern, an uneven 37×29 and a
    // reduction to 10×7.
    for (Size out : {Size{48, 36}, Size{37, 29}, Size{10, 7}}) {
        auto px = kivrel::gpu_upscale::sharp_now(*gpu, frame, out.w, out.h);
        // On failure, prints the error and its first cause if there is one.
        ASSERT_TRUE(px.ok()) << px.error().message() << (px.error().causes.empty() ? "" : px.error().causes[0]);
        ASSERT_EQ(px->size(), size_t(out.w) * out.h * 4);
        // The processor reference returns 0xAARRGGBB pixels, while the GPU read-back is RGBA
        // bytes, so channels are unpacked and compared one by one. Each may differ by at most 2
        // levels, and alpha must be 255.
        const auto want = kivrel::gpu_upscale::sharp(frame, out.w, out.h);
        int worst = 0;
        for (uint32_t i = 0; i < out.w * out.h; ++i) {
            const uint32_t p = want.pixels[i];
            const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            worst = std::max({worst, std::abs((*px)[i * 4] - r), std::abs((*px)[i * 4 + 1] - g),
                              std::abs((*px)[i * 4 + 2] - b)});
            EXPECT_EQ((*px)[i * 4 + 3], 255);
        }
        EXPECT_LE(worst, 2) << out.w << "x" << out.h;
    }
}

namespace {

using kivrel::view::screens::GpuRequest;
using kivrel::view::screens::Kernel;
using kivrel::view::screens::Upscaler;

// Opens a small window and keeps its GPU; gpu stays null when the window fails to open, which each
// test then asserts against.
struct GpuWindow {
    std::unique_ptr<uifw::App> app = uifw::App::create(uifw::Backend::Sdl);
    uifw::Gpu* gpu = nullptr;
    GpuWindow() {
        uifw::WindowOptions o;
        o.bounds = uifw::WindowBounds::centered({64, 48});
        auto h = app->open_window<Blank>(o, [](uifw::Window&, uifw::App& a) {
            return a.new_entity<Blank>([](uifw::Context<Blank>&) { return Blank{}; });
        });
        if (h.ok()) gpu = app->window(h->id())->gpu();
    }
};

// Submits one request for slot 0 and waits up to five seconds for its textures. It reads back the
// first texture as RGBA bytes and hands it back with recycle so the upscaler can reuse it. An
// empty vector means nothing arrived, which the callers' size checks catch.
std::vector<uint8_t> upscale(uifw::Gpu* gpu, Upscaler& up, const emu_core::video::Frame& f, uint32_t w, uint32_t h, Kernel k,
                             uint32_t factor = 1) {
    const GpuRequest r[] = {{0, &f, factor, w, h, k}};
    EXPECT_FALSE(up.submit(r));
    auto t = up.take(std::chrono::seconds(5));
    if (!t.textures || t.textures->empty()) return {};
    std::vector<uint8_t> px;
    if (auto read = gpu->begin_read(t.textures->front()))
        if (auto got = gpu->finish_read(*read, true)) px = std::move(*got);
    up.recycle(t.textures->front());
    return px;
}

// Reads pixel (x, y) from row-major RGBA bytes of width w as 0xRRGGBB, dropping alpha.
uint32_t rgb_at(const std::vector<uint8_t>& px, uint32_t w, uint32_t x, uint32_t y) {
    const uint8_t* p = &px[(size_t(y) * w + x) * 4];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

}  // namespace

TEST(GpuPasses, EveryKernelKeepsFlatColoursAndDrawsEdges) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(800, 600), "Xvfb");
    GpuWindow win;
    ASSERT_NE(win.gpu, nullptr);
    Upscaler up;
    up.set_up(win.gpu);
    ASSERT_TRUE(up.ready()) << up.take_start_error()->message();

    emu_core::video::Frame flat(16, 12);
    flat.pixels.assign(flat.pixels.size(), 0xFF3080C0u);
    // Every kernel must give back a flat frame exactly, here enlarged 2.5× to 40×30.
    for (Kernel k : {Kernel::Sharp, Kernel::Smooth, Kernel::Rounded}) {
        const auto px = upscale(win.gpu, up, flat, 40, 30, k);
        ASSERT_EQ(px.size(), 40u * 30 * 4);
        for (uint32_t y = 0; y < 30; ++y)
            for (uint32_t x = 0; x < 40; ++x) ASSERT_EQ(rgb_at(px, 40, x, y), 0x3080C0u) << int(k) << " " << x << "," << y;
    }

    // A staircase edge: black below the diagonal, white above. The edge-directed scaler draws a
    // smooth diagonal, with mixed pixels only along it.
    emu_core::video::Frame stairs(8, 8);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) stairs.at(x, y) = x >= y ? 0xFFFFFFFFu : 0xFF000000u;
    // The 8×8 staircase is enlarged 4× to 32×32. Pixels more than six away from the diagonal must
    // stay pure white above it and pure black below it.
    const auto px = upscale(win.gpu, up, stairs, 32, 32, Kernel::Rounded);
    ASSERT_EQ(px.size(), 32u * 32 * 4);
    int mixed = 0;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            const uint32_t c = rgb_at(px, 32, x, y);
            if (c != 0 && c != 0xFFFFFF) ++mixed;
            if (x > y + 6) { EXPECT_EQ(c, 0xFFFFFFu) << x << "," << y; }
            if (y > x + 6) { EXPECT_EQ(c, 0u) << x << "," << y; }
        }
    EXPECT_GT(mixed, 0);
    // The diagonal is straight: no 4-pixel staircase steps along it.
    EXPECT_EQ(rgb_at(px, 32, 17, 14), 0xFFFFFFu);
    EXPECT_EQ(rgb_at(px, 32, 14, 17), 0u);
}

TEST(GpuPasses, RoundedPixelsKeep3dDetailSmooth) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(800, 600), "Xvfb");
    GpuWindow win;
    ASSERT_NE(win.gpu, nullptr);
    Upscaler up;
    up.set_up(win.gpu);
    ASSERT_TRUE(up.ready());
    // A frame at render scale 2: flat 2 × 2 cells on the left, fine 3D detail on the right.
    emu_core::video::Frame f(32, 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            f.at(x, y) = x < 16 ? 0xFF204060u : ((x ^ y) & 1 ? 0xFFFFFFFFu : 0xFF000000u);
    const auto px = upscale(win.gpu, up, f, 64, 32, Kernel::Rounded, 2);
    ASSERT_EQ(px.size(), 64u * 32 * 4);
    // Far from the detail (more than two console pixels): the flat colour.
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(rgb_at(px, 64, x, y), 0x204060u) << x << "," << y;
    // Over the detail: the smooth picture, which mixes the fine checks into greys.
    int grey = 0;
    // A window inside the detail, output columns 40–59 and rows 4–27, kept away from the edges;
    // more than 100 of its 480 pixels must be mixed.
    for (uint32_t y = 4; y < 28; ++y)
        for (uint32_t x = 40; x < 60; ++x) {
            const uint32_t c = rgb_at(px, 64, x, y);
            if (c != 0 && c != 0xFFFFFF) ++grey;
        }
    EXPECT_GT(grey, 100);
}
