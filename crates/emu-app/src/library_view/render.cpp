// Drawing of the library page: header, search field, hero, platform bar, grid of import and game
// tiles, the empty page and the game menu.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "icons/icons.hpp"
#include "keys/keys.hpp"
#include "library_view/draw.hpp"
#include "library_view/library_view.hpp"
#include "probe/probe.hpp"
#include "theme/theme.hpp"
#include "uifw/list.hpp"
#include "ui/ui.hpp"

namespace kivrel::library_view {

namespace lib = kivrel::library;
using namespace uifw;

namespace {

// Adds the part that kivrel::probe::bordered_part gives for name as a child of d, and returns d
// unchanged when it gives none. Every name passed in this file, such as "tile:3" or "button:play",
// goes through here, and border is passed on as it is.
template <class D>
D part(D d, std::string name, float border = 0) {
    if (auto p = kivrel::probe::bordered_part(std::move(name), border)) d = std::move(d).child(std::move(*p));
    return d;
}

// Treats INK as a 24-bit colour and puts a in the low byte as alpha. For example, a = 20 gives the
// ink colour at 20/255, about 8% opacity.
Rgba ink_alpha(uint8_t a) { return rgba((kivrel::theme::INK << 8) | a); }

// kivrel::theme::tint gives a pair of colours for the platform. The gradient runs at 135 degrees
// from the first colour at stop 0 to the darker one at stop 1.
Background tint_gradient(Platform p) {
    auto [c, dark] = kivrel::theme::tint(p);
    return linear_gradient(135, {rgb(c), 0}, {rgb(dark), 1});
}

// The one-line name under a tile's picture.
Div tile_name(std::string text) {
    // The height equals the line height, and nowrap with overflow_hidden clips instead of
    // wrapping, so at most one line shows. Callers fit the text beforehand at the same 13 px size
    // and weight 500.
    return div()
        .h(px(18))
        .text_size(px(13))
        .line_height(px(18))
        .font_weight(500)
        .text_color(rgb(kivrel::theme::INK))
        .whitespace_nowrap()
        .overflow_hidden()
        .child(std::move(text));
}

// The muted line under a tile's name.
Div tile_line(std::string text) {
    // Same as tile_name but 16 px high at 11 px. Callers fit the text at size 11, weight 400, to
    // match.
    return div()
        .h(px(16))
        .text_size(px(11))
        .line_height(px(16))
        .text_color(rgb(kivrel::theme::MUTED))
        .whitespace_nowrap()
        .overflow_hidden()
        .child(std::move(text));
}

// An empty optional means no platform filter, so the whole library's title is shown.
const char* section_title(const std::optional<Platform>& p) {
    return p ? platform_name(*p) : "All Games";
}

}  // namespace

// Builds the 40 px top row. Of the two tabs, only the second has a click handler, and it opens the
// store. A flexible spacer pushes the settings and add buttons to the right end.
AnyElement LibraryView::header(Cx& cx) {
    Div store_tab = kivrel::ui::tab(true, false, 400).on_click(
        cx.listener([](LibraryView& v, const ClickEvent&, Window&, Cx& cx) { v.open_store(cx); }));
    Div row = div().h(px(40)).flex_none().flex_row().items_center().pl(px(96)).pr(px(8)).gap(px(4));
    row = part(std::move(row), "header");
    row = std::move(row)
              .child(kivrel::ui::tabs(kivrel::ui::tab(false, false, 400), std::move(store_tab)))
              .child(div().flex_grow(1).flex_shrink(1).flex_basis(px(0)))
              .child(part(kivrel::icons::button("settings", "icons/settings.svg")
                              .on_click(cx.listener([](LibraryView&, const ClickEvent&, Window&, Cx& cx) {
                                  // The view does not open settings itself; it only emits the
                                  // event with its other two fields empty for whoever listens.
                                  cx.emit(LibraryEvent{LibraryEvent::Kind::OpenSettings, {}, {}});
                              })),
                          "button:settings"))
              .child(part(kivrel::icons::button("add", "icons/add.svg")
                              .on_click(cx.listener([](LibraryView&, const ClickEvent&, Window&, Cx& cx) {
                                  // Emits the same AddGames event as the empty page's "Add Games"
                                  // button.
                                  cx.emit(LibraryEvent{LibraryEvent::Kind::AddGames, {}, {}});
                              })),
                          "button:add"));
    return row;
}

// The border takes the accent colour at alpha 170 while search_active is set, and the frame border
// otherwise. The caret is placed before the placeholder or after the query.
AnyElement LibraryView::search_field(Cx& cx) {
    uint32_t accent = kivrel::theme::ACCENT;
    Div field = div()
                    .id("search")
                    .h(px(32))
                    .flex_none()
                    .ml(px(16))
                    .mr(px(16))
                    .mb(px(12))
                    .flex_row()
                    .items_center()
                    .gap(px(8))
                    .pl(px(8))
                    .pr(px(8))
                    .rounded(px(8))
                    .bg(rgb(kivrel::theme::FRAME))
                    .border(px(1))
                    .border_color(search_active ? rgba((accent << 8) | 170) : rgb(kivrel::theme::FRAME_BORDER))
                    .cursor(Cursor::IBeam)
                    .text_size(px(14))
                    .overflow_hidden()
                    .on_click(cx.listener([](LibraryView& v, const ClickEvent&, Window&, Cx& cx) {
                        // A click only marks the search active; the query text is not touched
                        // here. notify redraws the field with its accent border and caret.
                        v.search_active = true;
                        cx.notify();
                    }));
    field = part(std::move(field), "field:search", 1);
    Div icon_box = div().flex_none().child(kivrel::icons::icon("icons/magnifer.svg", kivrel::theme::MUTED, 14));
    field = std::move(field).child(part(std::move(icon_box), "field:search.icon"));

    // Built as a function so a fresh caret can go on either side of the text. The step function
    // shows it for the first 530 ms of each 1060 ms cycle and hides it for the other 530 ms.
    auto caret = [accent] {
        Div c = div().w(px(1.5f)).h(px(16)).bg(rgb(accent));
        // Two steps: the window draws only when the caret turns on or off.
        return with_animation(std::move(c), "caret",
                              Animation{std::chrono::milliseconds(1060), true, nullptr, 2},
                              [](Div d, float p) { return std::move(d).opacity(p < 0.5f ? 1.0f : 0.0f); });
    };
    Div text = div().flex_row().items_center().gap(px(1)).whitespace_nowrap();
    // With an empty query the caret stands before the placeholder, so it marks where typing
    // starts.
    if (search_active && search.empty()) text = std::move(text).child(caret());
    if (!search.empty()) {
        text = std::move(text).child(div().text_color(rgb(kivrel::theme::INK)).child(search));
    } else {
        // The placeholder counts the whole library, not the filtered list. 0 games gives "Search:
        // just type", 1 the singular form, and 42 gives "Search 42 games: just type".
        size_t c = library.size();
        std::string placeholder = c == 0   ? "Search: just type"
                                  : c == 1 ? "Search 1 game: just type"
                                           : fmt::format("Search {} games: just type", c);
        text = std::move(text).child(div().text_color(rgb(kivrel::theme::MUTED)).child(std::move(placeholder)));
    }
    // With a query the caret follows the last typed character instead.
    if (search_active && !search.empty()) text = std::move(text).child(caret());
    // The probe name tells the placeholder apart from a typed query.
    text = part(std::move(text), search.empty() ? "field:search.placeholder" : "field:search.query");
    return std::move(field).child(std::move(text));
}

// index is the game's place in the shown list, not in the library. The Pictures are copied, so an
// absent entry becomes an empty set and nothing below depends on the pointer.
AnyElement LibraryView::tile(size_t index, const Game& game, bool is_chosen, Window& window, Cx& cx, float w) {
    const Pictures* found = pictures_of(game.path);
    Pictures pics = found ? *found : Pictures{};
    long long i = static_cast<long long>(index);
    Div t = div()
                .id("game", i)
                .group("game")
                .w(px(w))
                .flex_none()
                .flex_col()
                .p(px(6))
                .gap(px(6))
                .rounded(rems(0.5f))
                .cursor(Cursor::PointingHand);
    // The chosen tile keeps a 20-alpha ink background. Other tiles get a lighter 15-alpha one only
    // on hover.
    if (is_chosen)
        t = std::move(t).bg(ink_alpha(20));
    else
        t = std::move(t).hover(style().bg(ink_alpha(15)));
    // Copied so each listener holds its own path rather than a reference to game.
    fs::path path = game.path;
    t = std::move(t)
            .on_click(cx.listener([path](LibraryView& v, const ClickEvent& e, Window&, Cx& cx) {
                // Any click chooses the game. A click count of two or more also emits play, so a
                // double click chooses and starts it.
                v.chosen = path;
                if (e.click_count() >= 2) cx.emit(LibraryEvent::play(path));
                cx.notify();
            }))
            .on_mouse_down(MouseButton::Right, cx.listener([path](LibraryView& v, const MouseDownEvent& e, Window&, Cx& cx) {
                // Right-button down opens the menu at the pointer's position.
                v.open_menu(path, e.position, cx);
            }));
    t = part(std::move(t), fmt::format("tile:{}", index));
    // Only the chosen tile gets this invisible canvas, which covers the tile. In prepaint it
    // writes the tile's bounds into chosen_bounds, which render cleared beforehand. The "beyond"
    // canvas fills that cell only when this one did not run.
    if (is_chosen) {
        Canvas recorder;
        recorder = std::move(recorder).absolute().top(px(0)).left(px(0)).right(px(0)).bottom(px(0));
        recorder.on_prepaint = [cell = chosen_bounds](Bounds b, Window&, App&) { *cell = b; };
        t = std::move(t).child(std::move(recorder));
    }

    // The art square is the tile's width less its 6 px padding on each side. For example, w = 120
    // gives 108.
    float art_side = w - 12;
    Div holder = div().relative_().w_full().h(px(art_side)).flex_none();
    // Picture order is box art first, then the resume picture, and otherwise a drawn cover with
    // the platform tint.
    if (pics.box_art) {
        holder = std::move(holder).child(img(pics.box_art->string()).w_full().h(px(art_side)).rounded(px(8)).object_fit(ObjectFit::Contain));
    } else if (pics.resume_picture) {
        holder = std::move(holder).child(img(*pics.resume_picture).w_full().h(px(art_side)).rounded(px(8)).object_fit(ObjectFit::Contain));
    } else {
        Div cover = div()
                        .relative_()
                        .w_full()
                        .h(px(art_side))
                        .rounded(px(8))
                        .overflow_hidden()
                        .bg(tint_gradient(game.platform))
                        .border(px(1))
                        .border_color(ink_alpha(20));
        if (pics.icon) {
            // The icon takes 46% of the art side. With art_side 108 that is about 49.7 px, centred
            // in the cover.
            float side = 0.46f * art_side;
            cover = std::move(cover).child(div().absolute().inset(px(0)).flex_row().items_center().justify_center().child(
                img(pics.icon->string()).w(px(side)).h(px(side)).object_fit(ObjectFit::Contain)));
        } else {
            // The art is w - 12 wide and the lettering is inset 10 px on each side, so it has w -
            // 32. At most three lines are kept, broken at weight 600.
            std::string lines = draw::broken_lines(game.title, 3, window.text_system(), w - 32, 600);
            Div lettering = div().absolute().top(px(36)).left(px(10)).right(px(10)).text_size(px(14)).line_height(px(18))
                                .font_weight(600).text_color(rgb(0xFFFFFF));
            size_t start = 0;
            // Splits lines at each newline into one div per line. An empty string adds none, and
            // the loop ends after the last segment, which has no newline after it.
            while (start <= lines.size() && !lines.empty()) {
                size_t nl = lines.find('\n', start);
                lettering = std::move(lettering).child(div().child(lines.substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
                if (nl == std::string::npos) break;
                start = nl + 1;
            }
            cover = std::move(cover).child(std::move(lettering));
        }
        // Platform badge in the cover's top-left corner, drawn on a translucent black pill.
        cover = std::move(cover).child(div()
                                           .absolute()
                                           .top(px(10))
                                           .left(px(10))
                                           .h(px(18))
                                           .pl(px(6))
                                           .pr(px(6))
                                           .flex_row()
                                           .items_center()
                                           .rounded(px(5))
                                           .bg(rgba(0x00000047))
                                           .text_size(px(10))
                                           .font_weight(600)
                                           .text_color(rgba(0xFFFFFFD9))
                                           .child(platform_label(game.platform)));
        holder = std::move(holder).child(std::move(cover));
    }
    // Round accent button in the art's bottom-right corner that starts the game directly.
    Div play = div()
                   .id("play", i)
                   .w(px(30))
                   .h(px(30))
                   .flex_row()
                   .items_center()
                   .justify_center()
                   .rounded_full()
                   .cursor(Cursor::PointingHand)
                   .bg(rgb(kivrel::theme::ACCENT))
                   .shadow({BoxShadow{rgba(0x0000001A), {0, 4}, 6, -1}, BoxShadow{rgba(0x0000001A), {0, 2}, 4, -2}})
                   .hover(style().opacity(0.9f))
                   .on_click(cx.listener([path](LibraryView& v, const ClickEvent&, Window&, Cx& cx) {
                       // Stops the click here so the tile's own handler does not also run. That
                       // handler would choose the game again and, on a double click, emit a second
                       // play.
                       cx.stop_propagation();
                       v.chosen = path;
                       cx.emit(LibraryEvent::play(path));
                   }))
                   .child(kivrel::icons::icon("icons/play.svg", 0xFFFFFF, 14));
    // Only the chosen tile's button gets the probe name, so the name stays unique among the tiles.
    if (is_chosen) play = part(std::move(play), "button:play");
    Div wrapper = div().absolute().right(px(8)).bottom(px(8)).child(std::move(play));
    // On other tiles the button is hidden until the pointer is over the tile's "game" group, which
    // was set on the tile at its creation.
    if (!is_chosen) wrapper = std::move(wrapper).opacity(0).group_hover("game", style().opacity(1));
    holder = std::move(holder).child(std::move(wrapper));
    holder = part(std::move(holder), fmt::format("tile.art:{}", index));
    t = std::move(t).child(std::move(holder));

    // Fitted to w - 13 at the same 13 px, weight 500 that tile_name draws with, so the fitted text
    // fits its single line.
    Div title = tile_name(kivrel::ui::fit(game.title, window, cx.app(), w - 13, 13, 500));
    title = part(std::move(title), fmt::format("tile.title:{}", index));
    Div second = tile_line(kivrel::ui::fit(draw::system_line(game), window, cx.app(), w - 13, 11, 400));
    // A zero basis with min_w_0 lets the column shrink below its text's width, so the clipping in
    // tile_name takes effect.
    Div column = div().flex_grow(1).flex_shrink(1).flex_basis(px(0)).min_w_0().flex_col().child(std::move(title)).child(std::move(second));
    return std::move(t).child(div().w_full().flex_row().child(std::move(column)));
}

// Large banner for one game with its title, system line and a Resume button, at the page's content
// width w.
AnyElement LibraryView::hero(const Game& game, Window& window, Cx& cx, float w) {
    const Pictures* found = pictures_of(game.path);
    Pictures pics = found ? *found : Pictures{};
    // The height is 44% of the width, kept within 156 to 232. For example, w = 400 gives 176, and
    // w = 800 gives 352, held at 232.
    float h = std::clamp(0.44f * w, 156.0f, 232.0f);
    float side = h - 32;
    // Side art needs no resume picture, a box art or icon, and 220 px left for text after the
    // margins and the square. At w = 600: side 200 and 552 - 200 = 352, so it shows. At w = 400:
    // side 144 and 352 - 144 = 208, so it does not.
    bool side_art = !pics.resume_picture && (pics.box_art || pics.icon) && (w - 48) - side >= 220;
    // The square's width plus a 16 px gap is taken from the text column, which already leaves 16
    // px on each side.
    float reserved = side_art ? side + 16 : 0;
    float column_width = w - 32 - reserved;
    std::string second = draw::system_line(game);
    // Appends how long ago the game was played, when that is known.
    if (pics.played) second = fmt::format("{} · Played {}", second, draw::ago(*pics.played, std::chrono::system_clock::now()));
    fs::path path = game.path;

    Div box = div()
                  .id("hero")
                  .relative_()
                  .ml(px(16))
                  .mr(px(16))
                  .mb(px(16))
                  .h(px(h))
                  .flex_none()
                  .rounded(px(14))
                  .overflow_hidden()
                  .bg(tint_gradient(game.platform))
                  .on_mouse_down(MouseButton::Right, cx.listener([path](LibraryView& v, const MouseDownEvent& e, Window&, Cx& cx) {
                      v.open_menu(path, e.position, cx);
                  }));
    // A resume picture fills the whole banner behind the overlays, cropped to cover it.
    if (pics.resume_picture)
        box = std::move(box).child(img(*pics.resume_picture).absolute().inset(px(0)).size_full().object_fit(ObjectFit::Cover));
    // Two dark overlays: one deepens toward the bottom, the other fades from the left edge to
    // clear at 70%. Together they darken the bottom-left corner, where the white text column sits.
    box = std::move(box)
              .child(div().absolute().inset(px(0)).bg(linear_gradient(180, {rgba(0x00000000), 0.2f}, {rgba(0x000000E0), 1})))
              .child(div().absolute().inset(px(0)).bg(linear_gradient(90, {rgba(0x00000080), 0}, {rgba(0x00000000), 0.7f})));
    if (side_art) {
        // side_art guarantees that at least one of the two exists; box art is preferred.
        fs::path file = pics.box_art ? *pics.box_art : *pics.icon;
        box = std::move(box).child(div().absolute().top(px(16)).right(px(16)).w(px(side)).h(px(side)).child(
            img(file.string()).size_full().rounded(px(8)).object_fit(ObjectFit::Contain)));
    }
    // The title is fitted to column_width at 20 px, weight 600, to match this div's font, and
    // clipped to one line.
    Div title = div()
                    .text_size(px(20))
                    .line_height(px(26))
                    .font_weight(600)
                    .text_color(rgb(0xFFFFFF))
                    .whitespace_nowrap()
                    .overflow_hidden()
                    .child(kivrel::ui::fit(game.title, window, cx.app(), column_width, 20, 600));
    title = part(std::move(title), "hero.title");
    Div resume = div()
                     .id("resume")
                     .flex_none()
                     .h(px(32))
                     .flex_row()
                     .items_center()
                     .gap(px(6))
                     .pl(px(12))
                     .pr(px(16))
                     .rounded_full()
                     .cursor(Cursor::PointingHand)
                     .bg(rgb(kivrel::theme::ACCENT))
                     .text_size(px(13))
                     .font_weight(600)
                     .text_color(rgb(0xFFFFFF))
                     .hover(style().opacity(0.9f))
                     .on_click(cx.listener([path](LibraryView& v, const ClickEvent&, Window&, Cx& cx) {
                         v.chosen = path;
                         cx.emit(LibraryEvent::play(path));
                     }))
                     .child(kivrel::icons::icon("icons/play.svg", 0xFFFFFF, 14))
                     .child("Resume");
    resume = part(std::move(resume), "button:resume");
    Div column = div()
                     .absolute()
                     .bottom(px(16))
                     .left(px(16))
                     .w(px(column_width))
                     .flex_col()
                     .child(div().text_size(px(11)).font_weight(600).text_color(rgba(0xFFFFFFB3)).child("CONTINUE PLAYING"))
                     .child(std::move(title))
                     .child(div()
                                .text_size(px(12))
                                .text_color(rgba(0xFFFFFFB3))
                                .whitespace_nowrap()
                                .overflow_hidden()
                                .child(kivrel::ui::fit(second, window, cx.app(), column_width, 12, 400)))
                     .child(div().mt(px(12)).flex_row().child(std::move(resume)));
    // The 1 px ink border sits on the banner's edge. The last child is an 8 px white ring just
    // outside it, whose radius 22 is the banner's 14 plus the ring's width.
    box = std::move(box)
              .child(std::move(column))
              .child(div().absolute().inset(px(0)).rounded(px(14)).border(px(1)).border_color(ink_alpha(24)))
              .child(div().absolute().inset(px(-8)).rounded(px(22)).border(px(8)).border_color(rgb(0xFFFFFF)));
    return part(std::move(box), "hero");
}

// Placeholder tile for a game being added, with the same outer size and padding as a game tile. b
// is the progress track's length: the art's w - 12 less the track's 10 px insets on each side.
AnyElement LibraryView::import_tile(uint64_t id, const Adding& a, Window& window, float w) {
    float art_side = w - 12;
    float b = w - 32;
    Div icon = div().flex_none().child(kivrel::icons::icon("icons/download.svg", kivrel::theme::MUTED, 24));
    // The opacity follows a triangle over each 1600 ms: 0.45 at the start, 1 at the halfway point,
    // and back to 0.45.
    auto pulsing = with_animation(std::move(icon), "adding.icon", Animation{std::chrono::milliseconds(1600), true, nullptr},
                                  [](Div d, float p) { return std::move(d).opacity(0.45f + 0.55f * (1 - std::fabs(2 * p - 1))); });
    // The counters are atomics and are loaded with relaxed order, as they are only displayed.
    // Without progress both are 0.
    uint64_t total = a.progress ? a.progress->total.load(std::memory_order_relaxed) : 0;
    uint64_t done = a.progress ? a.progress->done.load(std::memory_order_relaxed) : 0;
    // done is clamped to total, so the ratio stays within 0 to 1, and a zero total counts as 1.
    // For example, done 30 of total 120 gives 0.25.
    double ratio = total > 0 ? static_cast<double>(std::min(done, total)) / static_cast<double>(total) : 1.0;
    Div track = div().absolute().left(px(10)).right(px(10)).bottom(px(10)).h(px(4)).rounded_full().bg(ink_alpha(31));
    // A filling bar is drawn only for an archive with a known total that is not yet done, and it
    // is at least 4 px wide. With b = 88 and a ratio of 0.25, the fill is 22 px.
    if (kivrel::archive::is_archive(a.path) && total > 0 && ratio < 1) {
        float fill = std::max(static_cast<float>(b * ratio), 4.0f);
        track = std::move(track).child(div().absolute().top(px(0)).bottom(px(0)).left(px(0)).w(px(fill)).rounded_full()
                                           .bg(rgb(kivrel::theme::INK)));
    } else {
        // Otherwise a block 30% of the track's length slides back and forth. The triangle x is
        // eased by smoothstep and scaled to the free 0.7b. For example, p = 0.25 gives x = 0.5, s
        // = 0.5, left = 0.35b.
        Div block = div().absolute().top(px(0)).bottom(px(0)).w(px(0.3f * b)).rounded_full().bg(rgb(kivrel::theme::INK));
        track = std::move(track).child(with_animation(
            std::move(block), "adding.bar", Animation{std::chrono::milliseconds(1600), true, nullptr}, [b](Div d, float p) {
                float x = 1 - std::fabs(2 * p - 1);
                float s = x * x * (3 - 2 * x);
                return std::move(d).left(px(s * (b - 0.3f * b)));
            }));
    }
    Div art = div()
                  .relative_()
                  .size_full()
                  .rounded(px(8))
                  .overflow_hidden()
                  .bg(linear_gradient(135, {rgb(kivrel::theme::FRAME), 0}, {rgb(0xFFFFFF), 1}))
                  .border(px(1))
                  .border_color(ink_alpha(20))
                  .child(div().absolute().inset(px(0)).flex_row().items_center().justify_center().child(std::move(pulsing)))
                  .child(std::move(track));
    // The tile id is the import's own id, so it stays the same across frames while the import
    // runs.
    Div t = div().id("adding", static_cast<long long>(id)).w(px(w)).flex_none().flex_col().p(px(6)).gap(px(6));
    t = part(std::move(t), fmt::format("adding:{}", id));
    t = std::move(t).child(div().w_full().h(px(art_side)).flex_none().child(std::move(art)));
    // Fits through the window's text system at the same sizes tile_name and tile_line draw with.
    Div name = tile_name(kivrel::ui::fit_with(a.name, window.text_system(), w - 13, 13, 500));
    Div stage = tile_line(kivrel::ui::fit_with(a.stage(), window.text_system(), w - 13, 11, 400));
    Div column = div().flex_grow(1).flex_shrink(1).flex_basis(px(0)).min_w_0().flex_col().child(std::move(name)).child(
        part(std::move(stage), fmt::format("adding.stage:{}", id)));
    t = std::move(t).child(div().w_full().flex_row().child(std::move(column)));
    return t;
}

namespace {

// One row of the empty library's picture: two small outline shapes.
Div shapes(uint32_t first, uint32_t second, bool round_first) {
    // Each shape is a 13 px square with a 2 px outline, either fully round or with 3 px corners.
    auto shape = [](uint32_t color, bool round) {
        Div d = div().w(px(13)).h(px(13)).border(px(2)).border_color(rgb(color));
        return round ? std::move(d).rounded_full() : std::move(d).rounded(px(3));
    };
    // The second shape takes the opposite roundness from the first, so each row pairs a circle
    // with a square.
    return div().flex_row().gap(px(5)).child(shape(first, round_first)).child(shape(second, !round_first));
}

// The column of the empty and the reading page, raised a little above the middle.
Div message_column() { return kivrel::ui::message_column().pb(px(40)); }

}  // namespace

// Shown by render while the file is still being read and the library is empty.
AnyElement LibraryView::reading_page() {
    return message_column().child(
        part(div().text_size(px(14)).text_color(rgb(kivrel::theme::MUTED)).child("Reading the library…"), "reading.title"));
}

// Page shown when there is nothing to list. When the library has games, the filter matched none of
// them; when it has none, the page offers ways to add some.
AnyElement LibraryView::empty_page(Window& window, Cx& cx) {
    Size size = window.viewport_size();
    bool any = !library.empty();
    // Below a 400 px viewport height the picture and the "Add Games" button are left out.
    bool tall = size.height >= 400;
    Div page = message_column().gap(px(8));
    if (tall) {
        // A magnifier stands for no search match, and four coloured shapes stand for an empty
        // library.
        if (any)
            page = std::move(page).child(div()
                                             .mb(px(8))
                                             .w(px(56))
                                             .h(px(56))
                                             .rounded_full()
                                             .bg(rgb(kivrel::theme::FRAME))
                                             .border(px(1))
                                             .border_color(rgb(kivrel::theme::FRAME_BORDER))
                                             .flex_row()
                                             .items_center()
                                             .justify_center()
                                             .child(kivrel::icons::icon("icons/magnifer.svg", kivrel::theme::MUTED, 24)));
        else
            page = std::move(page).child(div()
                                             .mb(px(8))
                                             .w(px(56))
                                             .h(px(56))
                                             .rounded(px(14))
                                             .bg(rgb(0xFFFFFF))
                                             .border(px(1))
                                             .border_color(rgb(kivrel::theme::FRAME_BORDER))
                                             .flex_col()
                                             .items_center()
                                             .justify_center()
                                             .gap(px(5))
                                             .child(shapes(0xE5484D, 0x1F9FE8, true))
                                             .child(shapes(0x4FAE4C, 0xF0A020, false)));
    }
    page = std::move(page).child(part(div().text_size(px(20)).font_weight(600).text_color(rgb(kivrel::theme::INK))
                                          .child(any ? "No games match" : "No games yet"),
                                      "empty.title"));
    if (!any) {
        auto shape = [](Div d) {
            return std::move(d).h(px(36)).pl(px(18)).pr(px(18)).flex_row().items_center().gap(px(8)).rounded_full()
                .cursor(Cursor::PointingHand).text_size(px(14)).font_weight(600);
        };
        Div buttons = div().flex_row().flex_wrap().justify_center().gap(px(8)).mt(px(4)).mb(px(4));
        buttons = std::move(buttons).child(
            shape(div().id("browse-store"))
                .bg(rgb(kivrel::theme::ACCENT))
                .text_color(rgb(0xFFFFFF))
                .hover(style().opacity(0.9f))
                .on_click(cx.listener([](LibraryView& v, const ClickEvent&, Window&, Cx& cx) { v.open_store(cx); }))
                .child(kivrel::icons::icon("icons/shop.svg", 0xFFFFFF, 16))
                .child("Browse the Store"));
        // The second button shows only on a tall window, so a short window keeps the store button
        // alone.
        if (tall)
            buttons = std::move(buttons).child(
                shape(div().id("add-games"))
                    .bg(rgb(kivrel::theme::FRAME))
                    .border(px(1))
                    .border_color(rgb(kivrel::theme::FRAME_BORDER))
                    .text_color(rgb(kivrel::theme::INK))
                    .hover(style().bg(rgb(0xE5E5E7)))
                    .on_click(cx.listener([](LibraryView&, const ClickEvent&, Window&, Cx& cx) {
                        cx.emit(LibraryEvent{LibraryEvent::Kind::AddGames, {}, {}});
                    }))
                    .child(kivrel::icons::icon("icons/add.svg", kivrel::theme::INK, 16))
                    .child("Add Games"));
        page = std::move(page).child(std::move(buttons));
    }
    // The empty-library hint names the add shortcut as the keys module renders it for this
    // platform.
    std::string hint = any ? std::string("Press Escape to clear the search.")
                           : fmt::format("Get free homebrew games from the store, add your own with + or {}, or drop a "
                                         ".gb, .gbc, .gba, .nds or .3ds file, a .zip, .7z or .rar of one, a ROM-hack "
                                         "patch, or an RPG Maker game's folder, here.",
                                         kivrel::keys::shortcut("secondary-shift-a"));
    // There is no line limit here. The width is the viewport less 32, but never more than 320.
    std::string lines = draw::broken_lines(hint, std::numeric_limits<size_t>::max(), window.text_system(),
                                           std::min(size.width - 32, 320.0f), 400);
    Div hint_box = div().text_size(px(14)).text_center().text_color(rgb(kivrel::theme::MUTED)).flex_col().items_center();
    size_t start = 0;
    // Unlike the tile lettering loop, this always adds at least one line, even for an empty
    // string.
    for (;;) {
        size_t nl = lines.find('\n', start);
        hint_box = std::move(hint_box).child(div().whitespace_nowrap().child(
            lines.substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return std::move(page).child(part(std::move(hint_box), "empty.hint"));
}

namespace draw {

// A menu row with icon, label and optional trailing text. A disabled row is drawn in the muted
// colour and gets neither pointer cursor nor hover.
Div menu_action(const char* id, const char* icon, std::string label, std::optional<std::string> trailing, uint32_t color,
                bool enabled) {
    uint32_t shown = enabled ? color : kivrel::theme::MUTED;
    Div row = div()
                  .id(id)
                  .h(px(32))
                  .flex_row()
                  .items_center()
                  .gap(px(10))
                  .pl(px(8))
                  .pr(px(8))
                  .rounded(px(5))
                  .text_size(px(13))
                  .text_color(rgb(shown));
    // The hover background is the row's own colour at alpha 26, about 10% opacity.
    if (enabled) row = std::move(row).cursor(Cursor::PointingHand).hover(style().bg(rgba((color << 8) | 26)));
    row = std::move(row)
              .child(kivrel::icons::icon(icon, shown, 16))
              .child(div().flex_grow(1).flex_shrink(1).flex_basis(px(0)).min_w_0().child(std::move(label)));
    // Trailing text such as a shortcut or "On"/"Off" is drawn smaller and muted at the right end.
    if (trailing) row = std::move(row).child(div().text_size(px(12)).text_color(rgb(kivrel::theme::MUTED)).child(std::move(*trailing)));
    return row;
}

}  // namespace draw

// facts is empty until the game's details are known, and those rows then show "…". missing is set
// only once facts exist and say the file was not found.
AnyElement LibraryView::game_menu(const Game& game, const std::optional<Facts>& facts, Window& window, Cx& cx) {
    const Pictures* found = pictures_of(game.path);
    Pictures pics = found ? *found : Pictures{};
    fs::path path = game.path;
    bool missing = facts && !facts->found;
    constexpr uint32_t WARN = 0xC83314;
    auto separator = [] { return div().h(px(1)).mt(px(4)).mb(px(4)).ml(px(8)).mr(px(8)).flex_none().bg(rgb(kivrel::theme::FRAME_BORDER)); };

    // Header: the picture square and the title with its system line.
    auto tinted = [&] {
        return div().size_full().rounded(px(5)).bg(tint_gradient(game.platform)).border(px(1)).border_color(ink_alpha(20))
            .flex_row().items_center().justify_center();
    };
    Div square = div().w(px(44)).h(px(44)).flex_none();
    // Same picture order as the tile, but a resume picture is cropped to cover the square here.
    if (pics.box_art)
        square = std::move(square).child(img(pics.box_art->string()).size_full().rounded(px(5)).object_fit(ObjectFit::Contain));
    else if (pics.resume_picture)
        square = std::move(square).child(img(*pics.resume_picture).size_full().rounded(px(5)).object_fit(ObjectFit::Cover));
    else if (pics.icon)
        square = std::move(square).child(tinted().child(img(pics.icon->string()).w(px(26.4f)).h(px(26.4f)).object_fit(ObjectFit::Contain)));
    else
        square = std::move(square).child(tinted().text_size(px(10)).font_weight(600).text_color(rgba(0xFFFFFFD9)).child(platform_label(game.platform)));
    std::string system = draw::system_line(game);
    // A serial, when the game has one, follows the system line after a dot.
    if (game.serial) system = fmt::format("{} · {}", system, *game.serial);
    // Fitted to 179 px inside the 180 px column, at the title's 13 px and weight 600.
    Div title = div().text_size(px(13)).line_height(px(18)).font_weight(600).whitespace_nowrap().overflow_hidden()
                    .child(kivrel::ui::fit(game.title, window, cx.app(), 179, 13, 600));
    Div header = div().flex_row().items_center().p(px(8)).gap(px(10)).child(std::move(square)).child(
        div().w(px(180)).flex_col().gap(px(2))
            .child(part(std::move(title), "menu.title"))
            .child(div().text_size(px(11)).line_height(px(16)).text_color(rgb(kivrel::theme::MUTED)).whitespace_nowrap()
                       .overflow_hidden().child(kivrel::ui::fit(system, window, cx.app(), 179, 11, 400))));

    // Facts.
    auto now = std::chrono::system_clock::now();
    std::vector<std::tuple<std::string, std::string, uint32_t>> rows;
    // A game with no played time shows "Never" as its last played value.
    rows.emplace_back("Last played", pics.played ? draw::ago(*pics.played, now) : "Never", kivrel::theme::INK);
    rows.emplace_back("Play time", play_time_text(game.play_time), kivrel::theme::INK);
    // The in-game save row is left out for RpgMaker and N3ds games, and the save-states row only
    // for RpgMaker.
    if (game.platform != Platform::RpgMaker && game.platform != Platform::N3ds)
        rows.emplace_back("In-game save", !facts ? "…" : facts->save_time ? draw::ago(*facts->save_time, now) : "None",
                          kivrel::theme::INK);
    if (game.platform != Platform::RpgMaker)
        rows.emplace_back("Save states", facts ? states_text(facts->states, facts->script_states) : "…", kivrel::theme::INK);
    // A missing file replaces the size row with a warning-coloured "Missing".
    if (missing)
        rows.emplace_back("File", "Missing", WARN);
    else
        rows.emplace_back("Size", facts ? size_text(facts->size) : "…", kivrel::theme::INK);
    Div list = div().flex_col().pt(px(4)).pb(px(4)).pl(px(8)).pr(px(8)).text_size(px(12));
    // Each fact row gets a probe name built from its label.
    for (auto& [label, value, color] : rows) {
        Div row = div().h(px(22)).flex_row().items_center().justify_between()
                      .child(div().text_color(rgb(kivrel::theme::MUTED)).child(label))
                      .child(div().text_color(rgb(color)).child(value));
        list = std::move(list).child(part(std::move(row), fmt::format("menu.fact:{}", label)));
    }

    // Actions.
    auto action = [&](const char* id, const char* icon, std::string label, std::optional<std::string> trailing,
                      uint32_t color, bool enabled, const char* probe, auto click) {
        // The click handler is attached only when the action is enabled, so a disabled row does
        // nothing.
        Div row = draw::menu_action(id, icon, std::move(label), std::move(trailing), color, enabled);
        if (enabled) row = std::move(row).on_click(cx.listener(click));
        return part(std::move(row), fmt::format("menu.action:{}", probe));
    };
    // Left and right presses inside the card stop here and do not reach the shade behind it, which
    // would otherwise close the menu.
    Div card = div()
                   .id("game-menu")
                   .w(px(264))
                   .flex_col()
                   .p(px(6))
                   .bg(rgb(0xFFFFFF))
                   .rounded(px(12))
                   .border(px(1))
                   .border_color(ink_alpha(31))
                   .shadow_lg()
                   .text_color(rgb(kivrel::theme::INK))
                   .block_mouse()
                   .on_mouse_down(MouseButton::Left, [](const MouseDownEvent&, Window&, App& app) { app.stop_propagation(); })
                   .on_mouse_down(MouseButton::Right, [](const MouseDownEvent&, Window&, App& app) { app.stop_propagation(); });
    card = part(std::move(card), "menu", 1);
    card = std::move(card).child(std::move(header)).child(separator()).child(std::move(list)).child(separator());
    // Play is disabled when the file is missing. The label reads "Resume" for a game played
    // before.
    card = std::move(card).child(action("menu-play", "icons/play.svg", pics.played ? "Resume" : "Play", "↩",
                                        kivrel::theme::INK, !missing, "play",
                                        [path](LibraryView& v, const ClickEvent&, Window&, Cx& cx) {
                                            // The menu closes and the game is chosen before play
                                            // is emitted.
                                            v.menu.reset();
                                            v.chosen = path;
                                            cx.emit(LibraryEvent::play(path));
                                            cx.notify();
                                        }));
    // Reveal is disabled when the file is missing, like Play.
    card = std::move(card).child(action("menu-reveal", "icons/folder.svg", REVEAL_LABEL, std::nullopt, kivrel::theme::INK,
                                        !missing, "reveal", [path](LibraryView& v, const ClickEvent&, Window&, Cx& cx) {
                                            cx.app().reveal_path(path.string());
                                            v.menu.reset();
                                            cx.notify();
                                        }));
    // Shared by "New Seed…" and "Randomize…". It closes the menu before emitting.
    auto randomize = [path](LibraryView& v, const ClickEvent&, Window&, Cx& cx) {
        v.menu.reset();
        cx.notify();
        cx.emit(LibraryEvent::randomize(path));
    };
    // A randomized game gets an on/off switch and a new-seed action. Any other game gets
    // "Randomize…" only once facts say it can be randomized.
    if (game.randomized) {
        bool on = game.randomized->on;
        card = std::move(card).child(action("menu-randomized", "icons/shuffle.svg", "Randomized", on ? "On" : "Off",
                                            kivrel::theme::INK, true, "randomized",
                                            [path, on](LibraryView& v, const ClickEvent&, Window&, Cx& cx) {
                                                // Switching keeps the menu up: its position is kept,
                                                // and the menu is reopened there. If the menu is
                                                // already gone it reopens at (0, 0).
                                                uifw::Point at = v.menu ? v.menu->position : uifw::Point{0, 0};
                                                v.switch_randomized(path, !on, cx);
                                                v.open_menu(path, at, cx);
                                            }));
        card = std::move(card).child(action("menu-randomize", "icons/refresh.svg", "New Seed…", std::nullopt,
                                            kivrel::theme::INK, true, "randomize", randomize));
    } else if (facts && facts->randomizable) {
        card = std::move(card).child(action("menu-randomize", "icons/shuffle.svg", "Randomize…", std::nullopt,
                                            kivrel::theme::INK, true, "randomize", randomize));
    }
    card = std::move(card).child(separator());
    // Remove stays enabled even for a missing file.
    card = std::move(card).child(action("menu-remove", "icons/trash-bin-minimalistic.svg", "Remove from Library",
                                        kivrel::keys::shortcut("secondary-backspace"), WARN, true, "remove",
                                        [path](LibraryView& v, const ClickEvent&, Window&, Cx& cx) { v.remove(path, cx); }));
    return card;
}

// With the store open, only the store's view is drawn. Otherwise render rebuilds the grid
// description that grid_item reads for each list item.
AnyElement LibraryView::render(Window& window, Cx& cx) {
    if (store_open && store) return uifw::view(store->view);
    Size size = window.viewport_size();
    float W = size.width, H = size.height;
    // Each column takes 132 px: a 120 px tile and a 12 px gap, with 32 px of margins and one gap
    // fewer than columns. W = 1000 gives floor(980 / 132) = 7 columns and t = (968 - 72) / 7 =
    // 128. W = 100 gives 1 column of 68 px, never under 60.
    size_t n = std::max<size_t>(1, static_cast<size_t>(std::floor((W - 32 + 12) / 132)));
    float t = std::max(60.0f, (W - 32 - 12 * static_cast<float>(n - 1)) / static_cast<float>(n));
    float content = W - 32;
    columns = n;

    // The games stay as they are while the page is built: the index is checked once.
    (void)index();
    // Sets index_held_ for as long as render runs. The destructor clears it at every return, the
    // early ones included.
    struct Hold {
        const LibraryView& v;
        explicit Hold(const LibraryView& v) : v(v) { v.index_held_ = true; }
        ~Hold() { v.index_held_ = false; }
    } hold(*this);
    Grid g;
    g.choices = choices();
    // A platform that is no longer among the choices falls back to showing all.
    if (std::find(g.choices.begin(), g.choices.end(), platform) == g.choices.end()) platform.reset();

    g.games = shown_list();
    const auto& games = *g.games;
    // chosen is re-synced to the game at the chosen index, or cleared when nothing is shown.
    g.at = chosen_at(games);
    if (games.empty())
        chosen.reset();
    else
        chosen = games[g.at]->path;
    // Cleared every frame so that only this frame's recorder or beyond canvas fills it.
    chosen_bounds->reset();

    // Imports show only with no search, and only once they have run 250 ms. The started <= now
    // check keeps a later start from underflowing the difference.
    if (search.empty()) {
        Instant now = cx.app().now();
        for (const auto& [id, a] : adding)
            if (a.started <= now && now - a.started >= std::chrono::milliseconds(250)) g.imports.emplace_back(id, &a);
    }
    // The count of import tiles before the first game tile.
    tiles_before = g.imports.size();

    Div root = div()
                   .size_full()
                   .flex_col()
                   .relative_()
                   .text_color(rgb(kivrel::theme::INK))
                   .bg(linear_gradient(180, {rgb(0xFFFFFF), 0.3f}, {rgb(0xF6F6F7), 1}));
    root = std::move(root).child(header(cx)).child(search_field(cx));

    // Nothing to list: the stored grid is emptied and any pending reveal dropped.
    if (games.empty() && g.imports.empty()) {
        grid = {};
        reveal = Reveal::None;
        // While the file is read, an empty library only means that its first games are not in yet.
        if (!loaded_ && library.empty()) return std::move(root).child(reading_page());
        return std::move(root).child(empty_page(window, cx));
    }

    // The list's items: the hero, the platform bar and the section title, then one item per row of tiles.
    if (H >= 468 && search.empty() && !platform && !library.empty()) g.hero = last_played_game();
    g.columns = n;
    g.tile = t;
    g.content = content;
    // The items above the rows: hero when shown, platform bar when there are choices, and always
    // the section title. With both, before is 3.
    g.before = (g.hero ? 1 : 0) + (g.choices.empty() ? 0 : 1) + 1;
    // Imports and games share rows, rounded up. For example, 2 imports and 15 games at 7 columns
    // fill (17 + 6) / 7 = 3 rows.
    g.rows = (g.imports.size() + games.size() + n - 1) / n;
    rows_before = g.before;
    size_t items = g.before + g.rows;
    Shape shape{items, g.before, g.hero != nullptr, !g.choices.empty(), W};
    if (!(shape == grid_shape)) {
        // Heights measured for another shape no longer hold; the top item stays where it was (the
        // end when it is gone).
        uifw::ListOffset top = scroll.logical_scroll_top();
        // The list is rebuilt for the new item count before the kept top is restored.
        scroll.reset(items);
        scroll.scroll_to(top);
        grid_shape = shape;
    }
    // For the chosen game the row counts imports first. With before 3, 2 imports, at 12 and 7
    // columns, the target is item 3 + 14 / 7 = 5. Any other reveal goes to the first row of tiles.
    if (reveal == Reveal::Chosen && !games.empty())
        scroll.scroll_to_reveal_item(g.before + (g.imports.size() + g.at) / n);
    else if (reveal != Reveal::None)
        scroll.scroll_to_reveal_item(g.before);
    // A reveal is used once; the next frame keeps the scroll where it is.
    reveal = Reveal::None;
    grid = std::move(g);

    auto weak = cx.weak_entity();
    // Rows are built lazily through the weak handle. Once the view is gone, an empty element is
    // returned.
    List rows = uifw::list(scroll, [weak](size_t ix, Window& w, App& app) {
                    AnyElement out;
                    (void)weak.update(app, [&](LibraryView& v, Cx& cx) { out = v.grid_item(ix, w, cx); });
                    return out;
                })
                    .absolute()
                    .inset(px(0))
                    .pb(px(4));
    // The chosen tile's bounds when its row was not built: the rows are alike, so it lies a whole
    // number of rows from any row that was.
    Canvas beyond;
    // A zero-size canvas kept only for its prepaint hook.
    beyond = std::move(beyond).absolute().top(px(0)).left(px(0)).w(px(0)).h(px(0));
    if (!grid.games->empty()) {
        // Places the chosen tile as grid_item does: imports first, 16 px margin and 12 px gaps.
        // With 2 imports and at 12 in 7 columns, place is 14, in column 0 two rows below the
        // first, at x = 16.
        size_t place = grid.imports.size() + grid.at;
        size_t row = grid.before + place / n;
        float x = 16 + static_cast<float>(place % n) * (t + 12);
        beyond.on_prepaint = [cell = chosen_bounds, list = scroll, row, x, t, first = grid.before](Bounds, Window&, App&) {
            // If the chosen tile's own recorder already ran, its bounds are kept.
            if (*cell) return;
            auto [from, to] = list.visible_range();
            // Takes the first visible tile row that has bounds. Its height, which includes the
            // row's 12 px bottom padding, serves as the pitch. With that row at y 400, a pitch of
            // 200 and the chosen row 3 rows above, y is -200.
            for (size_t i = std::max(from, first); i < to; ++i) {
                auto b = list.bounds_for_item(i);
                if (!b) continue;
                float pitch = b->size.height;
                float y = b->origin.y + (static_cast<float>(row) - static_cast<float>(i)) * pitch;
                *cell = Bounds{{b->origin.x + x, y}, {t, pitch - 12}};
                return;
            }
        };
    }
    Div body = div()
                   .id("library")
                   .relative_()
                   .flex_grow(1)
                   .flex_shrink(1)
                   .flex_basis(px(0))
                   .min_h_0()
                   .child(std::move(rows))
                   .child(std::move(beyond));
    root = std::move(root).child(part(std::move(body), "grid"));

    // Shows the game menu when one is open. If no game has the menu's path any longer, the menu is
    // dropped instead.
    if (menu) {
        // The first game at the menu's path.
        auto at = library.find(menu->path);
        if (!at) {
            menu.reset();
        } else {
            // Closing twice does nothing and makes no second redraw.
            auto close = [](LibraryView& v, Cx& cx) {
                if (!v.menu) return;
                v.menu.reset();
                cx.notify();
            };
            // Covers the page under the menu. Any press or scroll wheel outside the card closes
            // the menu.
            Div shade = div()
                            .id("menu-shade")
                            .absolute()
                            .inset(px(0))
                            .block_mouse()
                            .on_mouse_down(MouseButton::Left, cx.listener([close](LibraryView& v, const MouseDownEvent&, Window&, Cx& cx) { close(v, cx); }))
                            .on_mouse_down(MouseButton::Right, cx.listener([close](LibraryView& v, const MouseDownEvent&, Window&, Cx& cx) { close(v, cx); }))
                            .on_scroll_wheel(cx.listener([close](LibraryView& v, const ScrollWheelEvent&, Window&, Cx& cx) { close(v, cx); }));
            // The menu is built from a copy, so it does not hold a reference into the library.
            Game copy = library[*at];
            // The card's 16 px padding is offset by moving the anchor back 16 px, so the card's
            // corner lands at the pointer.
            root = std::move(root).child(std::move(shade)).child(
                anchored().position({menu->position.x - 16, menu->position.y - 16}).child(
                    div().p(px(16)).child(game_menu(copy, menu->facts, window, cx))));
        }
    }
    return root;
}

// Items come in the order hero, platform bar and section title, with the first two only when
// present, then the rows. at counts each present item, so without a hero item 0 is the platform
// bar.
AnyElement LibraryView::grid_item(size_t ix, Window& window, Cx& cx) {
    const Grid& g = grid;
    size_t at = 0;
    // The items above the rows keep their margins inside a column, as in the page's own column.
    auto column = [](AnyElement e) { return div().flex_col().child(std::move(e)); };
    if (g.hero && ix == at++) return column(hero(*g.hero, window, cx, g.content));
    if (!g.choices.empty() && ix == at++) {
        std::vector<AnyElement> segments;
        for (size_t i = 0; i < g.choices.size(); ++i) {
            auto choice = g.choices[i];
            // An empty choice stands for all platforms and is labelled "All". A segment is
            // selected when it equals the current platform.
            Div seg = kivrel::ui::choice("platform", static_cast<long long>(i), choice ? platform_label(*choice) : "All",
                                         choice == platform)
                          .on_click(cx.listener([choice](LibraryView& v, const ClickEvent&, Window&, Cx& cx) {
                              v.set_platform(choice, cx);
                          }));
            segments.emplace_back(part(std::move(seg), fmt::format("segment:platform.{}", i)));
        }
        return column(div().mr(px(16)).mb(px(14)).ml(px(16)).flex_none().text_size(rems(0.75f)).child(
            kivrel::ui::track("platform", std::move(segments))));
    }
    if (ix == at++) {
        // For example, 1 game and no imports gives "1 game", no games and 2 imports "2 adding",
        // and 5 games and 2 imports "5 games · 2 adding".
        size_t m = g.games->size(), k = g.imports.size();
        std::string games_part = m == 1 ? "1 game" : fmt::format("{} games", m);
        std::string count = k == 0 ? games_part : m == 0 ? fmt::format("{} adding", k) : fmt::format("{} · {} adding", games_part, k);
        return column(div().mr(px(16)).mb(px(8)).ml(px(16)).flex_none().flex_row().items_end().gap(rems(0.5f))
            .child(part(div().text_size(px(15)).font_weight(600).text_color(rgb(kivrel::theme::INK))
                            .child(search.empty() ? section_title(platform) : "Results"),
                        "section.title"))
            .child(div().text_size(px(12)).text_color(rgb(kivrel::theme::MUTED)).pb(px(1)).child(std::move(count))));
    }
    // A row of tiles: imports first, then games.
    size_t start = (ix - g.before) * g.columns;
    // The last row may hold fewer tiles than there are columns.
    size_t end = std::min(g.imports.size() + g.games->size(), start + g.columns);
    Div row = div().flex_none().flex_row().pr(px(16)).pb(px(12)).pl(px(16)).gap(px(12));
    for (size_t j = start; j < end; ++j) {
        // Places below the import count are imports; the rest are games, offset by that count.
        if (j < g.imports.size()) {
            row = std::move(row).child(import_tile(g.imports[j].first, *g.imports[j].second, window, g.tile));
        } else {
            size_t i = j - g.imports.size();
            // i is the game's place in the shown list, which is also what the tile's probe names
            // use. The tile is chosen when i equals the chosen index.
            row = std::move(row).child(tile(i, *(*g.games)[i], i == g.at, window, cx, g.tile));
        }
    }
    return row;
}

}  // namespace kivrel::library_view
