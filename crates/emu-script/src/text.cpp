// Text helpers of the script tables: how values show in messages, UTF-8 repair and cutting.

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "emu_core/utf8.hpp"
#include "host.hpp"

namespace emu_script::api {

namespace {

// Calls out(code point) for each character; U+FFFD for each invalid sequence.
template <class Out>
void decode(std::string_view s, Out&& out) {
    // Follows the well-formed UTF-8 table. Leads C2–DF take one continuation byte, E0–EF two and
    // F0–F4 three. The first continuation is narrowed after E0 and F0 to refuse overlong forms,
    // after ED to refuse surrogates, and after F4 to stay at or below U+10FFFF.
    size_t i = 0, n = s.size();
    auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    while (i < n) {
        uint8_t b = at(i);
        if (b < 0x80) {
            out(b);
            ++i;
            continue;
        }
        int need;
        uint32_t cp;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Lead bytes 80–C1 and F5–FF each give one U+FFFD.
            out(0xFFFD);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            uint8_t c = at(j);
            uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (c < l || c > h) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        out(ok ? cp : 0xFFFD);
        // After a bad continuation, j stops at the offending byte, so that byte is decoded again.
        // For example, "\xC3(" gives U+FFFD then "(". ED A0 80 gives three replacements: A0 is out
        // of range after ED, and then A0 and 80 are each invalid leads.
        i = j;
    }
}


// Fixed notation with the shortest round-trip digits, so 1e20 shows all 21 digits, 1e-7 shows
// "0.0000001" and 3.0 shows "3". The buffer holds the longest such form, about 330 characters for
// the smallest subnormal.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0" : "0";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string quoted(std::string_view bytes) {
    std::string out = "\"";
    decode(bytes, [&](uint32_t cp) {
        switch (cp) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case 0: out += "\\0"; return;
        default: break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            out += fmt::format("\\u{{{:x}}}", cp);
        else
            emu_core::utf8::append(out, cp);
    });
    out += '"';
    return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode(bytes, [&](uint32_t cp) { emu_core::utf8::append(out, cp); });
    return out;
}

// Counts characters by skipping continuation bytes. When character limit+1 begins, the bytes
// before it are kept and "…" is added. Text of exactly limit characters is unchanged, and a limit
// of 0 turns any non-empty text into "…" alone.
std::string cut(std::string_view text, size_t limit) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) continue;
        if (count == limit) return std::string(text.substr(0, i)) + "\u2026";
        ++count;
    }
    return std::string(text);
}

// Only numbers and strings show their contents; every other value shows its type name.
std::string shown(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "lightuserdata";
    case LUA_TNUMBER:
        if (lua_isinteger(L, index)) return fmt::format("{}", lua_tointeger(L, index));
        return float_text(lua_tonumber(L, index));
    case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L, index, &len);
        return quoted(std::string_view(s, len));
    }
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TTHREAD: return "thread";
    default: return "userdata";
    }
}

// The saved original tostring still honours __tostring metamethods but ignores a replaced global.
// A non-string result raises a Lua error.
std::string to_text(lua_State* L, int index, size_t limit) {
    index = lua_absindex(L, index);
    lua_getfield(L, LUA_REGISTRYINDEX, detail::TOSTRING_KEY);
    lua_pushvalue(L, index);
    lua_call(L, 1, 1);
    int t = lua_type(L, -1);
    if (t != LUA_TSTRING && t != LUA_TNUMBER) detail::raise_text(L, "'tostring' must return a string");
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    // A character is at most four bytes and the decoder looks at most four bytes ahead.
    if (limit < len / 4) len = std::min(len, (limit + 2) * 4);
    std::string text = lossy_utf8(std::string_view(s, len));
    lua_pop(L, 1);
    return text;
}

}  // namespace emu_script::api
