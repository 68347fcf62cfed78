#pragma once
// The Guide panel's drawing pieces: its buttons, the picture tile, the tooltip view, and the
// texts its rows are made of.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu_guide/conversation.hpp"
#include "guide/answer/answer.hpp"
#include "uifw/app.hpp"
#include "uifw/element.hpp"

namespace kivrel::guide::render {

// The tooltip view: one line of text on a dark chip.
struct Tip {
    std::string text;
    uifw::AnyElement render(uifw::Window& window, uifw::Context<Tip>& cx);
    // The element a Tip draws, for the framework's tooltip builder.
    static uifw::AnyElement element(std::string text);
};

// A 28 × 28 icon button drawing the SVG at `icon` in ink colour 2.
uifw::Div icon_action(std::string name, long long number, const char* icon, const answer::Ink& ink);
// The same box around an icon element the caller made.
uifw::Div icon_button(std::string name, uifw::AnyElement icon, const answer::Ink& ink);
// A small filled text button.
uifw::Div text_button(std::string name, std::string label, const answer::Ink& ink);
// The 52 px picture tile of question rows and the shot strip.
uifw::Div thumbnail(std::string name, long long number, const answer::Ink& ink);

// A colour of the ink with another alpha.
uifw::Rgba with_alpha(const uifw::Hsla& c, float alpha);
uifw::Rgba solid(const uifw::Hsla& c);

// "Thought for {}s": the seconds rounded half away from zero, at least 1.
long long thought_seconds(std::optional<float> thought_for);
// "12s · $0.004": the seconds rounded half to even, then the cost with three decimals.
std::string meta_text(const emu_guide::conversation::Answer& answer);
// "5 Mar, 14:07" in local time; empty when the time cannot be represented.
std::string date_text(uint64_t seconds);
// The first character of a site name in full upper case; "·" for an empty name.
std::string badge_text(std::string_view site);
// The site names of the citations with neighbouring repeats dropped.
std::vector<std::string> distinct_sites(const std::vector<emu_guide::chat::Citation>& citations);
// The unfolded thinking: at most 24 lines, then "… {} more lines".
std::string thinking_text(std::string_view thinking);
// The working label's text.
std::string working_label(bool searching, bool lookups, const std::vector<std::string>& sites);
// The screenshot tooltip's text.
std::string screenshot_tip(bool full);

}  // namespace kivrel::guide::render
