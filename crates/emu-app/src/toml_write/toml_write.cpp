/*
 * Builds TOML text piece by piece: free functions turn names, strings, numbers and lists into TOML
 * fragments, and Document gathers comments, table headers and key = value lines into one text.
 * Keys stay bare only when every character is a letter, digit, underscore or hyphen, and are
 * otherwise quoted through string. Two Document flags place the blank lines: one before each table
 * header except the very first item, and one between leading comments and whatever follows them.
 * Floats come out as the shortest text that reads back to the same value.
 */
#include "toml_write/toml_write.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <system_error>

namespace kivrel::toml_write {

namespace {

bool bare_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Adds ".0" to a whole number in plain notation.
std::string finish_number(std::string s) {
    // Without a point a whole number would read back as an integer, so 3 becomes "3.0" while 2.5
    // is left as it is.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// Longer plain numbers are not accepted by every TOML reader (toml++ stops at 128 digits).
constexpr std::ptrdiff_t MAX_PLAIN_LENGTH = 64;

template <class F>
std::string shortest(F value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation without a precision gives the shortest digits that read back exactly.
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    // 1e100 in fixed form is 101 characters, over the bound, so it falls through to the exponent
    // form below.
    if (res.ec == std::errc() && res.ptr - buf <= MAX_PLAIN_LENGTH) return finish_number(std::string(buf, res.ptr));
    // Very large or very small numbers: TOML readers limit the length of a number, so these
    // take the shortest exponent form, which reads back as the same value.
    res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    auto e = s.find('e');
    // The exponent form of 1e100 is "1e+100", which becomes "1.0e+100" here.
    if (e != std::string::npos && s.find('.') == std::string::npos) s.insert(e, ".0");
    return s;
}

}  // namespace

std::string string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
                else out += ch;
        }
    }
    out += '"';
    return out;
}

std::string key(std::string_view name) {
    // A bare key cannot be empty, so an empty name is written as a pair of quotes.
    if (name.empty()) return "\"\"";
    for (char c : name)
        if (!bare_char(c)) return string(name);
    return std::string(name);
}

std::string table_name(const std::vector<std::string_view>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Parts are joined by dots, each quoted only if needed: {"a", "b c"} gives a."b c".
        if (i) out += '.';
        out += key(parts[i]);
    }
    return out;
}

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string integer(int64_t value) { return fmt::format("{}", value); }

std::string float64(double value) { return shortest(value); }

std::string float32(float value) { return shortest(value); }

std::string array(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        // The values are already TOML fragments and are joined as they are.
        out += values[i];
    }
    out += ']';
    return out;
}

void Document::comment(std::string_view text) {
    text_ += "# ";
    text_ += text;
    text_ += '\n';
    // Only comments written before any table or entry set this, so a leading comment block is set
    // apart by a blank line.
    if (!started_) after_comment_ = true;
}

void Document::open_block() {
    // The first block of a document gets no blank line above it unless comments came before it.
    if (started_ || after_comment_) text_ += '\n';
    started_ = true;
    after_comment_ = false;
}

void Document::table(std::string_view name) {
    open_block();
    text_ += '[';
    text_ += name;
    text_ += "]\n";
}

void Document::array_table(std::string_view name) {
    open_block();
    text_ += "[[";
    text_ += name;
    text_ += "]]\n";
}

void Document::entry(std::string_view name, std::string_view value) {
    // The blank line after leading comments is written once, by whichever entry or table comes
    // first.
    if (after_comment_) {
        text_ += '\n';
        after_comment_ = false;
    }
    started_ = true;
    text_ += key(name);
    text_ += " = ";
    text_ += value;
    text_ += '\n';
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c == 0xC2 && i + 1 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    // C1 control characters (U+0080 to U+009F).
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kivrel::toml_write
