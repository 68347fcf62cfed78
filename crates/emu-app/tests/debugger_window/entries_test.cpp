// Typed addresses, the window's keys, the memory byte cursor, the wheel and the region buttons.

#include "fixture.hpp"

using namespace debugger_test;
using kivrel::debugger_window::Field;
using emu_core::System;

namespace {

struct Commit {
    System system;
    Field field;
    std::string typed;       // typed character by character, then Return
    std::string expect;      // what the window holds afterwards (see state())
};

// The parts of the window a commit may change.
std::string state(const DebuggerWindow& d) {
    std::string out = fmt::format("page {:X} code {} base {:X}", d.memory_top,
                                  d.view.code ? fmt::format("{:X}", *d.view.code) : "follow", d.view.graphics.base);
    for (const auto& b : d.breakpoints) out += fmt::format(" break {}:{:X}", b.cpu, b.address);
    for (const auto& w : d.watchpoints) out += fmt::format(" watch {}:{:X}-{:X}/{}", w.cpu, w.first, w.last, int(w.kind));
    return out;
}

std::string field_button(Field f) {
    switch (f) {
        case Field::Breakpoint:
        case Field::Watchpoint:
        case Field::TileBase: return fmt::format("lower/{}", kivrel::debugger_window::field_name(f));
        default: return kivrel::debugger_window::field_name(f);
    }
}

class Entries : public Window {};

}  // namespace

