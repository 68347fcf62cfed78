#pragma once
// A scripted core, a virtual clock and recording stand-ins for a session's services.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator.hpp"

namespace fakes {

using kivrel::emulator::Instant;
using kivrel::emulator::Nanos;
using namespace std::chrono_literals;

// Time that moves only when the session sleeps or a test advances it.
class Clock final : public kivrel::emulator::Clock {
public:
    // Sleeping only adds to the counter, so pacing costs no real time. Time starts at 10^12 ns,
    // which is 1000 s.
    Instant now() override { return Instant(Nanos(ns_.load())); }
    void sleep(Nanos d) override { ns_ += d.count(); }
    void advance(Nanos d) { ns_ += d.count(); }

private:
    std::atomic<int64_t> ns_{1'000'000'000'000};
};

// What the core saw, shared with the test after the session took the core.
struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    // Defaults to the largest value, so frames run freely until a test limits them.
    uint64_t allowed = std::numeric_limits<uint64_t>::max();  // frames allowed to run
    uint64_t entered = 0;                                     // frames begun
    std::vector<uint16_t> buttons;                            // console 0's buttons, per frame
    std::vector<Instant> started;                             // virtual time at each frame's start
    bool destroyed = false;
    int resets = 0;
    uint32_t render_scale = 1;
    std::vector<uint32_t> patched;  // consoles handed ROM patches
    struct Poke {
        uint32_t player;
        uint32_t address;
        uint8_t value;
        bool operator==(const Poke&) const = default;
    };
    std::vector<Poke> pokes;

    // Lets frames up to number n (1-based) run.
    void allow(uint64_t n) {
        {
            std::lock_guard l(mutex);
            allowed = n;
        }
        changed.notify_all();
    }
    // Waits until frame n has begun (and, when not allowed, is held at its start).
    bool wait_entered(uint64_t n) {
        std::unique_lock l(mutex);
        return changed.wait_for(l, 10s, [&] { return entered >= n; });
    }
    // Returns a copy taken under the lock, so the session thread can keep appending.
    std::vector<uint16_t> seen() {
        std::lock_guard l(mutex);
        return buttons;
    }
    std::vector<Instant> starts() {
        std::lock_guard l(mutex);
        return started;
    }
};

class Core final : public emu_core::Core {
public:
    Core(std::shared_ptr<Record> record, std::shared_ptr<Clock> clock) : r_(std::move(record)), clock_(std::move(clock)) {}
    ~Core() override {
        std::lock_guard l(r_->mutex);
        r_->destroyed = true;
    }

    emu_core::CoreInfo info() const override {
        emu_core::CoreInfo i;
        i.players = players;
        i.clock_hz = 60;
        i.cycles_per_frame = 1;  // a frame period of 16,666,667 ns
        i.sample_rate = 32768;
        i.screens = {{4, 2}};
        return i;
    }
    void run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) override {
        {
            std::unique_lock l(r_->mutex);
            ++r_->entered;
            r_->buttons.push_back(inputs.empty() ? 0 : inputs[0].buttons.bits);
            r_->started.push_back(clock_->now());
            r_->changed.notify_all();
            // Frame n proceeds only once allowed ≥ n. Buttons and start time are recorded before
            // it blocks, so a held frame is already visible to the test.
            r_->changed.wait(l, [&] { return r_->entered <= r_->allowed; });
        }
        ++frame;
        // Each frame pushes one sample carrying its frame number, so the sound shows which frames
        // ran.
        audio.push_back({static_cast<int16_t>(frame), 0});
    }
    std::vector<emu_core::video::Frame> screens() const override {
        emu_core::video::Frame f(4, 2);
        // The first pixel carries the frame number, marking which frame a screen came from.
        f.pixels[0] = static_cast<uint32_t>(frame);
        return {f};
    }
    bool poke(uint32_t player, uint32_t address, uint8_t value) override {
        std::lock_guard l(r_->mutex);
        r_->pokes.push_back({player, address, value});
        return true;
    }
    void set_rom_patches(uint32_t player, std::vector<emu_core::RomPatch>) override {
        std::lock_guard l(r_->mutex);
        r_->patched.push_back(player);
    }
    void set_render_scale(uint32_t s) override {
        std::lock_guard l(r_->mutex);
        r_->render_scale = s;
    }
    void reset() override {
        frame = 0;
        std::lock_guard l(r_->mutex);
        ++r_->resets;
    }
    // Writes frame as 8 little-endian bytes. For example, frame 258 gives 02 01 00 00 00 00 00 00,
    // and load_state takes back only exactly 8 bytes.
    void save_state(std::vector<uint8_t>& out) const override {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(frame >> (8 * i)));
    }
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t> p) override {
        if (p.size() != 8) return emu_core::err(emu_core::StateError::truncated());
        frame = 0;
        for (int i = 0; i < 8; ++i) frame |= static_cast<uint64_t>(p[i]) << (8 * i);
        return emu_core::ok;
    }
    bool saves_every_frame() const override { return every_frame; }
    std::optional<std::string> ended() const override {
        // Reports an end once frame reaches end_at, and never when end_at is unset.
        if (end_at && frame >= *end_at) return std::string("The game has ended");
        return std::nullopt;
    }

    uint32_t players = 1;
    bool every_frame = true;
    std::optional<uint64_t> end_at;
    uint64_t frame = 0;

