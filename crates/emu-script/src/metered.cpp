// Library functions whose work grows with their input, metered against the instruction budget.
//
// Lua's own pattern matcher and table loops run in C, where the count hook never fires, so a
// pathological pattern or a huge range would hold the emulation thread forever. The pattern
// functions, string.rep and the table functions that loop over ranges are reimplemented here
// with the same behaviour and messages, counting their steps.

#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "host.hpp"

namespace emu_script::detail {

namespace {

constexpr int MAX_CAPTURES = 32;     // as Lua's LUA_MAXCAPTURES
constexpr int MAX_DEPTH = 200;       // recursion of the matcher before "pattern too complex"
// Work is charged in batches of at least this many steps so charge runs rarely on hot paths; flush
// charges whatever remains below a batch.
constexpr uint64_t STEP_BATCH = 1'000;
// Negative capture lengths are markers: a capture still open, or a '()' position capture, which
// pushes its 1-based offset instead of text.
constexpr ptrdiff_t CAP_UNFINISHED = -1;
constexpr ptrdiff_t CAP_POSITION = -2;
// Copying this many bytes costs about one VM instruction.
constexpr uint64_t BYTES_PER_STEP = 16;

// Counts work and charges it to the budget in batches.
class Meter {
public:
    explicit Meter(lua_State* L) : L_(L) {}
    // Copies are disabled so all the steps of one library call build up in a single pending count.
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;
    // Steps build up until 1000 are pending, so 999 steps charge nothing until one more step or a
    // flush; charge can raise the stop, which unwinds straight out of step.
    void step(uint64_t n = 1) {
        pending_ += n;
        if (pending_ >= STEP_BATCH) flush();
    }
    // pending_ is cleared before charging because charge may not return; callers flush before
    // returning results so that work below a batch is still paid for.
    void flush() {
        uint64_t n = pending_;
        pending_ = 0;
        if (n) charge(L_, n, nullptr);
    }

private:
    lua_State* L_;
    uint64_t pending_ = 0;
};

// Rounds down, so under 16 bytes costs nothing and 100 bytes costs 6 instructions.
void charge_bytes(lua_State* L, uint64_t bytes) {
    if (bytes >= BYTES_PER_STEP) charge(L, bytes / BYTES_PER_STEP, nullptr);
}

// ---- patterns ----------------------------------------------------------------------------

class Matcher {
public:
    // The matcher keeps raw pointers into the subject and pattern, so both must outlive it; the
    // pattern's start is passed to each match call instead of being stored.
    Matcher(lua_State* L, Meter& meter, std::string_view subject, std::string_view pattern)
        : L_(L), meter_(meter), src_init_(subject.data()), src_end_(subject.data() + subject.size()),
          p_end_(pattern.data() + pattern.size()) {}

    // Called before each new start position: it drops captures left by the previous attempt and
    // restores the full recursion allowance.
    void reset() {
        level_ = 0;
        depth_ = MAX_DEPTH;
    }
    int level() const { return level_; }
    const char* src_init() const { return src_init_; }
    const char* src_end() const { return src_end_; }

    // The end of the match of pattern p at s, or null.
    const char* match(const char* s, const char* p) {
        // depth_ counts down on each nested call and is restored on return, so only the current
        // nesting is bounded, and going past 200 levels raises an error.
        if (depth_-- == 0) luaL_error(L_, "pattern too complex");
        const char* r = match_here(s, p);
        ++depth_;
        return r;
    }

    // Pushes capture i of the match s..e (the whole match when there are no captures).
    void push_capture(int i, const char* s, const char* e) {
        // With no captures recorded, index 0 stands for the whole match s..e; any other index
        // beyond the recorded ones is an error, reported 1-based.
        if (i >= level_) {
            if (i != 0) luaL_error(L_, "invalid capture index %%%d", i + 1);
            lua_pushlstring(L_, s, static_cast<size_t>(e - s));
            return;
        }
        ptrdiff_t len = capture_[i].len;
        if (len == CAP_UNFINISHED) luaL_error(L_, "unfinished capture");
        // A position capture pushes its 1-based offset, so '()' before the third byte yields 3.
        if (len == CAP_POSITION)
            lua_pushinteger(L_, capture_[i].init - src_init_ + 1);
        else
            lua_pushlstring(L_, capture_[i].init, static_cast<size_t>(len));
    }

