// Frame times of the 3D renderer: a scene of many overlapping textured, Gouraud and translucent
// polygons drawn at render scales 1, 2 and 4 with 1 and 4 worker threads.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <initializer_list>

#include "emu_nds/gpu3d.hpp"
#include "emu_nds/gpu3d/render.hpp"
#include "emu_nds/gpu3d/render/scene.hpp"
#include "emu_nds/vram.hpp"

namespace {

namespace render = emu_nds::gpu3d::render;

struct Scene {
    emu_nds::gpu3d::Gpu3d g;
    emu_nds::vram::Vram vram;

    void cmd(uint8_t command, std::initializer_list<uint32_t> params = {}) {
        uint32_t port = 0x400 + 4u * command;
        if (params.size() == 0) g.write_word(port, 0, ~0u);
        for (uint32_t p : params) g.write_word(port, p, ~0u);
    }
    static uint32_t f(int32_t v) { return static_cast<uint32_t>(v) & 0xFFFF; }

    // About 1,500 triangles and quads of 10 to 60 pixels, a third of them translucent, a third textured.
    Scene() {
        vram.set_control(0, 0x83);
        vram.set_control(1, 0x83);
        vram.set_control(4, 0x83);  // bank E: texture palette
        for (size_t i = 0; i < vram.banks[0].size(); ++i) vram.banks[0][i] = static_cast<uint8_t>(i * 7 + (i >> 9));
        g.write_control(0x00B9, 0xFFFF);  // textures, blending, edge marking, fog
        g.write_word(0x350, 0x1084 | 31u << 16 | 63u << 24, ~0u);
        g.write_word(0x354, 0x7FFF, ~0u);
        for (uint32_t m : {0u, 2u, 3u}) {
            cmd(0x10, {m});
            cmd(0x15);
        }
        uint32_t seed = 12345;
        auto next = [&seed](int32_t range) {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(range));
        };
        for (int p = 0; p < 1500; ++p) {
            const bool translucent = p % 3 == 1, textured = p % 3 == 2;
            cmd(0x29, {0xC0 | (translucent ? 14u : 31u) << 16 | static_cast<uint32_t>(p % 64) << 24 | 0x8000});
            cmd(0x2A, {textured ? (4u << 26 | 3u << 20 | 3u << 23 | 3u << 16 | static_cast<uint32_t>(p % 64) * 512) : 0});
            const bool quad = p % 2 == 0;
            cmd(0x40, {quad ? 1u : 0u});
            const int32_t cx = next(7000) - 3500, cy = next(7000) - 3500, size = 150 + next(600), z = next(8000) - 4000;
            const int32_t corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            for (int v = 0; v < (quad ? 4 : 3); ++v) {
                cmd(0x20, {static_cast<uint32_t>(next(0x8000))});
                cmd(0x22, {static_cast<uint32_t>(corners[v][0] + 1) * 512 | static_cast<uint32_t>(corners[v][1] + 1) * 512 << 16});
                cmd(0x23, {f(cx + corners[v][0] * size + next(60)) | f(cy + corners[v][1] * size) << 16,
                           f(z + next(200))});
            }
        }
        cmd(0x50, {0});
        g.vblank();
    }
};

// User and system time of the whole process (every worker thread) in milliseconds.
double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void RenderFrame(benchmark::State& state) {
    static Scene scene;
    const int scale = static_cast<int>(state.range(0));
    render::Renderer renderer(static_cast<unsigned>(state.range(1)));
    renderer.set_scale(scale);
    renderer.bands = render::bands(1, 8);
    render::build(renderer.writable_scene(), scene.g.front, scene.g.registers, scene.vram);
    const double cpu_start = process_cpu_ms();
    for (auto _ : state) {
        renderer.dispatch();
        renderer.receive_all();
    }
    // Processor time per frame over all threads: the work done, less sensitive to a busy machine.
    state.counters["cpu_ms"] = (process_cpu_ms() - cpu_start) / static_cast<double>(state.iterations());
    state.counters["polygons"] = static_cast<double>(scene.g.front.polygons.size());
}

BENCHMARK(RenderFrame)
    ->ArgNames({"scale", "workers"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({2, 1})
    ->Args({2, 4})
    ->Args({4, 1})
    ->Args({4, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