private:
    std::shared_ptr<Record> r_;
    std::shared_ptr<Clock> clock_;
};

// Storage that answers as told and counts what it was asked.
struct StorageLog {
    std::mutex mutex;
    int write_all = 0;
    int flushes = 0;
    int attempts = 0;
    std::vector<uint8_t> saved;
};

class Storage final : public kivrel::emulator::Storage {
public:
    explicit Storage(std::shared_ptr<StorageLog> log) : log_(std::move(log)) {}
    std::optional<kivrel::emulator::Error> fail;
    kivrel::emulator::Resume resume = kivrel::emulator::Resume::Nothing;

    // Counts every attempt, even one failed by fail. Only successful saves record their slot in
    // saved.
    emu_core::Result<void, kivrel::emulator::Error> save_state(emu_core::Core&, uint8_t slot) override {
        std::lock_guard l(log_->mutex);
        ++log_->attempts;
        if (fail) return emu_core::err(*fail);
        log_->saved.push_back(slot);
        return emu_core::ok;
    }
    emu_core::Result<void, kivrel::emulator::Error> load_state(emu_core::Core&, uint8_t) override {
        if (fail) return emu_core::err(*fail);
        return emu_core::ok;
    }
    emu_core::Result<void, kivrel::emulator::Error> save_checkpoint(emu_core::Core& c, uint8_t s) override {
        return save_state(c, s);
    }
    emu_core::Result<kivrel::emulator::Resume, kivrel::emulator::Error> load_checkpoint(emu_core::Core&,
                                                                                      uint8_t) override {
        if (fail) return emu_core::err(*fail);
        return resume;
    }
    void flush(emu_core::Core&) override {
        std::lock_guard l(log_->mutex);
        ++log_->flushes;
    }
    bool writing() const override { return false; }
    void take_written() override {}
    void write_all(emu_core::Core&) override {
        std::lock_guard l(log_->mutex);
        ++log_->write_all;
    }
    // Hands over the queued messages and leaves the queue empty.
    Messages take_messages() override { return std::exchange(queued, {}); }
    Messages queued;

private:
    std::shared_ptr<StorageLog> log_;
};

// A sound output that keeps what it was given.
struct SinkLog {
    std::mutex mutex;
    std::vector<int16_t> pushed;  // first channel of every pushed sample
    std::vector<double> ratios;
    bool live = false;
};

class Sink final : public kivrel::audio::AudioSink {
public:
    explicit Sink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
    void set_rate_ratio(double r) override {
        std::lock_guard l(log_->mutex);
        log_->ratios.push_back(r);
    }
    void push(std::span<const emu_core::core::Sample> s) override {
        std::lock_guard l(log_->mutex);
        // Keeps only each sample's first channel.
        for (auto& x : s) log_->pushed.push_back(x[0]);
    }
    // Marks that live play was asked for and returns a consumer that discards what it is given.
    kivrel::audio::LiveConsumer play_live(std::shared_ptr<std::atomic<bool>>) override {
        std::lock_guard l(log_->mutex);
        log_->live = true;
        return [](std::span<const emu_core::core::Sample>) {};
    }

private:
    std::shared_ptr<SinkLog> log_;
};

}  // namespace fakes