    // Pushes every capture (or the whole match when s is given and there are none).
    int push_captures(const char* s, const char* e) {
        // find passes s as null, so a match without captures adds nothing after the two positions,
        // while match, gmatch and gsub pass the span and get the whole match as one value.
        int n = (level_ == 0 && s) ? 1 : level_;
        luaL_checkstack(L_, n, "too many captures");
        for (int i = 0; i < n; ++i) push_capture(i, s, e);
        return n;
    }

private:
    // init points into the subject; len is a byte count or one of the two negative markers.
    struct Capture {
        const char* init;
        ptrdiff_t len;
    };

    // Returns the pointer just past one single-character item: a literal, a '%x' escape or a whole
    // '[...]' set, so for '[%]a]b' it returns the pointer to 'b'.
    const char* class_end(const char* p) {
        char c = *p++;
        if (c == '%') {
            if (p >= p_end_) luaL_error(L_, "malformed pattern (ends with '%%')");
            return p + 1;
        }
        if (c == '[') {
            if (p < p_end_ && *p == '^') ++p;
            do {  // the first character of a set is taken as is, even a ']'
                if (p >= p_end_) luaL_error(L_, "malformed pattern (missing ']')");
                char d = *p++;
                if (d == '%' && p < p_end_) ++p;
            } while (p >= p_end_ || *p != ']');
            return p + 1;
        }
        return p;
    }

    // An upper-case class letter negates its lower-case class, so '%D' matches any non-digit; any
    // other character after '%' matches itself, so '%.' is a literal dot.
    static bool match_class(int c, int cl) {
        bool r;
        switch (std::tolower(cl)) {
        case 'a': r = std::isalpha(c); break;
        case 'c': r = std::iscntrl(c); break;
        case 'd': r = std::isdigit(c); break;
        case 'g': r = std::isgraph(c); break;
        case 'l': r = std::islower(c); break;
        case 'p': r = std::ispunct(c); break;
        case 's': r = std::isspace(c); break;
        case 'u': r = std::isupper(c); break;
        case 'w': r = std::isalnum(c); break;
        case 'x': r = std::isxdigit(c); break;
        case 'z': r = c == 0; break;
        default: return cl == c;
        }
        return std::isupper(cl) ? !r : r;
    }

    // p at '[', ec at the closing ']'.
    static bool match_bracket(int c, const char* p, const char* ec) {
        bool sig = true;
        ++p;
        if (*p == '^') {
            sig = false;
            ++p;
        }
        // A range needs a character after '-' before ec, so in '[a-]' the '-' is taken literally.
        for (; p < ec; ++p) {
            if (*p == '%') {
                ++p;
                if (match_class(c, static_cast<unsigned char>(*p))) return sig;
            } else if (p + 2 < ec && p[1] == '-') {
                if (static_cast<unsigned char>(p[0]) <= c && c <= static_cast<unsigned char>(p[2])) return sig;
                p += 2;
            } else if (static_cast<unsigned char>(*p) == c) {
                return sig;
            }
        }
        // No item matched: a plain set fails and a '^' set succeeds.
        return !sig;
    }

    // The one step charged per character test is what bounds the scans in max_expand and
    // min_expand; past the subject's end nothing matches, not even '.'.
    bool single_match(const char* s, const char* p, const char* ep) {
        meter_.step();
        if (s >= src_end_) return false;
        int c = static_cast<unsigned char>(*s);
        switch (*p) {
        case '.': return true;
        case '%': return match_class(c, static_cast<unsigned char>(p[1]));
        case '[': return match_bracket(c, p, ep - 1);
        default: return static_cast<unsigned char>(*p) == c;
        }
    }

