// Per-frame costs of sound output, screenshots and recording.

#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/output.hpp"
#include "capture/capture.hpp"
#include "mov/mov.hpp"
#include "recorder/jpeg.hpp"
#include "recorder/recorder.hpp"

namespace {

// Fills a w × h frame with opaque pixels whose red, green and blue come from x, y and x^y. For
// example, pixel (10, 20) gets red 30, green 100 and blue 30.
emu_core::video::Frame picture(uint16_t w, uint16_t h) {
    emu_core::video::Frame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            f.at(x, y) = 0xFF000000 | (x * 3 & 0xFF) << 16 | (y * 5 & 0xFF) << 8 | ((x ^ y) & 0xFF);
    return f;
}

// One DS frame's sound into a ring that the device drains as fast as it fills.
void SinkPush(benchmark::State& state) {
    struct Device final : kivrel::audio::device::Backend {
        kivrel::audio::device::Callback callback;
        bool default_device(kivrel::audio::device::Direction) override { return true; }
        emu_core::Result<kivrel::audio::device::Config, std::string> default_config(
            kivrel::audio::device::Direction) override {
            return kivrel::audio::device::Config{48000, 2};
        }
        struct Stream final : kivrel::audio::device::Stream {
            emu_core::Result<void, std::string> start() override { return emu_core::ok; }
        };
        emu_core::Result<std::unique_ptr<kivrel::audio::device::Stream>, std::string> build(
            kivrel::audio::device::Direction, kivrel::audio::device::Config, kivrel::audio::device::Callback cb,
            kivrel::audio::device::ErrorCallback) override {
            callback = std::move(cb);
            return std::unique_ptr<kivrel::audio::device::Stream>(std::make_unique<Stream>());
        }
    } device;
    // value() is used below without a check, so this assumes play succeeds on the fake device.
    auto playing = kivrel::audio::play(32728, device);
    std::vector<emu_core::core::Sample> sound(547);
    // A ramp with the right channel negated. The largest value is 546 × 50 = 27300, which still
    // fits in int16_t.
    for (size_t i = 0; i < sound.size(); ++i) sound[i] = {static_cast<int16_t>(i * 50), static_cast<int16_t>(-i * 50)};
    // 803 two-channel output frames at 48000 Hz take about as long as 547 input samples at 32728
    // Hz, so each drain takes what one push added.
    std::vector<float> buffer(803 * 2);
    for (auto _ : state) {
        playing.value().sink->push(sound);
        device.callback(buffer.data(), buffer.size());
    }
}
BENCHMARK(SinkPush);

void ComposeAndPng(benchmark::State& state) {
    std::vector<emu_core::video::Frame> screens = {picture(256, 192), picture(256, 192)};
    // Each iteration composes both screens at scale 1 and encodes a PNG. DoNotOptimize keeps the
    // encoded result from being discarded.
    for (auto _ : state) benchmark::DoNotOptimize(kivrel::capture::encode_png(kivrel::capture::compose(screens, 1)));
}
BENCHMARK(ComposeAndPng)->Unit(benchmark::kMillisecond);

// What the recording thread does for one DS frame at native size.
void RecordDsFrame(benchmark::State& state) {
    std::vector<emu_core::video::Frame> screens = {picture(256, 192), picture(256, 192)};
    std::vector<uint8_t> jpeg;
    std::vector<emu_core::core::Sample> sound(547);
    // The output goes to memory, so disk time is left out. 512 and 768 match the size that fit
    // targets below.
    auto movie = kivrel::mov::MovWriter::create(std::make_unique<kivrel::mov::MemoryOutput>(), 16756991, 280095, 512,
                                                768, 32728);
    for (auto _ : state) {
        // Each iteration composes, fits to 512 × 768, encodes JPEG into a reused buffer, and adds
        // the frame with one frame's sound. The results are discarded.
        auto fitted = kivrel::recorder::fit(kivrel::capture::compose(screens, 1), 512, 768);
        (void)kivrel::recorder::encode_jpeg(fitted, jpeg);
        (void)movie.value().add_frame(jpeg, sound);
    }
}
BENCHMARK(RecordDsFrame)->Unit(benchmark::kMillisecond);

}  // namespace
