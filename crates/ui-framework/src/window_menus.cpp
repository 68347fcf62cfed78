/*
 * Turns the app's menus into a panel drawn inside a window, driven by keys and the mouse. Every
 * entry point first rebuilds the drawable view with drawable_menus, so menu_, item_ and sub_item_
 * are positions in that filtered list, not in app.menus(). open moves focus into the panel and
 * remembers where to send it back, and close restores it. key_down and the mouse handlers built in
 * render move the selection through move_item and move_menu and end in choose, which closes the
 * panel and defers the action's dispatch. window_menus_button toggles the panel from a button.
 */
#include "uifw/window_menus.hpp"

#include <utility>

namespace uifw {

namespace {

// Only actions and submenus can hold the selection; separators and every other kind are stepped
// over by step_to.
bool selectable(const MenuItem& item) { return item.kind == MenuItem::Kind::Action || item.kind == MenuItem::Kind::Submenu; }

// Filters a list for drawing: OsSubmenu entries are dropped, and a separator is dropped when it
// would open the list or follow another one. Example: [Sep, A, Sep, Sep, OsSubmenu, Sep] keeps A
// and the first Sep after it during the loop, and the trailing pass then leaves [A].
std::vector<MenuItem> drawable_items(const std::vector<MenuItem>& items) {
    std::vector<MenuItem> out;
    for (const MenuItem& item : items) {
        if (item.kind == MenuItem::Kind::OsSubmenu) continue;
        if (item.kind == MenuItem::Kind::Separator && (out.empty() || out.back().kind == MenuItem::Kind::Separator))
            continue;
        // A Submenu with a null pointer is not recursed into and is copied as it stands below. A
        // real one is rebuilt from its name and its recursively filtered items alone.
        if (item.kind == MenuItem::Kind::Submenu && item.submenu) {
            Menu sub{item.submenu->name, drawable_items(item.submenu->items)};
            out.push_back(MenuItem::sub(std::move(sub)));
            continue;
        }
        out.push_back(item);
    }
    while (!out.empty() && out.back().kind == MenuItem::Kind::Separator) out.pop_back();
    return out;
}

// The next selectable index from `from` in direction `step`, wrapping; none when nothing is selectable.
std::optional<size_t> step_to(const std::vector<MenuItem>& items, std::optional<size_t> from, int step) {
    if (items.empty()) return std::nullopt;
    size_t n = items.size();
    size_t at = from ? *from : (step > 0 ? n - 1 : 0);
    for (size_t k = 0; k < n; ++k) {
        // Adding n - 1 modulo n steps back by one without going below zero in unsigned arithmetic.
        // Example: n = 4, at = 0 gives (0 + 4 + 3) % 4 = 3.
        at = (at + n + (step > 0 ? 1 : n - 1)) % n;
        if (selectable(items[at])) return at;
    }
    return std::nullopt;
}

// Panel background, text colour, colour of the right-hand shortcut labels, and background of the
// highlighted row.
const Rgba PANEL = rgb(0x26262B);
const Rgba INK = rgb(0xECECEF);
const Rgba MUTED = rgb(0x9A9AA3);
const Rgba CHOSEN = rgb(0x2F6FDB);

}  // namespace

// Menus whose items all filter away are dropped, so an index into the result can differ from the
// same menu's index in app.menus().
std::vector<Menu> drawable_menus(const std::vector<Menu>& menus) {
    std::vector<Menu> out;
    for (const Menu& m : menus) {
        Menu d{m.name, drawable_items(m.items)};
        if (!d.items.empty()) out.push_back(std::move(d));
    }
    return out;
}

// The entity starts closed, with nothing selected.
Entity<WindowMenus> WindowMenus::create(App& app) {
    return app.new_entity<WindowMenus>([](Cx&) { return WindowMenus{}; });
}

// Does nothing when no menu has drawable items. Otherwise the requested menu is clamped to the
// last one (asking for 5 with 3 menus opens index 2), and its first selectable row is preselected.
void WindowMenus::open(Window& window, Cx& cx, std::optional<FocusHandle> restore, size_t menu) {
    auto menus = drawable_menus(cx.app().menus());
    if (menus.empty()) return;
    open_ = true;
    // menus.size() - 1 cannot wrap here, because the empty case has already returned.
    menu_ = std::min(menu, menus.size() - 1);
    item_ = step_to(menus[menu_].items, std::nullopt, 1);
    sub_item_.reset();
    restore_ = std::move(restore);
    // Focus moves into the panel's own handle so its key handler receives keys; restore_ is the
    // handle close gives focus back to.
    focus_.focus(window);
    cx.notify();
}

// Calling this on a closed panel changes nothing. Focus goes back only when a restore handle was
// given at open.
void WindowMenus::close(Window& window, Cx& cx) {
    if (!open_) return;
    open_ = false;
    item_.reset();
    sub_item_.reset();
    if (restore_) restore_->focus(window);
    restore_.reset();
    cx.notify();
}

void WindowMenus::toggle(Window& window, Cx& cx, std::optional<FocusHandle> restore) {
    if (open_) close(window, cx);
    else open(window, cx, std::move(restore));
}

// While the submenu column is entered (sub_item_ set) and the current row has a submenu, stepping
// stays inside it. If nothing there is selectable, sub_item_ is left unchanged. Otherwise the
// top-level list is stepped. This does not notify; key_down does it afterwards.
void WindowMenus::move_item(int step, App& app) {
    auto menus = drawable_menus(app.menus());
    if (menu_ >= menus.size()) return;
    const auto& items = menus[menu_].items;
    if (sub_item_ && item_ && *item_ < items.size() && items[*item_].submenu) {
        if (auto to = step_to(items[*item_].submenu->items, sub_item_, step)) sub_item_ = to;
        return;
    }
    item_ = step_to(items, item_, step);
}

// Wraps across the menu titles. Example: 3 menus, menu_ = 0, step = -1 gives (0 + 3 + 2) % 3 = 2.
// The new menu's first selectable row is preselected, and the submenu column is left.
void WindowMenus::move_menu(int step, App& app) {
    auto menus = drawable_menus(app.menus());
    if (menus.empty()) return;
    menu_ = (menu_ + menus.size() + (step > 0 ? 1 : menus.size() - 1)) % menus.size();
    item_ = step_to(menus[menu_].items, std::nullopt, 1);
    sub_item_.reset();
}

// Choosing works in two phases on a submenu. The first call only enters it, selecting its first
// selectable row. The second call, with sub_item_ set, takes that row. Rows that are not actions,
// and actions with no action object, do nothing.
void WindowMenus::choose(Window& window, Cx& cx) {
    auto menus = drawable_menus(cx.app().menus());
    if (menu_ >= menus.size() || !item_ || *item_ >= menus[menu_].items.size()) return;
    const MenuItem* item = &menus[menu_].items[*item_];
    if (item->kind == MenuItem::Kind::Submenu && item->submenu) {
        if (!sub_item_) {
            // If the submenu has nothing selectable, sub_item_ stays empty and the next choose
            // tries to enter it again.
            sub_item_ = step_to(item->submenu->items, std::nullopt, 1);
            cx.notify();
            return;
        }
        if (*sub_item_ >= item->submenu->items.size()) return;
        item = &item->submenu->items[*sub_item_];
    }
    if (item->kind != MenuItem::Kind::Action || !item->action) return;
    // `item` points into the local `menus`, which ends with this call, so the action is held by
    // shared pointer for the deferred callback.
    std::shared_ptr<const Action> action = item->action;
    close(window, cx);
    // After this update: the action's handlers may update this panel's owner.
    cx.app().defer([action](App& app) { app.dispatch_menu_action(*action); });
}

// Returns false when the panel is closed or when Control, Alt or the platform key is held, so
// shortcuts reach other handlers. Escape and Left leave an entered submenu before doing anything
// else. Unrecognised keys are claimed, but no redraw is triggered for them.
bool WindowMenus::key_down(const KeyDownEvent& e, Window& window, Cx& cx) {
    if (!open_) return false;
    const Keystroke& k = e.keystroke;
    if (k.modifiers.control || k.modifiers.alt || k.modifiers.platform) return false;
    const std::string& key = k.key;
    if (key == "escape") {
        if (sub_item_) sub_item_.reset();
        else close(window, cx);
    } else if (key == "f10") {
        close(window, cx);
    } else if (key == "down" || key == "up") {
        move_item(key == "down" ? 1 : -1, cx.app());
    } else if (key == "right") {
        auto menus = drawable_menus(cx.app().menus());
        bool on_submenu = menu_ < menus.size() && item_ && *item_ < menus[menu_].items.size() &&
                          menus[menu_].items[*item_].kind == MenuItem::Kind::Submenu;
        // Here sub_item_ is empty, so choose only enters the submenu and never dispatches. Right
        // inside an entered submenu moves on to the next menu instead.
        if (on_submenu && !sub_item_) choose(window, cx);
        else move_menu(1, cx.app());
    } else if (key == "left") {
        if (sub_item_) sub_item_.reset();
        else move_menu(-1, cx.app());
    } else if (key == "enter" || key == "space") {
        choose(window, cx);
    } else {
        return true;  // the panel keeps the keys while it is open
    }
    cx.notify();
    return true;
}

// A closed panel, or one with no drawable menus, renders an empty absolute div, which takes no
// place in the layout. The rest builds the title row, the item columns, the focused panel and a
// backdrop around it.
AnyElement WindowMenus::render(Window& window, Cx& cx) {
    if (!open_) return div().absolute();
    auto menus = drawable_menus(cx.app().menus());
    if (menus.empty()) return div().absolute();
    // The app's menus can shrink while the panel is open; an index left out of range falls back to
    // the first menu.
    if (menu_ >= menus.size()) menu_ = 0;
    App& app = cx.app();
    // The click, hover and key callbacks capture this weak handle rather than the entity itself.
    auto weak = cx.weak_entity();

    Div titles = div().flex_row().gap(px(2)).p(px(4)).border_b(px(1)).border_color(rgba(0xFFFFFF1A));
    for (size_t m = 0; m < menus.size(); ++m) {
        bool chosen = m == menu_;
        titles = std::move(titles).child(
            div().id("window-menu", (long long)m).p_x(px(10)).p_y(px(5)).rounded(px(6)).whitespace_nowrap()
                .when(chosen, [](Div d) { return std::move(d).bg(rgba(0xFFFFFF1F)); })
                .hover(style().bg(rgba(0xFFFFFF14)))
                .cursor(Cursor::PointingHand)
                .on_click([weak, m](const ClickEvent&, Window&, App& a) {
                    // Unlike move_menu, a click on a title leaves no row preselected.
                    weak.update(a, [&](WindowMenus& w, Cx& c) {
                        w.menu_ = m;
                        w.item_.reset();
                        w.sub_item_.reset();
                        c.notify();
                    });
                })
                .child(menus[m].name));
    }

    // Builds one column of rows. `sub` picks the id prefix, the minimum width (180 or 240 px), and
    // which index hovering and clicking write. Separators become 1 px lines and can never be
    // selected. The right-hand text is "›" for a submenu and app.key_label otherwise.
    auto rows = [&](const std::vector<MenuItem>& items, std::optional<size_t> selected, bool sub) {
        Div list = div().flex_col().p(px(4)).min_w(px(sub ? 180 : 240));
        for (size_t i = 0; i < items.size(); ++i) {
            const MenuItem& item = items[i];
            if (item.kind == MenuItem::Kind::Separator) {
                list = std::move(list).child(div().h(px(1)).my(px(4)).mx(px(6)).bg(rgba(0xFFFFFF1A)));
                continue;
            }
            bool chosen = selected && *selected == i;
            std::string right = item.kind == MenuItem::Kind::Submenu ? std::string("›") : app.key_label(item);
            Div row = div()
                          .id(sub ? "window-submenu-item" : "window-menu-item", (long long)i)
                          .flex_row()
                          .justify_between()
                          .items_center()
                          .gap(px(24))
                          .p_x(px(10))
                          .p_y(px(5))
                          .rounded(px(6))
                          .whitespace_nowrap()
                          .when(chosen, [](Div d) { return std::move(d).bg(CHOSEN).text_color(rgb(0xFFFFFF)); })
                          .on_mouse_move([weak, i, sub](const MouseMoveEvent&, Window&, App& a) {
                              // Hovering the row that is already selected does nothing, which
                              // avoids a notify on every mouse move. The exception is a top-level
                              // row while a submenu is entered: hovering any top-level row, the
                              // same one included, leaves the submenu.
                              weak.update(a, [&](WindowMenus& w, Cx& c) {
                                  std::optional<size_t>& at = sub ? w.sub_item_ : w.item_;
                                  if (at == i && (sub || !w.sub_item_)) return;
                                  at = i;
                                  if (!sub) w.sub_item_.reset();
                                  c.notify();
                              });
                          })
                          .on_click([weak, i, sub](const ClickEvent&, Window& win, App& a) {
                              // The clicked row becomes the selection before choose runs. A
                              // top-level click clears sub_item_ first, so a submenu row is
                              // entered rather than its old sub-row taken.
                              weak.update(a, [&](WindowMenus& w, Cx& c) {
                                  if (sub) w.sub_item_ = i;
                                  else {
                                      w.item_ = i;
                                      w.sub_item_.reset();
                                  }
                                  w.choose(win, c);
                              });
                          })
                          .child(div().child(item.label))
                          .child(div().text_color(chosen ? rgb(0xFFFFFF) : MUTED).font_features({"tnum"}).child(right));
            list = std::move(list).child(std::move(row));
        }
        return list;
    };

    const auto& items = menus[menu_].items;
    Div columns = div().flex_row().items_start().child(rows(items, item_, false).flex_1());
    // The submenu column is shown whenever the selected top-level row is a submenu, even before it
    // is entered; it highlights a row only once sub_item_ is set.
    if (item_ && *item_ < items.size() && items[*item_].kind == MenuItem::Kind::Submenu && items[*item_].submenu)
        columns = std::move(columns).child(
            rows(items[*item_].submenu->items, sub_item_, true).border_l(px(1)).border_color(rgba(0xFFFFFF1A)));

    Div panel = div()
                    .id("window-menus")
                    .absolute()
                    .top(px(top))
                    .right(px(right))
                    .flex_col()
                    .bg(PANEL)
                    .text_color(INK)
                    .text_size(px(13))
                    .rounded(px(10))
                    .border(px(1))
                    .border_color(rgba(0xFFFFFF24))
                    .shadow({BoxShadow{rgba(0x00000080), {0, 8}, 24, 0}})
                    .track_focus(focus_)
                    .key_context("WindowMenus")
                    .block_mouse()
                    .on_key_down([weak](const KeyDownEvent& e, Window& win, App& a) {
                        weak.update(a, [&](WindowMenus& w, Cx& c) {
                            // Only keys that key_down claims stop propagating.
                            if (w.key_down(e, win, c)) c.stop_propagation();
                        });
                    })
                    .child(std::move(titles))
                    .child(std::move(columns));
    // Over the whole window (the view is placed last in its window's root): a click anywhere else closes
    // the panel.
    Div backdrop = div()
                       .id("window-menus-backdrop")
                       .absolute()
                       .left(px(0))
                       .top(px(0))
                       .size_full()
                       .on_mouse_down(MouseButton::Left, [weak](const MouseDownEvent&, Window& win, App& a) {
                           weak.update(a, [&](WindowMenus& w, Cx& c) { w.close(win, c); });
                       })
                       .child(std::move(panel));
    (void)window;
    return backdrop;
}

// A round button of three bars. Each click toggles the panel and passes the same captured
// `restore` handle, which close later focuses.
AnyElement window_menus_button(const Entity<WindowMenus>& menus, std::optional<FocusHandle> restore) {
    auto weak = menus.downgrade();
    Div bars = div().flex_col().gap(px(3)).items_center().justify_center();
    for (int i = 0; i < 3; ++i) bars = std::move(bars).child(div().w(px(14)).h(px(2)).rounded(px(1)).bg(rgb(0xECECEF)));
    return div()
        .id("window-menus-button")
        .size(px(30))
        .rounded_full()
        .flex()
        .items_center()
        .justify_center()
        .bg(rgba(0x202024B0))
        .hover(style().bg(rgba(0x3A3A40D0)))
        .cursor(Cursor::PointingHand)
        .on_click([weak, restore](const ClickEvent&, Window& win, App& a) {
            weak.update(a, [&](WindowMenus& w, WindowMenus::Cx& c) { w.toggle(win, c, restore); });
        })
        .child(std::move(bars));
}

}  // namespace uifw
