/*
 * Keeps the rewind history and runs it on its own thread. push stores each new state whole and
 * turns the state it replaces into a delta: find_shifts lines up pages with where their bytes
 * moved, pair_up XORs each byte with its partner in the newer state, and LZ4 packs the result.
 * back reverses these steps. RewindThread sends jobs to work on the "rewind" thread and recycles
 * state buffers through the replies.
 */
#include "emulator/rewind.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <lz4.h>

namespace kivrel::rewind {

namespace {

// The shift in force for each page: the last entry at or before it, 0 before the first.
template <class F>
void each_page(size_t len, const std::vector<std::pair<uint64_t, int64_t>>& shifts, F&& page) {
    // Shift entries are taken in page order, each once: with entries (0,0) and (3,12), pages 0 to
    // 2 use shift 0 and page 3 onward uses 12.
    size_t next = 0;
    int64_t shift = 0;
    for (size_t pos = 0, p = 0; pos < len; pos += PAGE, ++p) {
        while (next < shifts.size() && shifts[next].first <= p) shift = shifts[next++].second;
        page(pos, std::min(PAGE, len - pos), shift);
    }
}

// XORs every byte of `data` with its partner in `other`, `shift` places on per page.
void pair_up(Bytes& data, const Bytes& other, const std::vector<std::pair<uint64_t, int64_t>>& shifts) {
    const int64_t ln = static_cast<int64_t>(other.size());
    each_page(data.size(), shifts, [&](size_t pos, size_t len, int64_t s) {
        // The range is clipped so that i + s stays inside other, and bytes without a partner stay
        // as they are. XOR undoes itself, so the same call encodes in push and rebuilds in back.
        int64_t from = std::max<int64_t>(static_cast<int64_t>(pos), -s);
        int64_t to = std::min<int64_t>(static_cast<int64_t>(pos + len), ln - s);
        for (int64_t i = from; i < to; ++i) data[static_cast<size_t>(i)] ^= other[static_cast<size_t>(i + s)];
    });
}

std::vector<std::pair<uint64_t, int64_t>> find_shifts(const Bytes& o, const Bytes& n) {
    std::vector<std::pair<uint64_t, int64_t>> list;
    const int64_t lo = static_cast<int64_t>(o.size()), ln = static_cast<int64_t>(n.size());
    int64_t shift = 0;
    int allowance = SEARCHES;
    for (int64_t pos = 0, p = 0; pos < lo; pos += PAGE, ++p) {
        const uint8_t* probe = o.data() + pos;
        int64_t len = std::min<int64_t>(PROBE, lo - pos);
        // A probe made of one repeated byte would match almost anywhere, so such a page keeps the
        // current shift.
        if (std::all_of(probe, probe + len, [&](uint8_t b) { return b == probe[0]; })) continue;
        int64_t c = pos + shift;
        if (c >= 0 && c + len <= ln && std::equal(probe, probe + len, n.data() + c)) continue;
        // After SEARCHES searches in one push, each unmatched page just keeps the current shift,
        // which bounds the time spent on very different states.
        if (allowance == 0) continue;
        --allowance;
        // The window reaches RADIUS bytes on either side of the expected place, clipped to n. A
        // probe expected at 100000 with len 32 gives [34464, 165568).
        int64_t c0 = std::max<int64_t>(c, 0);
        int64_t ws = c0 >= static_cast<int64_t>(RADIUS) ? c0 - static_cast<int64_t>(RADIUS) : 0;
        if (ws > ln) continue;
        int64_t we = std::min<int64_t>(c0 + len + static_cast<int64_t>(RADIUS), ln);
        if (we - ws < len) continue;
        auto first = n.begin() + ws, last = n.begin() + we;
        auto hit = std::search(first, last, std::boyer_moore_horspool_searcher(probe, probe + len));
        if (hit == last) continue;
        // The first hit sets the shift. For example, page 3 (pos 12288) found at 12300 is listed
        // as (3, 12).
        int64_t fresh = (hit - n.begin()) - pos;
        if (fresh != shift) {
            list.emplace_back(static_cast<uint64_t>(p), fresh);
            shift = fresh;
        }
    }
    list.shrink_to_fit();
    return list;
}

}  // namespace

// The first state has no partner, so it is only kept and no buffer comes back.
std::optional<Bytes> Rewind::push(Bytes state) {
    if (!latest_) {
        latest_ = std::move(state);
        return std::nullopt;
    }
    Bytes older = std::move(*latest_);
    latest_ = std::move(state);
    const Bytes& newer = *latest_;

    Delta d;
    d.shifts = find_shifts(older, newer);
    // older is transformed in place. Its buffer no longer holds a state and is returned only for
    // reuse.
    pair_up(older, newer, d.shifts);
    size_t bound = std::max<size_t>(older.size() * 110 / 100 + 20,
                                    static_cast<size_t>(LZ4_compressBound(static_cast<int>(older.size()))));
    if (scratch_.size() < bound) scratch_.resize(bound);
    int packed = LZ4_compress_default(reinterpret_cast<const char*>(older.data()),
                                      reinterpret_cast<char*>(scratch_.data()), static_cast<int>(older.size()),
                                      static_cast<int>(scratch_.size()));
    if (packed <= 0 && !older.empty()) {
        std::fprintf(stderr, "kivrel: the rewind history cannot compress a state\n");
        std::abort();
    }
    d.data.assign(scratch_.begin(), scratch_.begin() + std::max(packed, 0));
    d.raw_len = older.size();
    used_ += d.data.size();
    deltas_.push_back(std::move(d));
    // The oldest deltas go first. Even the newest delta goes if it alone exceeds the budget.
    while (used_ > budget_ && !deltas_.empty()) {
        used_ -= deltas_.front().data.size();
        deltas_.pop_front();
    }
    return older;
}

std::optional<Bytes> Rewind::back() {
    if (!latest_) return std::nullopt;
    Bytes newer = std::move(*latest_);
    latest_.reset();
    // With no delta left, latest_ stays empty, so the next call returns none.
    if (deltas_.empty()) return newer;
    Delta d = std::move(deltas_.back());
    deltas_.pop_back();
    used_ -= d.data.size();

    Bytes out = spare_ ? std::move(*spare_) : Bytes();
    spare_.reset();
    out.assign(d.raw_len, 0);
    int got = d.raw_len == 0 ? 0
                             : LZ4_decompress_safe(reinterpret_cast<const char*>(d.data.data()),
                                                   reinterpret_cast<char*>(out.data()), static_cast<int>(d.data.size()),
                                                   static_cast<int>(out.size()));
    if (got < 0 || static_cast<uint64_t>(got) != d.raw_len) {
        // The older deltas describe states before one that cannot be rebuilt: they would
        // never fit a newest state pushed later, so the whole history goes.
        deltas_.clear();
        used_ = 0;
        return newer;
    }
    // Pairing the unpacked bytes with the same newer state under the same shifts restores the
    // older state.
    pair_up(out, newer, d.shifts);
    latest_ = std::move(out);
    return newer;
}

void Rewind::clear() {
    latest_.reset();
    deltas_.clear();
    used_ = 0;
}

}  // namespace kivrel::rewind

