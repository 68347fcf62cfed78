/*
 * Tests audio::stream, which reads a WAV stream through an audio::Read callback into a Queue and a
 * Tap, and audio::Capture, which takes the sound through a named pipe. The helpers build
 * little-endian headers whose RIFF and data sizes are 0xFFFFFFFF, stereo frames of known values,
 * and a reader that returns each listed piece across separate reads. The cases check format
 * refusals, frames split over reads, how many frames the queue keeps, removing the tap, and
 * removal of the pipe.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "emu_mkxp/audio.hpp"
#include "emu_mkxp/error.hpp"
#include "fixture.hpp"

namespace {

using namespace mkxp_test;
namespace audio = emu_mkxp::audio;
using audio::Sample;

// Emits the least significant byte first, so le(0x0102, 2) is "\x02\x01".
std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}
// The fmt body has PCM tag 1, channels, rate, byte rate, block align and bits. extra goes before
// "fmt ", so it lets a test put a chunk there that the reader must pass over.
std::string wav_head(uint16_t channels = 2, uint32_t rate = 48000, uint16_t bits = 16, const std::string& extra = "") {
    std::string fmt = le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                      le(channels * bits / 8, 2) + le(bits, 2);
    return "RIFF" + le(0xFFFFFFFF, 4) + "WAVE" + extra + "fmt " + le(fmt.size(), 4) + fmt + "data" + le(0xFFFFFFFF, 4);
}
// Frame i is left i and right -i as 16-bit values, so frames(1, 7) is the bytes 07 00 F9 FF.
std::string frames(int n, int from = 0) {
    std::string s;
    for (int i = from; i < from + n; ++i) s += le(static_cast<uint16_t>(i), 2) + le(static_cast<uint16_t>(-i), 2);
    return s;
}

// Hands out the pieces one read each.
audio::Read pieces(std::vector<std::string> list) {
    // The list and position sit in shared state, so every copy of the returned callable advances
    // the same cursor.
    auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(list), 0);
    return [state](uint8_t* into, size_t most) -> ssize_t {
        auto& [list, at] = *state;
        while (at < list.size() && list[at].empty()) ++at;
        // Empty pieces are skipped. Returning 0 marks the end of the stream.
        if (at == list.size()) return 0;
        // A single read never spans two pieces, so each piece boundary is a read boundary.
        size_t n = std::min(most, list[at].size());
        std::memcpy(into, list[at].data(), n);
        list[at].erase(0, n);
        return static_cast<ssize_t>(n);
    };
}

std::vector<Sample> drained(audio::Queue& q) {
    return std::vector<Sample>(q.frames.begin(), q.frames.end());
}

TEST(Sound, Streams) {
    struct Case {
        std::vector<std::string> pieces;
        size_t frames;
        std::string error;
    };
    const Case cases[] = {
        {{wav_head(2, 48000, 16, "LIST" + le(3, 4) + "abc" + std::string(1, '\0')), frames(10)}, 10, ""},
        {{wav_head(), frames(1024) + "\x01", std::string("\x00\x02\x00", 3)}, 1025, ""},
        {{wav_head(2, 44100)}, 0, "the game's sound is not 16-bit stereo at 48 kHz"},
        {{wav_head(1)}, 0, "the game's sound is not 16-bit stereo at 48 kHz"},
        {{wav_head(2, 48000, 8)}, 0, "the game's sound is not 16-bit stereo at 48 kHz"},
        {{"RIFX" + wav_head().substr(4)}, 0, "the game's sound is not a WAV stream"},
    };
    for (const auto& c : cases) {
        audio::Queue q;
        audio::Tap tap;
        auto r = audio::stream(pieces(c.pieces), q, tap);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_EQ(r.error().code, emu_mkxp::io::INVALID_DATA);
        }
        EXPECT_EQ(q.frames.size(), c.frames);
    }
    // A frame split over two reads arrives whole: 4096 bytes, then 1, then 3.
    audio::Queue q;
    audio::Tap tap;
    std::vector<size_t> deliveries;
    tap.listen([&](std::span<const Sample> s) { deliveries.push_back(s.size()); });
    std::string data = frames(1025, 7);
    // frames(1025, 7) is 4100 bytes. The first piece holds frames 7 to 1030, and the last frame, 7
    // + 1024 = 1031, is split 1 + 3 bytes.
    ASSERT_TRUE(audio::stream(pieces({wav_head(), data.substr(0, 4096), data.substr(4096, 1), data.substr(4097)}), q, tap));
    // The tap hears the 1024 whole frames of the first read and then the joined frame on its own.
    EXPECT_EQ(deliveries, (std::vector<size_t>{1024, 1}));
    auto got = drained(q);
    ASSERT_EQ(got.size(), 1025u);
    EXPECT_EQ(got.back(), (Sample{1031, -1031}));
}

TEST(Sound, TheQueueKeepsTheNewestAndTheTapCanBeRemoved) {
    audio::Queue q;
    audio::Tap tap;
    size_t heard = 0;
    tap.listen([&](std::span<const Sample> s) { heard += s.size(); });
    ASSERT_TRUE(audio::stream(pieces({wav_head(), frames(4000)}), q, tap));
    // Removing the listener before the second stream means only the first 4000 frames reach the
    // counter.
    tap.listen(std::nullopt);
    ASSERT_TRUE(audio::stream(pieces({wav_head(), frames(9000, 4000)}), q, tap));
    EXPECT_EQ(heard, 4000u);
    auto got = drained(q);
    ASSERT_EQ(got.size(), audio::QUEUE_FRAMES);
    // 13000 frames were streamed with values 0 to 12999, so a front of 1000 shows the oldest 1000
    // were dropped.
    EXPECT_EQ(got.front(), (Sample{1000, -1000}));
}

TEST(Sound, CaptureThroughThePipe) {
    TempDir dir;
    fs::path fifo = dir.path() / "kivrel-1.fifo", conf = dir.path() / "alsoft.conf";
    {
        auto c = audio::Capture::start(fifo, conf);
        ASSERT_TRUE(c) << c.error().message();
        // The config sends wave output as 48 kHz stereo int16 to the pipe.
        EXPECT_EQ(read(conf), "# Written by kivrel: the game's sound goes to its pipe.\n[general]\ndrivers = wave\n"
                              "frequency = 48000\nchannels = stereo\nsample-type = int16\n\n[wave]\nfile = " +
                                  fifo.string() + "\n");
        // Opening a FIFO for writing blocks until a reader has it open, so this returns once the
        // capture is reading.
        int w = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        std::string bytes = wav_head() + frames(300);
        ASSERT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::vector<Sample> sound;
        // Polled every 10 ms for up to 5 seconds, since the frames arrive on the capture's own
        // reader.
        EXPECT_TRUE(eventually([&] {
            (*c)->drain(sound);
            return sound.size() == 300;
        }));
        EXPECT_EQ(sound[299], (Sample{299, -299}));
        ::close(w);
    }
    // Leaving the scope drops the capture, which removes the pipe.
    EXPECT_FALSE(fs::exists(fifo));
    {
        // Dropped before any player opened the pipe: the thread ends and the pipe goes.
        auto c = audio::Capture::start(fifo, conf);
        ASSERT_TRUE(c);
        EXPECT_TRUE(fs::exists(fifo));
    }
    EXPECT_FALSE(fs::exists(fifo));
}

}  // namespace
