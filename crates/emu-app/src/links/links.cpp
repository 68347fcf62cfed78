/*
 * Accepts only http and https addresses whose scheme may be in any letter case, which have
 * something after the scheme and which have_control does not flag. Only addresses that pass are
 * handed to the app to open.
 */
#include "links/links.hpp"

#include <string>

#include "emu_core/utf8.hpp"
#include "uifw/app.hpp"

namespace kivrel::links {
namespace {

// Only s is folded to lower case, and only ASCII A to Z, so prefix must already be written in
// lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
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
    return !emu_core::utf8::has_control(address);
}

void open_web_url(uifw::App& app, std::string_view address) {
    if (acceptable_web_url(address)) app.open_url(std::string(address));
}

}  // namespace kivrel::links
