/*
 * Percent-encodes and decodes URL text. encode keeps only unreserved ASCII bytes and writes every
 * other byte as %XX in upper-case hex. decode_with turns each valid %XX back into its byte, can
 * read '+' as a space, and hands the bytes to emu_core::utf8::lossy.
 */
#include "emu_guide/url.hpp"

#include "emu_core/utf8.hpp"

namespace emu_guide::url {
namespace {

// Gives -1 for any character that is not a hex digit, which decode_with uses as its validity test.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                    b == '.' || b == '_' || b == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // The byte 0xC3 becomes "%C3": the high nibble is 12 and the low nibble is 3.
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

std::string decode_with(std::string_view text, bool plus_is_space) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A '%' without two hex digits after it is copied as is, so "%4G" stays three bytes.
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            bytes.push_back(' ');
        } else {
            bytes.push_back(c);
        }
    }
    return emu_core::utf8::lossy(bytes);
}

}  // namespace emu_guide::url
