// The services a session uses when its starter supplies none. Storage keeps state slots
// in memory for the session's life; rewind keeps whole states within a memory budget;
// scripts run on the Lua host.

#include <deque>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "recorder/recorder.hpp"
#include "emulator/services.hpp"
#include "scripting/lua.hpp"

namespace kivrel::emulator {

namespace {

class SteadyClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep(Nanos d) override { std::this_thread::sleep_for(d); }
};

class MemoryStorage final : public Storage {
public:
    emu_core::Result<void, Error> save_state(emu_core::Core& core, uint8_t slot) override {
        std::vector<uint8_t> payload;
        auto made = core.try_save_state(payload);
        if (!made) return emu_core::err(Error(made.error()));
        slots_[slot] = std::move(payload);
        return emu_core::ok;
    }
    emu_core::Result<void, Error> load_state(emu_core::Core& core, uint8_t slot) override {
        auto it = slots_.find(slot);
        if (it == slots_.end()) return emu_core::err(Error(fmt::format("state slot {} is empty", slot)));
        auto loaded = core.load_state(it->second);
        if (!loaded) return emu_core::err(Error(loaded.error().message()));
        return emu_core::ok;
    }
    emu_core::Result<void, Error> save_checkpoint(emu_core::Core& core, uint8_t slot) override {
        return save_state(core, slot);
    }
    emu_core::Result<Resume, Error> load_checkpoint(emu_core::Core& core, uint8_t slot) override {
        if (!slots_.count(slot)) return Resume::Nothing;
        auto loaded = load_state(core, slot);
        if (!loaded) return emu_core::err(std::move(loaded.error()));
        return Resume::Resumed;
    }
    void flush(emu_core::Core&) override {}
    bool writing() const override { return false; }
    void take_written() override {}
    void write_all(emu_core::Core&) override {}
    Messages take_messages() override { return {}; }

private:
    std::map<uint8_t, std::vector<uint8_t>> slots_;
};

class MemoryRewind final : public Rewind {
public:
    void clear() override {
        states_.clear();
        bytes_ = 0;
    }
    bool snapshot(emu_core::Core& core) override {
        std::vector<uint8_t> state;
        if (!spare_.empty()) {
            state = std::move(spare_.back());
            spare_.pop_back();
            state.clear();
        }
        core.save_state(state);
        bytes_ += state.size();
        states_.push_back(std::move(state));
        while (bytes_ > BUDGET && states_.size() > 1) {
            bytes_ -= states_.front().size();
            recycle(std::move(states_.front()));
            states_.pop_front();
        }
        return true;
    }
    bool step_back(emu_core::Core& core) override {
        if (states_.empty()) return false;
        auto state = std::move(states_.back());
        states_.pop_back();
        bytes_ -= state.size();
        (void)core.load_state(state);
        recycle(std::move(state));
        return true;
    }

private:
    static constexpr size_t BUDGET = size_t(256) << 20;
    void recycle(std::vector<uint8_t> v) {
        if (spare_.size() < 4) spare_.push_back(std::move(v));
    }
    std::deque<std::vector<uint8_t>> states_;
    std::vector<std::vector<uint8_t>> spare_;
    size_t bytes_ = 0;
};


}  // namespace

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }
emu_core::Result<std::unique_ptr<Storage>, std::error_code> default_storage(const Loaded&) {
    return std::unique_ptr<Storage>(std::make_unique<MemoryStorage>());
}
emu_core::Result<std::unique_ptr<Rewind>, std::error_code> default_rewind(const Loaded&) {
    return std::unique_ptr<Rewind>(std::make_unique<MemoryRewind>());
}
std::shared_ptr<Media> default_media() { return recorder::files(); }

scripting::Factory default_scripts() { return scripting::lua_scripts(); }

}  // namespace kivrel::emulator
