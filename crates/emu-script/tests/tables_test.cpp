// The emu, memory, joypad, gui and console tables driven through scripts on the fake core.

#include <gtest/gtest.h>

#include "emu_script/api.hpp"
#include "fake_core.hpp"

namespace {

using emu_script::StateRequest;
using fake::line;
using fake::run;
using Lines = std::vector<std::string>;

// Button bits as the expected Joypad values use them. The joypad tests also show zl as bit 12 and
// zr as bit 13.
constexpr uint16_t A = 1u << 0, B = 1u << 1, START = 1u << 3;

// ---- lifecycle and the emu table -----------------------------------------------------------

TEST(Lifecycle, MainBodyFramesAndCallbacks) {
    // start runs the body up to its first frameadvance, so "start\t0" is printed before any frame.
    fake::Driver d;
    ASSERT_TRUE(d.start(R"(
print('start', emu.frame())
emu.on_frame(function() print('cb', emu.frame()) end)
emu.frameadvance()
print('body', emu.frame())
emu.on_frame(function() print('late', emu.frame()) end)
emu.frameadvance()
print('end', emu.frame())
)"));
    EXPECT_FALSE(d.script->finished());
    // Frame 1 resumes the body (body 1, registers late) and then runs cb. Frame 2 ends the body
    // (end 2) and runs cb and late. Frame 3 runs only the callbacks.
    for (int i = 0; i < 3; ++i) d.frame();
    EXPECT_FALSE(d.failure);
    // The body runs before the callbacks of its frame; a callback added in a frame starts on the next.
    EXPECT_EQ(d.lines, (Lines{"start\t0", "body\t1", "cb\t1", "end\t2", "cb\t2", "late\t2", "cb\t3", "late\t3"}));
    EXPECT_FALSE(d.script->finished());  // the body ended but its callbacks remain
}

TEST(Lifecycle, ABodyThatEndsWithNothingRegisteredIsFinished) {
    fake::Driver d;
    ASSERT_TRUE(d.start("print('hi')"));
    EXPECT_FALSE(d.failure);
    // Nothing was registered and the body returned during start, so the script counts as finished
    // at once.
    EXPECT_TRUE(d.script->finished());
    EXPECT_EQ(d.lines, Lines{"hi"});
}

TEST(Lifecycle, CallbacksCannotWaitForFrames) {
    const std::string message =
        "emu.frameadvance waits for a frame only in the script's main body, not in a callback";
    fake::Driver on_frame;
    // 'a' prints, then frameadvance inside the callback fails it, so 'b' never prints.
    ASSERT_TRUE(on_frame.start("emu.on_frame(function() print('a') emu.frameadvance() print('b') end)"));
    on_frame.frame();
    EXPECT_EQ(on_frame.failure, message);
    EXPECT_EQ(on_frame.lines, Lines{"a"});

    fake::Driver on_exec;
    // The callback fires when the core reaches 0x02000004 during the frame, and fails the same way
    // there.
    ASSERT_TRUE(on_exec.start("emu.on_exec(0x02000004, function() emu.frameadvance() end)"));
    on_exec.frame();
    EXPECT_EQ(on_exec.failure, message);

    // A coroutine of the callback's own may yield.
    fake::Driver own;
    // frameadvance inside the callback's own coroutine yields to whoever resumed it. The first
    // co() stops there, and the second resumes it to print 'inner' once.
    ASSERT_TRUE(own.start("emu.on_frame(function() local co = coroutine.wrap(function() emu.frameadvance() "
                          "print('inner') end) co() co() end)"));
    own.frame();
    EXPECT_FALSE(own.failure);
    EXPECT_EQ(own.lines, Lines{"inner"});
}

TEST(Lifecycle, AFailingCallbackSkipsTheRestAndKeepsItsOutput) {
    fake::Driver d;
    ASSERT_TRUE(d.start("emu.on_frame(function() print('one') gui.box(0, 0, 1, 1) error('boom') end) "
                        "emu.on_frame(function() print('two') end)"));
    d.frame();
    // The error is reported with its location, and the second callback never runs ('two' is
    // absent).
    EXPECT_EQ(d.failure, "t.lua:1: boom");
    // Output made before the error is kept: the line and the box both stay.
    EXPECT_EQ(d.lines, Lines{"one"});
    EXPECT_EQ(d.last.draws.size(), 1u);
}

TEST(Emu, SystemAndRegisters) {
    fake::Core gb;
    gb.system = emu_core::System::Gb;
    EXPECT_EQ(line("print(emu.system())", gb), "gb");
    fake::Core ds;
    ds.mode = 0x12;  // IRQ mode shows SPSR
    EXPECT_EQ(line("local r = emu.registers(2) print(r.R0, r.R12, r.PC, r.SPSR, emu.registers().R1)", ds),
              "100\t112\t58720256\t31\t1");
    // Without the mode set on the fake core, SPSR is not in the table.
    EXPECT_EQ(line("print(emu.registers(2).SPSR)"), "nil");
    fake::Core none;
    // Without a debugger, registers() returns an empty table, and only CPU 1 is accepted.
    none.has_debugger = false;
    none.system = emu_core::System::N3ds;
    EXPECT_EQ(line("print(next(emu.registers()), select(2, pcall(emu.registers, 2)))", none),
              "nil\temu.registers: the CPU must be 1, not 2");
    EXPECT_EQ(line("print(select(2, pcall(emu.on_exec, 0, print)))", none),
              "emu.on_exec: this core cannot stop at an address");
}

TEST(Emu, ArgumentErrorsNameTheFunctionAndShowTheValue) {
    // Each message shows the bad value. nil and booleans appear by type name, a callable table is
    // still just a table, numbers appear as written, and strings are quoted rather than converted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"emu.on_frame()", "emu.on_frame: give a function to call, not nil"},
        {"emu.on_frame(setmetatable({}, {__call = print}))", "emu.on_frame: give a function to call, not table"},
        {"emu.on_exec(-1, print)", "emu.on_exec: the address must be a whole number from 0 to 0xFFFFFFFF, not -1"},
        {"emu.on_exec(1.5, print)", "emu.on_exec: the address must be a whole number from 0 to 0xFFFFFFFF, not 1.5"},
        {"emu.on_exec('0x100', print)",
         "emu.on_exec: the address must be a whole number from 0 to 0xFFFFFFFF, not \"0x100\""},
        {"emu.on_exec(0, 5)", "emu.on_exec: give a function to call, not 5"},
        {"emu.on_exec(0, print, 3)", "emu.on_exec: the CPU must be 1 to 2, not 3"},
        {"emu.on_exec(0, print, 0)", "emu.on_exec: the CPU must be 1 to 2, not 0"},
        {"emu.save_state(0)", "emu.save_state: the slot must be 1 to 9, not 0"},
        {"emu.load_state(10)", "emu.load_state: the slot must be 1 to 9, not 10"},
        {"emu.save_state(true)", "emu.save_state: the slot must be 1 to 9, not boolean"},
        {"emu.registers(3)", "emu.registers: the CPU must be 1 to 2, not 3"},
    };
    for (const auto& [call, detail] : cases) {
        SCOPED_TRACE(call);
        // Called from the script's line 2, the message carries that location.
        EXPECT_EQ(run("\n" + call), Lines{"failed: t.lua:2: " + detail});
    }
}

TEST(Emu, StateRequestsAndPause) {
    fake::Driver d;
    ASSERT_TRUE(d.start("emu.save_state(3.0) emu.load_state(9) emu.pause() emu.pause() emu.frameadvance() "
                        "for i = 1, 50 do emu.save_state(1) end emu.frameadvance() "
                        "for i = 1, 20 do emu.save_state(1) emu.load_state(1) end emu.frameadvance() "
                        "emu.save_state(2)"));
    // The slot 3.0 is accepted as 3, so a float with a whole value passes. The two pause calls
    // leave one flag.
    EXPECT_EQ(d.last.requests, (std::vector<StateRequest>{{StateRequest::Kind::Save, 3}, {StateRequest::Kind::Load, 9}}));
    EXPECT_TRUE(d.last.pause);
    d.frame();
    // Fifty saves of slot 1 in a row leave one request and no note, and pause is clear again after
    // the take.
    EXPECT_EQ(d.last.requests, (std::vector<StateRequest>{{StateRequest::Kind::Save, 1}}));
    EXPECT_FALSE(d.last.pause);
    EXPECT_TRUE(d.last.lines.empty());
    d.frame();
    // Twenty save-and-load pairs make 40 requests that do not repeat back to back. So only
    // identical requests in a row merge; these hit the limit of 18 with one note.
    EXPECT_EQ(d.last.requests.size(), 18u);
    EXPECT_EQ(d.last.lines, Lines{"(more than 18 states asked for since the last frame; the rest are left out)"});
    d.frame();  // the limit and the note start over after each take
    EXPECT_EQ(d.last.requests, (std::vector<StateRequest>{{StateRequest::Kind::Save, 2}}));
    EXPECT_TRUE(d.last.lines.empty());
}

// ---- execution breakpoints -----------------------------------------------------------------

TEST(OnExec, FunctionsRunAtTheirAddressWithAddressAndCpu) {
    fake::Driver d;
    // The arm9 function is registered twice at one address, and the arm7 one asks for CPU 2.
    ASSERT_TRUE(d.start(R"(
emu.on_exec(0x03800008, function(address, cpu) print('arm7', address, cpu, emu.registers(cpu).PC) end, 2)
local function twice(address, cpu) print('arm9', address, cpu) end
emu.on_exec(0x02000004, twice)
emu.on_exec(0x02000004, twice)
)"));
    auto r = d.frame();
    EXPECT_FALSE(d.failure);
    EXPECT_TRUE(r.frame_finished);
    EXPECT_FALSE(r.stop);  // script-only breakpoints never pause the core
    // 33554436 is 0x02000004 and 58720264 is 0x03800008. The same function registered twice runs
    // twice, and the PC read inside the callback equals the address.
    EXPECT_EQ(d.lines, (Lines{"arm9\t33554436\t1", "arm9\t33554436\t1", "arm7\t58720264\t2\t58720264"}));
    // The core was given each distinct breakpoint once.
    EXPECT_EQ(d.core.last_breakpoint_count.front(), 2u);
    EXPECT_FALSE(d.script->finished());
}

TEST(OnExec, ADebuggerBreakpointThereStillPausesTheCore) {
    fake::Driver d;
    ASSERT_TRUE(d.start("emu.on_exec(0x02000004, function() print('hit') end)"));
    emu_core::debug::Stops stops;
    // A debugger stop at the same address on CPU 0. Debugger CPUs count from 0, while the script's
    // arm9 there is CPU 1.
    stops.breakpoints.push_back({0, 0x02000004});
    auto r = d.frame(stops);
    EXPECT_EQ(d.lines, Lines{"hit"});
    ASSERT_TRUE(r.stop);
    // The script's callback runs, the frame stops at the debugger's breakpoint and is left
    // unfinished.
    EXPECT_EQ(r.stop->cpu, 0u);
    EXPECT_FALSE(r.frame_finished);
}

TEST(OnExec, ScriptsWithoutBreakpointsRunPlainFrames) {
    fake::Driver d;
    ASSERT_TRUE(d.start("emu.on_frame(function() end)"));
    d.frame();
    d.frame();
    // With no on_exec registered, both frames run as plain frames and never as debug runs.
    EXPECT_EQ(d.core.plain_frames, 2);
    EXPECT_EQ(d.core.debug_runs, 0);
}

TEST(OnExec, FunctionsAddedAtABreakpointTakeEffectInTheSameFrame) {
    fake::Driver d;
    // The callback at 0x02000000 adds a breakpoint at 0x0200000C.
    ASSERT_TRUE(d.start("emu.on_exec(0x02000000, function() emu.on_exec(0x0200000C, function(a) print(a) end) end)"));
    d.frame();
    // 33554444 is 0x0200000C: the new breakpoint is hit within the same d.frame().
    EXPECT_EQ(d.lines, Lines{"33554444"});
}

// ---- memory -------------------------------------------------------------------------------

TEST(Memory, ReadsCombineBytesLittleEndianAndWrap) {
    fake::Core core;
    // bytes[0] holds CPU 1's memory. 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1 are set so that a read can
    // cross the top of the address space.
    core.bytes[0] = {{0x100, 0x34}, {0x101, 0x12}, {0xFFFFFFFE, 0xFE}, {0xFFFFFFFF, 0xFF}, {0, 0}, {1, 1}};
    core.bytes[1] = {{0x100, 0x99}};
    // 0x34 then 0x12 give 0x1234 = 4660. CPU 2 reads bytes[1]: 0x99 = 153. The u32 at 0xFFFFFFFE
    // takes FE, FF, then wraps to 00, 01, giving 0x0100FFFE.
    EXPECT_EQ(line("print(memory.read_u16(0x100), memory.read_u8(0x100, 2), string.format('%08X', "
                   "memory.read_u32(0xFFFFFFFE)))",
                   core),
              "4660\t153\t0100FFFE");
}

TEST(Memory, AnUnreadableByteEndsTheRead) {
    fake::Driver d;
    d.core.unreadable = {0x202};
    ASSERT_TRUE(d.start("print(memory.read_u32(0x200))"));
    EXPECT_EQ(d.lines, Lines{"nil"});
    // The read stops at the first unreadable byte and gives nil, so 0x203 is never asked for.
    EXPECT_EQ(d.core.reads,
              (std::vector<std::pair<size_t, uint32_t>>{{0, 0x200}, {0, 0x201}, {0, 0x202}}));  // not 0x203
}

TEST(Memory, WritesTryEveryByte) {
    fake::Driver d;
    d.core.unwritable = {0x301};
    // Values are cut to the write's width: 0x1234 stores 0x34, -1 stores 0xFF, and the u16 keeps
    // 0x5678 on CPU 2.
    ASSERT_TRUE(d.start("print(memory.write_u8(0x10, 0x1234), memory.write_u8(0x11, -1), "
                        "memory.write_u16(0x20, 0x12345678, 2), memory.write_u32(0x300, 0xAABBCCDD))"));
    // The u32 reports false because 0x301 refused, yet the other three bytes below are still
    // written.
    EXPECT_EQ(d.lines, Lines{"true\ttrue\ttrue\tfalse"});
    EXPECT_EQ(d.core.bytes[0][0x10], 0x34);
    EXPECT_EQ(d.core.bytes[0][0x11], 0xFF);
    EXPECT_EQ(d.core.bytes[1][0x20], 0x78);
    EXPECT_EQ(d.core.bytes[1][0x21], 0x56);
    EXPECT_EQ(d.core.bytes[0][0x300], 0xDD);
    EXPECT_EQ(d.core.bytes[0][0x302], 0xBB);
    EXPECT_EQ(d.core.bytes[0][0x303], 0xAA);
}

TEST(Memory, WithoutADebuggerTheFirstConsoleIsPeekedAndPoked) {
    fake::Core core;
    core.has_debugger = false;
    core.bytes[0] = {{0x40, 7}};
    // 7 at 0x40 and 9 at 0x41 give 7 + 9 × 256 = 2311.
    EXPECT_EQ(line("memory.write_u8(0x41, 9) print(memory.read_u16(0x40), memory.read_u8(0x40, 1), "
                   "select(2, pcall(memory.read_u8, 0x40, 2)))",
                   core),
              "2311\t7\tmemory.read_u8: the CPU must be 1, not 2");
}

TEST(Memory, ArgumentErrors) {
    // The u8 case shows the value is checked before the CPU, and the u16 case shows a numeric
    // string is not converted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"memory.read_u8()", "memory.read_u8: the address must be a whole number from 0 to 0xFFFFFFFF, not nil"},
        {"memory.read_u16(-1)", "memory.read_u16: the address must be a whole number from 0 to 0xFFFFFFFF, not -1"},
        {"memory.read_u32(0, 3)", "memory.read_u32: the CPU must be 1 to 2, not 3"},
        {"memory.write_u8(0, 1.5, 'bad cpu')", "memory.write_u8: the value must be a whole number, not 1.5"},
        {"memory.write_u16(0, '1')", "memory.write_u16: the value must be a whole number, not \"1\""},
        {"memory.write_u32(0, 1, 0)", "memory.write_u32: the CPU must be 1 to 2, not 0"},
    };
    for (const auto& [call, detail] : cases) {
        SCOPED_TRACE(call);
        EXPECT_EQ(run(call), Lines{"failed: t.lua:1: " + detail});
    }
}

// ---- joypad -------------------------------------------------------------------------------

TEST(Joypad, GetReportsTheLastFramesButtons) {
    fake::Driver d;
    // held() asks joypad.get again for each name. The first print counts the keys of one table
    // before any frame has given input.
    ASSERT_TRUE(d.start("local function held() local t = {} for _, n in ipairs({'a','b','select','start','right',"
                        "'left','up','down','r','l','x','y','zl','zr'}) do if joypad.get()[n] then t[#t+1] = n end "
                        "end return table.concat(t, ',') end "
                        "local n = 0 for k in pairs(joypad.get()) do n = n + 1 end print(n, held()) "
                        "emu.frameadvance() print(held())"));
    emu_core::PlayerInput in;
    // Bit 13 is set along with A and START; it reads back as zr.
    in.buttons = emu_core::Buttons(A | START | (1u << 13));
    d.frame({}, {in});
    // Before any frame nothing is held (an empty list after the tab); after one frame, the buttons
    // given to it.
    EXPECT_EQ(d.lines, (Lines{"14\t", "a,start,zr"}));
    EXPECT_EQ(run("joypad.get(2)"), Lines{"failed: t.lua:1: joypad.get: the player must be 1, not 2"});
    EXPECT_EQ(run("joypad.get(true)"), Lines{"failed: t.lua:1: joypad.get: the player must be 1, not boolean"});
}

TEST(Joypad, SetCombinesOverridesUntilTheNextFrame) {
    using emu_script::joypad::Joypad;
    // Each Joypad is {set bits, cleared bits}. A later call overrides an earlier one for the same
    // button. Names ignore case, and when both spellings appear, false wins whatever the table
    // order. Any truthy value presses a button, and an empty table still yields one entry.
    const std::vector<std::pair<std::string, Joypad>> cases = {
        {"joypad.set({a = true}) joypad.set({a = false})", {0, A}},
        {"joypad.set({a = true}) joypad.set({b = true})", {A | B, 0}},
        {"joypad.set({a = true, A = false})", {0, A}},
        {"joypad.set({A = true, a = false})", {0, A}},
        {"joypad.set({start = 1, Zl = 'x'})", {START | (1u << 12), 0}},
        {"joypad.set({})", {0, 0}},
    };
    for (const auto& [source, pad] : cases) {
        SCOPED_TRACE(source);
        fake::Driver d;
        ASSERT_TRUE(d.start(source));
        ASSERT_EQ(d.last.joypads.size(), 1u);
        EXPECT_EQ(d.last.joypads[0], pad);
    }
    fake::Core two;
    two.players = 2;
    fake::Driver d;
    // Two players are set before start, so joypads gets one entry for each.
    d.core = two;
    ASSERT_TRUE(d.start("joypad.set({b = true}, 2)"));
    // Player 1 gets an empty override; player 2 sets B.
    EXPECT_EQ(d.last.joypads, (std::vector<Joypad>{{0, 0}, {B, 0}}));
}

TEST(Joypad, SetArgumentErrorsLeaveNothingBehind) {
    const std::string names = "the buttons are a, b, x, y, l, r, up, down, left, right, start and select";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"joypad.set('a')", "joypad.set: give a table of buttons, such as {a = true}, not \"a\""},
        {"joypad.set({jump = true})", "joypad.set: there is no button \"jump\"; " + names},
        {"joypad.set({true})", "joypad.set: there is no button 1; " + names},
        {"joypad.set({a = true}, 2)", "joypad.set: the player must be 1, not 2"},
    };
    for (const auto& [call, detail] : cases) {
        SCOPED_TRACE(call);
        fake::Driver d;
        ASSERT_TRUE(d.start("print(select(2, pcall(function() " + call + " end)))"));
        EXPECT_EQ(d.lines, Lines{"t.lua:1: " + detail});
        // A rejected call stores no override at all, even for the buttons it named correctly.
        EXPECT_TRUE(d.last.joypads.empty());
    }
}

