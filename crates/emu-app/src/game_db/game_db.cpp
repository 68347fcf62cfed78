/*
 * Parses a text database of games written as `game (` blocks into three lookups (by CRC32, by
 * serial, and by lower-cased base title) and derives display titles, matching keys and a ranking
 * number from the entry names. `parse` reads line by line. A `name` line sets the current name,
 * each later `rom (` line files that name under its crc and serial, and a new `game (` line clears
 * the name, so rom lines before the next name are skipped. For a crc or serial the first name seen
 * is kept, while the title lookup gains one entry per rom line.
 */
#include "game_db/game_db.hpp"

#include "game_db/unicode.hpp"

namespace kivrel::game_db {

namespace {

// `substr` clamps to the string's length, so a string shorter than the prefix compares unequal
// rather than throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Splits valid UTF-8 at Unicode white space.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    // `start` is npos between tokens and holds the first byte of the token being read otherwise.
    size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        size_t at = i;
        // `next` decodes one code point and moves `i` past it, so `at` keeps the byte offset where
        // that code point began.
        bool space = unicode::is_space(unicode::next(line, i));
        if (space) {
            if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(line.substr(start));
    return out;
}

// The token after the first token that is exactly `key`.
std::optional<std::string_view> after(const std::vector<std::string_view>& toks, std::string_view key) {
    for (size_t i = 0; i < toks.size(); ++i)
        if (toks[i] == key) return i + 1 < toks.size() ? std::optional(toks[i + 1]) : std::nullopt;
    return std::nullopt;
}

// Maps accented Latin-1 lower-case letters to their plain letter, with 0 meaning no folding (for
// example U+00E9 becomes 'e'). Only lower-case code points are handled, which is why `title_key`
// lowers first.
char32_t fold(char32_t c) {
    if (c >= 0xE0 && c <= 0xE5) return 'a';
    if (c == 0xE7) return 'c';
    if (c >= 0xE8 && c <= 0xEB) return 'e';
    if (c >= 0xEC && c <= 0xEF) return 'i';
    if (c == 0xF1) return 'n';
    if (c >= 0xF2 && c <= 0xF6) return 'o';
    if (c >= 0xF9 && c <= 0xFC) return 'u';
    return 0;
}

}  // namespace

std::optional<uint32_t> parse_hex32(std::string_view t) {
    // One leading plus is accepted, so "+" alone is empty and fails.
    if (starts_with(t, "+")) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<uint64_t>(d);
        // The bound is checked after every digit, so leading zeros pass ("000000001A" is 26) while
        // any value above 32 bits fails before the 64-bit total could overflow.
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

GameDb GameDb::parse(std::string_view text) {
    GameDb db;
    std::optional<std::string> name;
    size_t pos = 0;
    // Looping while `pos <= size` also reads a last line that has no newline; setting `pos` to
    // size + 1 ends the loop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (ends_with(line, "\r")) line.remove_suffix(1);
        line = unicode::trim(line);
        if (starts_with(line, "game (")) {
            name.reset();
            continue;
        }
        // Lines shorter than "name " cannot hold a name or rom entry, so a bare "name" line is
        // skipped and leaves the current name as it was.
        if (line.size() < 5) continue;
        if (starts_with(line, "name ")) {
            auto q = quoted(line.substr(5));
            // A name line without two quotes clears the name, so the rom lines after it are not
            // filed.
            name = q ? std::optional<std::string>(*q) : std::nullopt;
        } else if (starts_with(line, "rom (") && name) {
            auto toks = tokens(line);
            if (auto crc = after(toks, "crc"))
                if (auto v = parse_hex32(*crc)) db.by_crc32_.try_emplace(*v, *name);
            if (auto serial = after(toks, "serial"))
                if (auto q = quoted(*serial)) db.by_serial_.try_emplace(std::string(*q), *name);
            // Keyed by the lower-cased base name, not by `title_key`: "Tetris (World)" is filed
            // under "tetris".
            db.by_title_[unicode::to_lower(base_name(*name))].push_back(*name);
        }
    }
    return db;
}

const std::string* GameDb::by_crc32(uint32_t crc) const {
    auto it = by_crc32_.find(crc);
    return it == by_crc32_.end() ? nullptr : &it->second;
}

const std::string* GameDb::by_serial(std::string_view serial) const {
    auto it = by_serial_.find(std::string(serial));
    return it == by_serial_.end() ? nullptr : &it->second;
}

const std::vector<std::string>* GameDb::by_title(const std::string& key) const {
    auto it = by_title_.find(key);
    return it == by_title_.end() ? nullptr : &it->second;
}

// No escapes are handled: `x "Tetris (World)" y` gives `Tetris (World)`, and an unclosed quote
// gives none.
std::optional<std::string_view> quoted(std::string_view text) {
    auto a = text.find('"');
    if (a == std::string_view::npos) return std::nullopt;
    auto b = text.find('"', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    return text.substr(a + 1, b - a - 1);
}

std::string_view base_name(std::string_view name) {
    // Cuts at the earlier of " (" or " [", or nowhere when both are npos: "Tetris (World) [b]"
    // gives "Tetris".
    size_t cut = std::min(name.find(" ("), name.find(" ["));
    return unicode::trim(name.substr(0, cut));
}

std::string display_title(std::string_view name) {
    std::string_view base = base_name(name);
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t sep = base.find(" - ", pos);
        std::string_view part = base.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
        std::string p(part);
        // Each " - " part moves a trailing article to the front: "Legend of Zelda, The - Link's
        // Awakening" becomes "The Legend of Zelda" and "Link's Awakening".
        if (ends_with(part, ", The")) p = "The " + std::string(part.substr(0, part.size() - 5));
        else if (ends_with(part, ", A")) p = "A " + std::string(part.substr(0, part.size() - 3));
        else if (ends_with(part, ", An")) p = "An " + std::string(part.substr(0, part.size() - 4));
        parts.push_back(std::move(p));
        if (sep == std::string_view::npos) break;
        pos = sep + 3;
    }
    // `parts` holds at least one element even for an empty name, so indexing 0 is in range. The
    // second part is joined with ": " and later ones with " - ": "A - B - C" gives "A: B - C".
    std::string out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        out += i == 1 ? ": " : " - ";
        out += parts[i];
    }
    return out;
}

