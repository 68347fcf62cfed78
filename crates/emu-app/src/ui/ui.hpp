#pragma once
// Small drawing blocks shared by the views: text fitting, pills, tabs, tracks, choices, message
// columns and grid cursor steps.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "uifw/app.hpp"

namespace kivrel::ui {

// The text as it fits on one line in `max_width` at this size and weight, cut with "…"; a
// space before any "…" of the result is removed.
std::string fit(std::string_view text, uifw::Window& window, uifw::App& app, float max_width, float size, float weight);
// The same, given the text system (what fit measures with).
std::string fit_with(std::string_view text, uifw::TextSystem& texts, float max_width, float size, float weight);

// Pill look: fully rounded, centred, weight 500, no wrapping; ink fill when selected.
uifw::Div pill(uifw::Div element, bool selected);
// One tab of the Library/Store switch; an icon only below 320 pixels of width.
uifw::Div tab(bool store, bool showing_store, float width);
// The strip holding the two tabs, library first.
uifw::Div tabs(uifw::Div library_tab, uifw::Div store_tab);
// A framed row of choices.
uifw::Div track(std::string id, std::vector<uifw::AnyElement> children);
// One choice inside a track.
uifw::Div choice(const char* name, long long index, const char* label, bool selected);
// A column taking all the height left, its children centred, 16 px in from each side: a page's message.
uifw::Div message_column();

// The cursor step of a grid of `count` items in rows of `columns`: "up", "down", "left",
// "right"; never wraps; other keys leave the index.
size_t moved(size_t index, size_t count, size_t columns, std::string_view key);

}  // namespace kivrel::ui
