#pragma once
// Texts made for tests.

#include <string>
#include <string_view>

namespace kivrel_test {

// The text n times over.
inline std::string repeat(std::string_view text, size_t n) {
    std::string out;
    out.reserve(text.size() * n);
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
}

}  // namespace kivrel_test
