/*
 * Tests the debugger's stop descriptions, its code listing around the pc, and a whole emulator
 * session driven through debug commands. Machine stands in for a two-CPU console whose CPU 0 runs
 * straight-line code. DebugCore wraps it so that each plain frame and each debug run passes
 * through a gate on a shared fakes::Record. The session test releases runs one by one with allow,
 * reads the session's latest snapshot, and collects notice events from the channel to check
 * breakpoints, step over, step and continue.
 */
#include <gtest/gtest.h>

#include <limits>

#include "debugger/debugger.hpp"
#include "fakes.hpp"

namespace {

using kivrel::debugger::describe_stop;
using kivrel::debugger::Outcome;
using namespace kivrel::emulator;
using namespace std::chrono_literals;

// A machine whose CPU 0 runs straight-line code of `width`-byte instructions, 100 to a
// frame from 0x1000; the instruction at 0x1010 calls a routine that runs to 0x1014.
class Machine final : public emu_core::debug::Debugger {
public:
    // pc_ moves by width_ bytes per instruction, so the width decides which addresses a breakpoint
    // or step can land on.
    explicit Machine(uint32_t width) : width_(width) {}
    std::vector<std::pair<std::string, uint32_t>> cpus() const override { return {{"ARM9", 0}, {"ARM7", 0}}; }
    std::vector<emu_core::debug::Register> registers(size_t) const override { return {{"pc", pc_, 32}}; }
    std::string status(size_t) const override { return "running"; }
    uint32_t pc(size_t) const override { return pc_; }
    // Memory below 0x2000 reads back as the low byte of its address, and anything higher is
    // unreadable.
    std::optional<uint8_t> read(size_t, uint32_t a) const override {
        if (a >= 0x2000) return std::nullopt;
        return static_cast<uint8_t>(a);
    }
    bool write(size_t, uint32_t, uint8_t) override { return true; }
    // Every instruction is width_ bytes, and only the one at 0x1010 is marked as a call, which is
    // what step over acts on.
    emu_core::debug::Instruction disassemble(size_t, uint32_t a) const override {
        emu_core::debug::Instruction i;
        i.address = a;
        i.bytes.assign(width_, 0);
        i.text = "op";
        i.call = a == 0x1010;
        return i;
    }
    std::vector<emu_core::debug::IoRegister> io_registers(size_t) const override { return {}; }
    std::optional<emu_core::debug::Graphics> graphics(size_t, const emu_core::debug::GraphicsRequest&) const override {
        return std::nullopt;
    }
    emu_core::debug::RunResult run_until(std::span<const emu_core::PlayerInput>, emu_core::core::Samples& sound,
                                         const emu_core::debug::Stops& stops) override {
        using emu_core::debug::DebugStop;
        // Keeps executed_ across calls, so a run that stopped part-way resumes the same frame on
        // the next call.
        while (executed_ < 100) {
            pc_ += width_;
            ++executed_;
            // A step count of zero stops after exactly one instruction.
            if (stops.step == size_t(0)) return {DebugStop{0, DebugStop::Hit::Step, {}}, false};
            // The breakpoint is checked after pc_ advances. At width 4 from 0x1000, the fourth
            // instruction lands on 0x1010 and stops there.
            if (stops.has_breakpoint(0, pc_)) return {DebugStop{0, DebugStop::Hit::AtBreakpoint, {}}, false};
        }
        // Reached only once all 100 instructions have run, so the frame's sound is pushed once
        // whether or not it was interrupted.
        finish_frame(sound);
        return {std::nullopt, true};
    }
    // Rewinds to 0x1000 and pushes one sample per finished frame. DebugCore::run_frame calls this
    // too, so plain frames count in frames.
    void finish_frame(emu_core::core::Samples& sound) {
        executed_ = 0;
        pc_ = 0x1000;
        sound.push_back({1, 1});
        ++frames;
    }
    // Atomic because the test reads it while the session thread runs frames.
    std::atomic<int> frames{0};

private:
    uint32_t width_;
    uint32_t pc_ = 0x1000;
    int executed_ = 0;
};

// The rows show the stop kinds (2 at a breakpoint, 3 a step, 1 a write, 0 a read) and that the
// size gives the value's width: 1 byte as two hex digits, 2 as four, 4 as eight. A CPU index with
// no name is shown as "CPU".
TEST(Debugger, DescribeStop) {
    std::vector<std::string> names = {"ARM9", "ARM7"};
    struct Row {
        Outcome o;
        const char* text;
    };
    std::vector<Row> rows = {
        {{0, 0, 0, 0, 2, false}, "ARM9 at breakpoint 0200041C"},
        {{1, 0, 0, 0, 3, false}, "ARM7 stepped to 0200041C"},
        {{0, 0x02000010, 2, 0xFF, 1, false}, "ARM9 wrote 00FF at 02000010, before 0200041C"},
        {{1, 0x04000130, 1, 0x3, 0, false}, "ARM7 read 03 at 04000130, before 0200041C"},
        {{0, 0x10, 4, 0xDEADBEEF, 1, false}, "ARM9 wrote DEADBEEF at 00000010, before 0200041C"},
        {{7, 0, 0, 0, 2, false}, "CPU at breakpoint 0200041C"},
    };
    // The pc passed here is the address each description ends with.
    for (auto& r : rows) EXPECT_EQ(describe_stop(r.o, names, 0x0200041C), r.text);
}

TEST(Debugger, CodeLinesAroundThePc) {
    struct Row {
        uint32_t width;
        uint32_t first;
        size_t pc_line;
    };
    // 4-byte code walks back 24 bytes, 2-byte code 12 (six lines either way); 5-byte code
    // lands on the pc from 20 bytes back (four lines); code that cannot be walked back
    // starts at the pc.
    for (auto r : std::vector<Row>{{4, 0x1000 - 24, 6}, {2, 0x1000 - 12, 6}, {5, 0x1000 - 20, 4}, {25, 0x1000, 0}}) {
        Machine m(r.width);
        kivrel::debugger::View view;
        view.code = kivrel::debugger::CodeMode::Follow;
        auto lines = kivrel::debugger::code_lines(m, 0, view, 0x1000);
        ASSERT_EQ(lines.size(), 24u);
        EXPECT_EQ(lines[0].address, r.first) << r.width;
        EXPECT_EQ(lines[r.pc_line].address, 0x1000u) << r.width;
        EXPECT_EQ(lines[23].address, 0x1000u + (23 - r.pc_line) * r.width) << r.width;
    }
    // Fixed listings start where the view says.
    Machine m(4);
    kivrel::debugger::View fixed;
    fixed.code = kivrel::debugger::CodeMode::Fixed;
    fixed.code_address = 0xFFFFFFF8;
    auto lines = kivrel::debugger::code_lines(m, 0, fixed, 0x1000);
    EXPECT_EQ(lines[0].address, 0xFFFFFFF8u);
    EXPECT_EQ(lines[2].address, 0u);  // wraps at 32 bits
}

// Each plain frame and each debug run counts as one entry in the Record and then blocks until the
// test allows it. The work is already done when the gate closes.
class DebugCore final : public emu_core::Core {
public:
    explicit DebugCore(std::shared_ptr<fakes::Record> r) : record(std::move(r)) {}
    emu_core::CoreInfo info() const override {
        emu_core::CoreInfo i;
        i.clock_hz = 60;
        i.cycles_per_frame = 1;
        i.screens = {{4, 2}};
        return i;
    }
    void run_frame(std::span<const emu_core::PlayerInput>, emu_core::core::Samples& sound) override {
        machine.finish_frame(sound);
        gate();
    }
    std::vector<emu_core::video::Frame> screens() const override { return {emu_core::video::Frame(4, 2)}; }
    void reset() override {}
    void save_state(std::vector<uint8_t>&) const override {}
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t>) override { return emu_core::ok; }
    emu_core::debug::Debugger* debugger() override { return &debug_gate; }

