/*
 * Turns cheat-file text into named sections of code lines. `lines` splits the text on LF, dropping
 * a CR just before each LF, and `trim` strips spacing code points from both ends of each line.
 * `sections` then groups the lines that are not comments under bracketed headers and reads the
 * on/off and device-tag words that follow each header's closing bracket. Any problem stops parsing
 * and returns a `ParseError` that carries a 1-based line number and no device. `quoted` escapes
 * text for those messages, and `hex_digits` gathers the hex digits of a code line.
 */
#include "emu_cheats/cht.hpp"

#include <fmt/format.h>

#include "emu_cheats/codes.hpp"
#include "text.hpp"

namespace emu_cheats {

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        size_t at = i;
        uint32_t cp = text::next(s, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) out += fmt::format("\\u{{{:x}}}", cp);
                else out.append(s.substr(at, i - at));
        }
    }
    return out + "\"";
}

std::string ParseError::message() const {
    if (device) return fmt::format("line {} ({}): {}", line, device->name(), text);
    return fmt::format("line {}: {}", line, text);
}

}  // namespace emu_cheats

namespace emu_cheats::codes {

// Skips spacing and keeps each hex digit in its original case. Any other character makes the whole
// line fail with nullopt, while a line that is empty or only spaces yields an empty string rather
// than nullopt.
std::optional<std::string> hex_digits(std::string_view line) {
    std::string out;
    for (size_t i = 0; i < line.size();) {
        uint32_t cp = text::next(line, i);
        if (text::is_space(cp)) continue;
        bool hex = (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'f') || (cp >= 'A' && cp <= 'F');
        if (!hex) return std::nullopt;
        out.push_back(char(cp));
    }
    return out;
}

}  // namespace emu_cheats::codes

namespace emu_cheats::cht {

using emu_core::err;

// A final LF adds no empty entry because the loop stops once `start` reaches the end, so
// "a\r\nb\n" gives {"a", "b"}. "\n\n" gives two empty lines, empty input gives none, and a CR that
// does not directly precede an LF is kept.
std::vector<std::string_view> lines(std::string_view t) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < t.size()) {
        size_t lf = t.find('\n', start);
        if (lf == std::string_view::npos) {
            out.push_back(t.substr(start));
            break;
        }
        size_t end = lf;
        if (end > start && t[end - 1] == '\r') --end;
        out.push_back(t.substr(start, end - start));
        start = lf + 1;
    }
    return out;
}

// `begin` skips leading spacing, and `end` stays just past the last non-space code point seen.
// Text made only of spacing therefore ends with `end == begin` and returns an empty view.
std::string_view trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t i = begin;
        if (!text::is_space(text::next(s, i))) break;
        begin = i;
    }
    size_t end = begin;
    for (size_t i = begin; i < s.size();) {
        uint32_t cp = text::next(s, i);
        if (!text::is_space(cp)) end = i;
    }
    return s.substr(begin, end - begin);
}

namespace {

// Joins every device tag in `Device::all` order with ", ", for the unknown-word error below.
std::string tag_list() {
    std::string out;
    for (auto v : device::Device::all) {
        if (!out.empty()) out += ", ";
        out += device::Device(v).tag();
    }
    return out;
}

}  // namespace

// Line numbers are the index plus one, counted before blank and `#` lines are skipped. A code line
// that comes before any header opens a section named "Unnamed" at that line's number.
emu_core::Result<std::vector<Section>, ParseError> sections(std::string_view t) {
    std::vector<Section> out;
    auto all = lines(t);
    for (size_t n = 0; n < all.size(); ++n) {
        const uint32_t number = uint32_t(n + 1);
        std::string_view line = trim(all[n]);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string_view::npos)
                return err(ParseError{"a cheat name needs a closing \"]\"", number, std::nullopt});
            Section s;
            // `close` is at least 1 because `line[0]` is '[', so "[]" yields an empty name. Any
            // text after a second ']' is read as words.
            s.name = std::string(trim(line.substr(1, close - 1)));
            s.line = number;
            bool switched = false;
            for (std::string_view word : text::words(line.substr(close + 1))) {
                std::string lower(word);
                // Lowercases ASCII letters only, so the on/off test ignores ASCII case.
                for (char& c : lower)
                    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
                if (lower == "on" || lower == "off") {
                    if (switched) return err(ParseError{"\"on\" or \"off\" can appear only once", number, std::nullopt});
                    switched = true;
                    s.enabled = lower == "on";
                    continue;
                }
                // The original word is passed because `from_tag` does its own case-insensitive
                // match.
                auto d = device::Device::from_tag(word);
                if (!d)
                    return err(ParseError{fmt::format("expected \"on\", \"off\" or a device tag ({}), found {}",
                                                      tag_list(), quoted(word)),
                                          number, std::nullopt});
                if (s.device)
                    return err(ParseError{fmt::format("a cheat has one device; found both {} and {}",
                                                      quoted(s.device->tag()), quoted(d->tag())),
                                          number, std::nullopt});
                s.device = d;
            }
            out.push_back(std::move(s));
            continue;
        }
        if (out.empty()) {
            Section s;
            s.name = "Unnamed";
            s.line = number;
            out.push_back(std::move(s));
        }
        // Code lines are kept trimmed with their line number, and their content is not checked
        // here.
        out.back().code_lines.emplace_back(number, std::string(line));
    }
    return out;
}

}  // namespace emu_cheats::cht