TEST_F(Entries, EntryCommitsPerFieldAndSystem) {
    const std::vector<Commit> table = {
        {System::Gba, Field::Memory, "2000000", "page 2000000 code follow base 6000000"},
        {System::Gba, Field::Memory, "0x0200001F", "page 2000010 code follow base 6000000"},
        {System::Gba, Field::Memory, "$3000008", "page 3000000 code follow base 6000000"},
        {System::Gb, Field::Memory, "FFFF", "page FF00 code follow base 0"},  // the last page
        {System::Gb, Field::Memory, "123456789", "page C000 code follow base 0"},  // too long: nothing
        {System::Gba, Field::Code, "8000100", "page 2000000 code 8000100 base 6000000"},
        {System::Gba, Field::Code, "x", "page 2000000 code follow base 6000000"},
        {System::Gba, Field::Breakpoint, "80000C0", "page 2000000 code follow base 6000000 break 0:80000C0"},
        {System::Gba, Field::Breakpoint, "80000C0-80000FF", "page 2000000 code follow base 6000000 break 0:80000C0"},
        {System::Gba, Field::Breakpoint, "-5", "page 2000000 code follow base 6000000"},
        {System::Gba, Field::Watchpoint, "2000000-20000FF", "page 2000000 code follow base 6000000 watch 0:2000000-20000FF/1"},
        {System::Gba, Field::Watchpoint, "2000100-20000FF", "page 2000000 code follow base 6000000 watch 0:2000100-2000100/1"},
        {System::Gba, Field::Watchpoint, "2000000-", "page 2000000 code follow base 6000000 watch 0:2000000-2000000/1"},
        {System::Gba, Field::Watchpoint, "-5", "page 2000000 code follow base 6000000"},
        {System::Gba, Field::TileBase, "6010000", "page 2000000 code follow base 6010000"},
        {System::Gba, Field::TileBase, "", "page 2000000 code follow base 6000000"},
        // Refused characters add nothing: "g", a space and "+" are dropped from the text.
        {System::Gba, Field::Memory, "30g0 0+0000", "page 30000000 code follow base 6000000"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(fmt::format("{} {} «{}»", int(c.system), kivrel::debugger_window::field_name(c.field), c.typed));
        open_on(c.system, game_boy_snapshot(follow_view(), run_state(5)));
        if (c.field == Field::TileBase) { ASSERT_TRUE(click("panel#1")); }  // the Graphics tab
        ASSERT_TRUE(click(field_button(c.field)));
        EXPECT_TRUE(shows(kivrel::debugger_window::field_prompt(c.field)));
        type(c.typed);
        keys("enter");
        EXPECT_FALSE(window_view().entry);
        EXPECT_EQ(state(window_view()), c.expect);
        t.app().window(debugger()->id())->remove();
        t.run_until_parked();
    }
}

TEST_F(Entries, EntryEditingAndTheCodeEntryReturningToPc) {
    open_on(System::Gba, game_boy_snapshot(follow_view(), run_state(5)));
    ASSERT_TRUE(click("Code"));
    type("8$x-");
    keys("backspace");
    EXPECT_EQ(window_view().entry->text, "8$x");
    EXPECT_TRUE(shows("Show code at (empty: follow PC): 8$x▏ (Return, Esc)"));
    // Ctrl keystrokes still reach the actions while the entry is open.
    keys("secondary-shift-i");
    EXPECT_EQ(sent, (std::vector<std::string>{"Step 0"}));
    // Another entry button drops the typed text; Escape closes without applying.
    ASSERT_TRUE(click("Memory"));
    EXPECT_EQ(window_view().entry->text, "");
    type("4000000");
    keys("escape");
    EXPECT_FALSE(window_view().entry);
    EXPECT_EQ(window_view().memory_top, 0x02000000u);

    ASSERT_TRUE(click("Code"));
    type("8000000");
    keys("enter");
    EXPECT_EQ(window_view().view.code, 0x08000000u);
    EXPECT_TRUE(shows("Follow PC"));
    sent.clear();
    ASSERT_TRUE(click("Code"));
    keys("enter");  // empty: follow PC again
    EXPECT_FALSE(window_view().view.code);
    EXPECT_EQ(sent, (std::vector<std::string>{"View cpu 0 memory 2000000"}));
    EXPECT_FALSE(shows("Follow PC"));
}

TEST_F(Entries, ByteCursorWritesAndThePageFollows) {
    open_on(System::Gb, game_boy_snapshot(follow_view(0xC000), run_state(5)));
    // Keys do nothing while no byte is selected.
    keys("a 5 right");
    EXPECT_TRUE(sent.empty());
    t.mouse_down(win(), t.bounds_of(win(), "memory-rows/byte#17")->center());
    t.mouse_up(win(), t.bounds_of(win(), "memory-rows/byte#17")->center());
    t.run_until_parked();
    t.draw();
    ASSERT_TRUE(window_view().cursor.selected);
    EXPECT_EQ(window_view().cursor.address, 0xC011u);
    keys("a");
    EXPECT_TRUE(shows("A_"));
    keys("5");
    keys("shift-f 0");  // upper case is a digit too
    EXPECT_EQ(sent, (std::vector<std::string>{"Write 0 C011 A5", "Write 0 C012 F0"}));
    EXPECT_EQ(window_view().cursor.address, 0xC013u);
    // A then Escape writes nothing and deselects.
    sent.clear();
    keys("a escape");
    EXPECT_FALSE(window_view().cursor.selected);
    EXPECT_TRUE(sent.empty());

    // Right on the page's last byte moves the page one row; up from its first goes back.
    window_view().cursor = {0xC0FF, true, std::nullopt};
    keys("right");
    EXPECT_EQ(window_view().cursor.address, 0xC100u);
    EXPECT_EQ(window_view().memory_top, 0xC010u);
    EXPECT_EQ(sent, (std::vector<std::string>{"View cpu 0 memory C010"}));
    window_view().cursor = {0xC010, true, std::optional<uint8_t>(3)};
    keys("up");
    EXPECT_FALSE(window_view().cursor.high);  // a move forgets the typed digit
    EXPECT_EQ(window_view().memory_top, 0xC000u);
    // At the end of the Game Boy's space the page stays at its limit.
    window_view().cursor = {0xFFFF, true, std::nullopt};
    keys("down");
    EXPECT_EQ(window_view().cursor.address, 0x1000Fu);
    EXPECT_EQ(window_view().memory_top, 0xFF00u);
    // Pressing a cell closes an open entry.
    ASSERT_TRUE(click("Memory"));
    t.mouse_down(win(), t.bounds_of(win(), "memory-rows/byte#0")->center());
    t.run_until_parked();
    EXPECT_FALSE(window_view().entry);
}

TEST_F(Entries, WheelAmountsAddUpAndStopAtTheLimits) {
    open_on(System::Gb, game_boy_snapshot(follow_view(0xC000), run_state(5)));
    auto rows = t.bounds_of(win(), "memory-rows");
    ASSERT_TRUE(rows);
    auto wheel = [&](bool lines, float dy) {
        t.scroll(win(), rows->center(), uifw::ScrollDelta{lines, 0, dy});
        t.run_until_parked();
    };
    wheel(false, 7);  // less than a row: remembered only
    EXPECT_EQ(window_view().memory_top, 0xC000u);
    EXPECT_TRUE(sent.empty());
    wheel(false, 10);  // 17 px in all: one row towards lower addresses
    EXPECT_EQ(window_view().memory_top, 0xBFF0u);
    EXPECT_EQ(sent, (std::vector<std::string>{"View cpu 0 memory BFF0"}));
    wheel(true, -3);  // three lines forward, less the 2 px left over: two rows
    EXPECT_EQ(window_view().memory_top, 0xC010u);
    wheel(true, -100000);
    EXPECT_EQ(window_view().memory_top, 0xFF00u);
    wheel(true, 100000);
    EXPECT_EQ(window_view().memory_top, 0u);
    // Outside the rows the wheel does nothing.
    const auto before = sent.size();
    t.scroll(win(), t.bounds_of(win(), "lower")->center(), uifw::ScrollDelta{true, 0, -5});
    t.run_until_parked();
    EXPECT_EQ(sent.size(), before);
}

TEST_F(Entries, RegionButtonsJumpWithinTheLimits) {
    open_on(System::Gb, game_boy_snapshot(follow_view(0xC000), run_state(5)));
    ASSERT_TRUE(click("region#6"));  // HRAM at FF80: the page stops at FF00
    EXPECT_EQ(window_view().memory_top, 0xFF00u);
    ASSERT_TRUE(click("region#1"));
    EXPECT_EQ(window_view().memory_top, 0x8000u);
    EXPECT_EQ(sent, (std::vector<std::string>{"View cpu 0 memory FF00", "View cpu 0 memory 8000"}));
    EXPECT_TRUE(shows("Cart RAM"));

    auto regions = kivrel::debugger_window::regions(System::Nds);
    ASSERT_EQ(regions.size(), 8u);
    EXPECT_EQ(std::string(regions[2].name), "ARM7 WRAM");
    EXPECT_TRUE(kivrel::debugger_window::regions(System::N3ds).empty());
    (void)debugger()->update(t.app(), [](DebuggerWindow& d, uifw::Window&, DebuggerWindow::Cx& cx) {
        d.jump_to_region(0x0200000F, System::Gba, cx);
    });
    EXPECT_EQ(window_view().memory_top, 0x02000000u);
}
