/*
 * Tests for the recording path: emulated-time arithmetic, scaling frames to the movie size, the
 * fixed JPEG encoder, and whole recordings checked with ffprobe and ffmpeg. The lower-level tests
 * call recorder functions directly. The later ones feed a job queue or a Recorder session and then
 * probe the resulting .mov. The last test runs an Emulator session on ToneCore, a core gated on
 * its first frame so that Speed, Screenshot and ToggleRecording are all queued before any frame
 * runs. It then checks the events, the movie's streams and the screenshot.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "capture/capture.hpp"
#include "emulator/emulator.hpp"
#include "helpers.hpp"
#include "kivrel_test/text.hpp"
#include "recorder/jpeg.hpp"
#include "recorder/recorder.hpp"
#include "worker/worker.hpp"
#include "kivrel_test/tools.hpp"

namespace {

using namespace kivrel;
using namespace std::chrono_literals;
using emu_core::video::Frame;
using media_test::Bytes;

// Durations in nanoseconds of emulated time, for frame counts at rate N/D frames a second.
TEST(RecorderTime, DurationInEmulatedTime) {
    struct Case {
        uint64_t frames;
        uint32_t n, d;
        uint64_t ns;
    };
    // The first case is 3590 × 280095 ÷ 16756991 s ≈ 60.007 s. With N = 0, the {2, 0, 1} case
    // expects 2 s for 2 frames. The last case expects the largest uint64 to stay at UINT64_MAX
    // rather than wrap.
    for (auto c : std::vector<Case>{{3590, 16756991, 280095, 60'007'256'075ull},
                                    {0, 16756991, 280095, 0},
                                    {300, 262144, 4389, 5'022'811'889ull},
                                    {2, 0, 1, 2'000'000'000ull},
                                    {UINT64_MAX, 1, 0xFFFFFFFF, UINT64_MAX}})
        EXPECT_EQ(recorder::duration_ns(c.frames, c.n, c.d), c.ns) << c.frames;
    // seconds() truncates: 60.007 s gives 60.
    EXPECT_EQ((recorder::Recording{3590, 60'007'256'075ull}.seconds()), 60u);
}

// Nearest-neighbour scaling: each target pixel takes one source pixel, with no blending.
TEST(RecorderFit, NearestNeighbourToTheMovieSize) {
    Frame p(2, 2);
    p.pixels = {1, 2, 3, 4};
    Frame doubled = recorder::fit(p, 4, 4);
    EXPECT_EQ(doubled.pixels, (std::vector<uint32_t>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    Frame wide(4, 2);
    wide.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    // Halving 4×2 to 2×1 keeps source columns 0 and 2 of row 0.
    EXPECT_EQ(recorder::fit(wide, 2, 1).pixels, (std::vector<uint32_t>{1, 3}));
    // Scaling 4 wide to 3 picks columns 0, 1, 2 in each row and drops column 3.
    EXPECT_EQ(recorder::fit(wide, 3, 2).pixels, (std::vector<uint32_t>{1, 2, 3, 5, 6, 7}));
    EXPECT_EQ(recorder::fit(wide, 4, 2), wide);
}

// The JPEG segments in order: marker and payload.
std::vector<std::pair<uint8_t, Bytes>> segments(const Bytes& j) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    // Starts after the two-byte start-of-image marker.
    size_t at = 2;
    // Stops at the first byte that is not a marker prefix, or when fewer than 4 bytes remain.
    while (at + 4 <= j.size() && j[at] == 0xFF) {
        uint8_t m = j[at + 1];
        // The big-endian length counts its own two bytes, so the payload is len − 2 bytes starting
        // at at + 4.
        size_t len = media_test::be(j, at + 2, 2);
        out.push_back({m, Bytes(j.begin() + at + 4, j.begin() + at + 2 + len)});
        // From SOS on, the bytes are scan data rather than length-framed segments, so walking
        // further would misread them.
        if (m == 0xDA) break;  // entropy-coded data follows
        at += 2 + len;
    }
    return out;
}

// Checks the encoder's exact header choices, then decodes the result with stb_image to confirm the
// colours survive.
TEST(RecorderJpeg, BaselineJfifWithTheFixedSettings) {
    Frame p(40, 24);
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 0; x < 40; ++x) p.at(x, y) = x < 20 ? 0xFFE02010 : 0x00104080 + (y << 16);
    Bytes j;
    ASSERT_TRUE(recorder::encode_jpeg(p, j));
    ASSERT_GE(j.size(), 4u);
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    EXPECT_EQ(j[j.size() - 2], 0xFF);
    EXPECT_EQ(j[j.size() - 1], 0xD9);
    std::vector<uint8_t> markers;
    std::map<uint8_t, std::vector<Bytes>> by;
    for (auto& [m, data] : segments(j)) {
        markers.push_back(m);
        by[m].push_back(data);
    }
    EXPECT_EQ(markers.front(), 0xE0);
    // The APP0 payload must be the first segment.
    EXPECT_EQ(by[0xE0][0], (Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(by.count(0xC0), 1u);  // baseline
    EXPECT_EQ(by.count(0xDD), 0u);  // no restart interval
    const Bytes& sof = by[0xC0][0];
    // SOF0 payload: 8-bit precision, height 24, width 40, three components. Y is sampled 2×2 with
    // table 0, and Cb and Cr 1×1 with table 1, giving 4:2:0.
    EXPECT_EQ(sof, (Bytes{8, 0, 24, 0, 40, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
    // Quantisation at 20 %: the luminance table begins 16, 11, 12 → 3, 2, 2; chrominance 17, 18 → 3, 4.
    Bytes tables;
    for (auto& d : by[0xDB]) tables.insert(tables.end(), d.begin(), d.end());
    // Two quantisation tables, each 1 byte of precision/ID and 64 entries: 2 × 65 = 130.
    ASSERT_EQ(tables.size(), 130u);
    // Each entry is the base value × 0.2, rounded: 16 gives 3.2, which becomes 3, while 18 gives
    // 3.6, which becomes 4.
    EXPECT_EQ(Bytes(tables.begin(), tables.begin() + 4), (Bytes{0, 3, 2, 2}));
    EXPECT_EQ(Bytes(tables.begin() + 65, tables.begin() + 68), (Bytes{1, 3, 4}));
    // The standard luminance DC table's code counts.
    Bytes huffman;
    for (auto& d : by[0xC4]) huffman.insert(huffman.end(), d.begin(), d.end());
    ASSERT_GE(huffman.size(), 17u);
    // First byte 0x00 is class DC, table 0. The next 16 bytes count the codes of each length from
    // 1 to 16.
    EXPECT_EQ(Bytes(huffman.begin(), huffman.begin() + 17), (Bytes{0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));

    int w = 0, h = 0, n = 0;
    // The last argument asks stb_image for 3 channels, so rgb is tightly packed RGB.
    uint8_t* rgb = stbi_load_from_memory(j.data(), static_cast<int>(j.size()), &w, &h, &n, 3);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 24);
    // Pixel (5, 12) is well inside the left half. JPEG is lossy, so each channel may be off by up
    // to 8.
    const uint8_t* left = rgb + (12 * 40 + 5) * 3;  // 0xE02010: red, little green, less blue
    EXPECT_NEAR(left[0], 0xE0, 8);
    EXPECT_NEAR(left[1], 0x20, 8);
    EXPECT_NEAR(left[2], 0x10, 8);
    stbi_image_free(rgb);

    Bytes reused = j;
    ASSERT_TRUE(recorder::encode_jpeg(p, reused));
    EXPECT_EQ(reused, j);  // the buffer is cleared, not appended to
    // An empty frame is refused rather than encoded.
    EXPECT_FALSE(recorder::encode_jpeg(Frame(), reused));
}

// Runs ffprobe and parses its compact output: one line per stream, with key=value fields separated
// by '|'. A failed run gives nullopt.
std::optional<std::vector<std::map<std::string, std::string>>> probe(const std::filesystem::path& movie) {
    auto r = media_test::run({"ffprobe", "-v", "error", "-show_entries",
                              "stream=codec_type,codec_name,width,height,channels,sample_rate,nb_frames,duration",
                              "-of", "compact=p=0", movie.string()});
    // A missing tool or a nonzero exit counts as a test failure, not as "no streams".
    if (!r || r->status != 0) {
        ADD_FAILURE() << "ffprobe: " << (r ? r->out : "cannot run");
        return std::nullopt;
    }
    std::vector<std::map<std::string, std::string>> streams;
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> s;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, '|');)
            if (auto eq = f.find('='); eq != std::string::npos) s[f.substr(0, eq)] = f.substr(eq + 1);
        // A line without codec_name is not a stream entry, so it is reported as unexpected output.
        if (s.count("codec_name")) streams.push_back(s);
        else ADD_FAILURE() << "ffprobe said: " << line;
    }
    return streams;
}

// Every frame and sample decodes without a complaint.
void decodes(const std::filesystem::path& movie) {
    // Decodes every stream to the null muxer. With -v error, any output at all means something
    // could not be decoded.
    auto r = media_test::run({"ffmpeg", "-v", "error", "-nostdin", "-i", movie.string(), "-f", "null", "-"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out, "");
}

// Tests that shell out to ffprobe and ffmpeg. SetUp checks for both before a test body runs.
class Recorder : public media_test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        KIVREL_NEEDS_TOOL(media_test::have("ffprobe") && media_test::have("ffmpeg"), "ffmpeg");
    }
};

// An opaque test pattern that changes with x, y and t, so successive frames differ and the encoder
// has real content.
Frame picture(uint16_t w, uint16_t h, uint32_t t) {
    Frame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            f.at(x, y) = 0xFF000000 | ((x + t) & 0xFF) << 16 | ((y * 2) & 0xFF) << 8 | ((x * y + t) & 0xFF);
    return f;
}

// When the encoder fails on the third frame, recording stops with its message. The two frames
// already written still form a movie that ffmpeg can play.
TEST_F(Recorder, ARefusedFrameEndsAPlayableMovie) {
    auto created = capture::create_capture(dir / "Quest.gba", "2026-03-09 at 07.05.02", "mov");
    ASSERT_TRUE(created);
    // The capture's file is handed to the writer. The movie is 480×320, twice the 240×160 pictures
    // queued below.
    auto movie = mov::MovWriter::create(std::make_unique<mov::FileOutput>(std::move(created.value().file)), 262144,
                                        4389, 480, 320, 32768);
    ASSERT_TRUE(movie);
    int calls = 0;
    // calls counts every encoding. The third call fails, so only frames 1 and 2 reach the file.
    recorder::Encoder failing_third = [&](const Frame& f, std::vector<uint8_t>& out) -> emu_core::Result<void, std::string> {
        if (++calls == 3) return emu_core::err(std::string("the encoder ran out of memory"));
        EXPECT_EQ(f.width, 480);  // doubled
        return recorder::encode_jpeg(f, out);
    };
    // All five moments are queued before write starts, so write finds them waiting.
    auto [tx, rx] = worker::job_queue<recorder::Moment>(recorder::QUEUE);
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(tx.put(recorder::Moment{{picture(240, 160, i)}, std::vector<emu_core::core::Sample>(548, {100, -100})}));
    // The encoder's error string comes back from write as it was.
    auto done = recorder::write(std::move(rx), std::move(movie.value()), 1, 480, 320, failing_third);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "the encoder ran out of memory");
    // Once write has returned, the queue's receiving end is gone, so a further put fails.
    EXPECT_FALSE(tx.put(recorder::Moment{}));  // the session's next send fails

    auto path = created.value().path;
    auto streams = probe(path);
    ASSERT_TRUE(streams);
    ASSERT_EQ(streams->size(), 2u);
    EXPECT_EQ((*streams)[0]["codec_name"], "mjpeg");
    // Only the two frames encoded before the failure are in the movie.
    EXPECT_EQ((*streams)[0]["nb_frames"], "2");
    EXPECT_EQ((*streams)[1]["codec_name"], "pcm_s16le");
    decodes(path);
}

// Edge cases for recorder::start and finish: a recording with no frames, one with no sound, and a
// target directory that does not exist.
TEST_F(Recorder, RecordingsWithoutFramesOrSoundStillPlay) {
    emulator::RecordingFormat ds;
    ds.rate_numerator = 16756991;
    ds.rate_denominator = 280095;
    ds.scale = 2;
    ds.sample_rate = 32728;
    ds.players = 1;
    // Two 256×192 screens at scale 2 make a 512×768 movie: 256 × 2 wide and 192 × 2 × 2 tall,
    // which the probe below confirms.
    std::vector<Frame> screens = {picture(256, 192, 0), picture(256, 192, 1)};

    auto empty = recorder::start(dir / "Quest.nds", screens, ds);
    ASSERT_TRUE(empty);
    auto empty_path = empty.value()->path();
    // Finishing without any pushed frame still gives a playable file, with one video stream and 0
    // seconds.
    auto seconds = empty.value()->finish();
    ASSERT_TRUE(seconds);
    EXPECT_EQ(seconds.value(), 0u);
    auto streams = probe(empty_path);
    ASSERT_TRUE(streams);
    ASSERT_EQ(streams->size(), 1u);
    EXPECT_EQ((*streams)[0]["width"], "512");
    EXPECT_EQ((*streams)[0]["height"], "768");

    auto silent = recorder::start(dir / "Quest.nds", screens, ds);
    ASSERT_TRUE(silent);
    // A second recording for the same game in the same directory must get its own file name.
    EXPECT_NE(silent.value()->path(), empty_path);
    for (uint32_t i = 0; i < 30; ++i) {
        // The render scale changes halfway: later frames are scaled to the movie's size.
        uint16_t k = i < 15 ? 1 : 2;
        // No sound is pushed, so the movie must leave out the sound track rather than hold an
        // empty one.
        ASSERT_TRUE(silent.value()->push({picture(256 * k, 192 * k, i), picture(256 * k, 192 * k, i)}, {}));
    }
    auto silent_path = silent.value()->path();
    ASSERT_TRUE(silent.value()->finish());
    streams = probe(silent_path);
    ASSERT_TRUE(streams);
    ASSERT_EQ(streams->size(), 1u);  // no sound track
    EXPECT_EQ((*streams)[0]["nb_frames"], "30");
    EXPECT_EQ((*streams)[0]["height"], "768");
    decodes(silent_path);

    // create_capture's errno text is passed back as the error.
    auto nowhere = recorder::start(dir / "gone" / "Quest.nds", screens, ds);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "No such file or directory");
}

// A GBA-shaped core: a moving picture and a tone, ending by itself after `last` frames.
class ToneCore final : public emu_core::Core {
public:
    // Holds ToneCore's first run_frame until the test has sent its commands. entered is set by the
    // core and open by the test, both under m.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, open = false;
    };
    // last is the final frame number that runs before ended() reports an end.
    explicit ToneCore(std::shared_ptr<Gate> g, uint64_t last) : gate_(std::move(g)), last_(last) {}

    emu_core::CoreInfo info() const override {
        emu_core::CoreInfo i;
        i.screens = {{240, 160}};
        i.players = 1;
        i.clock_hz = 16777216;
        i.cycles_per_frame = 280896;
        i.sample_rate = 32768;
        i.system = emu_core::System::Gba;
        return i;
    }
    // Only the first call waits at the gate. Every call advances the frame count and appends this
    // frame's share of a 440 Hz tone, with the right channel inverted.
    void run_frame(std::span<const emu_core::PlayerInput>, emu_core::core::Samples& audio) override {
        if (frame_ == 0) {
            std::unique_lock l(gate_->m);
            gate_->entered = true;
            gate_->cv.notify_all();
            gate_->cv.wait(l, [&] { return gate_->open; });
        }
        ++frame_;
        // 548.625 samples a frame: 32768 Hz at 16777216 / 280896 frames a second.
        uint64_t until = frame_ * 4389 / 8;
        // until is the running total, so frame 1 gives 548 samples and frame 2 reaches 1097,
        // giving 549. The average stays at 548.625 with no drift.
        for (; samples_ < until; ++samples_) {
            auto v = static_cast<int16_t>(8000 * std::sin(samples_ * 2 * M_PI * 440 / 32768.0));
            audio.push_back({v, static_cast<int16_t>(-v)});
        }
    }
    std::vector<Frame> screens() const override { return {picture(240, 160, static_cast<uint32_t>(frame_))}; }
    void reset() override {}
    void save_state(std::vector<uint8_t>&) const override {}
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t>) override { return emu_core::ok; }
    // The end is reported once frame_ passes last_, that is after frame last_ + 1 has run.
    std::optional<std::string> ended() const override {
        if (frame_ > last_) return std::string("The game has ended");
        return std::nullopt;
    }

private:
    std::shared_ptr<Gate> gate_;
    uint64_t last_;
    uint64_t frame_ = 0;
    uint64_t samples_ = 0;
};

// A full session: it starts recording and takes a screenshot, runs until the core ends, and must
// leave a playable movie, a PNG and the expected events.
TEST_F(Recorder, AHeadlessSessionRecordsAMovieThatPlays) {
    auto gate = std::make_shared<ToneCore::Gate>();
    emulator::Loaded loaded;
    loaded.paths = {dir / "Quest.gba"};
    loaded.bases = loaded.paths;
    // With last = 301, frame 302 ends the game. The 300 frames from 2 to 301 give 300 × 4389 ÷
    // 262144 ≈ 5.02 s.
    loaded.core = std::make_unique<ToneCore>(gate, 301);  // frames 2 to 301 are recorded
    emulator::Services services;
    services.media = emulator::default_media();
    auto [tx, rx] = emu_core::channel<emulator::Event>();
    // Core info gives 16777216 ÷ 280896 = 262144 ÷ 4389 frames a second, which is why the movie
    // uses GB-style rates.
    auto session = emulator::Emulator::start(std::move(loaded), std::move(tx), std::move(services));
    ASSERT_TRUE(session);
    {
        std::unique_lock l(gate->m);
        // Waits at most 10 s for the core to block in its first frame. After that the session's
        // commands are queued and no frame can slip past them.
        ASSERT_TRUE(gate->cv.wait_for(l, 10s, [&] { return gate->entered; }));
    }
    // Speed with no value presumably lets the session run as fast as it can. The commands are sent
    // while the gate is shut, so recording starts with the next frame.
    session.value().send(emulator::Command::Speed{std::nullopt});
    session.value().send(emulator::Command::Screenshot{});
    session.value().send(emulator::Command::ToggleRecording{});
    {
        std::lock_guard l(gate->m);
        gate->open = true;
    }
    // Notifying after the lock is released lets the core's wait see open = true.
    gate->cv.notify_all();

    std::vector<emulator::Event> events;
    auto saw = [&](auto pred) { return std::any_of(events.begin(), events.end(), pred); };
    auto saved_png = [](const emulator::Event& e) { return e.text.ends_with(".png beside the game"); };
    auto ended = [](const emulator::Event& e) { return e.kind == emulator::Event::Kind::Ended; };
    // Up to 600 rounds of draining with 100 ms waits, which is at least a minute, stopping once
    // both the PNG notice and Ended are seen. Frame events are dropped.
    for (int i = 0; i < 600 && !(saw(saved_png) && saw(ended)); ++i)
        while (auto e = rx.recv_timeout(100ms))
            if (e->kind != emulator::Event::Kind::Frame) events.push_back(std::move(*e));
    { auto stopped = std::move(session.value()); }  // the movie is finished before the session ends
    // Collects the events sent while the session shut down, including the recording's end.
    while (auto e = rx.try_recv())
        if (e->kind != emulator::Event::Kind::Frame) events.push_back(std::move(*e));

    std::string movie_name, png_name;
    // The movie and screenshot names are timestamped, so they are found by suffix.
    for (auto& n : names()) {
        if (n.ends_with(".mov")) movie_name = n;
        if (n.ends_with(".png")) png_name = n;
    }
    ASSERT_FALSE(movie_name.empty());
    ASSERT_FALSE(png_name.empty());
    EXPECT_TRUE(movie_name.starts_with("Quest ")) << movie_name;
    // Only the shape of the name can be checked: "Quest ", a timestamp of fixed length, then
    // ".mov".
    EXPECT_EQ(movie_name.size(), std::string("Quest 2026-03-09 at 07.05.02.mov").size()) << movie_name;
    std::vector<emulator::Event> recording;
    // The screenshot notice may arrive at any point, so it is left out of the ordered comparison
    // and checked on its own below.
    for (auto& e : events)
        if (!saved_png(e)) recording.push_back(e);
    // Recording stops only after Ended. "0:05" is the 5.02 s of emulated time.
    std::vector<emulator::Event> want = {
        emulator::Event::notice("Recording to " + movie_name + " beside the game"),
        emulator::Event::recording(true),
        emulator::Event::ended("The game has ended"),
        emulator::Event::recording(false),
        emulator::Event::notice("Saved " + movie_name + ": 0:05 of video"),
    };
    EXPECT_EQ(recording, want);
    EXPECT_TRUE(saw([&](const emulator::Event& e) {
        return e == emulator::Event::notice("Saved " + png_name + " beside the game");
    }));

    auto streams = probe(dir / movie_name);
    ASSERT_TRUE(streams);
    ASSERT_EQ(streams->size(), 2u);
    auto& video = (*streams)[0];
    auto& sound = (*streams)[1];
    EXPECT_EQ(video["codec_type"], "video");
    EXPECT_EQ(video["codec_name"], "mjpeg");
    EXPECT_EQ(video["width"], "480");
    EXPECT_EQ(video["height"], "320");
    EXPECT_EQ(video["nb_frames"], "300");
    // 300 frames at 4389 ÷ 262144 s each ≈ 5.0226 s. Both streams must be within 0.01 s of this.
    const double seconds = 300 * 4389 / 262144.0;
    auto video_seconds = kivrel_test::number_in<double>(video["duration"]);
    EXPECT_TRUE(video_seconds && std::abs(*video_seconds - seconds) < 0.01)
        << "ffprobe's video duration: \"" << video["duration"] << "\", not " << seconds;
    EXPECT_EQ(sound["codec_type"], "audio");
    EXPECT_EQ(sound["codec_name"], "pcm_s16le");
    EXPECT_EQ(sound["channels"], "2");
    // The sound keeps the core's own 32768 Hz rate.
    EXPECT_EQ(sound["sample_rate"], "32768");
    auto sound_seconds = kivrel_test::number_in<double>(sound["duration"]);
    EXPECT_TRUE(sound_seconds && std::abs(*sound_seconds - seconds) < 0.01)
        << "ffprobe's sound duration: \"" << sound["duration"] << "\", not " << seconds;
    decodes(dir / movie_name);

    // The screenshot: the screen at its own size, as a PNG.
    auto png = media_test::read_file(dir / png_name);
    int w = 0, h = 0, n = 0;
    uint8_t* rgb = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 3);
    ASSERT_NE(rgb, nullptr);
    // The screenshot is the core's 240×160 screen, not the doubled movie size.
    EXPECT_EQ(w, 240);
    EXPECT_EQ(h, 160);
    stbi_image_free(rgb);
}

}  // namespace
