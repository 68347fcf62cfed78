/*
 * Carries the game's sound from the player to the emulator. Capture::start makes a named pipe and
 * a sound settings file that sends the player's output to that pipe as a WAV stream. A thread then
 * parses the stream with stream and Reader. Each decoded block of stereo frames goes first into
 * the shared Queue, which the emulator empties with drain, and then to the Tap's listener, if one
 * is set. The queue keeps only the newest QUEUE_FRAMES frames, so sound that is not drained loses
 * its oldest frames. Destroying the Capture wakes the thread through an eventfd, joins it and
 * removes the pipe.
 */
#include "emu_mkxp/audio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "bytes.hpp"
#include "emu_mkxp/error.hpp"
#include "emu_os/process.hpp"

namespace emu_mkxp::audio {

namespace fs = std::filesystem;
using emu_core::err;
using emu_os::IoError;

// The old listener is moved out and reset while the mutex is held, so once listen returns, deliver
// on the sound thread can no longer call it.
void Tap::listen(std::optional<Listener> listener) {
    std::optional<Listener> old;
    std::lock_guard<std::mutex> l(mutex_);
    old = std::move(listener_);
    listener_ = std::move(listener);
    old.reset();
}

// Runs on the sound thread; holding the mutex for the call makes listen wait until a delivery in
// progress has finished.
void Tap::deliver(std::span<const Sample> frames) {
    std::lock_guard<std::mutex> l(mutex_);
    if (listener_) (*listener_)(frames);
}

// Appending first and trimming from the front means a push into a full queue drops as many of the
// oldest frames as it added.
void Queue::push(std::span<const Sample> more) {
    std::lock_guard<std::mutex> l(mutex);
    frames.insert(frames.end(), more.begin(), more.end());
    while (frames.size() > QUEUE_FRAMES) frames.pop_front();
}

// The format written here (RATE, stereo, 16-bit) is the only one stream accepts; anything else
// ends the game's sound with an error.
std::string settings_text(const fs::path& fifo) {
    return fmt::format(
        "# Written by kivrel: the game's sound goes to its pipe.\n"
        "[general]\n"
        "drivers = wave\n"
        "frequency = {}\n"
        "channels = stereo\n"
        "sample-type = int16\n"
        "\n"
        "[wave]\n"
        "file = {}\n",
        RATE, fifo.native());
}

namespace {

using bytes::le16;
using bytes::le32;

// Buffered reads through 8 KiB.
class Reader {
public:
    // The Read is held by reference, so it must outlive the Reader; in stream it does.
    explicit Reader(const Read& read) : read_(read), buf_(8192) {}