std::string title_key(std::string_view name) {
    std::string title = display_title(name);
    std::string out;
    std::string_view t = title;
    for (size_t i = 0; i < t.size();) {
        // Lowering may yield several code points, and each is handled in turn. Letters and digits
        // are kept, and any other run becomes one space, never a leading one. For example "The
        // Legend of Zelda: Link's Awakening" gives "the legend of zelda link s awakening".
        for (char32_t c : unicode::lower(unicode::next(t, i))) {
            if (char32_t f = fold(c)) {
                unicode::append(out, f);
            } else if (unicode::is_alnum(c)) {
                unicode::append(out, c);
            } else if (!out.empty() && out.back() != ' ') {
                out += ' ';
            }
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

unsigned preference(std::string_view name) {
    size_t n = base_name(name).size();
    // The tags are what follows the base name's length, so region words inside the title itself
    // are not searched.
    std::string_view tags = n <= name.size() ? name.substr(n) : std::string_view();
    auto has = [&](std::string_view s) { return tags.find(s) != std::string_view::npos; };
    unsigned quality = 0;
    // Any one marker adds 100 once, so a marked entry always scores above every unmarked one,
    // whose region part is at most 4.
    for (auto q : {"(Pirate)", "(Beta", "(Proto", "(Demo", "(Sample", "(Unl)", "(Hack", "(Kiosk", "(Debug"})
        if (has(q)) quality = 100;
    // Region adds 0 for USA, 1 for World, 2 for Europe, 3 for Japan and 4 otherwise. "Tetris
    // (Japan)" scores 3, and "Tetris (USA) (Beta)" scores 100.
    unsigned region = has("USA") ? 0 : has("World") ? 1 : has("Europe") ? 2 : has("Japan") ? 3 : 4;
    return quality + region;
}

}  // namespace kivrel::game_db
