#pragma once
// The job queue of a worker: one sending side, one receiving side, optionally bounded.
// Closing the sending side lets the receiver drain what is queued; dropping the
// receiving side makes every later put fail.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kivrel::worker {

template <class T>
struct QueueState {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    size_t capacity = 0;  // 0: unbounded
    bool sender_alive = true;
    bool receiver_alive = true;
};

template <class T>
class JobSender {
public:
    explicit JobSender(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
    JobSender(JobSender&&) noexcept = default;
    JobSender& operator=(JobSender&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    JobSender(const JobSender&) = delete;
    JobSender& operator=(const JobSender&) = delete;
    ~JobSender() { close(); }

    // Queues the job, waiting while a bounded queue is full. False (the job dropped) when
    // the receiving side is gone.
    bool put(T job) {
        std::unique_lock l(s_->mutex);
        s_->not_full.wait(l, [&] {
            return !s_->receiver_alive || s_->capacity == 0 || s_->items.size() < s_->capacity;
        });
        if (!s_->receiver_alive) return false;
        s_->items.push_back(std::move(job));
        l.unlock();
        s_->not_empty.notify_one();
        return true;
    }

    void close() {
        if (!s_) return;
        {
            std::lock_guard l(s_->mutex);
            s_->sender_alive = false;
        }
        s_->not_empty.notify_all();
        s_.reset();
    }

private:
    std::shared_ptr<QueueState<T>> s_;
};

template <class T>
class JobReceiver {
public:
    explicit JobReceiver(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
    JobReceiver(JobReceiver&&) noexcept = default;
    JobReceiver(const JobReceiver&) = delete;
    JobReceiver& operator=(const JobReceiver&) = delete;
    JobReceiver& operator=(JobReceiver&&) = delete;
    ~JobReceiver() {
        if (!s_) return;
        {
            std::lock_guard l(s_->mutex);
            s_->receiver_alive = false;
            s_->items.clear();
        }
        s_->not_full.notify_all();
    }

    // The next job; none once the sending side is closed and the queue is drained.
    std::optional<T> recv() {
        std::unique_lock l(s_->mutex);
        s_->not_empty.wait(l, [&] { return !s_->items.empty() || !s_->sender_alive; });
        if (s_->items.empty()) return std::nullopt;
        std::optional<T> job(std::move(s_->items.front()));
        s_->items.pop_front();
        l.unlock();
        s_->not_full.notify_one();
        return job;
    }

private:
    std::shared_ptr<QueueState<T>> s_;
};

template <class T>
std::pair<JobSender<T>, JobReceiver<T>> job_queue(size_t capacity) {
    auto s = std::make_shared<QueueState<T>>();
    s->capacity = capacity;
    return {JobSender<T>(s), JobReceiver<T>(s)};
}

}  // namespace kivrel::worker
