// The stop lists and the Breakpoints tab, the tab strip, the I/O and scheduler lines, and the
// graphics viewer with its picture cache.

#include "fixture.hpp"

using namespace debugger_test;
using emu_core::System;
namespace dw = kivrel::debugger_window;

namespace {

class Lower : public Window {
protected:
    std::shared_ptr<const dbg::Snapshot> ds_snapshot(dbg::Panel panel = dbg::Panel::None) {
        auto core = make_core(System::Nds, "nds/armwrestler-fixed/armwrestler.nds");
        if (!core) return nullptr;
        auto v = follow_view(0x02000000);
        v.panel = panel;
        return snapshot_of(*core, v, run_state(5));
    }
    void add(const std::string& button, const std::string& text) {
        ASSERT_TRUE(click(button));
        type(text);
        keys("enter");
    }
};

std::vector<uint32_t> addresses(const std::vector<emu_core::debug::Breakpoint>& list) {
    std::vector<uint32_t> out;
    for (const auto& b : list) out.push_back(b.address);
    return out;
}

}  // namespace

TEST_F(Lower, StopListRules) {
    open_on(System::Nds, ds_snapshot());
    add("lower/Breakpoint", "2000000");
    add("lower/Breakpoint", "2000004");
    add("lower/Breakpoint", "2000008");
    add("lower/Breakpoint", "0x2000000");  // already there: nothing
    EXPECT_EQ(sent, (std::vector<std::string>{"SetStops 1 0", "SetStops 2 0", "SetStops 3 0"}));
    EXPECT_TRUE(shows("ARM9 02000004"));
    // The same address on the other CPU of a console through the gutter rule, then gone again.
    (void)debugger()->update(t.app(), [](DebuggerWindow& d, uifw::Window&, DebuggerWindow::Cx& cx) {
        d.toggle_breakpoint(1, 0x02000004, cx);
    });
    EXPECT_EQ(window_view().breakpoints.size(), 4u);
    EXPECT_EQ(window_view().breakpoints[3].cpu, 1u);
    ASSERT_TRUE(click("lower/remove-break#3"));
    // Removing the first keeps the others in their order.
    sent.clear();
    ASSERT_TRUE(click("lower/remove-break#0"));
    EXPECT_EQ(addresses(window_view().breakpoints), (std::vector<uint32_t>{0x02000004, 0x02000008}));
    EXPECT_EQ(sent, (std::vector<std::string>{"SetStops 2 0"}));
    // A row that is no longer listed changes nothing.
    sent.clear();
    (void)debugger()->update(t.app(), [](DebuggerWindow& d, uifw::Window&, DebuggerWindow::Cx& cx) {
        d.remove_breakpoint(7, cx.app());
        d.remove_watchpoint(0, cx.app());
    });
    EXPECT_TRUE(sent.empty());

    // Watchpoints: the same range twice is kept twice; a later kind leaves them as they were.
    ASSERT_TRUE(click("lower/kind#0"));
    EXPECT_EQ(window_view().watch_kind, emu_core::debug::WatchKind::Read);
    EXPECT_TRUE(sent.empty());  // choosing a kind sends nothing
    add("lower/Watchpoint", "3800000-38000FF");
    add("lower/Watchpoint", "3800000-38000FF");
    ASSERT_TRUE(click("lower/kind#2"));
    ASSERT_EQ(window_view().watchpoints.size(), 2u);
    EXPECT_EQ(window_view().watchpoints[1].kind, emu_core::debug::WatchKind::Read);
    EXPECT_EQ(sent, (std::vector<std::string>{"SetStops 2 1", "SetStops 2 2"}));
    const std::string dump = tree();
    const std::string row = "ARM9 03800000-038000FF read";
    EXPECT_NE(dump.find(row, dump.find(row) + 1), std::string::npos);
    EXPECT_TRUE(shows("Watchpoints see the CPU's own loads and stores, not DMA or the HLE BIOS's."));
    ASSERT_TRUE(click("lower/remove-watch#1"));
    EXPECT_EQ(window_view().watchpoints.size(), 1u);
}

