// The sandbox: what a script can reach, and the limits on instructions and memory.

#include <gtest/gtest.h>

#include <lua.hpp>

#include "emu_script/api.hpp"
#include "emu_script/sandbox.hpp"
#include "fake_core.hpp"

namespace {

using fake::line;
using fake::run;
using Lines = std::vector<std::string>;

using fake::STUCK;

TEST(Sandbox, GlobalsOutsideTheSandboxAreAbsent) {
    // Each name is looked up through _G, so a removed library reads as nil rather than raising;
    // string.dump is gone as well.
    EXPECT_EQ(line("local t = {} for _, n in ipairs({'io', 'os', 'require', 'package', 'debug', 'dofile', "
                   "'loadfile'}) do t[#t + 1] = type(_G[n]) end print(table.concat(t, ' '), type(string.dump))"),
              "nil nil nil nil nil nil nil\tnil");
    // What stays: the base functions and the five libraries, plus the script tables.
    EXPECT_EQ(line("print(type(pcall), type(load), type(coroutine.wrap), type(math.floor), type(utf8.char), "
                   "type(table.sort), type(string.format), type(emu), type(memory), type(joypad), type(gui), "
                   "type(console), type(warn))"),
              "function\tfunction\tfunction\tfunction\tfunction\tfunction\tfunction\ttable\ttable\ttable\ttable\t"
              "table\tfunction");
}

TEST(Sandbox, OnlySourceTextLoads) {
    // A chunk precompiled by a plain Lua state, given to the script and as the script.
    lua_State* plain = luaL_newstate();
    // A plain state with no sandbox, used only to produce the bytes of a precompiled chunk.
    ASSERT_EQ(luaL_loadstring(plain, "return 1"), LUA_OK);
    std::string binary;
    // The writer appends each piece lua_dump hands it and returns 0 to let the dump go on.
    lua_dump(
        plain,
        [](lua_State*, const void* p, size_t n, void* ud) {
            static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
            return 0;
        },
        &binary, 0);
    lua_close(plain);

    fake::Driver d;
    // start is false here because the chunk cannot even load; the message is kept in failure.
    EXPECT_FALSE(d.start(binary, "pre.luac"));
    EXPECT_EQ(*d.failure, "attempt to load a binary chunk (mode is 't')");

    std::string quoted;
    // Every byte becomes a decimal escape. Each escape is followed by a backslash or the closing
    // quote, so a digit of one byte is never read as part of the next.
    for (unsigned char c : binary) quoted += "\\" + std::to_string(c);
    // Asking load for mode 'b' still gets the text-only message, so the mode argument cannot widen
    // what loads.
    EXPECT_EQ(line("local f, e = load('" + quoted + "', 'c', 'b') print(f, e)"),
                   "nil\tattempt to load a binary chunk (mode is 't')");
    // With the same 'b' mode, source text still loads and runs.
    EXPECT_EQ(line("print(load('return 1 + 1', 'c', 'b')())"), "2");
    // A loaded chunk sees the script's globals, so x set by the script is visible inside it.
    EXPECT_EQ(line("x = 5 print(load('return x')())"), "5");
}

TEST(Sandbox, SetmetatableRefusesFinalizers) {
    EXPECT_EQ(line("local t = setmetatable({}, {__index = function() return 7 end}) print(t.anything)"), "7");
    EXPECT_EQ(run("\nsetmetatable({}, {__gc = function() end})"),
              Lines{"failed: t.lua:2: setmetatable: scripts cannot use __gc"});
}

TEST(Sandbox, RandomSequenceIsTheSameEveryRun) {
    const char* source = "print(math.random(1, 1000000), math.random(1, 1000000), math.random())";
    // Two separate scripts print the same three numbers, so the generator starts from the same
    // seed in each.
    EXPECT_EQ(line(source), line(source));
}

TEST(Sandbox, PcallAndXpcallBehaveAsUsual) {
    EXPECT_EQ(line("print(pcall(error, 'x', 0))"), "false\tx");
    EXPECT_EQ(line("print(pcall(function(a, b) return a + b, 'r' end, 1, 2))"), "true\t3\tr");
    EXPECT_EQ(line("print(xpcall(function() error('x', 0) end, function(e) return 'h:' .. e end))"), "false\th:x");
    EXPECT_EQ(line("print(xpcall(function(a) return a * 2 end, print, 21))"), "true\t42");
    // A bad call to pcall itself is not caught by anything and ends the script with a location.
    EXPECT_EQ(run("pcall()"), Lines{"failed: t.lua:1: not enough arguments to pcall"});
    // The main body cannot wait for a frame inside pcall; the error is pcall's to return.
    EXPECT_EQ(line("print(pcall(emu.frameadvance))"), "false\tattempt to yield across a C-call boundary");
    EXPECT_EQ(line("local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
                   "print(co(1), co(5))"),
              "2\t10");
    EXPECT_EQ(line("local co = coroutine.create(function() error('inner', 0) end) print(coroutine.resume(co))"),
              "false\tinner");
    EXPECT_EQ(line("local co = coroutine.create(function() end) coroutine.resume(co) print(coroutine.resume(co))"),
              "false\tcannot resume dead coroutine");
}

// Every endless loop ends the call with the budget message at the loop's line, however the
// script tries to catch it.
TEST(Sandbox, EndlessLoopsAreStoppedWhereverTheyHide) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"plain", "while true do end"},
        {"pcall", "while true do pcall(function() while true do end end) end"},
        {"xpcall", "while true do xpcall(function() while true do end end, function() while true do end end) end"},
        {"resume", "while true do coroutine.resume(coroutine.create(function() while true do end end)) end"},
        {"nested resume",
         "local function deep(n) if n == 0 then while true do end end "
         "return coroutine.resume(coroutine.create(function() return deep(n - 1) end)) end "
         "while true do pcall(deep, 6) end"},
        {"wrap", "while true do pcall(coroutine.wrap(function() while true do end end)) end"},
        {"load reader", "while true do load(function() while true do end end) end"},
        {"close handler",
         "while true do local co = coroutine.create(function() "
         "local x <close> = setmetatable({}, {__close = function() while true do end end}) coroutine.yield() end) "
         "coroutine.resume(co) coroutine.close(co) end"},
        {"on_frame", "emu.on_frame(function() while true do end end) while true do emu.frameadvance() end"},
        // Fresh coroutines that each end before a full count step of their own.
        {"fresh coroutines", "while true do coroutine.wrap(function() for i = 1, 4500 do end end)() end"},
        {"fresh threads", "while true do coroutine.resume(coroutine.create(function() for i = 1, 900 do end end)) end"},
    };
    for (const auto& [what, source] : cases) {
        SCOPED_TRACE(what);
        fake::Driver d;
        ASSERT_TRUE(d.start(source));
        // Sources whose body waits in frameadvance (the on_frame case) get past start without
        // failing; one frame then runs the looping callback.
        if (!d.failure) d.frame();
        ASSERT_TRUE(d.failure);
        EXPECT_EQ(*d.failure, "t.lua:1: " + STUCK);
        // spent on the script's Lua state returns the same text as the reported failure.
        EXPECT_EQ(emu_script::sandbox::spent(d.script->lua()), "t.lua:1: " + STUCK);
    }
}

