// Drawing of the store: header with the tabs, search field, filters and count, the virtualised
// grid of offer tiles or a state message, and the offer page.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "icons/icons.hpp"
#include "links/links.hpp"
#include "probe/probe.hpp"
#include "store_view/store_view.hpp"
#include "theme/theme.hpp"
#include "uifw/list.hpp"
#include "ui/ui.hpp"

namespace kivrel::store_view {

using namespace uifw;

namespace {

// Colours as 0xRRGGBB: INK for main text, MUTED for secondary text and icons, WASH for filled
// backgrounds and LINE for borders.
constexpr uint32_t INK = 0x232327;
constexpr uint32_t MUTED = 0x6E6E78;
constexpr uint32_t WASH = 0xF4F4F5;
constexpr uint32_t LINE = 0xE4E4E7;

// Adds the child that probe::bordered_part returns for the name, if it returns one; otherwise the
// element comes back unchanged. The names passed below, such as "header" or "offer:3", are the
// ones that function receives.
template <class D>
D part(D d, std::string name, float border = 0) {
    if (auto p = kivrel::probe::bordered_part(std::move(name), border)) d = std::move(d).child(std::move(*p));
    return d;
}

// Shifts the RGB value up a byte and puts the alpha in the low byte, giving 0xRRGGBBAA for rgba.
// alpha(INK, 20) is 0x23232714.
Rgba alpha(uint32_t rgb_value, uint8_t a) { return rgba((rgb_value << 8) | a); }
// White, with an opacity from 0 to 1 scaled to a byte and rounded: 0.8 gives 204 (0xCC) and
// 230/255 gives 230.
Rgba white(float opacity) { return rgba(0xFFFFFF00u | static_cast<uint32_t>(std::lround(opacity * 255))); }

// A triangle wave over an animation's 0 to 1 progress: 0 at both ends and 1 in the middle, so t =
// 0.25 gives 0.5. The pulsing labels use it so their opacity rises and falls smoothly within each
// cycle.
float tri(float t) { return 1 - std::fabs(2 * t - 1); }

// These are parallel tables: platform choice i uses PLATFORM_TABS[i] and PLATFORM_LABELS[i], and
// kind choice i uses KINDS[i] and KIND_LABELS[i]. The render loops count exactly 6 and 4 entries,
// so the table sizes must match those counts.
const std::optional<Platform> PLATFORM_TABS[] = {std::nullopt,  Platform::Gb,  Platform::Gbc,
                                                 Platform::Gba, Platform::Nds, Platform::N3ds};
const char* const PLATFORM_LABELS[] = {"All", "GB", "GBC", "GBA", "DS", "3DS"};
const Kind KINDS[] = {Kind::Game, Kind::Demo, Kind::Music, Kind::Tool};
const char* const KIND_LABELS[] = {"Games", "Demos", "Music", "Tools"};

}  // namespace

// Fits columns into the width less 16 px margins on each side. Each column takes 150 px plus a 12
// px gap, with one gap fewer than there are columns, hence (available + 12) / 162. The tiles then
// share the width equally, with at least one column and at least 75 px per tile. For a 1000 px
// window, available is 968, columns = floor(980 / 162) = 6, and the tile width is (968 − 60) / 6 ≈
// 151.3.
Grid grid_for(float width) {
    float available = width - 32;
    float c = std::floor((available + 12) / 162);
    Grid g;
    g.columns = c < 1 ? 1 : static_cast<size_t>(c);
    g.tile_width = std::max(75.0f, (available - static_cast<float>(g.columns - 1) * 12) / static_cast<float>(g.columns));
    return g;
}

// The page column is the viewport less 32 px, capped at 640. The picture height is three quarters
// of that width, capped at 360. At 1000 px the column is 640 wide and the picture is min(480, 360)
// = 360 high.
std::pair<float, float> page_sizes(float viewport_width) {
    float w = std::min(viewport_width - 32, 640.0f);
    return {w, std::min(w * 0.75f, 360.0f)};
}

// A fixed-size, rounded, bordered frame that shows the cached PNG only when the picture is Ready.
// Waiting, Missing or no picture at all show the platform's short label centred in the frame.
Div cover(const Picture* picture, Platform platform, float width, float height) {
    Div box = div()
                  .w(px(width))
                  .h(px(height))
                  .flex()
                  .items_center()
                  .justify_center()
                  .rounded(rems(0.375f))
                  .bg(rgb(WASH))
                  .border(px(1))
                  .border_color(rgb(LINE))
                  .overflow_hidden();
    // The image is clipped to the frame by overflow_hidden and given its own rounding to match.
    if (picture && picture->state == Picture::State::Ready)
        return std::move(box).child(img(picture->path.string()).w(px(width)).h(px(height)).rounded(px(5)));
    return std::move(box).child(
        div().text_color(rgb(MUTED)).text_size(px(13)).font_weight(500).child(std::string(short_label(platform))));
}

// ---- The screen ----

AnyElement StoreView::render(Window& window, Cx& cx) {
    // Columns and tile width are stored on the view on every frame, because grid_rows, which the
    // list calls later, reads them to split shown into rows.
    float width = window.viewport_size().width;
    Grid g = grid_for(width);
    columns = g.columns;
    tile_width = g.tile_width;

    Div root = div().size_full().flex_col().bg(
        linear_gradient(180, {rgb(0xFFFFFF), 0.3f}, {rgb(0xF6F6F7), 1.0f}));

    // Header.
    Div header = div().h(px(40)).flex_none().flex_row().items_center().pl(px(96)).pr(px(9.5f)).gap(rems(0.25f));
    header = part(std::move(header), "header");
    // The back arrow appears only while an offer page is open, and it closes that page.
    if (page) {
        header = std::move(header).child(part(kivrel::icons::button("back", "icons/alt-arrow-left.svg")
                                                  .on_click(cx.listener([](StoreView& v, const ClickEvent&, Window&, Cx& cx) {
                                                      v.close_page(cx);
                                                  })),
                                              "button:back"));
    }
    // The library tab asks the owner to close the store. The store tab only closes an open offer
    // page, which returns to the grid.
    Div library_tab = kivrel::ui::tab(false, true, width).on_click(
        cx.listener([](StoreView&, const ClickEvent&, Window&, Cx& cx) { cx.emit(StoreEvent::close()); }));
    Div store_tab = kivrel::ui::tab(true, true, width).on_click(
        cx.listener([](StoreView& v, const ClickEvent&, Window&, Cx& cx) { v.close_page(cx); }));
    Div status = div().flex_grow(1).flex_shrink(1).flex_basis(px(0)).flex_row().items_center().pl(rems(0.5f)).gap(rems(0.5f));
    // "Updating…" pulses while a load runs over offers already on screen. With no offers yet, the
    // state message says that the store is opening instead.
    if (load_task && !offers.empty()) {
        status = std::move(status).child(with_animation(
            div().text_size(rems(0.75f)).text_color(rgb(MUTED)).child("Updating…"), "updating",
            Animation{std::chrono::milliseconds(1400), true, nullptr},
            [](Div d, float t) { return std::move(d).opacity(0.45f + 0.55f * tri(t)); }));
    }
    header = std::move(header)
                 .child(kivrel::ui::tabs(std::move(library_tab), std::move(store_tab)))
                 .child(std::move(status))
                 .child(part(kivrel::icons::button("refresh", "icons/refresh.svg")
                                 .on_click(cx.listener([](StoreView& v, const ClickEvent&, Window&, Cx& cx) {
                                     // Asks for a refresh even when the cache is fresh. load
                                     // ignores the click while a load is already running.
                                     v.load(true, cx);
                                 })),
                             "button:refresh"));
    root = std::move(root).child(std::move(header));

    // An open page replaces everything below the header.
    if (page) {
        auto [offer, shot] = *page;
        return std::move(root).child(offer_page(offer, shot, width, window, cx));
    }
    return std::move(root).child(list_screen(window, cx));
}

// Builds, in order, the search field, the filters with their count, and then either the
// virtualised grid when any offer is shown or a message for the error, loading or no-match state.
AnyElement StoreView::list_screen(Window& window, Cx& cx) {
    uint32_t accent = kivrel::theme::ACCENT;
    Div body = div().flex_1().min_h_0().flex_col();

    // Search field.
    Div field = div()
                    .id("search")
                    .ml(px(16))
                    .mr(px(16))
                    .h(px(32))
                    .flex_none()
                    .flex_row()
                    .items_center()
                    .pl(px(8))
                    .pr(px(8))
                    .gap(rems(0.5f))
                    .rounded(rems(0.5f))
                    .bg(rgb(WASH))
                    .border(px(1))
                    .border_color(searching ? alpha(accent, 170) : rgba(0))
                    .cursor(Cursor::IBeam)
                    .text_size(rems(0.875f))
                    .overflow_hidden()
                    .on_click(cx.listener([](StoreView& v, const ClickEvent&, Window&, Cx& cx) {
                        // Marks the field as active, which draws the caret and the accent border.
                        v.searching = true;
                        cx.notify();
                    }));
    field = part(std::move(field), "field:search", 1);
    field = std::move(field).child(
        part(div().flex_none().child(kivrel::icons::icon("icons/magnifer.svg", MUTED, 14)), "field:search.icon"));
    auto caret = [accent] {
        // Two steps: the window draws only when the caret turns on or off.
        return with_animation(div().w(px(1.5f)).h(px(16)).bg(rgb(accent)), "caret",
                              Animation{std::chrono::milliseconds(1060), true, nullptr, 2},
                              [](Div d, float t) { return std::move(d).opacity(t < 0.5f ? 1.0f : 0.0f); });
    };
    Div query = div().flex_row().items_center().gap(px(1)).whitespace_nowrap();
    // With a query, the caret follows the text. Without one, the caret comes before the
    // placeholder, so it sits at the start of the field.
    if (!search.empty()) {
        query = std::move(query).child(div().text_color(rgb(INK)).child(search));
        if (searching) query = std::move(query).child(caret());
        query = part(std::move(query), "field:search.query");
    } else {
        if (searching) query = std::move(query).child(caret());
        // Names the catalog size once offers are loaded, for example "Search 12,345 free games:
        // just type".
        std::string placeholder = offers.empty()
                                      ? std::string("Search: just type")
                                      : fmt::format("Search {} free games: just type", thousands(offers.size()));
        query = std::move(query).child(div().text_color(rgb(MUTED)).child(std::move(placeholder)));
        query = part(std::move(query), "field:search.placeholder");
    }
    body = std::move(body).child(std::move(field).child(std::move(query))).child(div().h(px(10)).flex_none());

    // Filters and the count.
    std::vector<AnyElement> platform_choices;
    for (size_t i = 0; i < 6; ++i) {
        // A choice is drawn as chosen when the view's filter equals its table entry; for "All"
        // that entry is the empty optional.
        Div c = kivrel::ui::choice("platform", static_cast<long long>(i), PLATFORM_LABELS[i], platform == PLATFORM_TABS[i]);
        c = std::move(c).on_click(cx.listener([i](StoreView& v, const ClickEvent&, Window&, Cx& cx) {
            v.set_platform(PLATFORM_TABS[i], cx);
        }));
        platform_choices.push_back(part(std::move(c), fmt::format("segment:platform.{}", i)));
    }
    std::vector<AnyElement> kind_choices;
    for (size_t i = 0; i < 4; ++i) {
        Div c = kivrel::ui::choice("kind", static_cast<long long>(i), KIND_LABELS[i], kind == KINDS[i]);
        c = std::move(c).on_click(
            cx.listener([i](StoreView& v, const ClickEvent&, Window&, Cx& cx) { v.set_kind(KINDS[i], cx); }));
        kind_choices.push_back(part(std::move(c), fmt::format("segment:kind.{}", i)));
    }
    Div filters = div()
                      .ml(px(16))
                      .mr(px(16))
                      .flex_none()
                      .flex_row()
                      .flex_wrap()
                      .items_center()
                      .gap(rems(0.5f))
                      .text_size(rems(0.75f))
                      .child(kivrel::ui::track("platform", std::move(platform_choices)))
                      .child(kivrel::ui::track("kind", std::move(kind_choices)));
    // The count appears only once offers exist, and it counts the filtered offers. Before that the
    // state message covers the screen.
    if (!offers.empty()) {
        std::string count = shown.size() == 1 ? std::string("1 shown") : fmt::format("{} shown", thousands(shown.size()));
        filters = std::move(filters).child(
            part(div().text_size(rems(0.75f)).text_color(rgb(MUTED)).whitespace_nowrap().child(std::move(count)), "count"));
    }
    body = std::move(body).child(std::move(filters)).child(div().h(px(12)).flex_none());

    if (!shown.empty()) {
        // Rows are rounded up: 13 shown in 6 columns gives 3 rows, and the last row holds one
        // tile.
        size_t rows = (shown.size() + columns - 1) / columns;
        auto weak = cx.weak_entity();
        auto list = uniform_list("store", rows,
                                 [weak](std::pair<size_t, size_t> range, Window& w, App& app) {
                                     std::vector<AnyElement> out;
                                     // The list asks only for the visible row ranges. The callback
                                     // reaches the view through its weak handle, so once the view
                                     // is gone it returns no rows.
                                     weak.update(app, [&](StoreView& v, Cx& cx) { out = v.grid_rows(range, w, cx); });
                                     return out;
                                 })
                        .absolute()
                        .inset(px(0))
                        .track_scroll(grid_scroll);
        // The absolute list fills the flexible, relative box, which takes all the height left
        // under the filters.
        return std::move(body).child(
            part(div().relative_().flex_grow(1).flex_shrink(1).flex_basis(px(0)).min_h_0().child(std::move(list)), "grid"));
    }

    // State message.
    Div message = kivrel::ui::message_column().gap(rems(0.5f));
    auto title = [](const char* t) {
        return part(div().text_size(rems(1.25f)).text_color(rgb(INK)).child(std::string(t)), "empty.title");
    };
    auto explain = [](std::string t) {
        return div().max_w(px(360)).text_size(px(14)).text_center().text_color(rgb(MUTED)).child(std::move(t));
    };
    // The error message comes first, then loading, then no match. The Try Again button forces a
    // refresh through load.
    if (error) {
        Div retry = div()
                        .id("retry")
                        .mt(rems(0.5f))
                        .pl(px(16))
                        .pr(px(16))
                        .h(px(32))
                        .flex_row()
                        .items_center()
                        .rounded(rems(0.5f))
                        .cursor(Cursor::PointingHand)
                        .bg(rgb(accent))
                        .text_color(rgb(0xFFFFFF))
                        .text_size(rems(0.875f))
                        .font_weight(600)
                        .hover(style().opacity(0.9f))
                        .child("Try Again")
                        .on_click(cx.listener(
                            [](StoreView& v, const ClickEvent&, Window&, Cx& cx) { v.load(true, cx); }));
        message = std::move(message)
                      .child(title("Cannot reach the store"))
                      .child(explain(*error))
                      .child(part(std::move(retry), "button:retry"));
    } else if (load_task) {
        message = std::move(message)
                      .child(title("Opening the store…"))
                      .child(explain("Free homebrew from Homebrew Hub and Universal-DB"));
    } else {
        message = std::move(message)
                      .child(title("No games match"))
                      .child(explain("Press Escape to clear the search, or try another system."));
    }
    (void)window;
    return std::move(body).child(std::move(message));
}

// ---- Grid ----

std::vector<AnyElement> StoreView::grid_rows(std::pair<size_t, size_t> rows, Window& window, Cx& cx) {
    // Uses at least one column, so the row arithmetic holds even before render has set columns.
    size_t cols = std::max<size_t>(columns, 1);
    size_t selected_position = position();
    std::vector<std::string> covers;
    // Covers are gathered from the last visible tile back to the first and asked in that order.
    // The first tile's cover, asked last, is therefore the first taken from the newest-first
    // picture stack.
    for (size_t r = rows.second; r-- > rows.first;) {
        size_t first = r * cols, end = std::min((r + 1) * cols, shown.size());
        for (size_t p = end; p-- > first;) {
            const Offer& o = offers[shown[p]];
            if (!o.pictures.empty()) covers.push_back(o.pictures.front());
        }
    }
    for (const auto& c : covers) want_picture(c, cx);

    std::vector<AnyElement> out;
    for (size_t r = rows.first; r < rows.second; ++r) {
        Div row = div().flex_row().pl(px(16)).pr(px(16)).pb(px(12)).gap(px(12));
        size_t first = r * cols, end = std::min((r + 1) * cols, shown.size());
        for (size_t p = first; p < end; ++p) row = std::move(row).child(tile(p, selected_position, window, cx));
        out.push_back(std::move(row));
    }
    return out;
}

// A tile opens the offer page when clicked. Its cover carries a check badge when the offer is
// owned. Its bottom-right button is either a pulsing "Getting" label during a get, or a Get/Play
// button that is hidden until the tile is hovered or selected.
AnyElement StoreView::tile(size_t p, size_t selected_position, Window& window, Cx& cx) {
    size_t index = shown[p];
    const Offer& o = offers[index];
    std::string key = o.key();
    bool installed = owned.count(key) != 0;
    bool being_got = !getting.empty() && getting.count(key) != 0;
    const Picture* picture = nullptr;
    if (!o.pictures.empty())
        if (auto it = pictures.find(o.pictures.front()); it != pictures.end()) picture = &it->second;
    bool is_selected = p == selected_position;
    // The cover is the tile width less its 6 px padding on each side, at a 4:3 shape (height 0.75
    // × inner).
    float inner = tile_width - 12;

    Div box = div()
                  .id("offer", static_cast<long long>(p))
                  .group("tile")
                  .w(px(tile_width))
                  .flex_none()
                  .flex_col()
                  .p(px(6))
                  .gap(px(6))
                  .rounded(rems(0.5f))
                  .cursor(Cursor::PointingHand);
    // The selected tile keeps a darker wash, while the other tiles get a lighter one only on
    // hover.
    box = is_selected ? std::move(box).bg(alpha(INK, 20)) : std::move(box).hover(style().bg(alpha(INK, 15)));
    box = part(std::move(box), fmt::format("offer:{}", p));
    box = std::move(box).on_click(
        cx.listener([index](StoreView& v, const ClickEvent&, Window&, Cx& cx) { v.open_page(index, cx); }));

    Div art = div().relative_().w_full().child(cover(picture, o.platform, inner, 0.75f * inner));
    if (installed) {
        art = std::move(art).child(div()
                                       .absolute()
                                       .top(px(6))
                                       .right(px(6))
                                       .w(px(22))
                                       .h(px(22))
                                       .flex()
                                       .items_center()
                                       .justify_center()
                                       .rounded_full()
                                       .bg(white(0.8f))
                                       .child(kivrel::icons::icon("icons/check-circle.svg", INK, 16)));
    }
    Div button = div()
                     .id("get", static_cast<long long>(p))
                     .absolute()
                     .right(px(6))
                     .bottom(px(6))
                     .h(px(22))
                     .flex_none()
                     .flex_row()
                     .items_center()
                     .gap(px(4))
                     .pr(px(9))
                     .rounded_full()
                     .text_size(px(11))
                     .font_weight(600)
                     .bg(white(230.0f / 255));
    if (being_got) {
        button = std::move(button).pl(px(9)).text_color(rgb(MUTED)).child("Getting");
        art = std::move(art).child(with_animation(std::move(button), fmt::format("getting{}", p),
                                                  Animation{std::chrono::milliseconds(1100), true, nullptr},
                                                  [](Div d, float t) { return std::move(d).opacity(0.4f + 0.6f * tri(t)); }));
    } else {
        uint32_t accent = kivrel::theme::ACCENT;
        button = std::move(button)
                     .pl(px(7))
                     .text_color(rgb(INK))
                     .cursor(Cursor::PointingHand)
                     .hover(style().bg(rgb(accent)).text_color(rgb(0xFFFFFF)))
                     .opacity(is_selected ? 1.0f : 0.0f)
                     .group_hover("tile", style().opacity(1.0f))
                     .child(kivrel::icons::icon(installed ? "icons/play.svg" : "icons/download.svg", INK, 12))
                     .child(installed ? "Play" : "Get")
                     .on_click(cx.listener([index, key](StoreView& v, const ClickEvent&, Window&, Cx& cx) {
                         // Stops the click here so that the tile's own click does not open the
                         // page as well. It selects the offer, then gets it or plays it.
                         cx.stop_propagation();
                         v.selected = key;
                         v.get(index, cx);
                     }));
        art = std::move(art).child(std::move(button));
    }

    // Without developers, the subtitle names the catalog instead.
    std::string developers = o.developers.empty() ? std::string(kivrel::store::display_name(o.source)) : o.developers;
    // Title and subtitle are fitted to the inner width at the sizes and weights the rows below
    // draw them with (13/500 and 11/400).
    std::string title = kivrel::ui::fit(o.title, window, cx.app(), inner, 13, 500);
    std::string subtitle =
        kivrel::ui::fit(fmt::format("{} · {}", short_label(o.platform), developers), window, cx.app(), inner, 11, 400);
    Div text = div().w_full().flex_row().child(
        div().flex_grow(1)
            .flex_shrink(1)
            .flex_basis(px(0))
            .min_w_0()
            .flex_col()
            .child(div()
                       .h(px(18))
                       .text_size(px(13))
                       .line_height(px(18))
                       .font_weight(500)
                       .text_color(rgb(INK))
                       .whitespace_nowrap()
                       .overflow_hidden()
                       .child(std::move(title)))
            .child(div()
                       .h(px(16))
                       .text_size(px(11))
                       .line_height(px(16))
                       .text_color(rgb(MUTED))
                       .whitespace_nowrap()
                       .overflow_hidden()
                       .child(std::move(subtitle))));
    return std::move(box).child(std::move(art)).child(std::move(text));
}

// ---- Offer page ----

AnyElement StoreView::offer_page(size_t index, size_t shot, float viewport_width, Window& window, Cx& cx) {
    (void)window;
    // Draws the picture, with arrows and dots when there are two or more, then the title row with
    // its button, the tags, the description paragraphs, a facts table and the website link. All of
    // it sits in one column of the page width that scrolls on its own.
    const Offer& o = offers[index];
    std::string key = o.key();
    auto [w, h] = page_sizes(viewport_width);
    uint32_t accent = kivrel::theme::ACCENT;

    const Picture* picture = nullptr;
    // A shot index past the list, or an address not answered yet, leaves picture null, and cover
    // falls back to the platform label.
    if (shot < o.pictures.size())
        if (auto it = pictures.find(o.pictures[shot]); it != pictures.end()) picture = &it->second;
    Div shot_box = div().w_full().h(px(h)).relative_().child(cover(picture, o.platform, w, h));
    shot_box = part(std::move(shot_box), "page.shot");
    size_t count = o.pictures.size();
    if (count >= 2) {
        auto arrow = [&](const char* id, int step, bool enabled) {
            Svg icon = kivrel::icons::icon("icons/alt-arrow-left.svg", INK, 16);
            // The forward arrow is the back arrow turned half a turn.
            if (step > 0) icon = std::move(icon).with_transformation(rotate(std::numbers::pi_v<float>));
            Div a = div()
                        .id(id)
                        .w(px(28))
                        .h(px(28))
                        .rounded(px(9999))
                        .flex()
                        .items_center()
                        .justify_center()
                        .bg(white(176.0f / 255))
                        .child(std::move(icon))
                        .on_click(cx.listener([step](StoreView& v, const ClickEvent&, Window&, Cx& cx) {
                            v.step_page(step, cx);
                        }));
            // A disabled arrow only fades. Its click still calls step_page, whose bounds check
            // leaves the page as it is.
            if (enabled)
                a = std::move(a).cursor(Cursor::PointingHand).hover(style().bg(white(238.0f / 255)));
            else
                a = std::move(a).opacity(0.3f);
            return a;
        };
        shot_box = std::move(shot_box).child(div()
                                                 .absolute()
                                                 .inset(px(0))
                                                 .flex_row()
                                                 .items_center()
                                                 .justify_between()
                                                 .pl(px(8))
                                                 .pr(px(8))
                                                 .child(arrow("shot-before", -1, shot != 0))
                                                 .child(arrow("shot-after", 1, shot + 1 < count)));
    }

    Div column = div().w(px(w)).mx_auto().flex_col().gap(rems(1)).pt(px(4)).pb(px(32)).child(std::move(shot_box));
    if (count >= 2) {
        Div dots = div().flex_row().justify_center().gap(px(6));
        // At most 12 dots are drawn. With more pictures, the later ones have no dot, and no dot is
        // lit while they are shown.
        for (size_t i = 0; i < std::min<size_t>(count, 12); ++i)
            dots = std::move(dots).child(div().w(px(6)).h(px(6)).rounded(px(9999)).bg(white(i == shot ? 0.8f : 0.2f)));
        column = std::move(column).child(std::move(dots));
    }

    // Title row with the button.
    std::string subtitle = o.developers.empty() ? std::string(full_name(o.platform))
                                                : fmt::format("{} · {}", o.developers, full_name(o.platform));
    Div heading = div()
                      .flex_grow(1)
                      .flex_shrink(1)
                      .flex_basis(px(0))
                      .min_w_0()
                      .flex_col()
                      .gap(rems(0.25f))
                      .child(part(div().text_size(rems(1.25f)).font_weight(600).text_color(rgb(INK)).child(o.title),
                                  "page.title"))
                      .child(div()
                                 .text_size(rems(0.875f))
                                 .text_color(rgb(MUTED))
                                 .whitespace_nowrap()
                                 .overflow_hidden()
                                 .text_ellipsis()
                                 .child(std::move(subtitle)));
    bool is_owned = owned.count(key) != 0;
    bool is_getting = getting.count(key) != 0;
    // Play wins when the offer is owned, Getting… shows during a get, and Get is shown otherwise.
    const char* label = is_owned ? "Play" : is_getting ? "Getting…" : "Get";
    const char* icon_path = is_owned ? "icons/play.svg" : "icons/download.svg";
    Div button = div()
                     .id("get")
                     .flex_none()
                     .h(px(36))
                     .pl(px(20))
                     .pr(px(20))
                     .flex_row()
                     .items_center()
                     .justify_center()
                     .gap(rems(0.5f))
                     .rounded(rems(0.5f))
                     .font_weight(600);
    AnyElement get_button;
    // While getting, the button pulses and has no click handler, so it cannot start a second get.
    if (is_getting) {
        button = std::move(button)
                     .bg(alpha(INK, 15))
                     .text_color(rgb(MUTED))
                     .child(kivrel::icons::icon(icon_path, MUTED, 16))
                     .child(label);
        button = part(std::move(button), "button:get");
        get_button = with_animation(std::move(button), "getting-page",
                                    Animation{std::chrono::milliseconds(1100), true, nullptr},
                                    [](Div d, float t) { return std::move(d).opacity(0.5f + 0.5f * tri(t)); });
    } else {
        button = std::move(button)
                     .bg(rgb(accent))
                     .text_color(rgb(0xFFFFFF))
                     .cursor(Cursor::PointingHand)
                     .hover(style().opacity(0.9f))
                     .child(kivrel::icons::icon(icon_path, 0xFFFFFF, 16))
                     .child(label)
                     .on_click(cx.listener([index](StoreView& v, const ClickEvent&, Window&, Cx& cx) { v.get(index, cx); }));
        get_button = part(std::move(button), "button:get");
    }
    column = std::move(column).child(
        div().flex_row().items_center().gap(rems(1)).child(std::move(heading)).child(std::move(get_button)));

    if (!o.tags.empty()) {
        Div tags = div().flex_row().flex_wrap().gap(px(6));
        for (const auto& t : o.tags)
            tags = std::move(tags).child(div()
                                             .rounded(px(9999))
                                             .pt(px(2))
                                             .pb(px(2))
                                             .pl(px(8))
                                             .pr(px(8))
                                             .bg(rgb(WASH))
                                             .border(px(1))
                                             .border_color(rgb(LINE))
                                             .text_size(rems(0.75f))
                                             .text_color(rgb(MUTED))
                                             .child(t));
        column = std::move(column).child(std::move(tags));
    }
    // Each blank-line-separated paragraph of the description becomes its own block.
    for (auto& p : paragraphs(o.description))
        column = std::move(column).child(
            div().text_size(rems(0.875f)).line_height(px(20)).text_color(rgb(INK)).child(std::move(p)));

    // Rows appear only for the facts the offer has; System and From are always listed.
    std::vector<std::pair<const char*, std::string>> facts;
    facts.emplace_back("System", full_name(o.platform));
    if (!o.developers.empty()) facts.emplace_back("Made by", o.developers);
    if (o.licence) facts.emplace_back("Licence", *o.licence);
    facts.emplace_back("From", std::string(kivrel::store::display_name(o.source)));
    // Only offers whose checked flag is set get this row.
    if (o.checked) facts.emplace_back("Checked", "Starts in Corvane Emulator");
    Div block = div().flex_col();
    for (auto& [l, value] : facts)
        block = std::move(block).child(div()
                                           .flex_row()
                                           .gap(rems(0.75f))
                                           .pt(px(6))
                                           .pb(px(6))
                                           .border_t(px(1))
                                           .border_color(rgb(LINE))
                                           .text_size(rems(0.875f))
                                           .child(div().w(px(80)).flex_none().text_color(rgb(MUTED)).child(std::string(l)))
                                           .child(div()
                                                      .flex_grow(1)
                                                      .flex_shrink(1)
                                                      .flex_basis(px(0))
                                                      .min_w_0()
                                                      .text_color(rgb(INK))
                                                      .child(std::move(value))));
    column = std::move(column).child(std::move(block));

    if (o.website) {
        // The address is copied into the click handler, so opening the link does not read offers
        // later.
        std::string address = *o.website;
        column = std::move(column).child(
            div()
                .id("website")
                .flex_row()
                .items_center()
                .gap(rems(0.5f))
                .text_size(rems(0.875f))
                .text_color(rgb(MUTED))
                .hover(style().text_color(rgb(INK)))
                .cursor(Cursor::PointingHand)
                .child(kivrel::icons::icon("icons/global.svg", MUTED, 14))
                .child(div().min_w_0().whitespace_nowrap().overflow_hidden().text_ellipsis().child(address))
                .on_click(cx.listener([address](StoreView&, const ClickEvent&, Window&, Cx& cx) {
                    kivrel::links::open_web_url(cx.app(), address);
                })));
    }

    // The page scrolls on its own. page_scroll lets open_page put it back at the top for each
    // offer.
    return div()
        .id("page")
        .flex_grow(1)
        .flex_shrink(1)
        .flex_basis(px(0))
        .min_h_0()
        .overflow_y_scroll()
        .track_scroll(page_scroll)
        .child(std::move(column));
}

}  // namespace kivrel::store_view
