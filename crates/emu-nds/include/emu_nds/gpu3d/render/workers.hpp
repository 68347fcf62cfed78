#pragma once
// The "3D renderer" thread pool: owned one-shot jobs run first in, first out; threads start on
// demand up to a budget of half the hardware threads (rounded up); dropping the pool discards
// queued jobs, lets running ones finish and joins every thread.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace emu_nds::gpu3d::render::workers {

// A move-only job, run at most once.
class Job {
public:
    Job() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
    Job(F f) : body_(std::make_unique<Body<F>>(std::move(f))) {}
    void operator()() {
        if (body_) body_->run();
    }
    explicit operator bool() const { return body_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <typename F>
    struct Body : Base {
        F f;
        explicit Body(F g) : f(std::move(g)) {}
        void run() override { f(); }
    };
    std::unique_ptr<Base> body_;
};

struct Queue {
    std::deque<Job> jobs;
    bool closing = false;
};

struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    Queue queue;
};

// n - n/2 for n hardware threads (1 when unknown).
unsigned budget_for(unsigned hardware_threads);

class Workers {
public:
    Workers();
    explicit Workers(unsigned budget);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Hands a batch to the pool without waiting; runs it here when no thread could be started.
    void run(std::vector<Job> jobs);
    size_t threads() const { return handles_.size(); }
    unsigned budget() const { return budget_; }

private:
    std::vector<std::thread> handles_;
    std::shared_ptr<Shared> shared_;
    unsigned budget_;
};

}  // namespace emu_nds::gpu3d::render::workers
