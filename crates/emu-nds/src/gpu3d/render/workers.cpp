/*
 * A small thread pool for the 3D renderer. `run` starts worker threads on demand, up to the
 * budget, and queues a batch of jobs in state shared with every thread; each worker takes jobs
 * from that queue one at a time. If no thread can be started, the jobs run on the calling thread
 * instead. `run` returns without waiting for its jobs to finish. The destructor marks the queue as
 * closing, drops any jobs not yet taken, wakes all workers and joins them.
 */
#include "emu_nds/gpu3d/render/workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace emu_nds::gpu3d::render::workers {

// Gives half the reported cores, rounded up, and never less than one. For example, 8 gives 4, 7
// gives 4 and 1 gives 1. A count of 0 (hardware_concurrency's answer when the count is unknown) is
// treated as 1.
unsigned budget_for(unsigned n) {
    if (n == 0) n = 1;
    return std::max(1u, n - n / 2);
}

Workers::Workers() : Workers(budget_for(std::thread::hardware_concurrency())) {}

// An explicit budget of 0 is raised to 1.
Workers::Workers(unsigned budget) : shared_(std::make_shared<Shared>()), budget_(std::max(1u, budget)) {}

namespace {

// The shared_ptr copy keeps the queue alive for as long as the thread runs. Closing is checked
// before the queue, so a worker exits on shutdown even if jobs remain. Each job runs outside the
// lock, so other workers can take jobs meanwhile.
void body(std::shared_ptr<Shared> shared) {
    pthread_setname_np(pthread_self(), "3D renderer");
    for (;;) {
        Job job;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->queue.closing || !shared->queue.jobs.empty(); });
            if (shared->queue.closing) return;
            job = std::move(shared->queue.jobs.front());
            shared->queue.jobs.pop_front();
        }
        job();
    }
}

}  // namespace

void Workers::run(std::vector<Job> jobs) {
    // Threads already started are kept between calls, so a batch only ever adds threads. If a
    // thread fails to start, no more are tried.
    size_t wanted = std::min<size_t>(budget_, jobs.size());
    while (handles_.size() < wanted) {
        try {
            handles_.emplace_back(body, shared_);
        } catch (const std::system_error&) {
            break;
        }
    }
    // Runs the jobs synchronously, in order, when not even one worker exists.
    if (handles_.empty()) {
        for (Job& job : jobs) job();
        return;
    }
    {
        std::lock_guard lock(shared_->mutex);
        for (Job& job : jobs) shared_->queue.jobs.push_back(std::move(job));
    }
    shared_->wake.notify_all();
}

Workers::~Workers() {
    // The untaken jobs are moved out under the lock and destroyed after it is released.
    std::deque<Job> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->queue.closing = true;
        dropped.swap(shared_->queue.jobs);
    }
    dropped.clear();
    shared_->wake.notify_all();
    for (std::thread& t : handles_) t.join();
}

}  // namespace emu_nds::gpu3d::render::workers
