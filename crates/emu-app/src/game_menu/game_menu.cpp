/*
 * Builds the in-game menu sheet and moves its focus. The focus is one MenuPart; pick, step_back,
 * navigate and set_cheats change it and call show with the index of the scroll body's child that
 * holds the focused part. render builds the page chosen by focus.page and moves that page's
 * children straight into the scroll body, so those indices are the page's own child order. render
 * also stores the tile column count that tile_row and navigate later depend on, and every request
 * leaves through cx.emit as a GameMenuEvent.
 */
#include "game_menu/game_menu.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "icons/icons.hpp"
#include "probe/probe.hpp"
#include "theme/theme.hpp"
#include "game_menu/navigation.hpp"

namespace kivrel::game_menu {

namespace {

constexpr uint32_t INK = 0x232327;
constexpr uint32_t GREY = 0x6E6E78;
constexpr uint32_t LINE = 0xE4E4E7;
constexpr uint32_t RED = 0xC83314;

// Packs the 24-bit colour above an 8-bit alpha, so ink(10) is 0x2323270A.
uifw::Rgba ink(uint32_t alpha) { return uifw::rgba((INK << 8) | alpha); }
uifw::Rgba accent(uint32_t alpha) { return uifw::rgba((kivrel::theme::ACCENT << 8) | alpha); }

// Adds the probe's bordered part as a child only when probe::bordered_part yields one; otherwise
// the element comes back unchanged.
template <class D>
D probed(D d, std::string name, float border) {
    if (auto p = kivrel::probe::bordered_part(std::move(name), border)) d = std::move(d).child(std::move(*p));
    return d;
}

const char* tile_label(MenuTile t) {
    switch (t) {
        case MenuTile::Resume: return "Resume";
        case MenuTile::Cheats: return "Cheats";
        case MenuTile::Randomizer: return "Randomizer";
        case MenuTile::Restart: return "Restart";
        case MenuTile::Library: return "Library";
    }
    return "";
}

const char* tile_icon(MenuTile t) {
    switch (t) {
        case MenuTile::Resume: return "icons/play.svg";
        case MenuTile::Cheats: return "icons/magic-stick.svg";
        case MenuTile::Randomizer: return "icons/shuffle.svg";
        case MenuTile::Restart: return "icons/restart.svg";
        case MenuTile::Library: return "icons/widget.svg";
    }
    return "";
}


// Main and Start Over focus carry `item`, the other pages `index`, so each page keeps the field it
// uses when passing through MenuFocus.
MenuFocus to_focus(const MenuPart& p) {
    switch (p.page) {
        case MenuPage::Main: return {MenuFocus::Page::Main, p.item};
        case MenuPage::Cheats: return {MenuFocus::Page::Cheats, p.index};
        case MenuPage::StartOver: return {MenuFocus::Page::StartOver, p.item};
        case MenuPage::Randomizer: return {MenuFocus::Page::Randomizer, p.index};
    }
    return {};
}

MenuPart from_focus(const MenuFocus& f) {
    switch (f.page) {
        case MenuFocus::Page::Main: return MenuPart::tile(static_cast<MenuTile>(f.index));
        case MenuFocus::Page::Cheats: return MenuPart::cheat(f.index);
        case MenuFocus::Page::StartOver: return MenuPart::start_over(static_cast<uint8_t>(f.index));
        case MenuFocus::Page::Randomizer: return MenuPart::randomizer(f.index);
    }
    return {};
}

// The shape of a sub-page's buttons: sharing the row's width, 40 px tall, the label centred.
uifw::Div button_shape(uifw::Div d) {
    using namespace uifw;
    return std::move(d).flex_1().h(px(40)).rounded(px(10)).flex().items_center().justify_center();
}

// A full-width 40 px button of a sub-page.
uifw::Div plain_button(uifw::Div d, std::string label, uint32_t fill, uint32_t hover) {
    using namespace uifw;
    return button_shape(std::move(d))
        .text_color(rgb(INK))
        .bg(ink(fill))
        .hover(style().bg(ink(hover)))
        .child(div().child(std::move(label)));
}

// A 40 px row of a sub-page with a label and a switch at its end.
uifw::Div switch_row(uifw::Div d) {
    using namespace uifw;
    return std::move(d)
        .h(px(40))
        .p_x(px(12))
        .rounded(px(10))
        .flex_row()
        .items_center()
        .gap(px(8))
        .bg(ink(10))
        .hover(style().bg(ink(20)));
}

}  // namespace

// Only the field the page uses is compared, so a stale value in the other field never moves the
// frame.
bool MenuPart::focused_by(const MenuPart& f) const {
    if (page != f.page) return false;
    if (page == MenuPage::Main || page == MenuPage::StartOver) return item == f.item;
    return index == f.index;
}

// The sheet is the window width less 32, capped at 420, and its content 34 narrower. All tiles
// share one row when each keeps at least 64 px after 8 px gaps; five tiles fall back to three
// columns, anything else to two. At 800 px the content is 386 and five tiles get (386 - 32) / 5 =
// 70.8 each; at 300 px it is 234, five tiles take 3 columns of 72.7 and four tiles take 2 of 113.
Columns columns_for(float window_width, size_t tiles) {
    Columns c;
    c.sheet = std::min(window_width - 32, 420.0f);
    c.content = c.sheet - 34;
    float t = static_cast<float>(tiles);
    // The tiles > 0 test keeps an empty list away from the division and sends it to two columns.
    if (tiles > 0 && (c.content - 8 * (t - 1)) / t >= 64)
        c.columns = tiles;
    else if (tiles == 5 && (c.content - 16) / 3 >= 64)
        c.columns = 3;
    else
        c.columns = 2;
    float n = static_cast<float>(c.columns);
    c.tile_width = (c.content - 8 * (n - 1)) / n;
    return c;
}

std::vector<MenuTile> GameMenu::tiles() const {
    std::vector<MenuTile> t{MenuTile::Resume, MenuTile::Cheats};
    // The Randomizer tile exists only while a RandomizerRow is set, so the list has four or five
    // tiles and later positions shift by one.
    if (randomizer) t.push_back(MenuTile::Randomizer);
    t.push_back(MenuTile::Restart);
    t.push_back(MenuTile::Library);
    return t;
}

size_t GameMenu::position(MenuTile tile) const {
    auto t = tiles();
    auto it = std::find(t.begin(), t.end(), tile);
    // A tile missing from the list counts as position 0.
    return it == t.end() ? 0 : static_cast<size_t>(it - t.begin());
}

// The row is the position divided by the column count, never by zero: with five tiles in 3
// columns, Library at position 4 sits in row 1.
size_t GameMenu::tile_row(MenuTile tile) const { return position(tile) / std::max<size_t>(columns, 1); }

void GameMenu::show(size_t child) {
    shown_ = child;
    scroll.scroll_to_item(child);
}

// The focus is set before acting so the event's part stays focused unless a branch below moves it.
std::optional<GameMenuEvent> GameMenu::pick(const MenuPart& part) {
    using K = GameMenuEvent::Kind;
    focus = part;
    switch (part.page) {
        case MenuPage::Main: {
            auto tile = static_cast<MenuTile>(part.item);
            show(tile_row(tile));
            switch (tile) {
                case MenuTile::Resume: return GameMenuEvent{K::Close, 0};
                case MenuTile::Cheats:
                    focus = MenuPart::cheat(0);
                    // With no cheats, cheat(0) is the Edit button and body child 0 is the "No
                    // cheats" note, so the button is child 1.
                    show(cheats.empty() ? 1 : 0);
                    return std::nullopt;
                case MenuTile::Randomizer:
                    focus = MenuPart::randomizer(0);
                    show(0);
                    return std::nullopt;
                case MenuTile::Restart:
                    focus = MenuPart::start_over(0);
                    // Start Over's child 0 is the warning text and child 1 the button row holding
                    // Cancel.
                    show(1);
                    return std::nullopt;
                case MenuTile::Library: return GameMenuEvent{K::CloseGame, 0};
            }
            return std::nullopt;
        }
        case MenuPage::Cheats:
            // Cheat i is child i and the Edit button, index cheats.size(), follows them; the note
            // shifts both by one when there are no cheats.
            show(part.index + (cheats.empty() ? 1 : 0));
            if (part.index < cheats.size()) return GameMenuEvent{K::ToggleCheat, part.index};
            return GameMenuEvent{K::EditCheats, 0};
        case MenuPage::StartOver:
            show(1);
            // Start Over (item 1) keeps the focus and asks for the erase; Cancel returns to the
            // Restart tile.
            if (part.item == 1) return GameMenuEvent{K::EraseProgress, 0};
            focus = MenuPart::tile(MenuTile::Restart);
            show(tile_row(MenuTile::Restart));
            return std::nullopt;
        case MenuPage::Randomizer:
            // The switch row is child 0, the description child 1 and the button row child 2.
            show(part.index == 0 ? 0 : 2);
            if (part.index == 0) return GameMenuEvent{K::SwitchRandomized, 0};
            if (part.index == 1) return GameMenuEvent{K::SetUpRandomizer, 0};
            return GameMenuEvent{K::OpenSpoilerLog, 0};
    }
    return std::nullopt;
}

std::optional<GameMenuEvent> GameMenu::step_back() {
    MenuTile tile;
    switch (focus.page) {
        case MenuPage::Main: return GameMenuEvent{GameMenuEvent::Kind::Close, 0};
        case MenuPage::Cheats: tile = MenuTile::Cheats; break;
        case MenuPage::StartOver: tile = MenuTile::Restart; break;
        case MenuPage::Randomizer: tile = MenuTile::Randomizer; break;
        // Covers a page value outside the enum: nothing happens and no event is emitted.
        default: return std::nullopt;
    }
    focus = MenuPart::tile(tile);
    show(tile_row(tile));
    return std::nullopt;
}

void GameMenu::navigate(std::string_view key) {
    // The shape gives menu_move the cheat count, whether the Randomizer page and its spoiler
    // button exist, and the column count render last stored; menu_move writes the body child to
    // show into `row`.
    MenuShape shape{cheats.size(), randomizer.has_value(), randomizer && randomizer->spoiler, columns};
    size_t row = 0;
    focus = from_focus(menu_move(to_focus(focus), shape, key, row));
    show(row);
}

void GameMenu::set_cheats(std::vector<CheatRow> rows) {
    cheats = std::move(rows);
    if (focus.page == MenuPage::Cheats) {
        // Clamping to cheats.size() rather than one less keeps the Edit button reachable: focus on
        // index 5 with two new rows lands on the button at index 2.
        focus.index = std::min(focus.index, cheats.size());
        show(focus.index + (cheats.empty() ? 1 : 0));
    }
}

void GameMenu::choose(const MenuPart& part, Cx& cx) {
    if (auto e = pick(part)) cx.emit(*e);
    // Notifies even when no event is emitted, because pick may have moved the focus or the page.
    cx.notify();
}

void GameMenu::back(Cx& cx) {
    if (auto e = step_back()) cx.emit(*e);
    cx.notify();
}

std::string page_title(const GameMenu& menu) {
    switch (menu.focus.page) {
        case MenuPage::Cheats: return "Cheats";
        case MenuPage::Randomizer: return "Randomizer";
        case MenuPage::StartOver: return "Start over?";
        case MenuPage::Main: break;
    }
    return menu.title;
}

uifw::Div switch_view(bool on) {
    using namespace uifw;
    Div knob = div().size(px(16)).rounded_full().bg(rgb(0xFFFFFF)).flex_none();
    return div()
        .w(px(36))
        .h(px(22))
        .p(px(3))
        .rounded_full()
        .flex_none()
        .flex_row()
        .items_center()
        .when(on, [](Div d) { return std::move(d).justify_end(); })
        .bg(on ? rgb(kivrel::theme::ACCENT) : ink(38))
        .child(std::move(knob));
}

// The weak handle keeps the click closure from owning the menu. The border is always 2 px and only
// its colour follows focus, so focusing does not change the part's size.
uifw::Div GameMenu::part(std::string id, const MenuPart& value, Cx& cx) {
    using namespace uifw;
    bool focused = value.focused_by(focus);
    auto weak = cx.weak_entity();
    return div()
        .id(std::move(id))
        .border(px(2))
        .border_color(focused ? accent(204) : rgba(0x00000000))
        .cursor(Cursor::PointingHand)
        .on_click([weak, value](const ClickEvent&, Window&, App& app) {
            weak.update(app, [&](GameMenu& m, Cx& cx) { m.choose(value, cx); });
        });
}

uifw::AnyElement GameMenu::main_page(const Columns& c, Cx& cx) {
    using namespace uifw;
    Div body = div().flex_col().gap(px(8));
    auto list = tiles();
    // Each row of tiles is one body child, which is what tile_row's index counts.
    size_t per_row = std::max<size_t>(columns, 1);
    for (size_t start = 0; start < list.size(); start += per_row) {
        Div row = div().flex_row().gap(px(8));
        for (size_t i = start; i < std::min(list.size(), start + per_row); ++i) {
            MenuTile t = list[i];
            bool resume = t == MenuTile::Resume;
            std::string label = tile_label(t);
            Div tile = part(label, MenuPart::tile(t), cx)
                           .w(px(c.tile_width))
                           .h(px(80))
                           .flex_none()
                           .rounded(px(14))
                           .flex_col()
                           .items_center()
                           .justify_center()
                           .gap(px(8));
            if (resume)
                tile = std::move(tile).bg(rgb(kivrel::theme::ACCENT)).hover(style().opacity(0.9f));
            else
                tile = std::move(tile).bg(ink(10)).hover(style().bg(ink(20)));
            Div holder = probed(div().flex_none().child(kivrel::icons::icon(tile_icon(t), resume ? 0xFFFFFF : INK, 20)),
                                fmt::format("tile.icon:{}", label), 0);
            Div text = probed(div()
                                  .text_size(px(12))
                                  .line_height(px(12))
                                  .text_color(rgb(resume ? 0xFFFFFF : GREY))
                                  .child(label),
                              fmt::format("tile.label:{}", label), 0);
            tile = std::move(tile).child(std::move(holder)).child(std::move(text));
            row = std::move(row).child(probed(std::move(tile), fmt::format("tile:{}", label), 2));
        }
        body = std::move(body).child(std::move(row));
    }
    // The Controls section is appended after the tile rows only when either column of controls has
    // rows.
    if (!controls[0].empty() || !controls[1].empty()) {
        auto column = [](const std::vector<kivrel::key_guide::Control>& rows) {
            Div col = div().flex_col().gap(px(4)).flex_1().min_w_0();
            for (const auto& r : rows) {
                Div keys = div().flex_row().gap(px(4)).flex_none();
                for (const auto& k : r.keys)
                    keys = std::move(keys).child(div()
                                                     .px_(px(6))
                                                     .h(px(20))
                                                     .min_w(px(20))
                                                     .rounded(px(5))
                                                     .bg(ink(20))
                                                     .text_size(px(11))
                                                     .flex()
                                                     .items_center()
                                                     .justify_center()
                                                     .text_color(rgb(INK))
                                                     .child(k));
                col = std::move(col).child(div()
                                               .flex_row()
                                               .items_center()
                                               .gap(px(8))
                                               .child(std::move(keys))
                                               .child(div().text_size(px(12)).text_color(rgb(GREY)).child(r.name)));
            }
            return col;
        };
        Div hints = div().gap(px(24));
        // The two control columns sit side by side once the content is at least 300 px wide,
        // otherwise stacked.
        hints = c.content >= 300 ? std::move(hints).flex_row().items_start() : std::move(hints).flex_col();
        hints = std::move(hints).child(column(controls[0])).child(column(controls[1]));
        Div section = div()
                          .mt(px(4))
                          .pt(px(12))
                          .border_t(px(1))
                          .border_color(rgb(LINE))
                          .flex_col()
                          .gap(px(4))
                          .child(div()
                                     .text_size(px(12))
                                     .line_height(px(16))
                                     .font_weight(500)
                                     .text_color(rgb(GREY))
                                     .child("Controls"))
                          .child(std::move(hints));
        body = std::move(body).child(probed(std::move(section), "controls", 0));
    }
    return body;
}

uifw::AnyElement GameMenu::cheats_page(Cx& cx) {
    using namespace uifw;
    std::vector<AnyElement> kids;
    for (size_t i = 0; i < cheats.size(); ++i) {
        const auto& row = cheats[i];
        auto weak = cx.weak_entity();
        // Cheat rows draw their own focus frame with the same rule as focused_by instead of going
        // through part.
        Div r = switch_row(div().id("cheat", static_cast<long long>(i)))
                    .border(px(2))
                    .border_color(focus.page == MenuPage::Cheats && focus.index == i ? accent(204) : rgba(0))
                    .cursor(Cursor::PointingHand)
                    .on_click([weak, i](const ClickEvent&, Window&, App& app) {
                        weak.update(app, [&](GameMenu& m, Cx& cx) { m.choose(MenuPart::cheat(i), cx); });
                    })
                    .child(div().flex_1().min_w_0().whitespace_nowrap().overflow_hidden().text_color(rgb(INK)).child(
                        row.name))
                    .child(probed(switch_view(row.on), fmt::format("switch:{}", i), 0));
        kids.push_back(probed(std::move(r), fmt::format("row:cheat.{}", i), 2));
    }
    if (cheats.empty())
        kids.push_back(div()
                           .text_size(px(12))
                           .text_color(rgb(GREY))
                           .p_y(px(8))
                           .child("No cheats for this game yet. Add codes to its cheat file."));
    // The Edit button's part index is cheats.size(), one past the last row, matching the index
    // pick treats as EditCheats.
    Div button = plain_button(part("edit-cheats", MenuPart::cheat(cheats.size()), cx),
                              cheats.empty() ? "Add Cheats…" : "Edit Cheats…", 10, 20)
                     .flex_none();
    kids.push_back(probed(std::move(button), "button:edit-cheats", 2));
    return div().flex_col().gap(px(6)).children(std::move(kids));
}

uifw::AnyElement GameMenu::start_over_page(Cx& cx) {
    using namespace uifw;
    Div cancel = plain_button(part("cancel", MenuPart::start_over(0), cx), "Cancel", 20, 31);
    Div erase = button_shape(part("erase", MenuPart::start_over(1), cx))
                    .bg(rgb(RED))
                    .text_color(rgb(0xFFFFFF))
                    .font_weight(600)
                    .hover(style().opacity(0.9f))
                    .child(div().child("Start Over"));
    return div()
        .flex_col()
        .gap(px(12))
        .child(div()
                   .text_size(px(14))
                   .text_color(rgb(GREY))
                   .child("This erases your saved progress in this game and starts it from the very beginning."))
        .child(div()
                   .flex_row()
                   .gap(px(8))
                   .child(probed(std::move(cancel), "button:cancel", 2))
                   .child(probed(std::move(erase), "button:erase", 2)));
}

uifw::AnyElement GameMenu::randomizer_page(Cx& cx) {
    using namespace uifw;
    // With no randomizer set the page renders from a default row: off, no description, no spoiler.
    RandomizerRow r = randomizer.value_or(RandomizerRow{});
    Div row = switch_row(part("randomized", MenuPart::randomizer(0), cx))
                  .child(div().flex_1().min_w_0().text_color(rgb(INK)).child("Randomized"))
                  .child(probed(switch_view(r.on), "switch:randomized", 0));
    std::string says = r.says ? fmt::format("{}. Each has its own save.", *r.says)
                              : "Shuffles wild Pokémon, trainers and more into a second game with its own save.";
    auto button = [&](size_t index, const char* id, std::string label) {
        return probed(plain_button(part(id, MenuPart::randomizer(index), cx), std::move(label), 10, 20),
                      fmt::format("button:{}", id), 2);
    };
    // Set Up becomes New Seed once a description exists, meaning a randomized copy has been made.
    Div buttons = div().flex_row().gap(px(8)).child(button(1, "set-up", r.says ? "New Seed…" : "Set Up…"));
    // The Spoiler Log button, index 2, exists only when a spoiler log does, so navigation must
    // know about it through the shape.
    if (r.spoiler) buttons = std::move(buttons).child(button(2, "spoiler-log", "Spoiler Log"));
    return div()
        .flex_col()
        .gap(px(8))
        .child(probed(std::move(row), "row:randomized", 2))
        .child(probed(div().text_size(px(12)).text_color(rgb(GREY)).child(says), "randomizer.says", 0))
        .child(std::move(buttons));
}

uifw::AnyElement GameMenu::render(uifw::Window& window, Cx& cx) {
    using namespace uifw;
    Size size = window.viewport_size();
    Columns c = columns_for(size.width, tiles().size());
    // Stored for tile_row and navigate, which run between renders and use the width of the last
    // one.
    columns = c.columns;
    auto weak = cx.weak_entity();

    Div header = div().h(px(28)).flex_none().flex_row().items_center().gap(px(4));
    if (focus.page != MenuPage::Main) {
        Div back_button = kivrel::icons::button("back", "icons/alt-arrow-left.svg")
                              .on_click([weak](const ClickEvent&, Window&, App& app) {
                                  weak.update(app, [](GameMenu& m, Cx& cx) { m.back(cx); });
                              });
        header = std::move(header).child(probed(std::move(back_button), "button:back", 0));
    }
    header = std::move(header).child(probed(div()
                                                .flex_1()
                                                .min_w_0()
                                                .text_color(rgb(INK))
                                                .font_weight(600)
                                                .whitespace_nowrap()
                                                .overflow_hidden()
                                                .child(page_title(*this)),
                                            "menu.title", 0));

    // The page's elements are the body's children, so that scrolling to child n shows them.
    AnyElement page;
    // Each page's gap is reapplied on the body since its children are moved out of the page
    // container: 8 for the main and Randomizer pages, 6 for Cheats, 12 for Start Over.
    float gap = 8;
    switch (focus.page) {
        case MenuPage::Main: page = main_page(c, cx); break;
        case MenuPage::Cheats: page = cheats_page(cx), gap = 6; break;
        case MenuPage::StartOver: page = start_over_page(cx), gap = 12; break;
        case MenuPage::Randomizer: page = randomizer_page(cx); break;
    }
    Div body = div().id("game-menu-body").flex_col().gap(px(gap)).min_h_0().flex_shrink().overflow_y_scroll().track_scroll(
        scroll);
    // Moving the page's children up keeps the indices show passes to scroll_to_item equal to the
    // page's own child order.
    for (auto& kid : page->kids) body = std::move(body).child(std::move(kid));

    Div sheet = div()
                    .id("game-menu")
                    .w(px(c.sheet))
                    .max_h(px(size.height - 32))
                    .p(px(16))
                    .rounded(px(22))
                    .bg(rgba(0xFFFFFFF2))
                    .border(px(1))
                    .border_color(rgb(LINE))
                    .shadow({BoxShadow{rgba(0x00000040), {0, 20}, 50, -12}})
                    .text_size(px(14))
                    .flex_col()
                    .gap(px(12))
                    .child(probed(std::move(header), "menu.header", 0))
                    .child(std::move(body));
    sheet = probed(std::move(sheet), "sheet", 1);

    // Stopping mouse-down and click here keeps clicks on the sheet from reaching the backdrop,
    // whose click closes the menu.
    Div holder = div()
                     .id("game-menu-sheet")
                     .flex_col()
                     .on_mouse_down(MouseButton::Left,
                                    [](const MouseDownEvent&, Window&, App& app) { app.stop_propagation(); })
                     .on_click([](const ClickEvent&, Window&, App& app) { app.stop_propagation(); })
                     .child(std::move(sheet));
    Animation slide{std::chrono::milliseconds(280), false, ease_out_quint};
    // As the eased value e goes from 0 to 1 the sheet rises from 140 px below its place and fades
    // in over 280 ms.
    auto animated = with_animation(std::move(holder), "game-menu-slide", slide,
                                   [](Div d, float e) { return std::move(d).mt(px((1 - e) * 140)).opacity(e); });

    return div()
        .id("game-menu-backdrop")
        .absolute()
        .top(px(0))
        .left(px(0))
        .size_full()
        .bg(rgba(0x00000080))
        .flex_col()
        .justify_end()
        .items_center()
        .pb(px(16))
        .on_click([weak](const ClickEvent&, Window&, App& app) {
            // A backdrop click emits Close directly and leaves the focus as it was.
            weak.update(app, [](GameMenu&, Cx& cx) {
                cx.emit(GameMenuEvent{GameMenuEvent::Kind::Close, 0});
                cx.notify();
            });
        })
        .child(std::move(animated));
}

}  // namespace kivrel::game_menu
