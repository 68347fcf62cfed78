#pragma once
// Rewind history: the newest machine state in full and, for every older one, an LZ4-packed
// difference to the state after it, within a byte budget on the packed differences. It
// lives on the session's "rewind" thread; the emulation thread only copies states in and
// loads what comes back.

#include <cstdint>
#include <deque>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "emu_core/channel.hpp"
#include "emu_core/core.hpp"
#include "emu_core/result.hpp"
#include "emulator/services.hpp"
#include "worker/worker.hpp"

namespace kivrel::rewind {

using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t DEFAULT_BUDGET = 64ull << 20;
inline constexpr size_t PAGE = 4096;
inline constexpr size_t PROBE = 32;
inline constexpr size_t RADIUS = 65536;
inline constexpr int SEARCHES = 64;

// How to rebuild an older state from the state after it. From each listed page on, the
// older state's bytes pair with the newer state's bytes `shift` places further.
struct Delta {
    std::vector<std::pair<uint64_t, int64_t>> shifts;  // (page, shift), increasing pages
    Bytes data;                                         // the packed transformed older state
    uint64_t raw_len = 0;
};

class Rewind {
public:
    explicit Rewind(uint64_t budget = DEFAULT_BUDGET) : budget_(budget) {}

    // Makes `state` the newest; the buffer of the state it replaced comes back for reuse.
    std::optional<Bytes> push(Bytes state);
    // The newest state, keeping the one before it as the new newest; none when empty.
    std::optional<Bytes> back();
    // A buffer the caller is done with, reused by the next step back.
    void give_back(Bytes buffer) { spare_ = std::move(buffer); }
    void clear();

    uint64_t used() const { return used_; }
    size_t deltas() const { return deltas_.size(); }
    const std::deque<Delta>& history() const { return deltas_; }
    std::deque<Delta>& history() { return deltas_; }
    bool holds_state() const { return latest_.has_value(); }

private:
    std::deque<Delta> deltas_;
    Bytes scratch_;
    std::optional<Bytes> latest_;
    std::optional<Bytes> spare_;
    uint64_t used_ = 0;
    uint64_t budget_;
};

}  // namespace kivrel::rewind

namespace kivrel::rewind_thread {

using rewind::Bytes;

struct Push {
    Bytes state;
};
struct Back {};
struct GiveBack {
    Bytes buffer;
};
struct Clear {};
using Job = std::variant<Push, Back, GiveBack, Clear>;

struct Pushed {
    std::optional<Bytes> buffer;  // only its capacity is of use
};
struct Stepped {
    std::optional<Bytes> state;  // none when the history is exhausted
};
using Reply = std::variant<Pushed, Stepped>;

// The thread's body: handles jobs until the job queue closes or replies cannot be delivered.
void work(rewind::Rewind& history, worker::JobReceiver<Job>& jobs, const emu_core::Sender<Reply>& replies);

// The emulation thread's handle on the "rewind" thread.
class RewindThread final : public emulator::Rewind {
public:
    static emu_core::Result<std::unique_ptr<RewindThread>, std::error_code> start(
        uint64_t budget = rewind::DEFAULT_BUDGET);

    void send(Job job) { worker_.send(std::move(job)); }
    // A reply the caller does not use itself: pushed buffers return to the pool.
    void take(Reply reply);

    void clear() override { send(Clear{}); }
    // At most two snapshots in flight; false (nothing taken) otherwise.
    bool snapshot(emu_core::Core& core) override;
    // Blocks until the thread answers; false when the history holds nothing older.
    bool step_back(emu_core::Core& core) override;

    uint32_t in_flight() const { return in_flight_; }

private:
    RewindThread() = default;
    std::optional<emu_core::Receiver<Reply>> replies_;
    std::vector<Bytes> pool_;
    uint32_t in_flight_ = 0;
    worker::Worker<Job> worker_;  // last: stopped and joined first
};

}  // namespace kivrel::rewind_thread
