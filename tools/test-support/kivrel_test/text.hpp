#pragma once
// Texts made for tests.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kivrel_test {

// The text n times over.
inline std::string repeat(std::string_view text, size_t n) {
    std::string out;
    out.reserve(text.size() * n);
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
}

// The whole text, less the white space around it, as a number; none when it is not one (such as an
// empty or garbled file that a child wrote), so that a test fails with what it read.
template <class T>
std::optional<T> number_in(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace kivrel_test
