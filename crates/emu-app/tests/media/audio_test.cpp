/*
 * Tests the audio output path from opening a device to the floats it plays. play opens a device
 * through a Backend, the returned sink pushes emulator Samples into a ring, and the device
 * callback renders them. FakeDevice stands in for the Backend and keeps the callback that play
 * installs, so each test can pull device buffers by hand and check every value without a sound
 * card. The tests cover opening failures, ring capacity, the step steered by ring fill, live play
 * gated by a shared flag, channel rendering and the trace file. The tests that use SDL run in
 * child processes where the sound system must start fresh.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "../common/temp_dir.hpp"
#include "audio/output.hpp"
#include "helpers.hpp"

namespace {

using namespace kivrel::audio;
using emu_core::core::Sample;

// A device that the test plays by hand: it keeps the callback the output installs.
struct FakeDevice final : device::Backend {
    // Answered by default_device; false makes play fail at its first step.
    bool present = true;
    // Each field that is set makes the matching step fail with that text as its cause.
    std::optional<std::string> query_fails, build_fails, start_fails;
    device::Config config{48000, 2};
    device::Callback callback;
    // Counts live Stream objects: each Stream adds one when built and takes one away when
    // destroyed, so zero means every stream built so far has been released.
    std::shared_ptr<int> streams = std::make_shared<int>(0);  // alive

    struct Stream final : device::Stream {
        std::shared_ptr<int> alive;
        std::optional<std::string> fails;
        explicit Stream(std::shared_ptr<int> a, std::optional<std::string> f) : alive(std::move(a)), fails(std::move(f)) {
            ++*alive;
        }
        ~Stream() override { --*alive; }
        // The text is copied from start_fails when build makes the stream.
        emu_core::Result<void, std::string> start() override {
            if (fails) return emu_core::err(*fails);
            return emu_core::ok;
        }
    };

    bool default_device(device::Direction) override { return present; }
    emu_core::Result<device::Config, std::string> default_config(device::Direction) override {
        if (query_fails) return emu_core::err(*query_fails);
        return config;
    }
    emu_core::Result<std::unique_ptr<device::Stream>, std::string> build(device::Direction, device::Config,
                                                                         device::Callback cb,
                                                                         device::ErrorCallback) override {
        if (build_fails) return emu_core::err(*build_fails);
        // Kept so pull can drive the output's render callback; it stays empty when build fails, so
        // pull only works after a successful play.
        callback = std::move(cb);
        return std::unique_ptr<device::Stream>(std::make_unique<Stream>(streams, start_fails));
    }

    // One device buffer of `frames` frames.
    std::vector<float> pull(size_t frames) {
        // Filled with 99 so any place the callback leaves unwritten shows up; the callback gets
        // the float count, frames times channels, so two stereo frames give 4.
        std::vector<float> out(frames * config.channels, 99.0f);
        callback(out.data(), out.size());
        return out;
    }
};

// Left values count up from start and right values mirror them negatively, e.g. ramp(3) gives
// (1,-1), (2,-2), (3,-3).
std::vector<Sample> ramp(size_t n, int start = 1) {
    std::vector<Sample> s;
    for (size_t i = 0; i < n; ++i) s.push_back({static_cast<int16_t>(start + i), static_cast<int16_t>(-start - i)});
    return s;
}

TEST(AudioOpen, FailuresNameTheStepAndItsCause) {
    struct Case {
        const char* name;
        std::function<void(FakeDevice&)> tune;
        const char* message;
    };
    // Each message is the failing step's text, a colon, then the cause, so a failure names where
    // opening stopped.
    std::vector<Case> cases = {
        {"no device", [](FakeDevice& d) { d.present = false; }, "no audio output device"},
        {"query", [](FakeDevice& d) { d.query_fails = "device busy"; }, "cannot query the audio device: device busy"},
        {"no channels", [](FakeDevice& d) { d.config.channels = 0; },
         "cannot open an audio stream: channel count must be at least 1"},
        {"no rate", [](FakeDevice& d) { d.config.rate = 0; },
         "cannot open an audio stream: sample rate must be at least 1 Hz"},
        {"build", [](FakeDevice& d) { d.build_fails = "format refused"; },
         "cannot open an audio stream: format refused"},
        {"start", [](FakeDevice& d) { d.start_fails = "device gone"; }, "cannot start the audio stream: device gone"},
    };
    for (auto& c : cases) {
        FakeDevice d;
        c.tune(d);
        auto r = play(32768, d);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        // The counter shows that no Stream outlives a failed open, including the start case, where
        // a stream was built before it failed.
        EXPECT_EQ(*d.streams, 0) << c.name << ": a stream that failed to start is released";
    }
}

TEST(AudioOpen, DroppingTheOutputStopsTheDevice) {
    FakeDevice d;
    auto r = play(32768, d);
    ASSERT_TRUE(r);
    EXPECT_EQ(*d.streams, 1);
    // The sink is moved out first so that only the output is destroyed in the next block; the
    // count falling to zero then shows the output alone owns the device stream.
    auto sink = std::move(r.value().sink);
    { auto output = std::move(r.value().output); }
    EXPECT_EQ(*d.streams, 0);
    sink->push(ramp(100));  // the sink outlives the device harmlessly
}

// The capacity is a tenth of the rate in frames, rounded down: 32768 / 10 = 3276.8 gives 3276.
TEST(AudioRing, CapacityIsATenthOfASecond) {
    EXPECT_EQ(ring_capacity(48000), 4800u);
    EXPECT_EQ(ring_capacity(44100), 4410u);
    EXPECT_EQ(ring_capacity(32768), 3276u);
}

TEST(AudioResample, FillSteersTheStepByHalfAPercentAtMost) {
    struct Case {
        double fill, factor;
    };
    for (auto c : std::vector<Case>{{0.0, 0.995}, {0.25, 0.9975}, {0.5, 1.0}, {0.75, 1.0025}, {1.0, 1.005},
                                     {-3.0, 0.995}, {7.0, 1.005}}) {
        // The step is input rate over output rate, times the ratio, times a factor that rises
        // linearly from 0.995 at an empty ring to 1.005 at a full one, with fill clamped to 0..1.
        // For example, fill 0.25 gives 0.995 + 0.25 × 0.01 = 0.9975, and a fill of -3 acts as 0.
        EXPECT_NEAR(resample_step(c.fill, 1.0, 32768, 48000), 32768.0 / 48000.0 * c.factor, 1e-12) << c.fill;
        // With equal rates the step is the ratio itself, scaled by the same factor.
        EXPECT_NEAR(resample_step(c.fill, 1.003, 48000, 48000), 1.003 * c.factor, 1e-12) << c.fill;
    }
}

TEST(AudioResample, HalfFullRingAtEqualRatesDelaysByOneFrame) {
    // The live consumer's pre-fill leaves the ring exactly half full before the block.
    FakeDevice d;
    // At 48000 Hz the ring holds 4800 frames, so the live pre-fill is 2400 silent frames.
    auto r = play(48000, d);
    ASSERT_TRUE(r);
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    auto live = r.value().sink->play_live(wanted);
    live(ramp(100));
    // This pulls the 2400 pre-fill frames plus 101 more. Output frame 2400 is silence and frame
    // 2400 + k carries input value k, because the output runs one frame behind the input.
    auto got = d.pull(2400 + 101);
    for (size_t i = 0; i < 2400 * 2; ++i) ASSERT_EQ(got[i], 0.0f) << "pre-fill " << i;
    EXPECT_EQ(got[4800], 0.0f);  // the first output is the silence before the first input
    EXPECT_EQ(got[4801], 0.0f);
    for (size_t k = 1; k < 100; ++k) {
        // Samples are scaled by 1 / 32768, so input value k becomes k / 32768.
        ASSERT_FLOAT_EQ(got[4800 + 2 * k], static_cast<float>(k) / 32768.0f) << k;
        ASSERT_FLOAT_EQ(got[4800 + 2 * k + 1], -static_cast<float>(k) / 32768.0f) << k;
    }
    EXPECT_EQ(got[4800 + 200], 0.0f);  // the last input waits for the next block
}

TEST(AudioResample, PushBeyondTheFreeSpaceKeepsTheFirstFramesInOrder) {
    FakeDevice d;
    auto r = play(48000, d);
    ASSERT_TRUE(r);
    auto& sink = *r.value().sink;
    sink.push(ramp(10000));  // an empty ring: about 10,050 frames for 4,800 places
    // Pulling one frame more than the capacity shows where the ring runs dry.
    auto got = d.pull(4801);
    float last = -1.0f;
    for (size_t i = 0; i < 4800; ++i) {
        // Left values that never decrease show that the frames kept are in push order.
        ASSERT_GE(got[2 * i], last) << i;
        last = got[2 * i];
    }
    EXPECT_LT(last, 4800.0f / 32768.0f);  // frames from the start of the push
    EXPECT_EQ(got[2 * 4800], 0.0f);       // then the ring is empty
    // The next push starts where the last left off and finds room again.
    sink.push(ramp(10, 20000));
    auto more = d.pull(20);
    // Frame 5 holds a value above 10000 / 32768, which only the new ramp starting at 20000 can
    // give, so the second push was written into the freed room.
    EXPECT_GT(more[2 * 5], 10000.0f / 32768.0f);
}

TEST(AudioResample, UnusableStepsAndEmptyPushesLeaveTheRingAlone) {
    struct Case {
        uint32_t input_rate;
        double ratio;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // An input rate of 0, or a ratio that is NaN, infinite, negative or zero, each gives a step
    // that cannot advance. Push then writes nothing, so a four-frame pull stays all zero.
    for (auto c : std::vector<Case>{{0, 1.0}, {32768, nan}, {32768, inf}, {32768, -1.0}, {32768, 0.0}}) {
        FakeDevice d;
        auto r = play(c.input_rate, d);
        ASSERT_TRUE(r);
        r.value().sink->set_rate_ratio(c.ratio);
        r.value().sink->push(ramp(64));  // returns: nothing to loop on
        auto got = d.pull(4);
        for (float v : got) EXPECT_EQ(v, 0.0f) << c.input_rate << " " << c.ratio;
    }
    FakeDevice d;
    auto r = play(48000, d);
    ASSERT_TRUE(r);
    // An empty push also writes nothing.
    r.value().sink->push({});
    for (float v : d.pull(2)) EXPECT_EQ(v, 0.0f);
}

TEST(AudioLive, PlaysOnlyWhileWantedAndRestartsHalfFull) {
    FakeDevice d;
    auto r = play(48000, d);
    ASSERT_TRUE(r);
    auto wanted = std::make_shared<std::atomic<bool>>(false);
    auto live = r.value().sink->play_live(wanted);
    live(ramp(50));
    // While wanted is false the block is dropped and the device gets silence; a zero-frame pull
    // gives an empty buffer.
    EXPECT_EQ(d.pull(1), std::vector<float>({0.0f, 0.0f}));
    EXPECT_EQ(d.pull(0).size(), 0u);

    wanted->store(true);
    live(ramp(10));
    live(ramp(10, 11));  // still wanted: no second pre-fill
    auto got = d.pull(2400 + 21);
    size_t silent = 0;
    while (silent < got.size() / 2 && got[2 * silent] == 0.0f) ++silent;
    EXPECT_EQ(silent, 2401u);  // the pre-fill of half the ring, then the one-frame delay
    // Input k of the first block lands at output frame 2400 + k.
    EXPECT_FLOAT_EQ(got[2 * 2401], 1.0f / 32768.0f);
    EXPECT_FLOAT_EQ(got[2 * 2409], 9.0f / 32768.0f);
    // Value 10, the last of the first block, only comes out because the second block follows it.
    EXPECT_FLOAT_EQ(got[2 * 2410], 10.0f / 32768.0f);  // the next block carries on

    wanted->store(false);
    live(ramp(10));
    wanted->store(true);
    live(ramp(1));
    auto again = d.pull(2400);
    // Turning wanted off and on again makes the next block start with a fresh half-ring pre-fill,
    // so the first 2400 frames are silent.
    for (float v : again) ASSERT_EQ(v, 0.0f);  // pre-filled again from an empty ring
}

TEST(AudioRender, ChannelsBeyondStereoAndMonoDevices) {
    struct Case {
        uint32_t channels;
        size_t count;
        std::vector<float> want;
    };
    // A mono device gets the mean of left and right, (0.5 − 0.25) / 2 = 0.125. Channels beyond the
    // second get 0. A chunk shorter than the channel count takes the first values of its frame.
    std::vector<Case> cases = {
        {1, 2, {0.125f, 0.125f}},
        {2, 4, {0.5f, -0.25f, 0.5f, -0.25f}},
        {3, 6, {0.5f, -0.25f, 0.0f, 0.5f, -0.25f, 0.0f}},
        {2, 3, {0.5f, -0.25f, 0.125f}},  // a short last chunk of one sample
    };
    for (auto& c : cases) {
        Shared shared;
        // ring(8) gives a writer and a reader; the reader is moved into shared for render to
        // consume.
        auto [tx, rx] = ring(8);
        shared.consumer = std::move(rx);
        Frame f{0.5f, -0.25f};
        std::vector<Frame> two = {f, f};
        tx.write(two);
        std::vector<float> out(c.count, 7.0f);
        render(shared, out.data(), out.size(), c.channels);
        EXPECT_EQ(out, c.want) << c.channels << " channels";
    }
}

TEST(AudioRender, ABusyConsumerLockGivesSilence) {
    Shared shared;
    auto [tx, rx] = ring(8);
    shared.consumer = std::move(rx);
    std::vector<Frame> one = {{0.5f, 0.5f}};
    tx.write(one);
    std::vector<float> out(4, 7.0f);
    {
        // While consumer_lock is held, render writes zeros over the whole buffer instead of
        // waiting, and the frame stays in the ring.
        std::lock_guard held(shared.consumer_lock);
        render(shared, out.data(), out.size(), 2);
    }
    EXPECT_EQ(out, std::vector<float>(4, 0.0f));
    render(shared, out.data(), out.size(), 2);
    EXPECT_EQ(out, std::vector<float>({0.5f, 0.5f, 0.0f, 0.0f}));  // the frame waited
}

TEST(AudioTrace, EachPushWritesTheFillInThousandths) {
    // The trace file is chosen once per process: the pushes run in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The user id keeps different users' runs apart, and the old file is removed so that only this
    // run's lines are read.
    auto path = std::filesystem::temp_directory_path() / ("kivrel-fill-" + std::to_string(getuid()) + ".trace");
    std::filesystem::remove(path);
    // The child sets KIVREL_TRACE before play, in a fresh process, so its file is the one the
    // trace uses.
    EXPECT_EXIT(
        {
            setenv("KIVREL_TRACE", path.c_str(), 1);
            FakeDevice d;
            auto r = play(48000, d);
            if (!r) std::exit(1);
            r.value().sink->push(ramp(10));
            auto wanted = std::make_shared<std::atomic<bool>>(true);
            r.value().sink->play_live(wanted)(ramp(1));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(path);
    std::vector<std::string> values;
    for (std::string line; std::getline(in, line);)
        if (auto at = line.find(" fill "); at != std::string::npos) values.push_back(line.substr(at + 6));
    std::filesystem::remove(path);
    EXPECT_EQ(values, std::vector<std::string>({"0", "500"}));  // an empty ring, then the pre-filled half
}

// The real sound system: SDL's dummy driver stands for a device; with no usable driver
// opening fails with the first step's text.
TEST(AudioSystem, OpensThroughSdlOrFailsCleanly) {
    kivrel_test::ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    // Without a backend argument, play opens the real sound system.
    auto r = play(32768);
    ASSERT_TRUE(r) << r.error().message();
    r.value().sink->push(ramp(548));
    { auto stopped = std::move(r.value().output); }
}

TEST(AudioSystem, WithoutASoundSystemThereIsNoOutputDevice) {
    // The sound system stays up once started: this runs in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_EXIT matches the last argument against the child's standard error, so the child
    // prints no_sound's wording for the failure and exits with 0 only when opening failed.
    EXPECT_EXIT(
        {
            setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
            auto none = play(32768);
            std::fprintf(stderr, "%s\n", none ? "opened" : no_sound(none.error()).c_str());
            std::exit(none ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "No sound: no audio output device");
}

}  // namespace
