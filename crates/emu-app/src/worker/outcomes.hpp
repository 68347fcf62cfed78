#pragma once
// Where background work leaves its outcomes: the UI thread takes them as they come, and a quit closes
// the box, waits (up to a bound) for the work under way to end, and takes every outcome left. Work that
// would begin once the box is closed is refused, so what the quit took is all there will be.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kivrel::worker {

template <class T>
class Outcomes {
public:
    // Work begins that the quit is to wait for: false once the box is closed. Each begin that was let
    // through is followed by one end().
    bool begin() {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        ++running_;
        return true;
    }
    // Work that began has ended (its outcome put first, if it has one).
    void end() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        all_ended_.notify_all();
    }
    void put(T outcome) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
    }
    // Every outcome waiting.
    std::vector<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(outcomes_, {});
    }
    // The first outcome waiting that `match` picks.
    template <class Match>
    std::optional<T> take_first(Match match) {
        std::lock_guard lock(mutex_);
        for (auto it = outcomes_.begin(); it != outcomes_.end(); ++it) {
            if (!match(*it)) continue;
            T found = std::move(*it);
            outcomes_.erase(it);
            return found;
        }
        return std::nullopt;
    }
    size_t waiting() const {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }
    // At the quit: nothing begins any more; waits at most `bound` for the work under way to end.
    void close(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        closed_ = true;
        all_ended_.wait_for(lock, bound, [&] { return running_ == 0; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable all_ended_;
    std::vector<T> outcomes_;
    size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace kivrel::worker
