/*
 * Tests the pair layer in two parts. The first part puts a PairDebugger over a fake pair of two
 * consoles. It checks that each flat CPU index reaches the right console with that console's own
 * CPU index, and that the CPU list follows the pair kind. A pair run must also pass the pair's
 * stop and audio back through the debugger. The second part checks how pair::mix averages two
 * sample streams.
 */
#include "emu_core/pair.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace emu_core;

namespace {
// A console whose debugger answers with its own number and the CPU asked for.
class FakeConsole : public core::Core, public debug::Debugger {
public:
    explicit FakeConsole(uint32_t number) : number_(number) {}
    CoreInfo info() const override { return {}; }
    void run_frame(std::span<const PlayerInput>, core::Samples&) override {}
    std::vector<video::Frame> screens() const override { return {}; }
    void reset() override {}
    void save_state(std::vector<uint8_t>&) const override {}
    Result<void, StateError> load_state(std::span<const uint8_t>) override { return ok; }
    debug::Debugger* debugger() override { return this; }

    std::vector<std::pair<std::string, uint32_t>> cpus() const override { return {}; }
    std::vector<debug::Register> registers(size_t cpu) const override { return {{tag(cpu), 0, 32}}; }
    std::string status(size_t cpu) const override { return tag(cpu); }
    // Encodes console and CPU as a number: console 0 CPU 1 gives 1, and console 1 CPU 0 gives 100.
    uint32_t pc(size_t cpu) const override { return number_ * 100 + static_cast<uint32_t>(cpu); }
    std::optional<uint8_t> read(size_t cpu, uint32_t address) const override {
        // Ignores the address; console 1 CPU 1 gives 1 * 16 + 1 = 0x11.
        return static_cast<uint8_t>(number_ * 16 + cpu);
    }
    bool write(size_t cpu, uint32_t address, uint8_t value) override {
        // Records the arguments so a test can see which console and local CPU index a routed write
        // arrived with.
        last_write = {cpu, address, value};
        return true;
    }
    debug::Instruction disassemble(size_t cpu, uint32_t address) const override { return {{}, tag(cpu), address, false}; }
    std::vector<debug::IoRegister> io_registers(size_t cpu) const override { return {{tag(cpu), 0, 16, 0}}; }
    std::vector<debug::ScheduledEvent> events(size_t cpu) const override { return {{tag(cpu), 5}}; }
    std::optional<debug::Graphics> graphics(size_t cpu, const debug::GraphicsRequest&) const override {
        return debug::Graphics{video::Frame(1, 1), {tag(cpu)}};
    }
    debug::RunResult run_until(std::span<const PlayerInput>, core::Samples&, const debug::Stops&) override { return {}; }

    std::tuple<size_t, uint32_t, uint8_t> last_write{};

private:
    // For example, console 1 asked about CPU 0 gives "console 1 cpu 0".
    std::string tag(size_t cpu) const { return fmt::format("console {} cpu {}", number_, cpu); }
    uint32_t number_;
};

class FakePair : public pair::Pair {
public:
    explicit FakePair(pair::PairKind kind) : kind_(kind) {}
    pair::PairKind pair_kind() const override { return kind_; }
    // Every index other than 0 gives `b`, so an out-of-range console number still lands on the
    // second console.
    Core& console(uint32_t index) override { return index == 0 ? a : b; }
    const Core& console(uint32_t index) const override { return index == 0 ? a : b; }
    // Ignores inputs and stops, appends exactly one sample, and reports a single-step stop on flat
    // CPU 3.
    debug::RunResult run_pair_until(std::span<const PlayerInput>, core::Samples& audio, const debug::Stops&) override {
        audio.push_back({1, 1});
        return {debug::DebugStop{3, debug::DebugStop::Hit::Step, {}}, false};
    }
    FakeConsole a{0}, b{1};

private:
    pair::PairKind kind_;
};
}  // namespace

