/*
 * Tests the microphone. level turns a buffer of float samples into a peak byte, Loudness keeps the
 * loudest level until it is read, and open connects an input device's callback to raise that cell.
 * FakeInput records which direction was asked for and keeps the callback, so tests can feed
 * buffers by hand. The last test opens the real sound system in a child process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "microphone/microphone.hpp"

namespace {

using namespace kivrel::microphone;
using kivrel::audio::device::Config;
using kivrel::audio::device::Direction;

TEST(MicrophoneLevel, PeakOfTheBufferAsAByte) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> samples;
        uint8_t level;
    };
    // The level is the largest absolute sample, capped at 1, times 255 and rounded: 0.002 gives
    // 0.51 → 1 and 0.001 gives 0.255 → 0. NaN samples are skipped, infinity counts as full scale,
    // and an empty buffer gives 0.
    std::vector<Case> cases = {
        {{}, 0},
        {{0.0f, 0.0f}, 0},
        {{0.5f}, 128},  // 127.5 rounds away from zero
        {{0.1f, -0.5f, 0.25f}, 128},
        {{1.0f}, 255},
        {{-3.0f}, 255},
        {{nan, 0.25f, nan}, 64},
        {{0.001f}, 0},
        {{0.002f}, 1},
        {{std::numeric_limits<float>::infinity()}, 255},
    };
    for (auto& c : cases) EXPECT_EQ(level(c.samples), c.level) << (c.samples.empty() ? -1.0f : c.samples[0]);
}

TEST(MicrophoneLevel, TheReaderGetsTheLoudestSinceItsLastRead) {
    Loudness cell;
    cell.raise(10);
    cell.raise(200);
    cell.raise(50);
    // take returns the highest level raised since the last take and resets it to 0.
    EXPECT_EQ(cell.take(), 200);
    EXPECT_EQ(cell.take(), 0);  // no buffer since: silence
    // A copy shares the same cell, so a raise through the copy is seen by a take on the original.
    Loudness shared = cell;
    shared.raise(7);
    EXPECT_EQ(cell.take(), 7);
}

struct FakeInput final : kivrel::audio::device::Backend {
    bool present = true;
    std::optional<std::string> query_fails, start_fails;
    Config config{44100, 1};
    kivrel::audio::device::Callback callback;
    // Records the direction that open asked default_device for.
    std::optional<Direction> asked;

    struct Stream final : kivrel::audio::device::Stream {
        std::optional<std::string> fails;
        emu_core::Result<void, std::string> start() override {
            if (fails) return emu_core::err(*fails);
            return emu_core::ok;
        }
    };
    bool default_device(Direction d) override {
        asked = d;
        return present;
    }
    emu_core::Result<Config, std::string> default_config(Direction) override {
        if (query_fails) return emu_core::err(*query_fails);
        return config;
    }
    emu_core::Result<std::unique_ptr<kivrel::audio::device::Stream>, std::string> build(
        Direction, Config, kivrel::audio::device::Callback cb, kivrel::audio::device::ErrorCallback) override {
        // build never fails here; start_fails is copied into the stream, whose start then fails
        // with that text.
        callback = std::move(cb);
        auto s = std::make_unique<Stream>();
        s->fails = start_fails;
        return std::unique_ptr<kivrel::audio::device::Stream>(std::move(s));
    }
};

TEST(MicrophoneOpen, BuffersRaiseTheCell) {
    FakeInput device;
    auto opened = open(device);
    ASSERT_TRUE(opened);
    EXPECT_EQ(device.asked, Direction::Input);
    std::vector<float> quiet = {0.01f, -0.02f}, loud = {0.5f, -0.75f, 0.3f};
    device.callback(loud.data(), loud.size());
    device.callback(quiet.data(), quiet.size());
    EXPECT_EQ(opened.value().loudness.take(), 191);  // 0.75 × 255 = 191.25
    device.callback(quiet.data(), quiet.size());
    // 0.02 × 255 = 5.1 rounds to 5; the loud buffer is gone because the previous take reset the
    // peak.
    EXPECT_EQ(opened.value().loudness.take(), 5);
}

TEST(MicrophoneOpen, FailuresNameTheStepAndItsCause) {
    struct Case {
        std::function<void(FakeInput&)> tune;
        const char* message;
    };
    // Failures follow the same step-and-cause form as audio output; there is no build case because
    // this build always succeeds.
    std::vector<Case> cases = {
        {[](FakeInput& d) { d.present = false; }, "no microphone"},
        {[](FakeInput& d) { d.query_fails = "busy"; }, "cannot query the microphone: busy"},
        {[](FakeInput& d) { d.config.channels = 0; }, "cannot open the microphone: channel count must be at least 1"},
        {[](FakeInput& d) { d.config.rate = 0; }, "cannot open the microphone: sample rate must be at least 1 Hz"},
        {[](FakeInput& d) { d.start_fails = "denied"; }, "cannot start the microphone: denied"},
    };
    for (auto& c : cases) {
        FakeInput d;
        c.tune(d);
        auto r = open(d);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // explain puts the cause after the step's text and ": ".
    EXPECT_EQ(explain("no permission", "cannot open the microphone").message(),
              "cannot open the microphone: no permission");
}

TEST(MicrophoneOpen, WithoutASoundSystemThereIsNoMicrophone) {
    // The sound system stays up once started: this runs in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
            auto r = open();
            std::fprintf(stderr, "%s\n", r ? "opened" : r.error().message().c_str());
            std::exit(r ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "no microphone");
}

}  // namespace
