#include "recorder/recorder.hpp"

#include <algorithm>

#include "capture/capture.hpp"
#include "recorder/jpeg.hpp"
#include "worker/thread.hpp"
#include "worker/worker.hpp"

namespace kivrel::recorder {

using Outcome = emu_core::Result<Recording, std::string>;

uint64_t duration_ns(uint64_t frames, uint32_t numerator, uint32_t denominator) {
    unsigned __int128 ns = static_cast<unsigned __int128>(frames) * denominator * 1'000'000'000ull /
                           std::max<uint32_t>(numerator, 1);
    return ns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ns);
}

emu_core::video::Frame fit(emu_core::video::Frame picture, uint16_t width, uint16_t height) {
    if (picture.width == width && picture.height == height) return picture;
    emu_core::video::Frame out(width, height);
    if (picture.width == 0 || picture.height == 0) return out;
    std::vector<uint32_t> columns(width);
    for (uint32_t x = 0; x < width; ++x) columns[x] = x * picture.width / width;
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t* src = picture.pixels.data() + static_cast<size_t>(y * picture.height / height) * picture.width;
        uint32_t* dst = out.pixels.data() + static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x) dst[x] = src[columns[x]];
    }
    return out;
}

namespace {
// Ends a recording on a refused frame: the movie keeps what came before it.
Outcome refuse(mov::MovWriter movie, std::string failure) {
    auto finished = std::move(movie).finish();
    if (finished) (void)finished.value()->close();
    return emu_core::err(std::move(failure));
}
}  // namespace

Outcome write(worker::JobReceiver<Moment> moments, mov::MovWriter movie, uint32_t consoles, uint16_t width,
              uint16_t height, const Encoder& encode) {
    std::vector<uint8_t> jpeg;
    while (auto moment = moments.recv()) {
        auto picture = fit(capture::compose(moment->screens, consoles), width, height);
        auto encoded = encode ? encode(picture, jpeg) : encode_jpeg(picture, jpeg);
        if (!encoded) return refuse(std::move(movie), std::move(encoded.error()));
        auto added = movie.add_frame(jpeg, moment->sound);
        if (!added) {
            if (added.error().kind == mov::Error::Kind::Output) return emu_core::err(added.error().message());
            return refuse(std::move(movie), added.error().message());
        }
    }
    uint64_t frames = movie.frames();
    uint64_t ns = duration_ns(frames, movie.rate_numerator(), movie.rate_denominator());
    auto finished = std::move(movie).finish();
    if (!finished) return emu_core::err(finished.error().message());
    auto closed = finished.value()->close();
    if (!closed) return emu_core::err(closed.error().message());
    return Recording{frames, ns};
}

namespace {

using RecordingWorker = worker::Worker<Moment, Outcome>;

class FileRecorder final : public emulator::Recorder {
public:
    FileRecorder(RecordingWorker worker, std::filesystem::path path)
        : worker_(std::move(worker)), path_(std::move(path)) {}

    std::filesystem::path path() const override { return path_; }

    bool push(const std::vector<emu_core::video::Frame>& screens,
              std::span<const emu_core::core::Sample> sound) override {
        return worker_.put(Moment{screens, std::vector<emu_core::core::Sample>(sound.begin(), sound.end())});
    }

    emu_core::Result<uint64_t, emulator::Error> finish() override {
        auto done = worker_.stop();
        if (!done) return emu_core::err(emulator::Error("the recording thread stopped"));
        if (!*done) return emu_core::err(emulator::Error(std::move(done->error())));
        return done->value().seconds();
    }

private:
    RecordingWorker worker_;
    std::filesystem::path path_;
};

class FileMedia final : public emulator::Media {
public:
    emu_core::Result<void, emulator::Error> screenshot(const std::filesystem::path& game,
                                                       std::vector<emu_core::video::Frame> screens,
                                                       uint32_t players, emulator::EventSink events) override {
        auto picture = capture::compose(screens, players);
        auto taken = capture::stamp();
        auto thread = worker::spawn_thread(
            "screenshot", [game, taken = std::move(taken), picture = std::move(picture), events = std::move(events)] {
                capture::save_screenshot(game, taken, picture, events);
            });
        if (!thread) return emu_core::err(emulator::Error(thread.error().message()));
        thread.value().detach();
        return emu_core::ok;
    }

    emu_core::Result<std::unique_ptr<emulator::Recorder>, emulator::Error> record(
        const std::filesystem::path& game, const std::vector<emu_core::video::Frame>& screens,
        const emulator::RecordingFormat& format) override {
        return start(game, screens, format);
    }
};

uint16_t side(uint32_t composed, uint32_t scale) {
    uint64_t v = static_cast<uint64_t>(composed) * std::max<uint32_t>(scale, 1);
    return static_cast<uint16_t>(std::clamp<uint64_t>(v, 2, 65535));
}

}  // namespace

emu_core::Result<std::unique_ptr<emulator::Recorder>, emulator::Error> start(
    const std::filesystem::path& game, const std::vector<emu_core::video::Frame>& screens,
    const emulator::RecordingFormat& format, Encoder encode) {
    auto created = capture::create_capture(game, capture::stamp(), "mov");
    if (!created) return emu_core::err(emulator::Error(created.error().message()));
    auto composed = capture::compose(screens, format.players);
    uint16_t width = side(composed.width, format.scale);
    uint16_t height = side(composed.height, format.scale);
    auto movie = mov::MovWriter::create(std::make_unique<mov::FileOutput>(std::move(created.value().file)),
                                        format.rate_numerator, format.rate_denominator, width, height,
                                        format.sample_rate);
    if (!movie) return emu_core::err(emulator::Error(movie.error().message()));
    uint32_t consoles = format.players;
    auto worker = RecordingWorker::spawn(
        "recording", QUEUE,
        [movie = std::move(movie.value()), consoles, width, height,
         encode = std::move(encode)](worker::JobReceiver<Moment> moments) mutable {
            return write(std::move(moments), std::move(movie), consoles, width, height, encode);
        });
    if (!worker) return emu_core::err(emulator::Error(worker.error().message()));
    return std::unique_ptr<emulator::Recorder>(
        std::make_unique<FileRecorder>(std::move(worker.value()), std::move(created.value().path)));
}

std::shared_ptr<emulator::Media> files() { return std::make_shared<FileMedia>(); }

}  // namespace kivrel::recorder
