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
#include "uifw/app.hpp"
#include "xvfb.hpp"

using presentation_test::Xvfb;

extern char** environ;

namespace {

struct Blank {
    uifw::AnyElement render(uifw::Window&, uifw::Context<Blank>&) { return uifw::div().size_full(); }
};

emu_core::video::Frame pattern(uint16_t w, uint16_t h) {
    emu_core::video::Frame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            f.at(x, y) = 0xFF000000u | (x * 37 & 0xFF) << 16 | (y * 53 & 0xFF) << 8 | ((x ^ y) * 29 & 0xFF);
    return f;
}

}  // namespace

TEST(GpuSharp, MatchesTheProcessorReference) {
    if (!Xvfb::ready) GTEST_SKIP() << "Xvfb is not installed";
    auto app = uifw::App::create(uifw::Backend::Sdl);
    uifw::WindowOptions o;
    o.bounds = uifw::WindowBounds::windowed({{0, 0}, {64, 48}});
    auto h = app->open_window<Blank>(
        o, [](uifw::Window&, uifw::App& a) { return a.new_entity<Blank>([](uifw::Context<Blank>&) { return Blank{}; }); });
    ASSERT_TRUE(h.ok());
    uifw::Gpu* gpu = app->window(h->id())->gpu();
    ASSERT_NE(gpu, nullptr);

    const auto frame = pattern(16, 12);
    struct Size {
        uint32_t w, h;
    };
    for (Size out : {Size{48, 36}, Size{37, 29}, Size{10, 7}}) {
        auto px = kivrel::gpu_upscale::sharp_now(*gpu, frame, out.w, out.h);
        ASSERT_TRUE(px.ok()) << px.error().message() << (px.error().causes.empty() ? "" : px.error().causes[0]);
        ASSERT_EQ(px->size(), size_t(out.w) * out.h * 4);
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
