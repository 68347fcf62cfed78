// Frames of a running DS machine: both processors busy in RAM, and a homebrew ROM if present.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "emu_nds/bios.hpp"
#include "emu_nds/machine.hpp"
#include "emu_nds/nds.hpp"

namespace {

// Stores w at byte offset at in the host's byte order; the caller keeps at + 4 within v's size,
// and every offset used here stays below 0x400.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t w) { std::memcpy(v.data() + at, &w, 4); }

// Each processor counts in a loop that stores and loads its counter in its own RAM.
std::vector<uint8_t> busy_rom() {
    // The 0x400 zero bytes hold the header, ARM9 code at 0x200 and ARM7 code at 0x300; each
    // program is six words (0x18 bytes), so neither overruns the buffer.
    std::vector<uint8_t> rom(0x400, 0);
    // ARM9 ROM offset, entry point, load address and size: the direct-boot test shows that size
    // bytes are copied from the offset to the load address, and that the entry point becomes the
    // starting pc.
    put32(rom, 0x20, 0x200);
    put32(rom, 0x24, 0x02000000);
    put32(rom, 0x28, 0x02000000);
    put32(rom, 0x2C, 0x18);
    // The same four fields for the ARM7, whose code is loaded and started in its own RAM at
    // 0x03800000.
    put32(rom, 0x30, 0x300);
    put32(rom, 0x34, 0x03800000);
    put32(rom, 0x38, 0x03800000);
    put32(rom, 0x3C, 0x18);
    const uint32_t arm9[] = {0xE3A00000, 0xE3A01621, 0xE2800001, 0xE5810000, 0xE5912000, 0xEAFFFFFA};
    const uint32_t arm7[] = {0xE3A00000, 0xE3A01638, 0xE2800001, 0xE5810100, 0xE5912100, 0xEAFFFFFA};
    for (int i = 0; i < 6; ++i) {
        put32(rom, 0x200 + 4 * i, arm9[i]);
        put32(rom, 0x300 + 4 * i, arm7[i]);
    }
    return rom;
}

// Both processors get the stub BIOS images; the ROM is moved into the cartridge and the machine
// boots with the same flag the direct-boot tests pass.
emu_nds::machine::Machine boot(std::vector<uint8_t> rom) {
    emu_nds::hardware::Hardware hw(emu_nds::bios::stub_arm9(), emu_nds::bios::stub_arm7());
    hw.cart.rom = std::move(rom);
    return emu_nds::machine::Machine::boot(std::move(hw), true);
}

// The machine is built once, outside the timed loop, so each iteration is one frame and items
// processed counts frames.
void BM_BusyFrames(benchmark::State& state) {
    auto m = boot(busy_rom());
    for (auto _ : state) {
        m.run_frame();
        // The sound samples collected by the frame are cleared each iteration so the buffer does
        // not keep growing across the run.
        m.hw.sound.samples.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BusyFrames)->Unit(benchmark::kMillisecond);

void BM_HomebrewFrames(benchmark::State& state) {
    std::ifstream f(std::string(KIVREL_SHARED_DIR) + "/testroms/nds/armwrestler-fixed/armwrestler.nds", std::ios::binary);
    // A file that does not open gives an empty vector, so the size check below also catches a
    // missing file.
    std::vector<uint8_t> rom{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (rom.size() < 0x200) {
        state.SkipWithError("armwrestler.nds not found");
        return;
    }
    auto m = boot(std::move(rom));
    for (auto _ : state) {
        m.run_frame();
        m.hw.sound.samples.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HomebrewFrames)->Unit(benchmark::kMillisecond);

// Both 2D engines drawing the 192 visible lines of a busy frame: four text layers of 256 colours,
// 128 sprites of 64x64 and a window with alpha blending.
void BM_TwoScreens2d(benchmark::State& state) {
    // No processor runs here: the hardware's per-line handlers are driven directly, so only the 2D
    // rendering is timed.
    emu_nds::hardware::Hardware hw(emu_nds::bios::stub_arm9(), emu_nds::bios::stub_arm7());
    hw.vram.set_control(0, 0x81);
    hw.vram.set_control(1, 0x82);
    hw.vram.set_control(2, 0x84);
    hw.vram.set_control(3, 0x84);
    // Patterned bank contents give the layers and sprites varied, non-zero data to draw; bank 2
    // becomes a copy of bank 0.
    for (size_t i = 0; i < hw.vram.banks[0].size(); ++i) hw.vram.banks[0][i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    for (size_t i = 0; i < hw.vram.banks[1].size(); ++i) hw.vram.banks[1][i] = static_cast<uint8_t>(i * 3);
    hw.vram.banks[2] = hw.vram.banks[0];
    for (auto* e : {&hw.engine_a, &hw.engine_b}) {
        for (unsigned i = 0; i < 512; ++i) e->palette[i] = static_cast<uint16_t>(i * 37);
        for (unsigned w = 0; w < 4; ++w) {
            // Each layer gets its own value: for w = 1 the value is 0x80 | 1 | 9 << 8 = 0x981.
            e->registers.bgcnt[w] = static_cast<uint16_t>(0x80 | w | (w + 8) << 8);
            e->registers.hofs[w] = static_cast<uint16_t>(w * 13);
        }
        for (unsigned i = 0; i < 128; ++i) {
            // OAM holds four halfwords per sprite, and the first three are filled for each of the
            // 128 sprites; for i = 5 the third is 0x14 | 1 << 10 = 0x414.
            e->oam[i * 4] = static_cast<uint16_t>((i * 11) & 0xFF);
            e->oam[i * 4 + 1] = static_cast<uint16_t>(0xC000 | ((i * 23) & 0x1FF));
            e->oam[i * 4 + 2] = static_cast<uint16_t>(i * 4 | (i & 3) << 10);
        }
        e->registers.dispcnt = 0x00013F10;
        e->registers.window_h[0] = 0x10F0;
        e->registers.window_v[0] = 0x10B0;
        e->registers.winin = 0x3F;
        e->registers.winout = 0x1F;
        e->registers.bldcnt = 0x3E41;
        e->registers.bldalpha = 0x0808;
    }
    // Each iteration runs 263 line_start/hblank pairs, one for each line of a frame, starting from
    // vcount 262.
    hw.vcount = 262;
    for (auto _ : state) {
        for (unsigned l = 0; l < 263; ++l) {
            hw.line_start(0);
            hw.hblank(0);
        }
    }
    // Marking the screen data as used keeps the rendering from being optimised away.
    benchmark::DoNotOptimize(hw.screens[0].data());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoScreens2d)->Unit(benchmark::kMillisecond);

// What a session pays per frame to take a finished frame's screens, at render scales 1 and 2:
// a copy of the presented screens (argument 0) or the screens presented straight into the
// session's own buffers (argument 1). Running the frame is not timed.
void BM_TakeScreens(benchmark::State& state) {
    std::ifstream f(std::string(KIVREL_SHARED_DIR) +
                        "/testroms/nds/nds-homebrew-development/examples/Ray_Casting/example_3/example_3.nds",
                    std::ios::binary);
    const std::vector<uint8_t> rom{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    emu_core::Media media;
    media.rom = rom;
    std::unique_ptr<emu_nds::Nds> core;
    // Both a ROM too short to have a header and a failed create leave core null, which skips the
    // benchmark.
    if (rom.size() >= 0x200)
        if (auto made = emu_nds::Nds::create(media)) core = std::move(*made);
    if (!core) {
        state.SkipWithError("Ray_Casting example_3.nds not found");
        return;
    }
    core->set_render_scale(static_cast<uint32_t>(state.range(0)));
    // range(0) is the render scale and range(1) selects screens_into over a copy.
    const bool into = state.range(1) != 0;
    std::vector<emu_core::input::PlayerInput> inputs(1);
    emu_core::core::Samples audio;
    std::vector<emu_core::video::Frame> taken;
    // Sixty frames run before measuring, so the timed takes start well past boot.
    for (int i = 0; i < 60; ++i) core->run_frame(inputs, audio);
    for (auto _ : state) {
        // Only the take below is timed; the frame that produces the screens runs with the timer
        // paused.
        state.PauseTiming();
        audio.clear();
        core->run_frame(inputs, audio);
        state.ResumeTiming();
        // screens_into fills taken, which is kept across iterations; screens() returns a new
        // vector that replaces it.
        if (into)
            core->screens_into(taken);
        else
            taken = core->screens();
        benchmark::DoNotOptimize(taken.data());
    }
    state.SetItemsProcessed(state.iterations());
}
// ArgsProduct gives four runs: scale 1 and 2, each with argument 0 and 1.
BENCHMARK(BM_TakeScreens)->ArgsProduct({{1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

// Every DS test program in the shared folder, run through the core as `romrun --bench` runs it:
// the "fps" counter is emulated frames per second (real time is 59.83).
void run_program(benchmark::State& state, const std::filesystem::path& path, uint32_t scale = 1) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> rom{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    emu_core::Media media;
    media.rom = rom;
    auto made = emu_nds::Nds::create(media);
    // An unreadable path gives an empty ROM, and this check skips whatever create refuses.
    if (!made.ok()) {
        state.SkipWithError("the program does not load");
        return;
    }
    std::unique_ptr<emu_nds::Nds> nds = std::move(made.value());
    if (scale > 1) nds->set_render_scale(scale);
    std::vector<emu_core::input::PlayerInput> inputs(1);
    emu_core::core::Samples audio;
    for (auto _ : state) {
        audio.clear();
        nds->run_frame(inputs, audio);
    }
    // kIsRate divides the iteration count by the elapsed time; since registration asks for real
    // time, this gives emulated frames per wall-clock second.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The lambda runs during static initialisation, before the benchmark runner starts, so every ROM
// found is registered as its own benchmark.
const bool PROGRAMS_REGISTERED = [] {
    namespace fs = std::filesystem;
    std::vector<fs::path> roms;
    std::error_code ec;
    // Passing an error_code means a missing folder or an iteration error ends the loop without
    // throwing, and in that case nothing is registered.
    for (fs::recursive_directory_iterator it(fs::path(KIVREL_SHARED_DIR) / "testroms" / "nds", ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().extension() == ".nds") roms.push_back(it->path());
    // Sorting the paths gives a fixed registration order whatever order the directory is listed
    // in.
    std::sort(roms.begin(), roms.end());
    for (const fs::path& rom : roms)
        benchmark::RegisterBenchmark(("NdsProgram/" + rom.stem().string()).c_str(),
                                     [rom](benchmark::State& state) { run_program(state, rom); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    // The app's default for a 480-pixel screen: the 3D layer and both screens at scale 2.
    const fs::path ray = fs::path(KIVREL_SHARED_DIR) / "testroms" / "nds" / "nds-homebrew-development" / "examples" /
                         "Ray_Casting" / "example_3" / "example_3.nds";
    // exists reports false on an error as well as on a missing file, so the scale-2 run is simply
    // not registered then.
    if (fs::exists(ray, ec))
        benchmark::RegisterBenchmark("NdsProgramScale2/example_3",
                                     [ray](benchmark::State& state) { run_program(state, ray, 2); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    // The value only gives the lambda a variable to initialise.
    return true;
}();

}  // namespace
