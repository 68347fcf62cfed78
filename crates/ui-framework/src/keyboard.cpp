/*
 * Maps a keystroke's key to its US-layout shifted character under Shift, then derives the typed
 * character from the possibly shifted key. For example, Shift with "1" gives key "!" and key_char
 * "!", and Shift with "a" keeps key "a" and gives key_char "A".
 */
#include "keyboard.hpp"

#include <cctype>
#include <cstring>

namespace uifw::detail {

void apply_shift_and_char(Keystroke& k) {
    static const char* plain = "`1234567890-=[]\\;',./";
    static const char* shifted = "~!@#$%^&*()_+{}|:\"<>?";
    if (k.modifiers.shift && k.key.size() == 1) {
        const char* p = strchr(plain, k.key[0]);
        // The `*p` check rejects a match on the table's terminating NUL, so a key of "\0" is left
        // alone.
        if (p && *p) k.key = std::string(1, shifted[p - plain]);
    }
    if (k.key_char || k.modifiers.control || k.modifiers.platform) return;
    if (k.key == "space") k.key_char = " ";
    else if (k.key.size() == 1 && std::isprint((unsigned char)k.key[0])) {
        char c = k.key[0];
        if (k.modifiers.shift && std::isalpha((unsigned char)c)) c = (char)std::toupper((unsigned char)c);
        k.key_char = std::string(1, c);
    }
}

}  // namespace uifw::detail
