#include "text.hpp"

#include "emu_core/utf8.hpp"

namespace emu_mkxp::text {

std::string lossy(std::string_view s) { return emu_core::utf8::lossy(s); }

std::string_view trim(std::string_view s) { return emu_core::utf8::trim(s); }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace emu_mkxp::text
