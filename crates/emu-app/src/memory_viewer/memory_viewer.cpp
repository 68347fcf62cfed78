/*
 * Parses a hexadecimal address as typed into the debugger, after trimming white space and one
 * optional prefix. The result is None on any bad character, on no digits or on a value beyond 32
 * bits.
 */
#include "memory_viewer/memory_viewer.hpp"

namespace kivrel::memory_viewer {

namespace {
// Exactly the six ASCII white space characters, with no dependence on locale.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::optional<uint32_t> parse_address(std::string_view text) {
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    // The prefix is dropped before the "+", so "0x+10" parses as 0x10 but "+0x10" fails on its
    // 'x'.
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    else if (text.starts_with("$")) text.remove_prefix(1);
    if (text.starts_with("+")) text.remove_prefix(1);
    // A prefix with no digits, such as "0x" or "$", gives None.
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        value = value * 16 + digit;
        // The check runs after every digit, and value is 64 bits wide, so it cannot wrap before
        // the check. Leading zeros are allowed: "000000001" is 1.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace kivrel::memory_viewer