    // p points at the two delimiters of '%bxy'; nesting is counted and the result is just past the
    // close that brings depth to zero, so '%b()' on '(a(b))c' ends at 'c'.
    const char* match_balance(const char* s, const char* p) {
        if (p + 1 >= p_end_) luaL_error(L_, "malformed pattern (missing arguments to '%%b')");
        if (s >= src_end_ || *s != p[0]) return nullptr;
        char open = p[0], close = p[1];
        int depth = 1;
        while (++s < src_end_) {
            meter_.step();
            if (*s == close) {
                if (--depth == 0) return s + 1;
            } else if (*s == open) {
                ++depth;
            }
        }
        return nullptr;
    }

    // Greedy: counts how far the item matches from s, then tries the rest of the pattern from the
    // longest run down to none, so 'a*b' on 'aaab' succeeds on the first try, with 3.
    const char* max_expand(const char* s, const char* p, const char* ep) {
        ptrdiff_t i = 0;
        while (single_match(s + i, p, ep)) ++i;
        for (; i >= 0; --i) {
            if (const char* r = match(s + i, ep + 1)) return r;
        }
        return nullptr;
    }

    // Lazy: tries the rest of the pattern first and takes one more matching character only when
    // that fails.
    const char* min_expand(const char* s, const char* p, const char* ep) {
        for (;;) {
            if (const char* r = match(s, ep + 1)) return r;
            if (!single_match(s, p, ep)) return nullptr;
            ++s;
        }
    }

    // The capture is recorded before the rest is matched so that ')' and back-references can find
    // it; on failure the slot is released, leaving the level as the caller had it.
    const char* start_capture(const char* s, const char* p, ptrdiff_t what) {
        if (level_ >= MAX_CAPTURES) luaL_error(L_, "too many captures");
        capture_[level_] = {s, what};
        ++level_;
        const char* r = match(s, p);
        if (!r) --level_;
        return r;
    }

    // Closes the innermost capture still open, since captures nest; if the rest then fails, the
    // capture is reopened so backtracking can close it at another length.
    const char* end_capture(const char* s, const char* p) {
        int l = -1;
        for (int i = level_ - 1; i >= 0; --i) {
            if (capture_[i].len == CAP_UNFINISHED) {
                l = i;
                break;
            }
        }
        if (l < 0) luaL_error(L_, "invalid pattern capture");
        capture_[l].len = s - capture_[l].init;
        const char* r = match(s, p);
        if (!r) capture_[l].len = CAP_UNFINISHED;
        return r;
    }

    // digit is the character after '%', so '%1' refers to capture slot 0.
    const char* match_capture(const char* s, int digit) {
        int l = digit - '1';
        if (l < 0 || l >= level_ || capture_[l].len == CAP_UNFINISHED)
            luaL_error(L_, "invalid capture index %%%d", l + 1);
        ptrdiff_t len = capture_[l].len;
        if (len < 0) return nullptr;  // a position capture never matches text
        meter_.step(1 + static_cast<uint64_t>(len) / BYTES_PER_STEP);
        // Fails when fewer than len bytes remain at s or when they differ from the captured bytes.
        if (src_end_ - s >= len && std::memcmp(capture_[l].init, s, static_cast<size_t>(len)) == 0) return s + len;
        return nullptr;
    }

