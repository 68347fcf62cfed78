// The window on Game Boy Advance and DS programs: rows, registers, CPUs of a linked pair, the
// changed-register colour across real steps, and the probe file.

#include "fixture.hpp"
#include "probe/probe.hpp"

using namespace debugger_test;
using emu_core::System;

namespace {

class Systems : public Window {
protected:
    // Glyphs drawn in the attention colour inside the Registers panel.
    size_t attention_glyphs() {
        t.draw();
        auto panel = t.bounds_of(win(), "registers");
        EXPECT_TRUE(panel);
        if (!panel) return 0;
        size_t n = 0;
        for (const auto& p : win().scene().primitives) {
            const auto* g = std::get_if<uifw::GlyphPrim>(&p.kind);
            if (g && g->color == uifw::rgb(0xA45E00) && panel->contains(g->origin)) ++n;
        }
        return n;
    }
};

}  // namespace

TEST_F(Systems, GameBoyAdvanceArmAndThumbRows) {
    auto core = make_core(System::Gba, "gba/jsmolka-gba-tests/arm/arm.gba");
    ASSERT_TRUE(core);
    auto s = snapshot_of(*core, follow_view(0x02000000), run_state(5));
    ASSERT_TRUE(s);
    open_on(System::Gba, s);
    EXPECT_TRUE(t.bounds_of(win(), "cpu#0"));
    EXPECT_FALSE(t.bounds_of(win(), "cpu#1"));  // one CPU, one button
    // The current row: 8-digit address, the ARM word as 8 digits, padding and a space, the text.
    const auto& current = *std::find_if(s->code.begin(), s->code.end(), [&](const auto& i) { return i.address == s->pc; });
    ASSERT_EQ(current.bytes.size(), 4u);
    const uint32_t word = current.bytes[0] | current.bytes[1] << 8 | current.bytes[2] << 16 | uint32_t(current.bytes[3]) << 24;
    EXPECT_TRUE(shows(fmt::format("{:08X} {:08X}  {}", current.address, word, current.text))) << current.text;
    EXPECT_TRUE(shows("02000000"));
    EXPECT_TRUE(shows("020000F0"));
    EXPECT_TRUE(shows("EWRAM"));

    // The Thumb test switches to Thumb state early on: halfwords of 4 digits.
    auto thumb = make_core(System::Gba, "gba/jsmolka-gba-tests/thumb/thumb.gba");
    ASSERT_TRUE(thumb);
    {
        auto* d = thumb->debugger();
        std::vector<emu_core::PlayerInput> inputs(1);
        emu_core::core::Samples audio;
        emu_core::debug::Stops step;
        step.step = 0;
        for (int i = 0; i < 20000 && d->status(0).find("Thumb") == std::string::npos; ++i) (void)d->run_until(inputs, audio, step);
    }
    snapshot = snapshot_of(*thumb, follow_view(0x02000000), run_state(5));
    ASSERT_NE(snapshot->status.find("Thumb"), std::string::npos) << snapshot->status;
    redraw();
    const auto& ins = snapshot->code.front();
    ASSERT_GE(ins.bytes.size(), 2u);
    EXPECT_TRUE(shows(fmt::format("{:08X} {:04X}", ins.address, ins.bytes[0] | ins.bytes[1] << 8)));
}

TEST_F(Systems, ChangedRegistersAcrossRealSteps) {
    auto core = make_core(System::Gba, "gba/jsmolka-gba-tests/arm/arm.gba");
    ASSERT_TRUE(core);
    auto* d = core->debugger();  // at its first instruction: each step moves the program counter
    open_on(System::Gba, snapshot_of(*core, follow_view(), run_state(5)));
    EXPECT_EQ(attention_glyphs(), 0u);  // the values just kept
    const auto kept = window_view().kept_registers;
    ASSERT_FALSE(kept.empty());
    std::vector<emu_core::PlayerInput> inputs(1);
    emu_core::core::Samples audio;
    emu_core::debug::Stops step;
    step.step = 0;
    for (int i = 0; i < 3; ++i) {
        auto r = d->run_until(inputs, audio, step);
        snapshot = snapshot_of(*core, follow_view(), dbg::Outcome::of(r, d->pc(0)));
        redraw();
        EXPECT_GT(attention_glyphs(), 0u) << "step " << i;  // at least the program counter moved
        EXPECT_EQ(window_view().kept_registers, kept);  // still the values of the first stop
        EXPECT_TRUE(shows(fmt::format("stepped to {:08X}", d->pc(0))));
    }
    snapshot = snapshot_of(*core, follow_view(), run_state(4));
    redraw();
    EXPECT_EQ(attention_glyphs(), 0u);
    EXPECT_TRUE(window_view().kept_registers.empty());
}

TEST_F(Systems, DsAndALinkedPair) {
    auto core = make_core(System::Nds, "nds/armwrestler-fixed/armwrestler.nds");
    ASSERT_TRUE(core);
    open_on(System::Nds, snapshot_of(*core, follow_view(0x02000000), run_state(5)));
    EXPECT_TRUE(shows("ARM9"));
    EXPECT_TRUE(t.bounds_of(win(), "cpu#1"));
    EXPECT_EQ(window_view().view.graphics.base, 0x06000000u);
    EXPECT_TRUE(shows("ARM7 WRAM"));
    // Choosing the ARM7 sends one View with its index, the code address unchanged.
    window_view().view.code = 0x02000100;
    ASSERT_TRUE(click("cpu#1"));
    EXPECT_EQ(sent, (std::vector<std::string>{"View cpu 1 memory 2000000"}));
    EXPECT_EQ(window_view().view.code, 0x02000100u);

    // Two linked consoles with the keyboard on the second: only its CPUs, and the first of them chosen.
    auto pair = make_core(System::Nds, "nds/armwrestler-fixed/armwrestler.nds", true);
    ASSERT_TRUE(pair);
    snapshot = snapshot_of(*pair, follow_view(0x02000000), run_state(5));
    ASSERT_EQ(snapshot->cpus.size(), 4u);
    sent.clear();
    run(System::Nds, 1);
    redraw();
    EXPECT_FALSE(t.bounds_of(win(), "cpu#0"));
    EXPECT_TRUE(t.bounds_of(win(), "cpu#2"));
    EXPECT_TRUE(t.bounds_of(win(), "cpu#3"));
    EXPECT_EQ(window_view().view.cpu, 2u);
    EXPECT_EQ(sent.back(), "View cpu 2 memory 2000000");
}

TEST_F(Systems, ProbeFileNamesTheWindowsParts) {
    const fs::path probe = dir / "probe";
    fs::create_directories(probe);
    kivrel::probe::detail::set_folder(probe.string());
    auto core = make_core(System::Gba, "gba/jsmolka-gba-tests/arm/arm.gba");
    ASSERT_TRUE(core);
    open_on(System::Gba, snapshot_of(*core, follow_view(0x02000000), run_state(5)));
    ASSERT_TRUE(click("Memory"));
    kivrel::probe::detail::set_folder(std::nullopt);
    std::ifstream f(probe / "debugger.tsv");
    const std::string text{std::istreambuf_iterator<char>(f), {}};
    for (const char* part : {"button:run\t", "button:step\t", "button:cpu#0\t", "button:region#7\t", "button:panel#3\t",
                             "panel:Disassembly\t", "panel:Registers\t", "entry:Memory\t", "entry:Code\t",
                             "entry:Breakpoint\t", "entry:Watchpoint\t", "memory-rows\t", "lower\t", "run-state\t"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}
