// Unicode property queries and case mapping of the UTF-8 helpers: properties answered by ICU,
// lower case by the C library's UTF-8 locale.

#include "emu_core/utf8.hpp"

#include <locale.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <wctype.h>

namespace emu_core::utf8 {

namespace {

// Made once, on the first call, and kept for the process. It tries both spellings of the UTF-8 C
// locale and stays null if neither exists, a case lower handles.
locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", nullptr);
        return l;
    }();
    return loc;
}

}  // namespace

bool is_alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t c) {
    int8_t t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alnum(char32_t c) {
    // ASCII is answered directly without asking ICU.
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return is_alphabetic(c) || is_numeric(c);
}

std::u32string lower(char32_t c) {
    // ASCII shifts by 32. U+0130 is written out by hand because towlower_l maps one wide character
    // to exactly one. Without a UTF-8 locale, c comes back unchanged.
    if (c < 0x80) return std::u32string(1, (c >= 'A' && c <= 'Z') ? c + 32 : c);
    if (c == 0x130) return U"i\u0307";  // the one unconditional multi-character lower case
    locale_t l = utf8_locale();
    return std::u32string(1, l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c);
}

// c is first split into UTF-16, since ICU's full mapping works on strings and may return several
// code points. For U+1F600: 0xD7C0 + 0x7D = 0xD83D and 0xDC00 | 0x200 = 0xDE00.
std::u32string upper(char32_t c) {
    if (c < 0x80) return std::u32string(1, (c >= 'a' && c <= 'z') ? c - 32 : c);
    UChar32 in = static_cast<UChar32>(c);
    UChar src[2];
    int32_t n = 0;
    if (in > 0xFFFF) {
        src[n++] = static_cast<UChar>(0xD7C0 + (in >> 10));
        src[n++] = static_cast<UChar>(0xDC00 | (in & 0x3FF));
    } else {
        src[n++] = static_cast<UChar>(in);
    }
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    // An empty locale name selects ICU's root rules. If the call fails or the result exceeds the
    // 8-unit buffer, c is returned as it is.
    int32_t len = u_strToUpper(dst, 8, src, n, "", &status);
    if (U_FAILURE(status) || len > 8) return std::u32string(1, c);
    std::u32string out;
    for (int32_t i = 0; i < len;) {
        UChar32 cp;
        U16_NEXT(dst, i, len, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // decode advances i past each code point. lower may yield two code points, so out can outgrow
    // its reservation.
    for (size_t i = 0; i < s.size();)
        for (char32_t c : lower(decode(s, i))) append(out, c);
    return out;
}

}  // namespace emu_core::utf8