namespace kivrel::rewind_thread {

// GiveBack and Clear send no reply. A failed send means no one receives replies, so the thread
// ends.
void work(rewind::Rewind& history, worker::JobReceiver<Job>& jobs, const emu_core::Sender<Reply>& replies) {
    while (auto job = jobs.recv()) {
        bool delivered = true;
        if (auto* push = std::get_if<Push>(&*job)) {
            delivered = replies.send(Pushed{history.push(std::move(push->state))});
        } else if (std::holds_alternative<Back>(*job)) {
            delivered = replies.send(Stepped{history.back()});
        } else if (auto* give = std::get_if<GiveBack>(&*job)) {
            history.give_back(std::move(give->buffer));
        } else {
            history.clear();
        }
        if (!delivered) return;
    }
}

emu_core::Result<std::unique_ptr<RewindThread>, std::error_code> RewindThread::start(uint64_t budget) {
    auto [tx, rx] = emu_core::channel<Reply>();
    auto worker = worker::Worker<Job>::spawn(
        "rewind", worker::UNBOUNDED, [tx = std::move(tx), budget](worker::JobReceiver<Job> jobs) mutable {
            rewind::Rewind history(budget);
            work(history, jobs, tx);
            return worker::Unit{};
        });
    if (!worker) return emu_core::err(worker.error());
    std::unique_ptr<RewindThread> t(new RewindThread());
    t->replies_.emplace(std::move(rx));
    t->worker_ = std::move(worker.value());
    return t;
}

// At most two returned buffers are kept for later snapshots. A Stepped reply passed here is
// dropped.
void RewindThread::take(Reply reply) {
    if (auto* pushed = std::get_if<Pushed>(&reply)) {
        if (in_flight_ > 0) --in_flight_;
        if (pool_.size() < 2 && pushed->buffer) pool_.push_back(std::move(*pushed->buffer));
    }
}

// Replies are drained first, so in_flight_ and the pool are current before the decision. A pooled
// buffer is cleared but keeps its capacity for save_state.
bool RewindThread::snapshot(emu_core::Core& core) {
    while (auto r = replies_->try_recv()) take(std::move(*r));
    if (in_flight_ >= 2) return false;
    Bytes state;
    if (!pool_.empty()) {
        state = std::move(pool_.back());
        pool_.pop_back();
    }
    state.clear();
    core.save_state(state);
    ++in_flight_;
    send(Push{std::move(state)});
    return true;
}

// Pushed replies that arrive during the wait go through take, so in_flight_ keeps its count. A
// closed reply channel yields false.
bool RewindThread::step_back(emu_core::Core& core) {
    send(Back{});
    while (auto r = replies_->recv()) {
        auto* stepped = std::get_if<Stepped>(&*r);
        if (!stepped) {
            take(std::move(*r));
            continue;
        }
        if (!stepped->state) return false;
        (void)core.load_state(*stepped->state);
        send(GiveBack{std::move(*stepped->state)});
        return true;
    }
    return false;
}

}  // namespace kivrel::rewind_thread
