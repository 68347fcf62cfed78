// The Debugger window's shell, toolbar and upper panels.

#include "fixture.hpp"

using namespace debugger_test;

// The debugger is opened before any game runs, so the window is expected to hold only its
// placeholder text and the sent list stays empty.
TEST_F(Window, WithoutAGameOnlyTheMessageAndNothingSent) {
    act(app::ShowDebugger{}, h.id());
    ASSERT_TRUE(debugger());
    EXPECT_NE(tree().find("Open a game to debug it."), std::string::npos);
    EXPECT_TRUE(sent.empty());
    // A second ShowDebugger keeps the one window.
    const uint64_t first = debugger()->id();
    act(app::ShowDebugger{}, h.id());
    EXPECT_EQ(debugger()->id(), first);
    // Two windows in all: the main window h and the one debugger.
    EXPECT_EQ(t.app().windows().size(), 2u);
}

// Attaching sends the view first and then the stops, in that order; the first number of SetStops
// follows the breakpoint count, as GutterTogglesTheBreakpoint shows by going from 1 back to 0.
TEST_F(Window, AttachSendsViewThenEmptyStopsAndRetitles) {
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    ASSERT_TRUE(debugger());
    // The Game Boy's default memory address is C000, and its graphics base stays 0.
    EXPECT_EQ((std::vector<std::string>{"View cpu 0 memory C000", "SetStops 0 0"}), sent);
    EXPECT_NE(tree().find("Waiting for the game"), std::string::npos);
    EXPECT_EQ(window_view().view.graphics.base, 0u);

    // A second game (a new session) empties the lists and takes the GBA defaults.
    window_view().breakpoints.push_back({0, 0x150});
    sent.clear();
    // Starting another game replaces the session, so the window sends its view again, now with the
    // GBA default address 2000000.
    run(emu_core::System::Gba);
    redraw();
    EXPECT_EQ((std::vector<std::string>{"View cpu 0 memory 2000000", "SetStops 0 0"}), sent);
    EXPECT_TRUE(window_view().breakpoints.empty());
    EXPECT_EQ(window_view().view.graphics.base, 0x06000000u);
}

TEST_F(Window, DrawsAGameBoySnapshot) {
    dbg::View v;
    v.code = dbg::CodeMode::Follow;
    // The memory view starts at FF00, and FFF0, 0xF0 further on, is expected to be drawn as well.
    v.memory_address = 0xFF00;
    dbg::Outcome paused;
    paused.kind = 5;
    snapshot = game_boy_snapshot(v, paused);
    ASSERT_TRUE(snapshot);
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    const std::string dump = tree();
    EXPECT_NE(dump.find("Paused"), std::string::npos);
    EXPECT_NE(dump.find("Disassembly"), std::string::npos);
    EXPECT_NE(dump.find("FF00"), std::string::npos);
    EXPECT_NE(dump.find("FFF0"), std::string::npos);
    // The current row starts with the program counter as four hex digits followed by a space.
    EXPECT_NE(dump.find(fmt::format("{:04X} ", snapshot->pc)), std::string::npos);
    EXPECT_NE(dump.find("Continue "), std::string::npos);  // not running: the run button continues
}

TEST_F(Window, ClosingClearsStopsAndSendsNoContinue) {
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    sent.clear();
    t.app().window(debugger()->id())->remove();
    // debugger_window is reset after the window is removed, and the expected pair is checked once
    // both have happened.
    update([](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) { v.debugger_window.reset(); });
    EXPECT_EQ((std::vector<std::string>{"View closed", "SetStops 0 0"}), sent);

    // The window's own close action (Ctrl+W there) closes it the same way, once.
    act(app::ShowDebugger{}, h.id());
    t.draw();
    sent.clear();
    const uint64_t second = debugger()->id();
    // The debugger's own CloseWindow removes it and sends the same two commands at once, before
    // the view's handle is reset.
    act(app::CloseWindow{}, second);
    EXPECT_FALSE(t.app().window(second));
    EXPECT_EQ((std::vector<std::string>{"View closed", "SetStops 0 0"}), sent);
    // Resetting the handle afterwards must not send the pair a second time, so the count stays at
    // two.
    update([](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) { v.debugger_window.reset(); });
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Window, StepsNeedTheWindowAndGoToItsCpu) {
    run(emu_core::System::Gb);
    act(app::DebugStep{}, h.id());  // no window: nothing
    act(app::DebugStepOver{}, h.id());
    act(app::DebugNextFrame{}, h.id());
    EXPECT_TRUE(sent.empty());
    act(app::ShowDebugger{}, h.id());
    t.draw();
    // With CPU 1 chosen, Step and StepOver carry 1, while NextFrame carries no CPU.
    window_view().view.cpu = 1;
    sent.clear();
    act(app::DebugStep{}, h.id());
    act(app::DebugStepOver{}, h.id());
    act(app::DebugNextFrame{}, h.id());
    EXPECT_EQ((std::vector<std::string>{"Step 1", "StepOver 1", "NextFrame"}), sent);
    // A closed window's handle is forgotten by the next step; ShowDebugger then opens a new one.
    const uint64_t first = debugger()->id();
    t.app().window(first)->remove();
    t.run_until_parked();
    sent.clear();
    // This step finds the window gone, sends nothing and drops the handle, so debugger() is empty
    // afterwards.
    act(app::DebugStep{}, h.id());
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(debugger());
    act(app::ShowDebugger{}, h.id());
    ASSERT_TRUE(debugger());
    EXPECT_NE(debugger()->id(), first);
}

