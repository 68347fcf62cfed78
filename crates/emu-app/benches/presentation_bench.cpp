// Per-render processor costs of the screen pictures for a DS game filling a 1920 × 1080 window.

#include <benchmark/benchmark.h>

#include "ambient/ambient.hpp"
#include "layout/layout.hpp"
#include "view/screens/placing.hpp"
#include "view/screens/slots.hpp"

namespace {

using namespace kivrel;

// Same pattern as the media benchmark: opaque pixels that vary with x, y and x^y.
emu_core::video::Frame picture(uint16_t w, uint16_t h) {
    emu_core::video::Frame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            f.at(x, y) = 0xFF000000 | (x * 3 & 0xFF) << 16 | (y * 5 & 0xFF) << 8 | ((x ^ y) & 0xFF);
    return f;
}

// Times Slots::refresh under one drawing style for two 256 × 192 screens placed in a 1920 × 1080
// window.
void new_frame(benchmark::State& state, view::screens::DrawingStyle style) {
    const auto top = picture(256, 192), bottom = picture(256, 192);
    const emu_core::video::Frame* frames[] = {&top, &bottom};
    const emu_core::video::ScreenSize native[] = {{256, 192}, {256, 192}};
    // One console with the default layout; the placements are snapped with factor 1.0 before
    // refresh uses them.
    const auto places = view::screens::snap(
        layout::place_consoles(layout::Layout{}, native, 1, 1920, 1080), 1.0f);
    view::screens::Slots slots;
    uint64_t serial = 0;
    for (auto _ : state) {
        // Each iteration carries a serial that has not been used before, as a new game frame
        // would.
        view::screens::Source src{frames, native, ++serial};
        src.style = style;
        benchmark::DoNotOptimize(slots.refresh(places, src));
    }
}

void BM_DsSharpNewFrame(benchmark::State& s) { new_frame(s, view::screens::DrawingStyle::Sharp); }
void BM_DsLcdGridNewFrame(benchmark::State& s) { new_frame(s, view::screens::DrawingStyle::LcdGrid); }

void BM_DsAmbientPicture(benchmark::State& state) {
    const auto top = picture(256, 192), bottom = picture(256, 192);
    const emu_core::video::Frame* frames[] = {&top, &bottom};
    const emu_core::video::ScreenSize native[] = {{256, 192}, {256, 192}};
    // Unlike new_frame, the placements go to ambient::picture unsnapped, and the third argument is
    // null.
    const auto places = layout::place_consoles(layout::Layout{}, native, 1, 1920, 1080);
    for (auto _ : state) benchmark::DoNotOptimize(ambient::picture(frames, places, nullptr));
}

}  // namespace

BENCHMARK(BM_DsSharpNewFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DsLcdGridNewFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DsAmbientPicture)->Unit(benchmark::kMillisecond);

// One render of a DS game filling a 1920 × 1080 window with GPU upscaling (Sharp Pixels on the
// window's OpenGL context): a new frame, its pictures through the upscaler, and the window drawn
// from the upscaler's textures. Needs an X server: DISPLAY, or Xvfb started here.
#include <cstdlib>
#include <thread>

#include "uifw/app.hpp"
#include "uifw/xvfb.hpp"
#include "view/screens/upscaler.hpp"

