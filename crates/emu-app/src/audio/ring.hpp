#pragma once
// A lock-free ring of stereo float frames with one producing and one consuming thread.
// Each end publishes its position with release ordering after touching the frames and
// reads the other end's with acquire ordering.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kivrel::audio {

struct Frame {
    float left = 0.0f;
    float right = 0.0f;
    bool operator==(const Frame&) const = default;
};

namespace detail {
struct RingState {
    explicit RingState(size_t capacity) : frames(capacity) {}
    std::vector<Frame> frames;
    alignas(64) std::atomic<uint64_t> written{0};
    alignas(64) std::atomic<uint64_t> read{0};
};
}  // namespace detail

class RingProducer {
public:
    RingProducer() = default;
    explicit RingProducer(std::shared_ptr<detail::RingState> s) : s_(std::move(s)) {}

    size_t capacity() const { return s_->frames.size(); }
    // Frames the consumer has not yet taken room for, read afresh.
    size_t free_space() {
        seen_read_ = s_->read.load(std::memory_order_acquire);
        return capacity() - static_cast<size_t>(written_ - seen_read_);
    }
    // Moves as many leading frames as fit and answers how many; when the ring looks
    // full it checks the consumer's progress once more before giving up.
    size_t write(std::span<const Frame> frames) {
        size_t cap = capacity();
        size_t room = cap - static_cast<size_t>(written_ - seen_read_);
        if (room < frames.size()) room = free_space();
        size_t n = std::min(room, frames.size());
        for (size_t i = 0; i < n; ++i) s_->frames[(written_ + i) % cap] = frames[i];
        written_ += n;
        s_->written.store(written_, std::memory_order_release);
        return n;
    }

private:
    std::shared_ptr<detail::RingState> s_;
    uint64_t written_ = 0;
    uint64_t seen_read_ = 0;
};

class RingConsumer {
public:
    RingConsumer() = default;
    explicit RingConsumer(std::shared_ptr<detail::RingState> s) : s_(std::move(s)) {}

    // The oldest frame, or false when the ring is empty.
    bool pop(Frame& out) {
        if (read_ == seen_written_) {
            seen_written_ = s_->written.load(std::memory_order_acquire);
            if (read_ == seen_written_) return false;
        }
        out = s_->frames[read_ % s_->frames.size()];
        ++read_;
        s_->read.store(read_, std::memory_order_release);
        return true;
    }

private:
    std::shared_ptr<detail::RingState> s_;
    uint64_t read_ = 0;
    uint64_t seen_written_ = 0;
};

// A ring of `capacity` frames (at least one).
inline std::pair<RingProducer, RingConsumer> ring(size_t capacity) {
    auto s = std::make_shared<detail::RingState>(std::max<size_t>(capacity, 1));
    return {RingProducer(s), RingConsumer(s)};
}

}  // namespace kivrel::audio
