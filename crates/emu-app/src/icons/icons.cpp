/*
 * Keeps a fixed table of 32 inline SVG drawings keyed by asset path and serves it to the UI
 * framework as an asset source. list answers prefix queries, load answers exact paths, and source
 * wraps both in captureless lambdas. The icon and button helpers build elements that name these
 * paths and set the text colour the drawings' currentColor stroke takes. The table is a constexpr
 * array in static storage, so the string_views that entries and load hand out stay valid for the
 * whole program.
 */
#include "icons/icons.hpp"

#include <array>

#include "theme/theme.hpp"

namespace kivrel::icons {
namespace {

// Wraps a drawing body in the shared root element: a 24×24 viewBox, no fill, and round 1.5-wide
// strokes in currentColor. Adjacent string literals join at compile time, so each entry's svg is
// one constant string.
#define KIVREL_SVG(body)                                                                                   \
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" " \
    "stroke=\"currentColor\" stroke-width=\"1.5\" stroke-linecap=\"round\" stroke-linejoin=\"round\">" body "</svg>"

// The 32 in the type must be kept in step with the initializers and with the count the header
// states. load returns the first entry with a given path, so a repeated path would hide the later
// entry.
constexpr std::array<Entry, 32> ENTRIES{{
    {"icons/add.svg", KIVREL_SVG("<path d=\"M12 5v14M5 12h14\"/>")},
    {"icons/alt-arrow-left.svg", KIVREL_SVG("<path d=\"M15 5l-7 7 7 7\"/>")},
    {"icons/magic-stick.svg",
     KIVREL_SVG("<path d=\"M4 20L15 9M13 7l4 4\"/><path d=\"M18 3v3M16.5 4.5h3M20 9v2M19 10h2M9 3v2M8 4h2\"/>")},
    {"icons/check-circle.svg", KIVREL_SVG("<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M8.5 12.5l2.5 2.5 5-5.5\"/>")},
    {"icons/download.svg", KIVREL_SVG("<path d=\"M12 4v11M7.5 10.5L12 15l4.5-4.5M5 19h14\"/>")},
    {"icons/folder.svg", KIVREL_SVG("<path d=\"M3 7.5A1.5 1.5 0 0 1 4.5 6H9l2 2h8.5A1.5 1.5 0 0 1 21 9.5v8A1.5 1.5 0 0 1 19.5 19h-15A1.5 1.5 0 0 1 3 17.5z\"/>")},
    {"icons/global.svg",
     KIVREL_SVG("<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M3 12h18\"/><ellipse cx=\"12\" cy=\"12\" rx=\"4\" ry=\"9\"/>")},
    {"icons/widget.svg",
     KIVREL_SVG("<rect x=\"4\" y=\"4\" width=\"6.5\" height=\"6.5\" rx=\"1.5\"/><rect x=\"13.5\" y=\"4\" width=\"6.5\" height=\"6.5\" rx=\"1.5\"/>"
                "<rect x=\"4\" y=\"13.5\" width=\"6.5\" height=\"6.5\" rx=\"1.5\"/><rect x=\"13.5\" y=\"13.5\" width=\"6.5\" height=\"6.5\" rx=\"1.5\"/>")},
    {"icons/magnifer.svg", KIVREL_SVG("<circle cx=\"11\" cy=\"11\" r=\"7\"/><path d=\"M16 16l4.5 4.5\"/>")},
    {"icons/play.svg", KIVREL_SVG("<path d=\"M7 5.5v13a1 1 0 0 0 1.5.9l10.5-6.5a1 1 0 0 0 0-1.8L8.5 4.6A1 1 0 0 0 7 5.5z\"/>")},
    {"icons/refresh.svg", KIVREL_SVG("<path d=\"M20 12a8 8 0 1 1-2.3-5.7M20 4v4.5h-4.5\"/>")},
    {"icons/restart.svg", KIVREL_SVG("<path d=\"M4 12a8 8 0 1 0 2.3-5.7M4 4v4.5h4.5\"/>")},
    {"icons/settings.svg",
     KIVREL_SVG("<circle cx=\"12\" cy=\"12\" r=\"3\"/><path d=\"M12 3v2.5M12 18.5V21M3 12h2.5M18.5 12H21M5.6 5.6l1.8 1.8M16.6 16.6l1.8 1.8"
                "M5.6 18.4l1.8-1.8M16.6 7.4l1.8-1.8\"/>")},
    {"icons/shuffle.svg", KIVREL_SVG("<path d=\"M3 7h3.5c4 0 7 10 11 10H21M3 17h3.5c1.6 0 3-1.6 4.2-3.6M13.3 9.6C14.5 8.1 15.8 7 17.5 7H21"
                                     "M18.5 4.5L21 7l-2.5 2.5M18.5 14.5L21 17l-2.5 2.5\"/>")},
    {"icons/shop.svg", KIVREL_SVG("<path d=\"M4 9l1.5-5h13L20 9M4 9h16M4 9v10.5h16V9M9.5 19.5v-5h5v5\"/>")},
    {"icons/trash-bin-minimalistic.svg", KIVREL_SVG("<path d=\"M4 7h16M9.5 7V4.5h5V7M6 7l1 13h10l1-13\"/>")},
    {"icons/alt-arrow-right.svg", KIVREL_SVG("<path d=\"M9 5l7 7-7 7\"/>")},
    {"icons/alt-arrow-down.svg", KIVREL_SVG("<path d=\"M5 9l7 7 7-7\"/>")},
    {"icons/arrow-up.svg", KIVREL_SVG("<path d=\"M12 20V4M6 10l6-6 6 6\"/>")},
    {"icons/arrow-down.svg", KIVREL_SVG("<path d=\"M12 4v16M6 14l6 6 6-6\"/>")},
    {"icons/camera.svg",
     KIVREL_SVG("<path d=\"M3 8.5A1.5 1.5 0 0 1 4.5 7h3l1.5-2h6l1.5 2h3A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z\"/>"
                "<circle cx=\"12\" cy=\"13\" r=\"3.5\"/>")},
    {"icons/copy.svg", KIVREL_SVG("<rect x=\"8\" y=\"8\" width=\"12\" height=\"12\" rx=\"2\"/><path d=\"M16 8V5.5A1.5 1.5 0 0 0 14.5 4h-9A1.5 1.5 0 0 0 4 5.5v9A1.5 1.5 0 0 0 5.5 16H8\"/>")},
    {"icons/pen-new-square.svg",
     KIVREL_SVG("<path d=\"M11 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-5\"/><path d=\"M17.5 3.5l3 3L12 15H9v-3z\"/>")},
    {"icons/history.svg", KIVREL_SVG("<path d=\"M4 12a8 8 0 1 0 2.3-5.7L4 8.5M4 4v4.5h4.5M12 8v4l3 2\"/>")},
    {"icons/document-text.svg",
     KIVREL_SVG("<path d=\"M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8zM14 3v5h5M9 13h6M9 17h6\"/>")},
    {"icons/gallery-add.svg",
     KIVREL_SVG("<path d=\"M20 12v6a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h6\"/><path d=\"M4 16l4.5-4.5 4 4 2.5-2.5 5 5M18 3v6M15 6h6\"/>")},
    {"icons/hamburger-menu.svg", KIVREL_SVG("<path d=\"M4 7h16M4 12h16M4 17h16\"/>")},
    {"icons/check.svg", KIVREL_SVG("<path d=\"M5 12.5l4.5 4.5L19 7.5\"/>")},
    {"icons/window/minimize.svg", KIVREL_SVG("<path d=\"M6 12h12\"/>")},
    {"icons/window/maximize.svg", KIVREL_SVG("<rect x=\"6\" y=\"6\" width=\"12\" height=\"12\" rx=\"1\"/>")},
    {"icons/window/restore.svg",
     KIVREL_SVG("<rect x=\"6\" y=\"9\" width=\"9\" height=\"9\" rx=\"1\"/><path d=\"M9 9V6h9v9h-3\"/>")},
    {"icons/window/close.svg", KIVREL_SVG("<path d=\"M7 7l10 10M17 7L7 17\"/>")},
}};

#undef KIVREL_SVG

}  // namespace

// A view of the static array itself, in table order; nothing is copied.
std::span<const Entry> Icons::entries() { return ENTRIES; }

// An empty prefix matches every entry; "icons/window/" gives minimize, maximize, restore and
// close, in that order.
std::vector<std::string> Icons::list(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : ENTRIES)
        if (e.path.substr(0, prefix.size()) == prefix) out.emplace_back(e.path);
    return out;
}