namespace {

// A view entity that draws each placed slot at its placement's position and size: a GPU texture
// through a canvas if the slot has one, otherwise its image, otherwise nothing.
struct Screens {
    const view::screens::Slots* slots = nullptr;
    std::vector<layout::Placement> places;
    uifw::AnyElement render(uifw::Window&, uifw::Context<Screens>&) {
        using namespace uifw;
        Div root = div().size_full().bg(rgb(0x0B0B0D));
        const auto& s = slots->slots();
        // Stops at whichever list is shorter, so a mismatch between placements and slots never
        // indexes past either one.
        for (size_t i = 0; i < places.size() && i < s.size(); ++i) {
            const auto& p = places[i];
            if (s[i].texture) {
                // Copied so the paint lambda owns a handle that stays valid after render returns.
                const GpuTexture t = *s[i].texture;
                root = std::move(root).child(
                    canvas([](Bounds, Window&, App&) { return 0; },
                           [t](Bounds b, int&, Window& w, App&) { w.paint_texture(b, t, {}, Sampling::Linear); })
                        .absolute()
                        .left(px(p.x))
                        .top(px(p.y))
                        .w(px(p.width))
                        .h(px(p.height)));
                // A slot with a texture never also draws its image.
                continue;
            }
            if (!s[i].image) continue;
            root = std::move(root).child(img(*s[i].image).absolute().left(px(p.x)).top(px(p.y)).w(px(p.width)).h(
                px(p.height)));
        }
        return root;
    }
};

void BM_DsRender1080Upscaled(benchmark::State& state) {
    // Static, so the X server check, and any Xvfb start, happens once per process and is shared by
    // all three Args runs. An existing DISPLAY is preferred.
    static const bool display = std::getenv("DISPLAY") || uifw::test::xvfb(1920, 1080);
    if (!display) {
        state.SkipWithError("no X server");
        return;
    }
    // The last argument 0 means Mesa's software GL is requested only if the variable is not
    // already set.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    auto app = uifw::App::create(uifw::Backend::Sdl);
    uifw::WindowOptions o;
    o.bounds = uifw::WindowBounds::centered({1920, 1080});
    view::screens::Slots slots;
    const emu_core::video::ScreenSize native[] = {{256, 192}, {256, 192}};
    const auto places = view::screens::snap(layout::place_consoles(layout::Layout{}, native, 1, 1920, 1080), 1.0f);
    // The entity keeps a pointer to the local slots and a copy of places; refresh below updates
    // the same slots that render reads.
    auto h = app->open_window<Screens>(o, [&](uifw::Window&, uifw::App& a) {
        return a.new_entity<Screens>([&](uifw::Context<Screens>&) { return Screens{&slots, places}; });
    });
    if (!h.ok()) {
        state.SkipWithError("no window");
        return;
    }
    uifw::Window* window = app->window(h->id());
    view::screens::Upscaler upscaler;
    // The upscaler needs the window's GPU. If its passes could not be prepared, the run is skipped
    // rather than timed.
    upscaler.set_up(window->gpu());
    if (!upscaler.ready()) {
        state.SkipWithError("no GPU passes");
        return;
    }
    std::vector<emu_core::video::Frame> frames = {picture(256, 192), picture(256, 192)};
    uint64_t serial = 0;
    const int64_t mode = state.range(0);  // 0 all, 1 pictures only, 2 drawing only
    for (auto _ : state) {
        if (mode == 2) {
            window->refresh();
            window->draw();
            continue;
        }
        // A new frame: the game's pixels change.
        for (auto& f : frames) f.pixels[serial % f.pixels.size()] ^= 0x00FFFFFF;
        const emu_core::video::Frame* ptrs[] = {&frames[0], &frames[1]};
        view::screens::Source src{ptrs, native, ++serial};
        auto r = slots.refresh(places, src, upscaler);
        // Images the refresh released are dropped from the window as they come back.
        for (auto& img : r.freed) window->drop_image(img);
        // The iteration includes waiting for the upscaler. A poll that returns false sleeps 100
        // µs; one that returns true triggers another refresh, whose freed images are dropped too.
        while (upscaler.busy()) {
            if (!upscaler.poll()) std::this_thread::sleep_for(std::chrono::microseconds(100));
            else {
                auto again = slots.refresh(places, src, upscaler);
                for (auto& img : again.freed) window->drop_image(img);
            }
        }
        // Mode 1 stops before drawing, so it measures only the pictures; mode 2 above measures
        // only drawing.
        if (mode == 1) continue;
        window->refresh();
        window->draw();
    }
}

}  // namespace

// Each mode runs for at least two seconds; the Args are 0 for everything, 1 for pictures only and
// 2 for drawing only.
BENCHMARK(BM_DsRender1080Upscaled)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Arg(0)->Arg(1)->Arg(2);
