#pragma once
// Text helpers of the library's drawing: the platform line, bounded line breaking and "Played …".

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "library/library.hpp"
#include "uifw/element.hpp"
#include "uifw/text.hpp"

namespace kivrel::library_view::draw {

// The platform name, with " · Randomized" while the game's randomized copy is played.
std::string system_line(const kivrel::library::Game& game);
// The text broken into at most `max_lines` lines of `width` px at 14 px (the last one cut with
// "…"), joined by "\n". SIZE_MAX means no limit.
std::string broken_lines(std::string_view text, size_t max_lines, uifw::TextSystem& texts, float width, float weight);
// How long ago `then` was: "just now", "{} min ago", … "over a year ago".
std::string ago(std::chrono::system_clock::time_point then, std::chrono::system_clock::time_point now);
// One action row of the game menu: icon, label and an optional trailing text, greyed and inert
// when disabled.
uifw::Div menu_action(const char* id, const char* icon, std::string label, std::optional<std::string> trailing,
                      uint32_t color, bool enabled);

}  // namespace kivrel::library_view::draw
