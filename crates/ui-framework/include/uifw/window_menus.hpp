#pragma once
// The application's menus drawn inside a window, for desktops whose windows carry no global menu bar
// (GNOME and KDE applications put them behind a button in the title area). The panel shows the menus'
// names in a row and the chosen menu's items below, each with the label of its key binding; a submenu
// opens beside its item. Up and Down move between items, Left and Right between menus (or into and
// out of a submenu), Enter or Space chooses, Escape steps back and closes. The platform's own
// submenus (macOS's Services) are left out.

#include <cstddef>
#include <optional>

#include "uifw/app.hpp"
#include "uifw/element.hpp"

namespace uifw {

class WindowMenus {
public:
    using Cx = Context<WindowMenus>;

    static Entity<WindowMenus> create(App& app);

    bool is_open() const { return open_; }
    // Opens on the first menu (or `menu`) with keyboard focus on the panel; `restore` gets the focus back
    // when the panel closes.
    void open(Window& window, Cx& cx, std::optional<FocusHandle> restore = std::nullopt, size_t menu = 0);
    void close(Window& window, Cx& cx);
    void toggle(Window& window, Cx& cx, std::optional<FocusHandle> restore = std::nullopt);

    // Handles a key while open; true when the key was the panel's.
    bool key_down(const KeyDownEvent& e, Window& window, Cx& cx);

    // While open, a window-sized layer holding the panel (`top` px below the window's top, `right` px
    // from its right edge); place the view as the last child of the window's root so that it lies over
    // everything. Closed, an empty element out of the layout.
    AnyElement render(Window& window, Cx& cx);
    float top = 44;
    float right = 8;

    // Position of the selection: the menu, the item in it, and the item in its open submenu.
    size_t menu_index() const { return menu_; }
    std::optional<size_t> item_index() const { return item_; }
    std::optional<size_t> submenu_item_index() const { return sub_item_; }

private:
    void choose(Window& window, Cx& cx);
    void move_item(int step, App& app);
    void move_menu(int step, App& app);

    bool open_ = false;
    size_t menu_ = 0;
    std::optional<size_t> item_;
    std::optional<size_t> sub_item_;  // set while the selected item's submenu is entered
    FocusHandle focus_;
    std::optional<FocusHandle> restore_;
};

// The menus as drawn: the platform's own submenus left out and the separators around them folded.
std::vector<Menu> drawable_menus(const std::vector<Menu>& menus);

// The round "≡" button that opens and closes the panel (id "window-menus-button").
AnyElement window_menus_button(const Entity<WindowMenus>& menus, std::optional<FocusHandle> restore = std::nullopt);

}  // namespace uifw