// A linear scan with exact equality: "icons/add" without ".svg", or a path in another letter case,
// gives none.
std::optional<std::string_view> Icons::load(std::string_view path) {
    for (const auto& e : ENTRIES)
        if (e.path == path) return e.svg;
    return std::nullopt;
}

// Both lambdas only call the static members, so the source carries no state. The loader makes a
// fresh byte vector on each call.
uifw::AssetSource Icons::source() {
    return uifw::AssetSource{
        [](const std::string& prefix) { return list(prefix); },
        [](const std::string& path) -> std::optional<std::vector<uint8_t>> {
            auto bytes = load(path);
            if (!bytes) return std::nullopt;
            // Copies the SVG text byte for byte; the vector owns its copy, not a view into the
            // table.
            return std::vector<uint8_t>(bytes->begin(), bytes->end());
        }};
}

// px(size) sets both width and height. flex_none keeps the icon at that size inside a flex row.
uifw::Svg icon(const char* path, uint32_t color, float size) {
    return uifw::svg().path(path).size(uifw::px(size)).flex_none().text_color(uifw::rgb(color));
}

// The 16-pixel icon sits centred in the 28-pixel box by the flex centring on both axes.
uifw::Div button(const char* id, const char* path) {
    using namespace uifw;
    return div()
        .id(id)
        .size(px(28))
        .flex_none()
        .flex()
        .items_center()
        .justify_center()
        .cursor(Cursor::PointingHand)
        .rounded(px(8))
        .hover(style().bg(rgba((theme::INK << 8) | 15)))
        .child(icon(path, theme::INK, 16));
}

}  // namespace kivrel::icons