    // Single items loop here instead of recursing, so only captures, optional items and
    // repetitions add to the depth; each pass charges one step.
    const char* match_here(const char* s, const char* p) {
        for (;;) {
            meter_.step();
            if (p == p_end_) return s;
            switch (*p) {
            case '(':
                // '()' is a position capture: it records s and matches no text.
                if (p + 1 < p_end_ && p[1] == ')') return start_capture(s, p + 2, CAP_POSITION);
                return start_capture(s, p + 1, CAP_UNFINISHED);
            case ')':
                return end_capture(s, p + 1);
            case '$':
                // '$' anchors only as the pattern's last character; anywhere else it falls through
                // and is matched literally.
                if (p + 1 == p_end_) return s == src_end_ ? s : nullptr;
                break;
            case '%':
                if (p + 1 >= p_end_) break;  // class_end reports the dangling '%'
                if (p[1] == 'b') {
                    s = match_balance(s, p + 2);
                    if (!s) return nullptr;
                    // Skips '%b' and its two delimiter characters.
                    p += 4;
                    continue;
                }
                if (p[1] == 'f') {
                    p += 2;
                    if (p >= p_end_ || *p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
                    const char* ep = class_end(p);
                    // The start and the end of the subject count as the character 0, so '%f[%w]'
                    // matches where a non-word byte or the start is followed by a word byte.
                    int prev = s == src_init_ ? 0 : static_cast<unsigned char>(s[-1]);
                    int cur = s < src_end_ ? static_cast<unsigned char>(*s) : 0;
                    if (!match_bracket(prev, p, ep - 1) && match_bracket(cur, p, ep - 1)) {
                        p = ep;
                        continue;
                    }
                    return nullptr;
                }
                if (std::isdigit(static_cast<unsigned char>(p[1]))) {
                    s = match_capture(s, p[1]);
                    if (!s) return nullptr;
                    p += 2;
                    continue;
                }
                break;
            default:
                break;
            }
            const char* ep = class_end(p);
            // q is the suffix after the item, or '\0' at the pattern's end.
            char q = ep < p_end_ ? *ep : '\0';
            if (!single_match(s, p, ep)) {
                // An item followed by '*', '?' or '-' may match zero times, so on a miss the
                // pattern continues after the suffix.
                if (q == '*' || q == '?' || q == '-') {
                    p = ep + 1;
                    continue;
                }
                return nullptr;
            }
            switch (q) {
            case '?':
                if (const char* r = match(s + 1, ep + 1)) return r;
                p = ep + 1;
                continue;
            // '+' has already matched one character here, so the greedy scan starts at s + 1.
            case '+': return max_expand(s + 1, p, ep);
            case '*': return max_expand(s, p, ep);
            case '-': return min_expand(s, p, ep);
            default:
                ++s;
                p = ep;
                continue;
            }
        }
    }

    lua_State* L_;
    Meter& meter_;
    const char* src_init_;
    const char* src_end_;
    const char* p_end_;
    int level_ = 0;
    int depth_ = MAX_DEPTH;
    Capture capture_[MAX_CAPTURES]{};
};

// The view points at Lua's own string, which stays valid while the argument stays on the stack.
std::string_view check_text(lua_State* L, int arg) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, arg, &len);
    return {s, len};
}

// A 1-based start position made 0-based as string.find reads it (negative counts from the end).
size_t start_of(lua_Integer pos, size_t len) {
    // For example, with len 10, pos -3 gives 7, pos -20 gives 0 and pos 15 gives 14, which callers
    // then treat as past the end.
    if (pos > 0) return static_cast<size_t>(pos) - 1;
    if (pos == 0) return 0;
    if (pos < -static_cast<lua_Integer>(len)) return 0;
    return len - static_cast<size_t>(-pos);
}

// Patterns containing none of these characters are searched as plain text even when the plain flag
// is false.
bool has_specials(std::string_view pattern) {
    return pattern.find_first_of(std::string_view("^$*+?.([%-", 10)) != std::string_view::npos;
}

// A plain search, metered per candidate position and per 64 bytes compared.
const char* plain_find(Meter& meter, std::string_view hay, std::string_view needle) {
    // An empty needle matches at the start of the search.
    if (needle.empty()) return hay.data();
    if (needle.size() > hay.size()) return nullptr;
    // end is one past the last position where the whole needle still fits, so a 10-byte haystack
    // and a 3-byte needle give 8 candidates.
    const char* end = hay.data() + hay.size() - needle.size() + 1;
    for (const char* at = hay.data(); at < end;) {
        // memchr scans in a single C call, so that scan is charged up front at one step per 256
        // remaining bytes.
        meter.step(1 + static_cast<uint64_t>(end - at) / 256);
        at = static_cast<const char*>(std::memchr(at, needle[0], static_cast<size_t>(end - at)));
        if (!at) return nullptr;
        size_t done = 0;
        // Compares in 64-byte chunks at one step each, so a long needle that nearly matches
        // everywhere still costs in proportion to the bytes compared.
        while (done < needle.size()) {
            size_t n = std::min<size_t>(64, needle.size() - done);
            meter.step();
            if (std::memcmp(at + done, needle.data() + done, n) != 0) break;
            done += n;
        }
        if (done == needle.size()) return at;
        ++at;
    }
    return nullptr;
}

// Serves string.find and string.match: find returns 1-based start and end positions followed by
// any captures, match returns the captures or the whole match.
int find_or_match(lua_State* L, bool find) {
    std::string_view s = check_text(L, 1);
    std::string_view p = check_text(L, 2);
    size_t init = start_of(luaL_optinteger(L, 3, 1), s.size());
    // A start past the end fails at once, while a start equal to the length is still searched so
    // an empty pattern can match at the end.
    if (init > s.size()) {
        luaL_pushfail(L);
        return 1;
    }
    Meter meter(L);
    // Argument 4, the plain flag, counts only for find; match always uses patterns.
    if (find && (lua_toboolean(L, 4) || !has_specials(p))) {
        const char* at = plain_find(meter, s.substr(init), p);
        meter.flush();
        if (at) {
            // Positions count from the subject's start, not from the searched part, so a 2-byte
            // hit at offset 4 pushes 5 and 6.
            lua_pushinteger(L, at - s.data() + 1);
            lua_pushinteger(L, static_cast<lua_Integer>(at - s.data() + p.size()));
            return 2;
        }
    } else {
        // A leading '^' anchors the search at init and is stripped so the matcher never sees it;
        // elsewhere '^' is an ordinary character.
        bool anchor = !p.empty() && p[0] == '^';
        if (anchor) p.remove_prefix(1);
        Matcher m(L, meter, s, p);
        const char* s1 = s.data() + init;
        do {
            m.reset();
            if (const char* e = m.match(s1, p.data())) {
                meter.flush();
                if (find) {
                    lua_pushinteger(L, s1 - s.data() + 1);
                    lua_pushinteger(L, e - s.data());
                    return m.push_captures(nullptr, nullptr) + 2;
                }
                return m.push_captures(s1, e);
            }
        } while (s1++ < m.src_end() && !anchor);
        meter.flush();
    }
    luaL_pushfail(L);
    return 1;
}

int str_find(lua_State* L) { return find_or_match(L, true); }
int str_match(lua_State* L) { return find_or_match(L, false); }

// The state of one gmatch iteration, kept in a userdata beside the subject and pattern.
struct GmatchState {
    size_t src;        // where the next search starts
    ptrdiff_t last;    // end of the last match, or -1
};

// Each call resumes at src and skips an empty match ending where the previous match ended, so 'a*'
// over 'ab' yields 'a', skips the empty match at 1, yields '' at 2, then ends.
int gmatch_next(lua_State* L) {
    std::string_view s = check_text(L, lua_upvalueindex(1));
    std::string_view p = check_text(L, lua_upvalueindex(2));
    auto* g = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
    Meter meter(L);
    Matcher m(L, meter, s, p);
    for (size_t at = g->src; at <= s.size(); ++at) {
        const char* src = s.data() + at;
        m.reset();
        const char* e = m.match(src, p.data());
        if (e && (g->last < 0 || e != s.data() + g->last)) {
            g->src = static_cast<size_t>(e - s.data());
            g->last = e - s.data();
            meter.flush();
            return m.push_captures(src, e);
        }
    }
    // Leaving src past the end makes any later call return nothing without searching.
    g->src = s.size() + 1;
    meter.flush();
    return 0;
}

// The subject and pattern become upvalues of the iterator, which keeps their strings alive between
// calls.
int str_gmatch(lua_State* L) {
    std::string_view s = check_text(L, 1);
    check_text(L, 2);
    size_t init = start_of(luaL_optinteger(L, 3, 1), s.size());
    // A start past the end is clamped to one beyond the last position, so the iterator ends on its
    // first call.
    if (init > s.size()) init = s.size() + 1;
    // Dropping the init argument leaves the subject, the pattern and the new state as exactly the
    // closure's three upvalues.
    lua_settop(L, 2);
    auto* g = static_cast<GmatchState*>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
    *g = {init, -1};
    lua_pushcclosure(L, gmatch_next, 3);
    return 1;
}

// Appends the replacement for the match s..e to b: a function receives all captures, a table is
// indexed by the first capture, and both leave one value that is checked below; a string or number
// is expanded in place.
void add_replacement(lua_State* L, Matcher& m, Meter& meter, luaL_Buffer& b, const char* s, const char* e, int kind) {
    switch (kind) {
    case LUA_TFUNCTION: {
        lua_pushvalue(L, 3);
        int n = m.push_captures(s, e);
        lua_call(L, n, 1);
        break;
    }
    case LUA_TTABLE:
        m.push_capture(0, s, e);
        lua_gettable(L, 3);
        break;
    default: {  // a string with %0 to %9 and %%
        size_t len = 0;
        const char* r = lua_tolstring(L, 3, &len);
        const char* end = r + len;
        meter.step(1 + len / BYTES_PER_STEP);
        while (r < end) {
            const char* pct = static_cast<const char*>(std::memchr(r, '%', static_cast<size_t>(end - r)));
            if (!pct) {
                luaL_addlstring(&b, r, static_cast<size_t>(end - r));
                break;
            }
            luaL_addlstring(&b, r, static_cast<size_t>(pct - r));
            r = pct + 1;
            if (r < end && *r == '%') {
                luaL_addchar(&b, '%');
            } else if (r < end && std::isdigit(static_cast<unsigned char>(*r))) {
                // '%0' is the whole match; '%1' to '%9' go through push_capture, so '%1' gives the
                // whole match when there are no captures and higher digits are errors.
                if (*r == '0') {
                    luaL_addlstring(&b, s, static_cast<size_t>(e - s));
                    meter.step(static_cast<uint64_t>(e - s) / BYTES_PER_STEP);
                } else {
                    m.push_capture(*r - '1', s, e);
                    // luaL_tolstring turns a position capture into text; the raw capture under it
                    // is removed so only the string is added.
                    luaL_tolstring(L, -1, nullptr);
                    lua_remove(L, -2);
                    meter.step(lua_rawlen(L, -1) / BYTES_PER_STEP);
                    luaL_addvalue(&b);
                }
            } else {
                luaL_error(L, "invalid use of '%c' in replacement string", '%');
            }
            // Skips the character after '%' that was just handled.
            ++r;
        }
        return;
    }
    }
    // false or nil keeps the original text of the match.
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        luaL_addlstring(&b, s, static_cast<size_t>(e - s));
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    } else {
        meter.step(lua_rawlen(L, -1) / BYTES_PER_STEP);
        luaL_addvalue(&b);
    }
}