TEST(Joypad, OverridesApplyToTheNextFrameOnly) {
    using emu_script::joypad::Joypad;
    Joypad pad{A, B};
    // Set bits are added and cleared bits removed: B|START becomes A|START.
    EXPECT_EQ(pad.apply(emu_core::Buttons(B | START)).bits, A | START);
    EXPECT_EQ(pad.apply(emu_core::Buttons(0xC000)).bits, A);  // bits 14 and 15 are cleared
    // In then, the later pad decides each button it names.
    EXPECT_EQ((Joypad{A, B}.then(Joypad{B, A})), (Joypad{B, A}));
    // START is added while A stays set and B stays cleared.
    EXPECT_EQ((Joypad{A, B}.then(Joypad{START, 0})), (Joypad{A | START, B}));
}

// ---- gui and console ----------------------------------------------------------------------

TEST(Gui, TextRequests) {
    using emu_script::draw::Text;
    fake::Driver d;
    ASSERT_TRUE(d.start("gui.text(1, 2, 42) gui.text(3.7, -0.5, nil, 'red', 2) gui.text(0, 0, 3.0, 0x00FF00) "
                        "gui.text(5e6, 0, string.rep('é', 300), '#ff000080') gui.text(0, 0, 'clear', false)"));
    ASSERT_FALSE(d.failure);
    ASSERT_EQ(d.last.draws.size(), 5u);
    // Screens count from 1 in scripts and are stored from 0; the default colour is opaque white.
    EXPECT_EQ(std::get<Text>(d.last.draws[0]), (Text{"42", 0, 1, 2, 0xFFFFFFFF}));
    // nil is shown as "nil". 3.7 becomes 3 and -0.5 becomes -1, so coordinates round down, and
    // screen 2 is stored as 1.
    EXPECT_EQ(std::get<Text>(d.last.draws[1]), (Text{"nil", 1, 3, -1, 0xFFFF0000}));
    // 3.0 keeps its ".0", and 0x00FF00 gains a full alpha byte.
    EXPECT_EQ(std::get<Text>(d.last.draws[2]), (Text{"3.0", 0, 0, 0, 0xFF00FF00}));
    std::string cut;
    for (int i = 0; i < 256; ++i) cut += "é";
    // '#ff000080' has alpha last and is stored with it on top. The x of 5e6 is held at 1000000,
    // and 300 'é' keep 256 characters plus "…".
    EXPECT_EQ(std::get<Text>(d.last.draws[3]), (Text{cut + "…", 0, 1000000, 0, 0x80FF0000}));
    EXPECT_EQ(std::get<Text>(d.last.draws[4]).colour, 0u);
    // A table is accepted as text; only the screen 3 on the second call fails.
    EXPECT_EQ(line("gui.text(0, 0, {}) gui.text(0, 0, 'x', nil, 3)"),
              "failed: t.lua:1: gui.text: the screen must be 1 to 2, not 3");
}

