// Per-render processor costs of the screen pictures for a DS game filling a 1920 × 1080 window.

#include <benchmark/benchmark.h>

#include "ambient/ambient.hpp"
#include "layout/layout.hpp"
#include "view/screens/placing.hpp"
#include "view/screens/slots.hpp"

namespace {

using namespace kivrel;

emu_core::video::Frame picture(uint16_t w, uint16_t h) {
    emu_core::video::Frame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            f.at(x, y) = 0xFF000000 | (x * 3 & 0xFF) << 16 | (y * 5 & 0xFF) << 8 | ((x ^ y) & 0xFF);
    return f;
}

void new_frame(benchmark::State& state, view::screens::DrawingStyle style) {
    const auto top = picture(256, 192), bottom = picture(256, 192);
    const emu_core::video::Frame* frames[] = {&top, &bottom};
    const emu_core::video::ScreenSize native[] = {{256, 192}, {256, 192}};
    const auto places = view::screens::snap(
        layout::place_consoles(layout::Layout{}, native, 1, 1920, 1080), 1.0f);
    view::screens::Slots slots;
    uint64_t serial = 0;
    for (auto _ : state) {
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
    const auto places = layout::place_consoles(layout::Layout{}, native, 1, 1920, 1080);
    for (auto _ : state) benchmark::DoNotOptimize(ambient::picture(frames, places, nullptr));
}

}  // namespace

BENCHMARK(BM_DsSharpNewFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DsLcdGridNewFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DsAmbientPicture)->Unit(benchmark::kMillisecond);