// Replaces up to max_n matches; the default of one more than the subject length is enough for
// every possible match, empty ones included.
int str_gsub(lua_State* L) {
    std::string_view s = check_text(L, 1);
    std::string_view p = check_text(L, 2);
    int kind = lua_type(L, 3);
    lua_Integer max_n = luaL_optinteger(L, 4, static_cast<lua_Integer>(s.size()) + 1);
    luaL_argexpected(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE, 3,
                     "string/function/table");
    bool anchor = !p.empty() && p[0] == '^';
    if (anchor) p.remove_prefix(1);
    Meter meter(L);
    Matcher m(L, meter, s, p);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    const char* src = s.data();
    const char* last = nullptr;
    lua_Integer n = 0;
    while (n < max_n) {
        m.reset();
        const char* e = m.match(src, p.data());
        // An empty match ending where the previous match ended is not counted and one subject
        // character is copied instead, so 'x*' with '-' on 'ab' gives '-a-b-' and 3.
        if (e && e != last) {
            ++n;
            add_replacement(L, m, meter, b, src, e, kind);
            src = last = e;
        } else if (src < m.src_end()) {
            luaL_addchar(&b, *src++);
        } else {
            break;
        }
        // With '^' only the first position is tried, whether it matched or not.
        if (anchor) break;
    }
    // Copies the tail left unmatched, which is the whole rest of the subject once max_n is
    // reached.
    luaL_addlstring(&b, src, static_cast<size_t>(m.src_end() - src));
    meter.step(static_cast<uint64_t>(m.src_end() - src) / BYTES_PER_STEP);
    meter.flush();
    luaL_pushresult(&b);
    lua_pushinteger(L, n);
    return 2;
}

