#include "emu_core/json_depth.hpp"

namespace emu_core::json_depth {

bool exceeds(std::string_view text, int limit) {
    // The parser takes a NUL byte for the end of the text.
    text = text.substr(0, text.find('\0'));
    const size_t n = text.size();
    int depth = 0;
    for (size_t i = 0; i < n;) {
        switch (text[i++]) {
            case '"':
                while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
                if (i >= n) return false;  // the string does not end
                ++i;
                break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                if (--depth < 0) return false;
                break;
            default: break;
        }
    }
    return false;
}

}  // namespace emu_core::json_depth