TEST(Gui, BoxRequests) {
    using emu_script::draw::Box;
    fake::Driver d;
    ASSERT_TRUE(d.start("gui.box(10, 10, 5, 20, 'red') gui.box(0, 0, 0, 0) gui.box(0, 0, 1, 1, nil, 'red', 2) "
                        "gui.box(0, 0, 1, 1, '#ff000080') gui.box(0, 0, 1, 1, 'clear', 'none')"));
    ASSERT_EQ(d.last.draws.size(), 5u);
    // Corners may come in either order: x 10 to 5 gives x 5 and a span of 6, y 10 to 20 gives 11,
    // so both ends count.
    EXPECT_EQ(std::get<Box>(d.last.draws[0]), (Box{0, 5, 10, 6, 11, 0xFFFF0000, 0xFFFF0000}));
    // Equal corners still cover one pixel each way.
    EXPECT_EQ(std::get<Box>(d.last.draws[1]), (Box{0, 0, 0, 1, 1, 0, 0xFFFFFFFF}));
    // A nil first colour leaves 0, 'red' sets the second colour, and screen 2 is stored as 1.
    EXPECT_EQ(std::get<Box>(d.last.draws[2]), (Box{1, 0, 0, 2, 2, 0, 0xFFFF0000}));
    // A single colour, as with 'red' in the first box, fills both colour fields.
    EXPECT_EQ(std::get<Box>(d.last.draws[3]), (Box{0, 0, 0, 2, 2, 0x80FF0000, 0x80FF0000}));
    EXPECT_EQ(std::get<Box>(d.last.draws[4]), (Box{0, 0, 0, 2, 2, 0, 0}));
    // The coordinates are checked x1, x2, y1, y2.
    EXPECT_EQ(line("gui.box(0, 'a', 'b', 0)"), "failed: t.lua:1: gui.box: x2 must be a number, not \"b\"");
    EXPECT_EQ(line("gui.box(0, 0, 0, 0 / 0)"), "failed: t.lua:1: gui.box: y2 must be a number, not NaN");
}

