#pragma once
// A named thread that takes jobs of one type from its queue and, when the queue is
// closed and drained, hands back one result. Dropping a Worker stops it and joins.

#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "emu_core/result.hpp"
#include "worker/queue.hpp"
#include "worker/thread.hpp"

namespace kivrel::worker {

// The result of a worker nobody waits for.
struct Unit {
    bool operator==(const Unit&) const = default;
};

inline constexpr size_t UNBOUNDED = 0;

template <class Job, class Done = Unit>
class Worker {
public:
    using Receiver = JobReceiver<Job>;

    // Starts the thread `name` running body(receiver) -> Done over a queue of `capacity`
    // jobs (UNBOUNDED for no limit). The OS error when the thread cannot start.
    template <class Body>
    static emu_core::Result<Worker, std::error_code> spawn(std::string name, size_t capacity, Body body) {
        auto [tx, rx] = job_queue<Job>(capacity);
        auto slot = std::make_shared<std::optional<Done>>();
        auto thread = spawn_thread(std::move(name),
                                   [rx = std::move(rx), body = std::move(body), slot]() mutable {
                                       try {
                                           slot->emplace(body(std::move(rx)));
                                       } catch (...) {
                                           // A failed body yields no result.
                                       }
                                   });
        if (!thread) return emu_core::err(thread.error());
        Worker w;
        w.jobs_.emplace(std::move(tx));
        w.thread_ = std::move(thread.value());
        w.result_ = std::move(slot);
        return w;
    }

    Worker() = default;
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&& o) noexcept {
        if (this != &o) {
            stop();
            jobs_ = std::move(o.jobs_);
            thread_ = std::move(o.thread_);
            result_ = std::move(o.result_);
        }
        return *this;
    }
    ~Worker() { stop(); }

    // Queues the job, waiting while a bounded queue is full. False when the worker was
    // stopped or its thread has ended; the job is then dropped.
    bool put(Job job) {
        if (!jobs_) return false;
        return jobs_->put(std::move(job));
    }
    // put() for callers that need no answer.
    void send(Job job) { (void)put(std::move(job)); }

    // Closes the queue, waits for the thread to finish every queued job and returns its
    // result; none on a second stop or when the body failed.
    std::optional<Done> stop() {
        jobs_.reset();
        if (!thread_.joinable()) return std::nullopt;
        try {
            thread_.join();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "kivrel: cannot join a worker thread: %s\n", e.what());
            std::abort();
        }
        auto slot = std::move(result_);
        if (!slot || !slot->has_value()) return std::nullopt;
        return std::optional<Done>(std::in_place, std::move(**slot));
    }

    bool running() const { return jobs_.has_value(); }

private:
    std::optional<JobSender<Job>> jobs_;
    std::thread thread_;
    std::shared_ptr<std::optional<Done>> result_;
};

}  // namespace kivrel::worker
