#pragma once
// A multi-producer, single-consumer channel. Dropping the last Sender closes it:
// recv() then drains what is queued and answers nullopt. Dropping the Receiver makes send() fail.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace emu_core {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) { std::lock_guard l(s_->mutex); ++s_->senders; }
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept { std::swap(s_, o.s_); return *this; }
    ~Sender() { release(); }

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) const {
        if (!s_) return false;
        {
            std::lock_guard l(s_->mutex);
            if (!s_->receiver_alive) return false;
            s_->queue.push_back(std::move(value));
        }
        s_->ready.notify_one();
        return true;
    }
    bool receiver_alive() const {
        if (!s_) return false;
        std::lock_guard l(s_->mutex);
        return s_->receiver_alive;
    }
    // Drops this sender now (as its destructor would).
    void close() { release(); }

private:
    void release() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard l(s_->mutex);
            last = --s_->senders == 0;
        }
        if (last) s_->ready.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept { release(); s_ = std::move(o.s_); return *this; }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Blocks until a value arrives; nullopt once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock l(s_->mutex);
        s_->ready.wait(l, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop_locked();
    }
    std::optional<T> try_recv() {
        std::lock_guard l(s_->mutex);
        return pop_locked();
    }
    template <class Rep, class Period>
    std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock l(s_->mutex);
        s_->ready.wait_for(l, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop_locked();
    }
    // True once every sender is gone and nothing is queued.
    bool closed() const {
        std::lock_guard l(s_->mutex);
        return s_->senders == 0 && s_->queue.empty();
    }

private:
    // One named result, built in place and returned as it is (a T is moved once).
    std::optional<T> pop_locked() {
        std::optional<T> v;
        if (!s_->queue.empty()) {
            v.emplace(std::move(s_->queue.front()));
            s_->queue.pop_front();
        }
        return v;
    }
    void release() {
        if (!s_) return;
        std::lock_guard l(s_->mutex);
        s_->receiver_alive = false;
        s_->queue.clear();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace emu_core
