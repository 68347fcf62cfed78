#pragma once
// A two-CPU core for the script tests. Each frame, the two CPUs take turns stepping through
// `steps` instructions four bytes apart from their base addresses; memory is a byte map per
// CPU in which some addresses can be made unreadable or unwritable.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/debug.hpp"
#include "emu_script/script.hpp"

namespace fake {

class Core final : public emu_core::Core, public emu_core::debug::Debugger {
public:
    // ---- the test's knobs and records
    bool has_debugger = true;
    uint32_t players = 1;
    uint32_t screen_count = 2;
    emu_core::System system = emu_core::System::Nds;
    uint32_t steps = 4;
    uint32_t base[2] = {0x02000000, 0x03800000};
    std::map<uint32_t, uint8_t> bytes[2];
    std::set<uint32_t> unreadable, unwritable;
    std::vector<std::pair<size_t, uint32_t>> reads;  // every byte read through the debugger
    std::vector<uint16_t> buttons;                   // player 0's buttons per started frame
    int plain_frames = 0;                            // frames run without stops
    int debug_runs = 0;                              // calls of run_until
    std::vector<size_t> last_breakpoint_count;       // breakpoints per run_until call
    uint32_t mode = 0x1F;                            // CPSR mode bits (system mode)

    // ---- Core
    emu_core::CoreInfo info() const override {
        emu_core::CoreInfo i;
        i.players = players;
        i.system = system;
        i.screens.assign(screen_count, {256, 192});
        return i;
    }
    void run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples&) override {
        ++plain_frames;
        buttons.push_back(inputs.empty() ? 0 : inputs[0].buttons.bits);
    }
    std::vector<emu_core::video::Frame> screens() const override { return {}; }
    void reset() override {}
    void save_state(std::vector<uint8_t>&) const override {}
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t>) override { return emu_core::ok; }
    std::optional<uint8_t> peek(uint32_t player, uint32_t address) const override {
        return player == 0 ? get(0, address) : std::nullopt;
    }
    bool poke(uint32_t player, uint32_t address, uint8_t value) override {
        return player == 0 && put(0, address, value);
    }
    emu_core::debug::Debugger* debugger() override { return has_debugger ? this : nullptr; }

    // ---- Debugger
    std::vector<std::pair<std::string, uint32_t>> cpus() const override { return {{"ARM9", 0}, {"ARM7", 0}}; }
    std::vector<emu_core::debug::Register> registers(size_t cpu) const override {
        std::vector<emu_core::debug::Register> r;
        for (int i = 0; i < 13; ++i) r.push_back({"R" + std::to_string(i), static_cast<uint32_t>(cpu * 100 + i)});
        r.push_back({"PC", pc(cpu)});
        r.push_back({"CPSR", mode});
        if ((mode & 0x1F) == 0x12) r.push_back({"SPSR", 0x1F});
        return r;
    }
    std::string status(size_t) const override { return {}; }
    uint32_t pc(size_t cpu) const override { return base[cpu] + 4 * step_; }
    std::optional<uint8_t> read(size_t cpu, uint32_t address) const override {
        const_cast<Core*>(this)->reads.push_back({cpu, address});
        return get(cpu, address);
    }
    bool write(size_t cpu, uint32_t address, uint8_t value) override { return put(cpu, address, value); }
    emu_core::debug::Instruction disassemble(size_t, uint32_t) const override { return {}; }
    std::vector<emu_core::debug::IoRegister> io_registers(size_t) const override { return {}; }
    std::optional<emu_core::debug::Graphics> graphics(size_t, const emu_core::debug::GraphicsRequest&) const override {
        return std::nullopt;
    }
    emu_core::debug::RunResult run_until(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples&,
                                         const emu_core::debug::Stops& stops) override {
        ++debug_runs;
        last_breakpoint_count.push_back(stops.breakpoints.size());
        if (!mid_frame_) buttons.push_back(inputs.empty() ? 0 : inputs[0].buttons.bits);
        for (; step_ < steps; ++step_, cpu_ = 0) {
            for (; cpu_ < 2; ++cpu_) {
                bool resuming = mid_frame_ && std::exchange(skip_, false);
                if (!resuming && stops.has_breakpoint(cpu_, pc(cpu_))) {
                    mid_frame_ = true;
                    skip_ = true;
                    return {emu_core::debug::DebugStop{cpu_, emu_core::debug::DebugStop::Hit::AtBreakpoint, {}}, false};
                }
            }
        }
        step_ = 0;
        cpu_ = 0;
        mid_frame_ = false;
        return {std::nullopt, true};
    }

    std::optional<uint8_t> get(size_t cpu, uint32_t address) const {
        if (unreadable.count(address)) return std::nullopt;
        auto it = bytes[cpu].find(address);
        return it == bytes[cpu].end() ? uint8_t(0) : it->second;
    }
    bool put(size_t cpu, uint32_t address, uint8_t value) {
        if (unwritable.count(address)) return false;
        bytes[cpu][address] = value;
        return true;
    }

private:
    uint32_t step_ = 0;
    size_t cpu_ = 0;
    bool mid_frame_ = false;
    bool skip_ = false;
};

// The budget's stop message (after the location).
inline const std::string STUCK =
    "the script ran 100 million instructions without returning to the emulator; is it stuck in a loop?";

// A script built, started and driven like the session drives it.
struct Driver {
    fake::Core core;
    std::unique_ptr<emu_script::Script> script;
    std::optional<std::string> failure;
    std::vector<std::string> lines;  // every line taken so far
    emu_script::Output last;          // the last taken output

    // Builds and starts the script; false when building failed (the text is in failure).
    bool start(std::string_view source, std::string_view name = "t.lua") {
        auto made = emu_script::Script::create(name, source);
        if (!made) {
            failure = made.error();
            return false;
        }
        script = std::move(made.value());
        failure = script->start(core);
        take();
        return true;
    }
    // One frame: run, then the after-frame work; the session's stops pass through.
    emu_core::debug::RunResult frame(const emu_core::debug::Stops& stops = {},
                                     std::vector<emu_core::PlayerInput> inputs = {emu_core::PlayerInput{}}) {
        emu_core::core::Samples audio;
        auto run = script->run_frame(core, inputs, audio, stops);
        if (run.failure) {
            failure = run.failure;
            take();
            return run.result;
        }
        if (run.result.frame_finished) failure = script->after_frame(core, inputs);
        take();
        return run.result;
    }
    void take() {
        last = script->take_output();
        lines.insert(lines.end(), last.lines.begin(), last.lines.end());
    }
};

// The lines a script logs when started, or its failure prefixed with "failed: ".
inline std::vector<std::string> run(std::string_view source, fake::Core core = {}) {
    Driver d;
    d.core = std::move(core);
    if (!d.start(source)) return {"failed: " + *d.failure};
    auto lines = d.lines;
    if (d.failure) lines.push_back("failed: " + *d.failure);
    return lines;
}

inline std::string line(std::string_view source, fake::Core core = {}) {
    auto lines = run(source, std::move(core));
    return lines.size() == 1 ? lines[0] : "(" + std::to_string(lines.size()) + " lines)";
}

}  // namespace fake