    // Exactly n bytes, or false at an early end or an error.
    bool exact(uint8_t* into, size_t n) {
        // Refills only once the buffer is used up, so one call can span several reads of the
        // underlying callback.
        while (n > 0) {
            if (pos_ == end_ && !fill()) return false;
            size_t take = std::min(n, end_ - pos_);
            std::memcpy(into, buf_.data() + pos_, take);
            pos_ += take;
            into += take;
            n -= take;
        }
        return true;
    }
    // Discards through a 256-byte scratch buffer, so skipping a chunk of any 32-bit size needs no
    // allocation.
    bool skip(uint64_t n) {
        uint8_t sink[256];
        while (n > 0) {
            size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof sink));
            if (!exact(sink, take)) return false;
            n -= take;
        }
        return true;
    }
    // Up to `most` bytes: 0 at the end or on an error.
    size_t some(uint8_t* into, size_t most) {
        // At most one refill, so the result may be shorter than `most` even when more input is
        // coming.
        if (pos_ == end_ && !fill()) return 0;
        size_t take = std::min(most, end_ - pos_);
        std::memcpy(into, buf_.data() + pos_, take);
        pos_ += take;
        return take;
    }

private:
    bool fill() {
        for (;;) {
            // A zero or negative result other than EINTR ends the stream; pos_ and end_ stay
            // equal, so the buffer reads as empty.
            ssize_t n = read_(buf_.data(), buf_.size());
            if (n > 0) {
                pos_ = 0;
                end_ = static_cast<size_t>(n);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
    }
    const Read& read_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, end_ = 0;
};

}  // namespace

// Any end of input, before or inside the data, is a normal end; only a stream that is not
// RIFF/WAVE or has the wrong format is an error. After the data chunk's header, samples are read
// until the input ends, whatever that chunk's size says.
emu_core::Result<void, IoError> stream(const Read& read, Queue& queue, Tap& tap) {
    Reader in(read);
    auto not_wav = [] { return err(io::error(io::INVALID_DATA, "the game's sound is not a WAV stream")); };
    uint8_t head[12];
    if (!in.exact(head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return not_wav();
    for (;;) {
        uint8_t chunk[8];
        // An input that ends before the data chunk counts as a normal end, not an error.
        if (!in.exact(chunk, sizeof chunk)) return emu_core::ok;
        uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            std::vector<uint8_t> fmt(size);
            if (!in.exact(fmt.data(), fmt.size())) return emu_core::ok;
            // RIFF chunks are padded to an even length; the pad byte follows an odd-sized chunk.
            if (size % 2 == 1) in.skip(1);
            // In the fmt chunk, offset 2 is the channel count, 4 the sample rate and 14 the bits
            // per sample.
            if (size < 16 || le16(fmt.data() + 2) != 2 || le32(fmt.data() + 4) != RATE || le16(fmt.data() + 14) != 16)
                return err(io::error(io::INVALID_DATA, "the game's sound is not 16-bit stereo at 48 kHz"));
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            break;
        } else if (!in.skip(uint64_t{size} + (size % 2))) {
            return emu_core::ok;
        }
    }
    // At most 3 bytes of a partial frame carry over, and each read adds at most 4096, so the block
    // never needs more than 4099 bytes.
    std::vector<uint8_t> block(4096 + 3);
    std::vector<Sample> frames;
    frames.reserve(1024);
    size_t held = 0;
    for (;;) {
        size_t n = in.some(block.data() + held, 4096);
        if (n == 0) return emu_core::ok;
        held += n;
        // Each frame is 4 bytes: left then right, 16-bit little-endian. For example, holding 4098
        // bytes gives 1024 frames and leaves 2 bytes for the next round.
        size_t whole = held / 4;
        frames.clear();
        for (size_t i = 0; i < whole; ++i) {
            const uint8_t* p = block.data() + i * 4;
            frames.push_back({static_cast<int16_t>(le16(p)), static_cast<int16_t>(le16(p + 2))});
        }
        size_t rest = held - whole * 4;
        // memmove because, when no whole frame was read, source and destination are the same
        // bytes.
        std::memmove(block.data(), block.data() + whole * 4, rest);
        held = rest;
        if (!frames.empty()) {
            queue.push(frames);  // the queue's lock is let go before the tap's is taken
            tap.deliver(frames);
        }
    }
}

emu_core::Result<std::unique_ptr<Capture>, IoError> Capture::start(const fs::path& fifo, const fs::path& settings) {
    // A leftover file or pipe at the path is removed first; ENOENT only means there was none.
    if (::unlink(fifo.c_str()) != 0 && errno != ENOENT) return err(IoError::last());
    if (::mkfifo(fifo.c_str(), 0600) != 0) return err(IoError::last());
    {
        std::ofstream out(settings, std::ios::binary | std::ios::trunc);
        out << settings_text(fifo);
        out.close();
        if (!out) return err(IoError::with_text(EIO, fmt::format("cannot write {}", settings.native())));
    }
    std::unique_ptr<Capture> c(new Capture());
    c->fifo_ = fifo;
    // The eventfd is the destructor's way to wake the thread out of its blocking poll.
    c->wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (c->wake_ < 0) return err(IoError::last());
    // Opening without waiting succeeds at once; polling then waits for the player's sound.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return err(IoError::last());
    // The thread captures copies of the descriptors and the queue and tap handles instead of c.
    c->thread_ = std::thread([fd, wake = c->wake_, queue = c->queue_, tap = c->tap_] {
        emu_os::process::set_thread_name("game-sound");
        Read read = [fd, wake](uint8_t* into, size_t most) -> ssize_t {
            for (;;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return -1;
                }
                // A wake-up takes priority over pending sound: returning 0 makes stream end at
                // once.
                if (fds[1].revents) return 0;
                if (!fds[0].revents) continue;
                ssize_t n = ::read(fd, into, most);
                // With O_NONBLOCK, a read can still find nothing after poll; it retries. A 0 from
                // the pipe ends the stream.
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                return n;
            }
        };
        (void)stream(read, *queue, *tap);  // its errors only end the game's sound
        ::close(fd);
    });
    return c;
}

// Appends to `sound` rather than replacing it, and empties the queue under the same mutex push
// takes, so no frame is lost or delivered twice.
void Capture::drain(std::vector<Sample>& sound) {
    std::lock_guard<std::mutex> l(queue_->mutex);
    sound.insert(sound.end(), queue_->frames.begin(), queue_->frames.end());
    queue_->frames.clear();
}

// The order matters: signal the thread, join it, and only then close the eventfd it polls. The
// thread closes the pipe's read end itself before it exits.
Capture::~Capture() {
    if (wake_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    std::error_code ec;
    fs::remove(fifo_, ec);
}

}  // namespace emu_mkxp::audio
