// Unicode property queries of the UTF-8 helpers, answered by ICU.

#include "emu_core/utf8.hpp"

#include <unicode/uchar.h>

namespace emu_core::utf8 {

bool is_alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t c) {
    int8_t t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace emu_core::utf8