// ---- string.rep and the table functions ---------------------------------------------------

int str_rep(lua_State* L) {
    // Builds the result in one exact-size allocation, so rep('ab', 3, ',') takes 3*2 + 2*1 = 8
    // bytes.
    size_t len = 0, sep_len = 0;
    const char* text = luaL_checklstring(L, 1, &len);
    lua_Integer n = luaL_checkinteger(L, 2);
    const char* sep = luaL_optlstring(L, 3, "", &sep_len);
    if (n <= 0 || len + sep_len == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    // Checks len + sep_len for wraparound, then bounds n times that sum, which is at least n*len +
    // (n-1)*sep_len, by LUA_MAXINTEGER.
    if (len + sep_len < len || len + sep_len > static_cast<size_t>(LUA_MAXINTEGER) / static_cast<size_t>(n))
        luaL_error(L, "resulting string too large");
    size_t total = static_cast<size_t>(n) * len + static_cast<size_t>(n - 1) * sep_len;
    luaL_Buffer b;
    char* out = luaL_buffinitsize(L, &b, total);  // past the memory ceiling this fails at once
    // Charged before copying, so a copy too long for the budget is stopped before the work is
    // done.
    charge_bytes(L, total);
    for (lua_Integer i = 0; i < n; ++i) {
        std::memcpy(out, text, len);
        out += len;
        if (i + 1 < n && sep_len) {
            std::memcpy(out, sep, sep_len);
            out += sep_len;
        }
    }
    luaL_pushresultsize(&b, total);
    return 1;
}

// Bits naming the metamethods a non-table argument must supply; they are combined with '|'.
enum Access { READ = 1, WRITE = 2, LENGTH = 4 };

// A table, or a value whose metatable gives what the function needs.
void check_table(lua_State* L, int arg, int what) {
    if (lua_type(L, arg) == LUA_TTABLE) return;
    int pushed = 0;
    // pushed counts the metatable and each field fetched so that a single pop restores the stack;
    // each field is looked up in the metatable, which sits pushed - 1 slots below the top.
    bool ok = lua_getmetatable(L, arg);
    if (ok) {
        ++pushed;
        for (auto [bit, field] : {std::pair{READ, "__index"}, std::pair{WRITE, "__newindex"}, std::pair{LENGTH, "__len"}}) {
            if (!(what & bit)) continue;
            ++pushed;
            if (lua_getfield(L, -(pushed - 1), field) == LUA_TNIL) {
                ok = false;
                break;
            }
        }
    }
    lua_pop(L, pushed);
    // On failure luaL_checktype raises the usual table-expected argument error.
    if (!ok) luaL_checktype(L, arg, LUA_TTABLE);
}

// Requires __len as well as what the caller asked for; luaL_len may call that metamethod.
lua_Integer length_of(lua_State* L, int what) {
    check_table(L, 1, what | LENGTH);
    return luaL_len(L, 1);
}

int tab_insert(lua_State* L) {
    // luaL_intop adds with wraparound, so a length of LUA_MAXINTEGER cannot overflow here.
    lua_Integer end = luaL_intop(+, length_of(L, READ | WRITE), 1);  // the first empty element
    lua_Integer pos = end;
    switch (lua_gettop(L)) {
    case 2: break;
    case 3: {
        pos = luaL_checkinteger(L, 2);
        // The unsigned compare accepts pos from 1 to end in one test: pos 0 or below wraps to a
        // huge value and fails, so with end 4 only 1 to 4 pass.
        luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(end), 2,
                      "position out of bounds");
        Meter meter(L);
        // Shifts elements up from the end down to pos, one step each, to free pos; this is the
        // loop whose length the script controls.
        for (lua_Integer i = end; i > pos; --i) {
            meter.step();
            lua_geti(L, 1, i - 1);
            lua_seti(L, 1, i);
        }
        meter.flush();
        break;
    }
    default: luaL_error(L, "wrong number of arguments to 'insert'");
    }
    // The value at the top, the last argument, is stored at pos.
    lua_seti(L, 1, pos);
    return 0;
}

