/*
 * Builds the small drawing blocks the views share. Text is cut to a width by the window's text
 * system, then tidied so no space comes before the ellipsis. Pills, tabs, tracks and choices are
 * styled divs. tab and choice build on pill, while tabs and track wrap finished children in a
 * framed strip. tab, tabs and track also get an extra child from probe::bordered_part whenever
 * that returns one. moved steps a grid cursor, clamping at the edges rather than wrapping.
 */
#include "ui/ui.hpp"

#include <algorithm>

#include "icons/icons.hpp"
#include "probe/probe.hpp"
#include "theme/theme.hpp"

namespace kivrel::ui {
namespace {

using namespace uifw;

// Only the space of each " …" pair is erased, so "Save …" becomes "Save…". The next search starts
// at the same position, because after the erase the ellipsis sits there, and that is how every
// later pair is reached.
std::string drop_space_before_ellipsis(std::string s) {
    const std::string from = " …";
    size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) s.erase(at, 1);
    return s;
}

// The div gains the child that probe::bordered_part gives for this name and border width. When it
// gives nothing, the div comes back unchanged.
template <class D>
D with_part(D d, std::string name, float border) {
    if (auto p = probe::bordered_part(std::move(name), border)) d = std::move(d).child(std::move(*p));
    return d;
}

}  // namespace

// Only the weight is set on a default Font, and it is cut to an int, so 500.7 becomes 500. The
// text system cuts the text to max_width with "…" as the marker, and then any space before that
// marker is dropped.
std::string fit_with(std::string_view text, TextSystem& texts, float max_width, float size, float weight) {
    Font font;
    font.weight = static_cast<int>(weight);
    std::string cut = texts.truncate(text, font, size, max_width, "…");
    return drop_space_before_ellipsis(std::move(cut));
}

// The App is not used; the window's text system does all the measuring.
std::string fit(std::string_view text, Window& window, App&, float max_width, float size, float weight) {
    return fit_with(text, window.text_system(), max_width, size, weight);
}

Div pill(Div element, bool selected) {
    Div d = std::move(element).flex_none().flex().items_center().justify_center().rounded_full().font_weight(500).whitespace_nowrap();
    if (selected) return std::move(d).bg(rgb(theme::INK)).text_color(rgb(theme::SELECTED_TEXT));
    return std::move(d)
        .text_color(rgb(theme::MUTED))
        .cursor(Cursor::PointingHand)
        .hover(style().bg(rgb(theme::FRAME_BORDER)).text_color(rgb(theme::INK)));
}

// A tab is selected when its kind matches what is shown, so store=true with showing_store=true
// selects Store. At 320 or more of width it shows its text label with 12 px of side padding. Below
// that it shows an icon with 8 px of padding, drawn white when selected and muted otherwise.
Div tab(bool store, bool showing_store, float width) {
    bool selected = store == showing_store;
    bool wide = width >= 320;
    Div d = div().id(store ? "tab-store" : "tab-library");
    d = pill(std::move(d), selected).h(px(22)).text_size(px(13)).p_x(px(wide ? 12 : 8));
    const char* label = store ? "Store" : "Library";
    if (wide)
        d = std::move(d).child(label);
    else
        d = std::move(d).child(icons::icon(store ? "icons/shop.svg" : "icons/widget.svg",
                                           selected ? 0xFFFFFF : theme::MUTED, 14));
    return with_part(std::move(d), store ? "tab:store" : "tab:library", 0);
}

Div tabs(Div library_tab, Div store_tab) {
    Div d = div()
                .flex_none()
                .h(px(28))
                .flex_row()
                .items_center()
                .p(px(2))
                .gap(px(2))
                .rounded_full()
                .bg(rgb(theme::FRAME))
                .border(px(1))
                .border_color(rgb(theme::FRAME_BORDER))
                .child(std::move(library_tab))
                .child(std::move(store_tab));
    return with_part(std::move(d), "tabs", 1);
}

Div track(std::string id, std::vector<AnyElement> children) {
    Div d = div().flex_row().p(px(2)).gap(px(2)).rounded(px(8)).bg(rgb(theme::FRAME)).border(px(1)).border_color(
        rgb(theme::FRAME_BORDER));
    for (auto& c : children) d = std::move(d).child(std::move(c));
    return with_part(std::move(d), "track:" + id, 1);
}

Div message_column() {
    return div()
        .flex_grow(1)
        .flex_shrink(1)
        .flex_basis(px(0))
        .flex_col()
        .items_center()
        .justify_center()
        .pl(px(16))
        .pr(px(16));
}

Div choice(const char* name, long long index, const char* label, bool selected) {
    Div d = pill(div().id(name, index), selected);
    return std::move(d).p_y(px(3)).p_x(px(10)).rounded(px(5)).child(label);
}

// Worked case, 10 items in 4 columns (last = 9): from 9, "down" stays at 9 because 13 > 9, and
// "up" goes to 5. From 0, "left" stays at 0, and from 9 "right" stays at 9. With count 0, last is
// 0, so "right" gives 0.
size_t moved(size_t index, size_t count, size_t columns, std::string_view key) {
    size_t last = count == 0 ? 0 : count - 1;
    if (key == "up") return index >= columns ? index - columns : index;
    if (key == "down") return index + columns <= last ? index + columns : index;
    if (key == "left") return index > 0 ? index - 1 : 0;
    if (key == "right") return std::min(index + 1, last);
    return index;
}

}  // namespace kivrel::ui