    // Holds every run at its start like the scripted core does.
    void gate() {
        std::unique_lock l(record->mutex);
        ++record->entered;
        record->changed.notify_all();
        record->changed.wait(l, [&] { return record->entered <= record->allowed; });
    }

    // Forwards everything to the machine. Its run_until passes the gate after running, so every
    // debug run is held just like a frame.
    struct Gated final : emu_core::debug::Debugger {
        explicit Gated(DebugCore* c) : core(c) {}
        DebugCore* core;
        std::vector<std::pair<std::string, uint32_t>> cpus() const override { return core->machine.cpus(); }
        std::vector<emu_core::debug::Register> registers(size_t c) const override { return core->machine.registers(c); }
        std::string status(size_t c) const override { return core->machine.status(c); }
        uint32_t pc(size_t c) const override { return core->machine.pc(c); }
        std::optional<uint8_t> read(size_t c, uint32_t a) const override { return core->machine.read(c, a); }
        bool write(size_t c, uint32_t a, uint8_t v) override { return core->machine.write(c, a, v); }
        emu_core::debug::Instruction disassemble(size_t c, uint32_t a) const override {
            return core->machine.disassemble(c, a);
        }
        std::vector<emu_core::debug::IoRegister> io_registers(size_t c) const override { return {}; }
        std::optional<emu_core::debug::Graphics> graphics(size_t, const emu_core::debug::GraphicsRequest&) const override {
            return std::nullopt;
        }
        emu_core::debug::RunResult run_until(std::span<const emu_core::PlayerInput> in, emu_core::core::Samples& s,
                                             const emu_core::debug::Stops& stops) override {
            auto r = core->machine.run_until(in, s, stops);
            core->gate();
            return r;
        }
    };