int tab_remove(lua_State* L) {
    lua_Integer size = length_of(L, READ | WRITE);
    lua_Integer pos = luaL_optinteger(L, 2, size);
    // Only a pos other than the length is checked, and it may be from 1 to size + 1; for an empty
    // table the default pos 0 equals size and passes unchecked.
    if (pos != size)
        luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), 1,
                      "position out of bounds");
    // The removed value is fetched first and stays on the stack below the loop's work as the
    // single result.
    lua_geti(L, 1, pos);
    Meter meter(L);
    for (; pos < size; ++pos) {
        meter.step();
        lua_geti(L, 1, pos + 1);
        lua_seti(L, 1, pos);
    }
    meter.flush();
    // Clears the slot at the last pos reached, which is size unless pos started above it.
    lua_pushnil(L);
    lua_seti(L, 1, pos);
    return 1;
}

int tab_concat(lua_State* L) {
    lua_Integer last = length_of(L, READ);
    size_t sep_len = 0;
    const char* sep = luaL_optlstring(L, 2, "", &sep_len);
    lua_Integer i = luaL_optinteger(L, 3, 1);
    last = luaL_optinteger(L, 4, last);
    Meter meter(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    // Each element must be a string or number, and is charged one step plus one per 16 bytes
    // before it is added.
    auto add = [&](lua_Integer at) {
        lua_geti(L, 1, at);
        if (!lua_isstring(L, -1))
            luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1),
                       static_cast<LUAI_UACINT>(at));
        meter.step(1 + lua_rawlen(L, -1) / BYTES_PER_STEP);
        luaL_addvalue(&b);
    };
    // A separator follows every element but the last; when i starts above last nothing is added
    // and the result is empty.
    for (; i < last; ++i) {
        add(i);
        luaL_addlstring(&b, sep, sep_len);
        meter.step(sep_len / BYTES_PER_STEP);
    }
    if (i == last) add(i);
    meter.flush();
    luaL_pushresult(&b);
    return 1;
}