TEST(Pair, RoutesEachCpuToItsConsole) {
    FakePair nds(pair::PairKind::Nds);
    pair::PairDebugger d(nds);
    // The DS list gives ARM9 then ARM7 for console 0, then the same for console 1. Flat index 3 is
    // therefore console 1's local CPU 1, and `read` gives 0x11.
    EXPECT_EQ(d.cpus(), (std::vector<std::pair<std::string, uint32_t>>{{"ARM9", 0}, {"ARM7", 0}, {"ARM9", 1}, {"ARM7", 1}}));
    EXPECT_EQ(d.read(3, 0), 0x11);  // console 1's ARM7
    // Flat index 2 is console 1's local CPU 0.
    EXPECT_EQ(d.disassemble(2, 0x8000).text, "console 1 cpu 0");
    // Flat index 1 is console 0's local CPU 1, so pc is 0 * 100 + 1.
    EXPECT_EQ(d.pc(1), 1u);
    EXPECT_EQ(d.events(2).at(0).name, "console 1 cpu 0");
    EXPECT_TRUE(d.write(3, 0x20, 9));
    // The write must arrive at console `b` with the local index 1, not the flat index 3.
    EXPECT_EQ(nds.b.last_write, std::make_tuple(size_t(1), 0x20u, uint8_t(9)));

    FakePair gba(pair::PairKind::Gba);
    pair::PairDebugger g(gba);
    // A GBA pair has one CPU per console, so flat index 1 is console 1's CPU 0.
    EXPECT_EQ(g.cpus(), (std::vector<std::pair<std::string, uint32_t>>{{"ARM7TDMI", 0}, {"ARM7TDMI", 1}}));
    EXPECT_EQ(g.status(5), "console 1 cpu 0");  // any index but 0 selects console 1
    EXPECT_EQ(g.status(0), "console 0 cpu 0");
    EXPECT_EQ(g.registers(1).at(0).name, "console 1 cpu 0");
    EXPECT_EQ(g.graphics(1, {})->notes.at(0), "console 1 cpu 0");

    FakePair gb(pair::PairKind::Gb);
    pair::PairDebugger b(gb);
    EXPECT_EQ(b.cpus(), (std::vector<std::pair<std::string, uint32_t>>{{"SM83", 0}, {"SM83", 1}}));
    // The fake console would answer one event, yet a Game Boy pair's events come back empty.
    EXPECT_TRUE(b.events(1).empty());
    EXPECT_EQ(b.io_registers(1).at(0).name, "console 1 cpu 0");

    core::Samples audio;
    // The debugger's run_until must hand the pair's stop back unchanged (CPU 3) and keep the one
    // sample the pair appended.
    auto r = b.run_until({}, audio, {});
    ASSERT_TRUE(r.stop);
    EXPECT_EQ(r.stop->cpu, 3u);
    EXPECT_EQ(audio.size(), 1u);
}

// Each output sample averages the two inputs per channel, truncating toward zero. For example, (-1
// + 0) / 2 gives 0, and 32767 with 32767 stays 32767 without overflowing.
TEST(Pair, MixAveragesTowardZero) {
    core::Samples a = {{100, -100}, {-1, 1}, {32767, -32768}};
    core::Samples b = {{50, 50}, {0, 0}, {32767, -32768}, {10, -10}, {-3, 3}};
    core::Samples out;
    // With false, output stops at the shorter input, which is 3 samples.
    pair::mix(a, b, false, out);
    EXPECT_EQ(out, (core::Samples{{75, -25}, {0, 0}, {32767, -32768}}));
    out.clear();
    // With true, the longer input's extra samples are halved as if mixed with silence: 10 gives 5,
    // and -3 gives -1 toward zero.
    pair::mix(a, b, true, out);
    EXPECT_EQ(out, (core::Samples{{75, -25}, {0, 0}, {32767, -32768}, {5, -5}, {-1, 1}}));
    core::Samples kept = {{9, 9}};
    // An empty input with false adds nothing, and `kept` keeps its earlier sample, so mix does not
    // clear its output.
    pair::mix({}, b, false, kept);
    EXPECT_EQ(kept, (core::Samples{{9, 9}}));
}
