#include "links/links.hpp"

#include <string>

#include "uifw/app.hpp"

namespace kivrel::links {
namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Control characters: below U+0020 and U+007F to U+009F (C1 as UTF-8 is C2 80..C2 9F).
bool has_control(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

bool acceptable_web_url(std::string_view address) {
    if (starts_with_nocase(address, "https://")) {
        if (address.size() <= 8) return false;
    } else if (starts_with_nocase(address, "http://")) {
        if (address.size() <= 7) return false;
    } else {
        return false;
    }
    return !has_control(address);
}

void open_web_url(uifw::App& app, std::string_view address) {
    if (acceptable_web_url(address)) app.open_url(std::string(address));
}

}  // namespace kivrel::links