// Copies elements f..e of argument 1 to argument 5, or back into argument 1 when there is none,
// starting at t.
int tab_move(lua_State* L) {
    lua_Integer f = luaL_checkinteger(L, 2);
    lua_Integer e = luaL_checkinteger(L, 3);
    lua_Integer t = luaL_checkinteger(L, 4);
    int tt = lua_isnoneornil(L, 5) ? 1 : 5;
    check_table(L, 1, READ);
    check_table(L, tt, WRITE);
    if (e >= f) {
        // Rejects ranges whose count e - f + 1 would overflow, which can only happen when f is 0
        // or below.
        luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
        lua_Integer n = e - f + 1;
        luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
        // Copies forward when the destination starts after e, at or before f, or in another table;
        // otherwise, with t inside (f, e], it copies backward so overlapping sources are read
        // before being overwritten.
        bool forward = t > e || t <= f || (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ));
        Meter meter(L);
        for (lua_Integer k = 0; k < n; ++k) {
            lua_Integer i = forward ? k : n - 1 - k;
            meter.step();
            lua_geti(L, 1, f + i);
            lua_seti(L, tt, t + i);
        }
        meter.flush();
    }
    // Returns the destination table.
    lua_pushvalue(L, tt);
    return 1;
}

void replace(lua_State* L, int table, const char* name, lua_CFunction f) {
    lua_pushcfunction(L, f);
    lua_setfield(L, table, name);
}

}  // namespace

// Expects the string and table globals to be tables; their fields are overwritten in place, and
// the two tables pushed here are popped at the end.
void meter_library(lua_State* L) {
    lua_getglobal(L, "string");
    int s = lua_gettop(L);
    replace(L, s, "find", str_find);
    replace(L, s, "match", str_match);
    replace(L, s, "gmatch", str_gmatch);
    replace(L, s, "gsub", str_gsub);
    replace(L, s, "rep", str_rep);
    lua_getglobal(L, "table");
    int t = lua_gettop(L);
    replace(L, t, "concat", tab_concat);
    replace(L, t, "move", tab_move);
    replace(L, t, "insert", tab_insert);
    replace(L, t, "remove", tab_remove);
    lua_pop(L, 2);
}

}  // namespace emu_script::detail