    // Declared before debug_gate, which keeps a pointer back to this core.
    Machine machine{4};
    Gated debug_gate{this};
    std::shared_ptr<fakes::Record> record;
};

TEST(Debugger, BreakpointsStepsAndSnapshotsInASession) {
    auto record = std::make_shared<fakes::Record>();
    auto clock = std::make_shared<fakes::Clock>();
    // Set before the session starts, so only run 1 passes the gate.
    record->allow(1);
    auto core = std::make_unique<DebugCore>(record);
    DebugCore* raw = core.get();
    Loaded loaded;
    loaded.paths = {"/games/a.nds"};
    loaded.bases = loaded.paths;
    loaded.core = std::move(core);
    Services s;
    s.clock = clock;
    auto sink_log = std::make_shared<fakes::SinkLog>();
    s.audio = std::make_unique<fakes::Sink>(sink_log);
    auto [tx, rx] = emu_core::channel<Event>();
    auto session = Emulator::start(std::move(loaded), std::move(tx), std::move(s));
    ASSERT_TRUE(session.ok());
    // Lets runs up to n proceed, then waits until run n+1 has entered and is held.
    auto run_to = [&](uint64_t n) {
        record->allow(n);
        ASSERT_TRUE(record->wait_entered(n + 1));
    };

    std::vector<std::string> seen;
    // Polls up to 5000 times at 1 ms. Notices are collected even on the pass where done is met, so
    // one emitted before the stop shows in seen.
    auto wait_for = [&](auto done) {
        auto collect = [&] {
            while (auto e = rx.try_recv())
                if (e->kind == Event::Kind::Notice) seen.push_back(e->text);
        };
        for (int i = 0; i < 5000; ++i) {
            bool met = done();
            collect();
            if (met) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    // Kind 2 is a breakpoint stop and 3 a step stop, as in the describe_stop rows.
    auto stopped_at = [&](uint32_t pc, uint8_t kind) {
        return [&, pc, kind] {
            auto snap = session->latest()->take_snapshot();
            return snap && snap->pc == pc && snap->stop.kind == kind;
        };
    };

    run_to(1);  // run 2 (frame 2) is held at its end
    kivrel::debugger::View view;
    view.code = kivrel::debugger::CodeMode::Follow;
    view.panel = kivrel::debugger::Panel::Io;
    session->send(Command::Debug{kivrel::debugger::Command::View{view}});
    session->send(Command::Debug{kivrel::debugger::Command::SetStops{{{0, 0x1010}}, {}}});
    // Run 3 stops at the breakpoint inside frame 3 and the session pauses.
    record->allow(3);
    ASSERT_TRUE(wait_for(stopped_at(0x1010, 2)));
    EXPECT_EQ(seen, std::vector<std::string>{"ARM9 at breakpoint 00001010"});
    auto snap = session->latest()->take_snapshot();
    // With the window in Follow mode, a snapshot carries 256 bytes of memory, both CPUs and a
    // 24-line listing.
    EXPECT_EQ(snap->memory.size(), 256u);
    EXPECT_EQ(snap->cpus.size(), 2u);
    EXPECT_EQ(snap->code.size(), 24u);
    EXPECT_EQ(raw->machine.frames, 2);

    // Stepping over the call at 1010 runs to 1014 quietly; a step runs one instruction.
    record->allow(4);
    session->send(Command::Debug{kivrel::debugger::Command::StepOver{0}});
    ASSERT_TRUE(wait_for(stopped_at(0x1014, 3)));
    record->allow(5);
    session->send(Command::Debug{kivrel::debugger::Command::Step{0}});
    ASSERT_TRUE(wait_for(stopped_at(0x1018, 3)));
    EXPECT_EQ(seen.size(), 1u);

    // Continue finishes frame 3 (its sound pushed once) and stops in frame 4 again.
    record->allow(7);
    session->send(Command::Debug{kivrel::debugger::Command::Continue{}});
    ASSERT_TRUE(wait_for([&] { return seen.size() == 2; }));
    EXPECT_EQ(raw->machine.frames, 3);
    {
        std::lock_guard l(sink_log->mutex);
        EXPECT_EQ(sink_log->pushed.size(), 3u);
    }

    // With the window closed and the stops gone the game runs on without snapshots.
    view.code = kivrel::debugger::CodeMode::Closed;
    // Everything is allowed before the commands are sent, so the session can run frames freely.
    record->allow(std::numeric_limits<uint64_t>::max());
    session->send(Command::Debug{kivrel::debugger::Command::View{view}});
    session->send(Command::Debug{kivrel::debugger::Command::SetStops{}});
    session->send(Command::Debug{kivrel::debugger::Command::Continue{}});
    ASSERT_TRUE(wait_for([&] { return raw->machine.frames > 6; }));
    // A closed code view with no stops leaves the session without a snapshot.
    EXPECT_FALSE(session->latest()->take_snapshot());
    record->allow(std::numeric_limits<uint64_t>::max());
}

}  // namespace
