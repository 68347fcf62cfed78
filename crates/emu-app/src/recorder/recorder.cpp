/*
 * Runs movie recording on a worker thread. start creates the movie file beside the game, sizes the
 * movie from the first screens composed for the players times the scale, and spawns a worker whose
 * job is write. Movie::push copies each frame's screens and sound into the worker's queue, and
 * Movie::finish stops the worker and returns its outcome. write composes, scales, encodes and
 * appends each moment until the queue closes, then finishes and closes the movie.
 */
#include "recorder/recorder.hpp"

#include <algorithm>

#include "capture/capture.hpp"
#include "recorder/jpeg.hpp"
#include "worker/worker.hpp"

namespace kivrel::recorder {

using Outcome = emu_core::Result<Recording, std::string>;

// Computed in 128 bits so frames × denominator × 10^9 cannot overflow, then saturated to 64 bits;
// a numerator of 0 counts as 1. At 60000/1001 fps, 60000 frames give 60000 × 1001 × 10^9 / 60000 =
// 1001000000000 ns.
uint64_t duration_ns(uint64_t frames, uint32_t numerator, uint32_t denominator) {
    unsigned __int128 ns = static_cast<unsigned __int128>(frames) * denominator * 1'000'000'000ull /
                           std::max<uint32_t>(numerator, 1);
    return ns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ns);
}

emu_core::video::Frame fit(emu_core::video::Frame picture, uint16_t width, uint16_t height) {
    if (picture.width == width && picture.height == height) return picture;
    emu_core::video::Frame out(width, height);
    // An empty source yields the target-sized frame as constructed, without reading any pixels.
    if (picture.width == 0 || picture.height == 0) return out;
    // Each source column is computed once; scaling 256 wide to 512 maps x = 3 to 3 × 256 / 512 =
    // 1. Rows follow the same rule, one line at a time.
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
    // finish consumes the writer. The close result is dropped because the refusal is what gets
    // reported.
    auto finished = std::move(movie).finish();
    if (finished) (void)finished.value()->close();
    return emu_core::err(std::move(failure));
}
}  // namespace

Outcome write(worker::JobReceiver<Moment> moments, mov::MovWriter movie, uint32_t consoles, uint16_t width,
              uint16_t height, const Encoder& encode) {
    // Shared across frames so encode_jpeg can reuse its capacity.
    std::vector<uint8_t> jpeg;
    while (auto moment = moments.recv()) {
        auto picture = fit(capture::compose(moment->screens, consoles), width, height);
        // A caller-supplied encoder takes the place of encode_jpeg when one is set.
        auto encoded = encode ? encode(picture, jpeg) : encode_jpeg(picture, jpeg);
        if (!encoded) return refuse(std::move(movie), std::move(encoded.error()));
        auto added = movie.add_frame(jpeg, moment->sound);
        if (!added) {
            // An output error returns without finishing, since the output has already failed. Any
            // other refusal finishes the movie up to the previous frame.
            if (added.error().kind == mov::Error::Kind::Output) return emu_core::err(added.error().message());
            return refuse(std::move(movie), added.error().message());
        }
    }
    // The frame count and rate are read before finish, which consumes the writer.
    uint64_t frames = movie.frames();
    uint64_t ns = duration_ns(frames, movie.rate_numerator(), movie.rate_denominator());
    auto finished = std::move(movie).finish();
    if (!finished) return emu_core::err(finished.error().message());
    auto closed = finished.value()->close();
    if (!closed) return emu_core::err(closed.error().message());
    return Recording{frames, ns};
}

using RecordingWorker = worker::Worker<Moment, Outcome>;

// Wraps the worker so the header can hold it through a forward-declared type.
class RecordingThread {
public:
    explicit RecordingThread(RecordingWorker w) : worker(std::move(w)) {}
    RecordingWorker worker;
};

Movie::Movie(std::unique_ptr<RecordingThread> thread, std::filesystem::path path)
    : thread_(std::move(thread)), path_(std::move(path)) {}

Movie::~Movie() = default;

bool Movie::push(const std::vector<emu_core::video::Frame>& screens, std::span<const emu_core::core::Sample> sound) {
    // The sound span is copied, so the caller's buffer may change once push returns.
    return thread_->worker.put(Moment{screens, std::vector<emu_core::core::Sample>(sound.begin(), sound.end())});
}

emu_core::Result<uint64_t, std::string> Movie::finish() {
    // stop gives nothing when the thread ended without an outcome; otherwise it gives write's
    // result.
    auto done = thread_->worker.stop();
    if (!done) return emu_core::err(std::string("the recording thread stopped"));
    if (!*done) return emu_core::err(std::move(done->error()));
    // Whole seconds, rounded down: 1.5 s of movie reports 1.
    return done->value().seconds();
}

namespace {

// A scale of 0 counts as 1, and the side is clamped to 2…65535: 240 × 3 gives 720, and 0 gives 2.
uint16_t side(uint32_t composed, uint32_t scale) {
    uint64_t v = static_cast<uint64_t>(composed) * std::max<uint32_t>(scale, 1);
    return static_cast<uint16_t>(std::clamp<uint64_t>(v, 2, 65535));
}

}  // namespace

emu_core::Result<std::unique_ptr<Movie>, std::string> start(const std::filesystem::path& game,
                                                            const std::vector<emu_core::video::Frame>& screens,
                                                            const Format& format, Encoder encode) {
    auto created = capture::create_capture(game, capture::stamp(), "mov");
    if (!created) return emu_core::err(created.error().message());
    // The movie's size is fixed from these screens; later moments are scaled by fit to match it.
    auto composed = capture::compose(screens, format.players);
    uint16_t width = side(composed.width, format.scale);
    uint16_t height = side(composed.height, format.scale);
    auto movie = mov::MovWriter::create(std::make_unique<mov::FileOutput>(std::move(created.value().file)),
                                        format.rate_numerator, format.rate_denominator, width, height,
                                        format.sample_rate);
    if (!movie) return emu_core::err(movie.error().message());
    uint32_t consoles = format.players;
    // The lambda is mutable so that movie and encode can be moved into write.
    auto worker = RecordingWorker::spawn(
        "recording", QUEUE,
        [movie = std::move(movie.value()), consoles, width, height,
         encode = std::move(encode)](worker::JobReceiver<Moment> moments) mutable {
            return write(std::move(moments), std::move(movie), consoles, width, height, encode);
        });
    if (!worker) return emu_core::err(worker.error().message());
    return std::make_unique<Movie>(std::make_unique<RecordingThread>(std::move(worker.value())),
                                   std::move(created.value().path));
}

}  // namespace kivrel::recorder