TEST(Gui, DrawsBeyondTheLimitVanish) {
    fake::Driver d;
    ASSERT_TRUE(d.start("for i = 1, 10001 do gui.box(i, 0, i, 0) end print('on') emu.frameadvance() gui.box(0,0,0,0)"));
    EXPECT_EQ(d.last.draws.size(), 10000u);
    // The first 10000 draws are kept, so the last has x 10000 and the 10001st is the one dropped.
    EXPECT_EQ(std::get<emu_script::draw::Box>(d.last.draws.back()).x, 10000);
    // Dropped draws add no note to the lines.
    EXPECT_EQ(d.lines, Lines{"on"});
    d.frame();
    EXPECT_EQ(d.last.draws.size(), 1u);
}

TEST(Console, LinesAndTheirLimits) {
    // console.log and print are the same function. No arguments give an empty line, and 3.0 keeps
    // its ".0".
    EXPECT_EQ(run("console.log('a', 1, true) console.log() print(3.0, nil) print(print == console.log)"),
              (Lines{"a\t1\ttrue", "", "3.0\tnil", "true"}));
    // Values show as the original tostring writes them, whatever the script does to it.
    EXPECT_EQ(run("local t = setmetatable({}, {__tostring = function() return 'custom' end}) tostring = nil "
                  "print(t, {} ~= nil)"),
              Lines{"custom\ttrue"});
    // An error inside __tostring ends the script with its text.
    EXPECT_EQ(run("print(setmetatable({}, {__tostring = function() error('no text', 0) end}))"),
              Lines{"failed: no text"});
    // The stray byte 255 is shown as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(line("print('a\\255b')"), "a\xEF\xBF\xBD" "b");
    std::string cut(4096, 'x');
    EXPECT_EQ(line("print(string.rep('x', 5000))"), cut + "…");
    EXPECT_EQ(line("local t = {} print(tostring(t) == select(1, string.gsub(tostring(t), '^table: ', 'table: ')))"),
              "true");

    fake::Driver d;
    ASSERT_TRUE(d.start("for i = 1, 1005 do print(i) end emu.frameadvance() print('again')"));
    // The first 1000 lines, then one note in their place for the rest.
    ASSERT_EQ(d.last.lines.size(), 1001u);
    EXPECT_EQ(d.last.lines[999], "1000");
    EXPECT_EQ(d.last.lines[1000], "(more than 1000 lines since the last frame; the rest are left out)");
    d.frame();
    // After the take the limit starts over, and only the new line is there.
    EXPECT_EQ(d.last.lines, Lines{"again"});
}

}  // namespace
