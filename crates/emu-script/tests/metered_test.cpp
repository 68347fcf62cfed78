// The metered string and table functions: the same results and messages as Lua's own
// library, and work on large input charged to the instruction budget.

#include <gtest/gtest.h>

#include <lua.hpp>

#include "emu_script/api.hpp"
#include "fake_core.hpp"

namespace {

using fake::line;
using fake::run;
using Lines = std::vector<std::string>;

using fake::STUCK;

// Runs `return EXPR` under pcall and writes the outcome as one line: ok flag, then type:value of each result.
std::string probe(std::string_view expr) {
    // The expression sits after return inside a function run by pcall, so an argument error comes
    // back as false plus its message instead of ending the chunk. select('#') keeps trailing nils,
    // so a missing find prints "true | nil:nil".
    return std::string(R"(
local function ser(ok, ...)
  local t = {tostring(ok)}
  for i = 1, select('#', ...) do local v = select(i, ...) t[#t + 1] = type(v) .. ':' .. tostring(v) end
  return table.concat(t, ' | ')
end
OUT(ser(pcall(function() return )") + std::string(expr) + " end)))";
}

// The same probe in a plain Lua state with the standard library.
std::string reference(std::string_view expr) {
    // Each call opens a fresh state with every standard library, so no expression can leave
    // globals or other state behind for the next one.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    std::string result;
    // The closure's one upvalue is the address of the local result, which lives until lua_close
    // below. OUT copies its first argument there, so the last call to OUT wins.
    lua_pushlightuserdata(L, &result);
    lua_pushcclosure(
        L,
        [](lua_State* L) {
            static_cast<std::string*>(lua_touserdata(L, lua_upvalueindex(1)))->assign(luaL_checkstring(L, 1));
            return 0;
        },
        1);
    lua_setglobal(L, "OUT");
    std::string source = probe(expr);
    // The chunk name "@t.lua" gives messages the same "t.lua:1:" prefix the script side uses, so
    // caught error texts compare equal. The probe catches its own errors, so a failing load or run
    // here means the probe source itself broke.
    if (luaL_loadbufferx(L, source.data(), source.size(), "@t.lua", "t") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
        result = std::string("reference failed: ") + lua_tostring(L, -1);
    lua_close(L);
    return result;
}

// The same probe with OUT bound to print, so the line the script prints can be compared with the
// line the reference state captured.
std::string scripted(std::string_view expr) { return line("local OUT = print " + probe(expr)); }

// Every case is checked against the reference state, so results and error wording must both match,
// including malformed patterns and wrong arguments.
TEST(Metered, PatternFunctionsAnswerAsLuasOwn) {
    const char* cases[] = {
        // find: plain and pattern searches, starts, anchors
        "string.find('hello world', 'o w')", "string.find('hello', 'l+')", "string.find('hello', 'xyz')",
        "string.find('hello', '')", "string.find('hello', '', 6)", "string.find('hello', '', 10)",
        "string.find('hello', 'l', -2)", "string.find('hello', 'l', -100)", "string.find('a.b', '.', 1, true)",
        "string.find('a+b', '+', 1, true)", "string.find('hello', '^h')", "string.find('hello', '^e')",
        "string.find('hello', 'o$')", "string.find('hel$lo', '$l')", "string.find(12345, 34)",
        "('x=1'):find('=')", "string.find('', '')", "string.find('', 'a*')", "string.find('aaa', 'b', 0)",
        // classes, sets, quantifiers
        "string.find('key = value', '(%w+)%s*=%s*(%w+)')", "string.find('abc', '()b()')",
        "string.match('  trim me  ', '^%s*(.-)%s*$')", "string.match('THE (quick) fox', '%((%a+)%)')",
        "string.find('f(a(b)c)d', '%b()')", "string.find('f(a(b c', '%b()')", "string.match('THE quick', '%f[%a]%a+', 2)",
        "string.match('hello hello', '(h%a+) %1')", "string.match('[x]', '[]]')", "string.match('a-b', '[a%-]+')",
        "string.match('abc123', '[^%d]+')", "string.match('A1_ ;', '%W+')", "#string.match('x\\0y', '%z')",
        "string.match('abc', '[%a-z]+')", "string.match('a]', '[%]]')", "string.match('-', '[a-]')",
        "string.match('aaab', 'a-b')", "string.match('aaab', 'a*b')", "string.match('ab', 'a?b')",
        "string.match('b', 'a?b')", "string.match('abc', '.-c')", "string.match('a\\200\\255', '[\\128-\\255]+'):byte(1, -1)",
        "string.match('Hello', '%u%l+')", "string.match('0x1F', '0x(%x+)')", "string.match('a\\tb', '%c')",
        "string.match('abc', '()', 4)", "string.match('abc', '()', 5)", "string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')",
        "string.match('aaa', '^(a+)$')", "string.match('THE END', '%f[%z%s]')", "string.match('x', '%f[%w]')",
        // malformed patterns and capture misuse
        "string.find('abc', '%')", "string.find('abc', '[a')", "string.find('abc', '[')", "string.find('abc', '[]')",
        "string.find('abc', '(a')", "string.find('abc', 'a)')", "string.find('abc', '%1')", "string.find('abc', '%0')",
        "string.find('abc', '%b')", "string.find('abc', '%ba')", "string.find('abc', '%fx')", "string.find('abc', '(()%1)')",
        "string.find('a', string.rep('(', 33) .. 'a' .. string.rep(')', 33))",
        "string.find(string.rep('a', 300), string.rep('a?', 300) .. string.rep('a', 300))",
        "string.find(nil, 'a')", "string.find('a')", "string.find('a', 'a', 'x')",
        // gsub: every kind of replacement
        "string.gsub('hello world', 'o', '0')", "string.gsub('hello', '', '-')", "string.gsub('abc', '%w', '%0%0')",
        "string.gsub('abc', '(%w)', '%1.')", "string.gsub('hello world', '(%w+)', '<%1>')", "string.gsub('abc', 'b', '%%')",
        "string.gsub('abc', 'b', '%2')", "string.gsub('abc', 'b', '%')", "string.gsub('abc', 'b', '%x')",
        "string.gsub('$name is $age', '%$(%w+)', {name = 'bob', age = 3})",
        "string.gsub('abc', '%w', function(c) return c:upper() end)",
        "string.gsub('abc', '%w', function(c) if c == 'b' then return false end return '.' end)",
        "string.gsub('abc', '%w', function() return {} end)", "string.gsub('abc', '%w', '-', 2)",
        "string.gsub('abc', '^%w', '-')", "string.gsub('abc', 'x*', '-')", "string.gsub('abc', '()', '%1')",
        "string.gsub('abc', 'b', true)", "string.gsub('hello', 'l+', 'L', 0)", "string.gsub('a,b,,c', ',', ';')",
        "string.gsub('abc', '(b)', {b = 5})", "string.gsub('a b', '(%w)(%s)', '%2%1')", "string.gsub('', '', 'x')",
        "string.gsub('abc', '.', {a = 1.5})", "string.gsub('abc', '%w', '%1')",
        // gmatch, collected into one string
        "(function() local t = {} for w in string.gmatch('one two  three', '%a+') do t[#t + 1] = w end "
        "return table.concat(t, ',') end)()",
        "(function() local t = {} for k, v in ('k1=v1;k2=v2'):gmatch('(%w+)=(%w+)') do t[#t + 1] = k .. v end "
        "return table.concat(t, ',') end)()",
        "(function() local t = {} for p in string.gmatch('abc', '()') do t[#t + 1] = p end return table.concat(t, ',') end)()",
        "(function() local t = {} for w in string.gmatch('abc', 'x*') do t[#t + 1] = '[' .. w .. ']' end "
        "return table.concat(t) end)()",
        "(function() local t = {} for w in string.gmatch('^a^a', '^a') do t[#t + 1] = w end return #t end)()",
        "(function() local t = {} for w in string.gmatch('abcabc', 'a.', 2) do t[#t + 1] = w end return table.concat(t, ',') end)()",
        "(function() local n = 0 for w in string.gmatch('abc', '.', 10) do n = n + 1 end return n end)()",
        // rep, concat, move, insert, remove
        "string.rep('ab', 3)", "string.rep('ab', 3, ',')", "string.rep('x', 0)", "string.rep('x', -1)",
        "string.rep('', 5, ',')", "string.rep('x', 2.5)",
        "table.concat({1, 2, 3}, ',')", "table.concat({}, ',')", "table.concat({1, 2, 3}, ', ', 2, 3)",
        "table.concat({1, {}, 3})", "table.concat(nil)", "table.concat({'a', 'b'}, nil)", "table.concat({1, 2}, '', 3, 2)",
        "(function() local t = {} for i = 1, 10000 do t[i] = i % 7 end local s = table.concat(t, ';') return #s, s:sub(-20) end)()",
        "(function() local t = {} for i = 1, 9000 do t[i] = i end t[8000] = false return table.concat(t, ',') end)()",
        "table.concat({1, 2, 3}, ',', 1, 5)",
        "table.concat(table.move({1, 2, 3}, 1, 3, 2), ',')", "table.concat(table.move({1, 2, 3}, 2, 3, 1), ',')",
        "table.concat(table.move({1, 2, 3}, 1, 3, 1, {}), ',')", "table.move({}, 1, math.maxinteger, 2)",
        "(function() local t = {} for i = 1, 10000 do t[i] = i end table.move(t, 1, 10000, 3) "
        "return t[1], t[2], t[3], t[5000], t[10002], #t end)()",
        "(function() local t = {} for i = 1, 10000 do t[i] = i end table.move(t, 3, 10000, 1) "
        "return t[1], t[5000], t[9998], t[9999], t[10000] end)()",
        "(function() local t = {1, 2, 3} table.insert(t, 1, 0) table.insert(t, 9) return table.concat(t, ',') end)()",
        "(function() local t = {1, 2, 3} return table.remove(t, 1), table.remove(t), table.concat(t, ',') end)()",
        "table.insert({1}, 5, 2)", "table.remove({1, 2}, 5)",
    };
    // Each expression runs twice, once in the plain state and once as a script, and the two
    // serialised lines must be identical.
    for (const char* expr : cases) {
        SCOPED_TRACE(expr);
        std::string expected = reference(expr);
        // rfind from position 0 can only match at the start, so this asserts the reference text
        // does not begin with the failure prefix.
        ASSERT_EQ(expected.rfind("reference failed", 0), std::string::npos) << expected;
        EXPECT_EQ(scripted(expr), expected);
    }
}

TEST(Metered, LongLibraryCallsStopWithTheBudgetMessage) {
    const char* sources[] = {
        // pathological patterns, each call on its own far past the budget
        "local s = string.rep('a', 3000) print(string.find(s, '.-.-.-.-b'))",
        "local s = string.rep('a', 3000) print(pcall(string.match, s, '(.*)(.*)(.*)(.*)b'))",
        "local s = string.rep('a', 3000) print(s:gsub('a*a*a*a*b', ''))",
        "local s = string.rep('a', 3000) for w in s:gmatch('.-.-.-.-b') do end",
        // quadratic shifting: each insert at the front moves every element
        "local t = {} for i = 1, 200000 do table.insert(t, 1, i) end",
        "local t = {} for i = 1, 200000 do t[i] = i end for i = 1, 200000 do table.remove(t, 1) end",
        // a range far longer than the table: the library would loop over nils for hours
        "table.move({}, 1, 1 << 40, 2)",
        "local s = string.rep('ab', 1 << 20) for i = 1, 1000 do local _ = s:rep(2) end",
        "local t = {} for i = 1, 100000 do t[i] = 'x' end for i = 1, 10000 do local _ = table.concat(t) end",
        "local s = string.rep('a', 1 << 20) .. 'b' for i = 1, 10000 do local _ = s:find(string.rep('a', 200) .. 'c', 1, true) end",
    };
    // A fresh Driver for each source, so a stop in one case cannot carry into the next.
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        fake::Driver d;
        // start is true for a chunk that loads, even when running it then fails; the stop is read
        // from failure.
        ASSERT_TRUE(d.start(source));
        ASSERT_TRUE(d.failure);
        EXPECT_EQ(*d.failure, "t.lua:1: " + STUCK);
        EXPECT_TRUE(d.lines.empty());
    }
    // Lua's own rep loops once per empty piece; here it answers at once.
    EXPECT_EQ(line("print(#string.rep('', 1 << 50), #string.rep('', 1 << 50, ''))"), "0\t0");
    // Ordinary use stays well inside the budget, and the budget starts over each frame.
    fake::Driver ok;
    // Each frame builds 'word ' (5 bytes) 20000 times, 100000 bytes with 20000 words. Replacing
    // 'o' with '0' keeps the length, so each frame prints "20000\t100000". Three frames do three
    // times the work of one, which would fail if the budget did not start over.
    ASSERT_TRUE(ok.start("for f = 1, 3 do local s = string.rep('word ', 20000) local n = 0 "
                         "for w in s:gmatch('%a+') do n = n + 1 end print(n, #s:gsub('o', '0')) emu.frameadvance() end"));
    // start already ran the body up to its first frameadvance and printed the first line. The loop
    // stops early on a failure, so a budget stop shows up instead of more frames being driven.
    for (int i = 0; i < 3 && !ok.failure; ++i) ok.frame();
    EXPECT_FALSE(ok.failure);
    EXPECT_EQ(ok.lines, (Lines{"20000\t100000", "20000\t100000", "20000\t100000"}));
}

}  // namespace

namespace {

// The note that stands in for everything past the byte cap; it appears once, as the last line kept
// before the next take.
const std::string OVER = "(more than 256 KiB of text since the last frame; the rest is left out)";

// Read in full, the 32 arguments of 16 MiB would come to 512 MiB for the print alone. The
// expectations show each value read only as far as its cut: 4096 for a printed line and 256 for a
// text, each followed by "…".
TEST(ScriptOutput, HugeValuesAreReadOnlyAsFarAsTheyAreShown) {
    fake::Driver d;
    ASSERT_TRUE(d.start("local s = string.rep('x', 16 << 20) print(" + [] {
        std::string args = "s";
        for (int i = 1; i < 32; ++i) args += ", s";
        return args;
    }() + ") for i = 1, 200 do gui.text(0, i, s) end"));
    EXPECT_FALSE(d.failure);
    // One line although 32 values were given: the cut falls inside the first value, so the
    // tab-separated rest never shows.
    EXPECT_EQ(d.lines, Lines{std::string(4096, 'x') + "…"});
    ASSERT_EQ(d.last.draws.size(), 200u);
    // draws[199] is the last of the 200 gui.text calls, and it is cut like the others.
    EXPECT_EQ(std::get<emu_script::draw::Text>(d.last.draws[199]).text, std::string(256, 'x') + "…");
    // A cut that falls inside multi-byte characters, and arguments after the cut that still must convert.
    EXPECT_EQ(line("print(string.rep('é', 5000))"), [] {
        std::string s;
        for (int i = 0; i < 4096; ++i) s += "é";
        return s + "…";
    }());
    // The second argument's __tostring returns a table, which is an error. It must still be raised
    // even though the first argument was already cut, so the call fails with a single "failed: "
    // line.
    auto failed = run("print(string.rep('x', 5000), setmetatable({}, {__tostring = function() return {} end}))");
    ASSERT_EQ(failed.size(), 1u);
    // rfind at position 0 checks only the prefix; the rest of the message is not pinned here.
    EXPECT_EQ(failed[0].rfind("failed: ", 0), 0u) << failed[0];
}

TEST(ScriptOutput, TextBeyondItsByteCapIsDroppedWithOneNote) {
    fake::Driver d;
    ASSERT_TRUE(d.start("for i = 1, 100 do print(string.rep('x', 5000)) end print('short') "
                        "emu.frameadvance() print('next')"));
    EXPECT_FALSE(d.failure);
    // Each 5000-byte line is cut to 4096 bytes plus the 3-byte UTF-8 "…", 4099 bytes in all.
    // Integer division gives how many whole lines fit under the cap.
    const size_t fit = emu_script::api::MAX_OUTPUT_BYTES / (4096 + 3);
    // The lines that fit, then the note. 'short' is dropped too: once the cap is passed, nothing
    // more is kept until the next take, however small.
    ASSERT_EQ(d.lines.size(), fit + 1);
    EXPECT_EQ(d.lines.back(), OVER);
    d.frame();  // the cap starts over after the take
    EXPECT_EQ(d.lines.back(), "next");

    fake::Driver texts;
    // Each text is cut to 256 bytes plus "…", 259 bytes, which is what the expected count below
    // divides by. The boxes between the texts carry no text.
    ASSERT_TRUE(texts.start("for i = 1, 2000 do gui.text(0, 0, string.rep('y', 300)) gui.box(0, 0, 1, 1) end"));
    EXPECT_FALSE(texts.failure);
    size_t shown = 0, boxes = 0;
    // The conditional picks which counter to bump, so each draw counts as either a text or a box.
    for (auto& draw : texts.last.draws) (std::holds_alternative<emu_script::draw::Text>(draw) ? shown : boxes)++;
    EXPECT_EQ(shown, emu_script::api::MAX_OUTPUT_BYTES / (256 + 3));
    EXPECT_EQ(boxes, 2000u);  // boxes carry no text and are not capped by it
    // The note for the dropped texts goes to the output lines, not to the draws, and appears once.
    EXPECT_EQ(texts.lines, Lines{OVER});
}

}  // namespace