TEST(DebuggerTexts, StopRowsIoAndSchedulerLines) {
    const std::vector<std::string> names{"ARM9", "ARM7"};
    EXPECT_EQ(dw::breakpoint_row({0, 0x02000000}, names), "ARM9 02000000");
    EXPECT_EQ(dw::breakpoint_row({5, 0x0150}, names), "CPU 0150");  // outside the CPU list
    EXPECT_EQ(dw::watchpoint_row({1, 0x03800000, 0x038000FF, emu_core::debug::WatchKind::Write}, names),
              "ARM7 03800000-038000FF write");
    EXPECT_EQ(dw::watchpoint_row({0, 0xFF80, 0xFFFE, emu_core::debug::WatchKind::Access}, names), "ARM9 FF80-FFFE access");

    struct Io {
        emu_core::debug::IoRegister r;
        std::string line;
    };
    const std::vector<Io> io = {
        {{"LY", 0xFF44, 8, 0x90}, "FF44  LY               90"},
        {{"IF", 0xFF0F, 8, 0xE1}, "FF0F  IF               E1"},
        {{"IME", 0x04000208, 32, 1}, "04000208  IME              00000001"},
        {{"DISPCNT", 0x04000000, 16, 0x80}, "04000000  DISPCNT          0080"},
        {{"SIXTEEN_CHARS_XX", 0x0400, 16, 0xABCD}, "0400  SIXTEEN_CHARS_XX ABCD"},
        {{"A_NAME_LONGER_THAN_16", 0x10000, 8, 1}, "00010000  A_NAME_LONGER_THAN_16 01"},
    };
    for (const auto& c : io) EXPECT_EQ(dw::io_line(c.r), c.line);
    EXPECT_EQ(dw::scheduler_line({"HBlank", 912}), "in       912 cycles  HBlank");
    EXPECT_EQ(dw::scheduler_line({"HBlank", 5}), "in         5 cycles  HBlank");
    EXPECT_EQ(dw::scheduler_line({"Timer 3 overflow", 12345678901}), "in 12345678901 cycles  Timer 3 overflow");
}

TEST_F(Lower, OneViewPerTabClickAndTheReadOnlyTabs) {
    dbg::View v = follow_view(0xFF00);
    v.panel = dbg::Panel::Scheduler;
    open_on(System::Gb, game_boy_snapshot(v, run_state(5)));
    ASSERT_TRUE(click("panel#3"));
    EXPECT_TRUE(shows("No scheduler: this core ticks every component each cycle."));
    ASSERT_TRUE(click("panel#2"));
    EXPECT_EQ(sent, (std::vector<std::string>{"View cpu 0 memory C000 scheduler", "View cpu 0 memory C000 io"}));
    // The snapshot made under the old view holds no rows; the next one does.
    EXPECT_FALSE(shows("FF44  LY"));
    v.panel = dbg::Panel::Io;
    snapshot = game_boy_snapshot(v, run_state(5));
    redraw();
    EXPECT_TRUE(shows("FF44  LY               "));
    // The chosen tab again sends the same view again; the tab survives a new game.
    ASSERT_TRUE(click("panel#2"));
    EXPECT_EQ(sent.size(), 3u);
    run(System::Gb);
    redraw();
    EXPECT_EQ(window_view().view.tab, dw::LowerTab::IoRegisters);
}