// The flags pick the grouping. With the first flag set, each byte is shown on its own in order.
// With both clear, the bytes form one little-endian word, so 00 00 A0 E3 reads E3A00000 and three
// bytes read 030201. With the third flag set, the bytes form little-endian halfwords: 00 F0 gives
// F000 and 08 F8 gives F808. No bytes give an empty string.
TEST(DebuggerTexts, InstructionBytesGrouping) {
    using kivrel::debugger_window::instruction_bytes;
    EXPECT_EQ(instruction_bytes({0xCD, 0x50, 0x01}, true, false), "CD 50 01");
    EXPECT_EQ(instruction_bytes({0x00, 0x00, 0xA0, 0xE3}, false, false), "E3A00000");
    EXPECT_EQ(instruction_bytes({0x00, 0xF0, 0x08, 0xF8}, false, true), "F000 F808");
    EXPECT_EQ(instruction_bytes({0x01, 0x02, 0x03}, false, false), "030201");
    EXPECT_EQ(instruction_bytes({}, false, false), "");
}

TEST_F(Window, ANewStopSwitchesTheCpuOnce) {
    // A two-CPU snapshot from the Game Boy's, with a second CPU of the same console added.
    dbg::View v;
    v.code = dbg::CodeMode::Follow;
    dbg::Outcome stop;
    stop.kind = 2;
    stop.cpu = 1;
    // Copied into a new snapshot so that its CPU list can be extended.
    auto s = std::make_shared<dbg::Snapshot>(*game_boy_snapshot(v, stop));
    s->cpus.push_back({"Second", 0});
    snapshot = s;
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    // The stop's cpu of 1 picks the second CPU, and the view is sent again with it.
    EXPECT_EQ(window_view().view.cpu, 1u);
    EXPECT_EQ(sent.back(), "View cpu 1 memory C000");
    // The user goes back to the first CPU: the same stop, and a later breakpoint of that CPU, keep it.
    window_view().view.cpu = 0;
    sent.clear();
    redraw();
    auto later = std::make_shared<dbg::Snapshot>(*s);
    later->stop.address = 0x1234;  // breakpoint stops of one CPU compare equal
    snapshot = later;
    redraw();
    EXPECT_EQ(window_view().view.cpu, 0u);
    // No View is sent, so the window did not switch back to CPU 1.
    EXPECT_TRUE(sent.empty());
    // Another console's CPU is replaced by the controlled console's first.
    auto linked = std::make_shared<dbg::Snapshot>(*s);
    linked->cpus = {{"ARM9", 0}, {"ARM7", 0}, {"ARM9", 1}, {"ARM7", 1}};
    linked->stop.kind = 5;
    snapshot = linked;
    window_view().view.cpu = 3;
    redraw();
    // CPU 3 belongs to another console, so the choice falls back to 0, and only cpu#0 and cpu#1
    // are drawn as buttons.
    EXPECT_EQ(window_view().view.cpu, 0u);
    const std::string dump = tree();
    EXPECT_NE(dump.find("#cpu#0"), std::string::npos);
    EXPECT_NE(dump.find("#cpu#1"), std::string::npos);
    EXPECT_EQ(dump.find("#cpu#2"), std::string::npos);
}

// TogglePause sends Pause or Continue from the state last drawn, not from the newest snapshot, and
// each DebugStep sends its own Step with no merging.
TEST_F(Window, RunButtonDecidesFromTheLastDrawnStateAndStepsRepeat) {
    dbg::View v;
    v.code = dbg::CodeMode::Follow;
    dbg::Outcome running;
    running.kind = 4;
    snapshot = game_boy_snapshot(v, running);
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    const uint64_t win = debugger()->id();
    sent.clear();
    act(app::TogglePause{}, win);
    dbg::Outcome paused;
    paused.kind = 5;
    snapshot = game_boy_snapshot(v, paused);
    act(app::TogglePause{}, win);  // not yet drawn: still Pause
    redraw();
    // After the redraw the paused state is on screen, so TogglePause now sends Continue.
    act(app::TogglePause{}, win);
    for (int i = 0; i < 3; ++i) act(app::DebugStep{}, win);
    act(app::DebugStep{}, h.id());  // from the main window: the window's CPU
    EXPECT_EQ((std::vector<std::string>{"Pause", "Pause", "Continue", "Step 0", "Step 0", "Step 0", "Step 0"}), sent);
}

// A click on row 2's gutter adds a breakpoint at that row's address, and a second click removes
// it.
TEST_F(Window, GutterTogglesTheBreakpoint) {
    dbg::View v;
    v.code = dbg::CodeMode::Follow;
    dbg::Outcome paused;
    paused.kind = 5;
    snapshot = game_boy_snapshot(v, paused);
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    sent.clear();
    auto& w = *t.app().window(debugger()->id());
    auto gutter = t.bounds_of(w, "gutter#2");
    ASSERT_TRUE(gutter);
    t.click(w, gutter->center());
    t.run_until_parked();
    ASSERT_EQ(window_view().breakpoints.size(), 1u);
    EXPECT_EQ(window_view().breakpoints[0].address, snapshot->code[2].address);
    t.draw();
    EXPECT_NE(tree().find("●"), std::string::npos);
    t.advance_clock(std::chrono::seconds(2));
    t.click(w, gutter->center());
    t.run_until_parked();
    EXPECT_TRUE(window_view().breakpoints.empty());
    // Each change sends the stops again: one breakpoint, then none.
    EXPECT_EQ((std::vector<std::string>{"SetStops 1 0", "SetStops 0 0"}), sent);
}