TEST(Sandbox, TheBudgetCoversOneCallNotTheScript) {
    // 40 million loop steps per frame, 120 million in all.
    fake::Driver d;
    ASSERT_TRUE(d.start("for f = 1, 3 do for i = 1, 40000000 do end emu.frameadvance() end print('done')"));
    // Stops at the first failure, so a budget stop ends the run instead of driving more frames.
    for (int i = 0; i < 3 && !d.failure; ++i) d.frame();
    EXPECT_FALSE(d.failure);
    EXPECT_EQ(d.lines, Lines{"done"});
}

TEST(Sandbox, MemoryIsLimited) {
    const std::string too_much = "the script needed more than 64 MiB of memory";
    // 100 MiB in one string is over the limit; the script fails with the memory message and no
    // location.
    EXPECT_EQ(run("local s = string.rep('x', 100 * 1024 * 1024)"), Lines{"failed: " + too_much});
    // The table grows until the limit stops it, long before the loop ends.
    EXPECT_EQ(run("local t = {} for i = 1, 1e9 do t[i] = i end"), Lines{"failed: " + too_much});
    // Caught with pcall it is an ordinary error, and the script goes on with what it has.
    EXPECT_EQ(run("print(pcall(string.rep, 'x', 1 << 27)) print(#string.rep('y', 1 << 20))"),
              (Lines{"false\tnot enough memory", "1048576"}));
    // Through a coroutine it is still a memory error.
    EXPECT_EQ(run("coroutine.wrap(function() return string.rep('x', 1 << 27) end)()"), Lines{"failed: " + too_much});
}

TEST(Sandbox, FailuresAreOneLine) {
    // A syntax error carries the chunk name and line number.
    EXPECT_EQ(run("x = = 1", {}), Lines{"failed: t.lua:1: unexpected symbol near '='"});
    EXPECT_EQ(run("\n\nlocal t = nil\nprint(t.x)"), Lines{"failed: t.lua:4: attempt to index a nil value (local 't')"});
    // A non-string error object is shown by its type, since it has no text of its own.
    EXPECT_EQ(run("error({})"), Lines{"failed: (error object is a table value)"});
    // Level 0 adds no location, so only the text remains.
    EXPECT_EQ(run("error('plain', 0)"), Lines{"failed: plain"});
}

}  // namespace