TEST_F(Lower, GraphicsControlsPerSystem) {
    // DS: five presets and the engine row.
    open_on(System::Nds, ds_snapshot(dbg::Panel::Graphics));
    ASSERT_TRUE(click("panel#1"));
    for (const char* id : {"lower/base#4", "lower/engine#0", "lower/engine#1", "lower/bpp", "lower/TileBase"})
        EXPECT_TRUE(t.bounds_of(win(), id)) << id;
    EXPECT_FALSE(t.bounds_of(win(), "lower/base#5"));
    ASSERT_TRUE(click("lower/engine#1"));
    EXPECT_EQ(window_view().view.graphics.engine, 1);
    ASSERT_TRUE(click("lower/base#2"));
    EXPECT_EQ(window_view().view.graphics.base, 0x06400000u);

    // GBA: the tile base wraps by 32K steps; the palette stays within 0 … 31.
    open_on(System::Gba, ds_snapshot(dbg::Panel::Graphics));
    ASSERT_TRUE(click("panel#1"));
    window_view().view.graphics.base = 0x00004000;
    ASSERT_TRUE(click("lower/base-down"));
    EXPECT_EQ(window_view().view.graphics.base, 0xFFFFC000u);
    ASSERT_TRUE(click("lower/base-up"));
    EXPECT_EQ(window_view().view.graphics.base, 0x00004000u);
    ASSERT_TRUE(click("lower/palette-down"));
    EXPECT_EQ(window_view().view.graphics.palette, 0);
    window_view().view.graphics.palette = 31;
    ASSERT_TRUE(click("lower/palette-up"));
    EXPECT_EQ(window_view().view.graphics.palette, 31);
    ASSERT_TRUE(click("lower/bpp"));
    EXPECT_TRUE(window_view().view.graphics.eight_bpp);
    EXPECT_TRUE(shows("8bpp"));
    ASSERT_TRUE(click("lower/TileBase"));
    type("6010000");
    keys("enter");
    EXPECT_TRUE(shows("From 06010000"));
    EXPECT_FALSE(t.bounds_of(win(), "lower/base#2"));  // two presets only
    EXPECT_EQ(sent.size(), 7u);  // one View per change (the entry's included)

    // Game Boy: only the palette row on the Tiles page; two map layers.
    open_on(System::Gb, game_boy_snapshot(follow_view(), run_state(5)));
    ASSERT_TRUE(click("panel#1"));
    EXPECT_TRUE(t.bounds_of(win(), "lower/palette-up"));
    EXPECT_FALSE(t.bounds_of(win(), "lower/base-down"));
    EXPECT_FALSE(t.bounds_of(win(), "lower/base#0"));
    EXPECT_TRUE(shows("This core cannot draw that."));
    ASSERT_TRUE(click("lower/view#1"));
    EXPECT_TRUE(shows("9C00"));
    EXPECT_FALSE(t.bounds_of(win(), "lower/layer#2"));
    ASSERT_TRUE(click("lower/layer#1"));
    EXPECT_EQ(window_view().view.graphics.layer, 1);
    EXPECT_EQ(window_view().view.graphics.page, 1);
}

TEST_F(Lower, PictureCacheMakesAnImageOnlyForNewPixels) {
    // The Game Boy's own tile sheet, then made-up pictures of 256 and 257 pixels' width.
    dbg::View v = follow_view();
    v.panel = dbg::Panel::Graphics;
    auto real = game_boy_snapshot(v, run_state(5));
    ASSERT_TRUE(real && real->graphics);
    open_on(System::Gb, real);
    ASSERT_TRUE(click("panel#1"));
    EXPECT_EQ(window_view().images_made, 1u);
    for (const auto& note : real->graphics->notes) EXPECT_TRUE(shows(note));

    auto with_picture = [&](uint16_t width, uint32_t fill) {
        auto s = std::make_shared<dbg::Snapshot>(*real);
        s->graphics->picture.width = width;
        s->graphics->picture.height = 8;
        s->graphics->picture.pixels.assign(size_t(width) * 8, fill);
        return s;
    };
    snapshot = with_picture(256, 0xFF0000FF);
    redraw();
    EXPECT_EQ(window_view().images_made, 2u);
    EXPECT_EQ(window_view().picture_cache.image->width(), 1024u);  // made at factor 4
    EXPECT_EQ(t.bounds_of(win(), "lower/picture")->size.width, 512.0f);  // shown at twice its size
    ASSERT_EQ(window_view().retired_images.size(), 1u);  // the first image goes at the next render
    snapshot = with_picture(256, 0xFF0000FF);  // a new snapshot with the same pixels
    redraw();
    EXPECT_EQ(window_view().images_made, 2u);
    EXPECT_TRUE(window_view().retired_images.empty());
    snapshot = with_picture(257, 0xFF0000FF);
    redraw();
    EXPECT_EQ(window_view().images_made, 3u);
    EXPECT_EQ(window_view().picture_cache.image->width(), 514u);  // factor 2
    EXPECT_EQ(t.bounds_of(win(), "lower/picture")->size.width, 257.0f);
    // Back from another tab: the cached image is shown at once.
    ASSERT_TRUE(click("panel#0"));
    ASSERT_TRUE(click("panel#1"));
    EXPECT_EQ(window_view().images_made, 3u);
}
