#pragma once
// One system's game database (a clrmamepro ".dat" text) and the rules on database names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivrel::game_db {

class GameDb {
public:
    // Builds a database from a file's text; never fails (text that is no database gives an empty one).
    static GameDb parse(std::string_view text);

    const std::string* by_crc32(uint32_t crc) const;
    const std::string* by_serial(std::string_view serial) const;
    // The names whose lower-cased base is `key`, in file order (once per ROM line).
    const std::vector<std::string>* by_title(const std::string& key) const;
    // No game at all: an empty or garbled file.
    bool empty() const { return by_title_.empty(); }

private:
    std::unordered_map<uint32_t, std::string> by_crc32_;
    std::unordered_map<std::string, std::string> by_serial_;
    std::unordered_map<std::string, std::vector<std::string>> by_title_;
};

// The text between the first two double quotes.
std::optional<std::string_view> quoted(std::string_view text);
// The text before the first " (" or " [", trimmed.
std::string_view base_name(std::string_view name);
// The readable title: articles moved to the front, the first " - " made a colon.
std::string display_title(std::string_view name);
// Lower-cased, accent-folded, punctuation-free form of the display title.
std::string title_key(std::string_view name);
// 0 (preferred) to 104: quality (prerelease, unlicensed, hacks ...) plus region.
unsigned preference(std::string_view name);

// An optional '+', then one or more hexadecimal digits of either case, fitting in 32 bits.
std::optional<uint32_t> parse_hex32(std::string_view text);

}  // namespace kivrel::game_db
