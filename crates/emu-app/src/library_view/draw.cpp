/*
 * Turns platforms into their full names and short labels, and formats the library's texts: the
 * system line, line breaking bounded by a line count, and the relative played time. broken_lines
 * relies on the text system's wrap and truncate at a fixed 14 px size and joins the lines with
 * newlines.
 */
#include "library_view/draw.hpp"

#include <fmt/format.h>

#include "game_db/unicode.hpp"
#include "library_view/library_view.hpp"

namespace kivrel::library_view {

const char* platform_name(Platform p) {
    switch (p) {
        case Platform::Gb: return "Game Boy";
        case Platform::Gbc: return "Game Boy Color";
        case Platform::Gba: return "Game Boy Advance";
        case Platform::Nds: return "Nintendo DS";
        case Platform::RpgMaker: return "RPG Maker";
        case Platform::N3ds: return "Nintendo 3DS";
    }
    // Reached only for a value outside the listed enumerators, and answers an empty string.
    return "";
}

const char* platform_label(Platform p) {
    switch (p) {
        case Platform::Gb: return "GB";
        case Platform::Gbc: return "GBC";
        case Platform::Gba: return "GBA";
        case Platform::Nds: return "DS";
        case Platform::RpgMaker: return "RPG";
        case Platform::N3ds: return "3DS";
    }
    return "";
}

namespace draw {
namespace {

using kivrel::unicode::trim;

std::string drop_space_before_ellipsis(std::string s) {
    size_t at = 0;
    while ((at = s.find(" …", at)) != std::string::npos) s.erase(at, 1);
    return s;
}

}  // namespace

std::string system_line(const kivrel::library::Game& game) {
    std::string name = platform_name(game.platform);
    if (game.randomized && game.randomized->on) return fmt::format("{} · Randomized", name);
    return name;
}

std::string broken_lines(std::string_view text, size_t max_lines, uifw::TextSystem& texts, float width, float weight) {
    uifw::Font font;
    font.weight = static_cast<int>(weight);
    constexpr float SIZE = 14;
    std::string_view rest = trim(text);
    std::vector<std::string> lines;
    while (!rest.empty()) {
        // With a limit, the last allowed line is cut with an ellipsis instead of wrapped. A
        // max_lines of 1 truncates at once, and 0 also gives one cut line, since 0+1 >= 0.
        if (max_lines != std::numeric_limits<size_t>::max() && lines.size() + 1 >= max_lines) {
            lines.push_back(drop_space_before_ellipsis(texts.truncate(rest, font, SIZE, width, "…")));
            break;
        }
        auto wrapped = texts.wrap(rest, font, SIZE, width);
        size_t end = wrapped.empty() ? rest.size() : wrapped.front().end;
        // An empty wrap result or an end of 0 takes the rest whole, so each pass consumes text and
        // the loop ends.
        if (end == 0) end = rest.size();
        // The wrapper reports where the line's text ends; the next line starts after the spaces.
        lines.emplace_back(trim(rest.substr(0, end)));
        rest = trim(rest.substr(end));
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string ago(std::chrono::system_clock::time_point then, std::chrono::system_clock::time_point now) {
    // A time in the future counts as zero seconds, so it reads "just now".
    long long s = then > now ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    if (s < 60) return "just now";
    if (s < 3600) return fmt::format("{} min ago", s / 60);
    if (s < 7200) return "1 hour ago";
    if (s < 86400) return fmt::format("{} hours ago", s / 3600);
    if (s < 172800) return "yesterday";
    if (s < 604800) return fmt::format("{} days ago", s / 86400);
    if (s < 1209600) return "last week";
    if (s < 5184000) return fmt::format("{} weeks ago", s / 604800);
    // A month counts as 30 days: from 60 days (5184000 s), 5184000/2592000 gives "2 months ago";
    // below that the weeks run from 2 to 8.
    if (s < 31536000) return fmt::format("{} months ago", s / 2592000);
    return "over a year ago";
}

}  // namespace draw
}  // namespace kivrel::library_view
