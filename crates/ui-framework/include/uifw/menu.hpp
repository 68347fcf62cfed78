#pragma once
// The menu bar as a model: labels come from the key map; nothing draws it on Linux.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "uifw/action.hpp"

namespace uifw {

struct Menu;

struct MenuItem {
    enum class Kind { Separator, Submenu, OsSubmenu, Action };
    Kind kind = Kind::Separator;
    std::string label;                        // Action label, OsSubmenu name
    std::shared_ptr<const uifw::Action> action;  // Action items
    std::shared_ptr<Menu> submenu;            // Submenu items

    static MenuItem separator() { return {}; }
    static MenuItem sub(Menu m);
    static MenuItem os_submenu(std::string name) { return {Kind::OsSubmenu, std::move(name), nullptr, nullptr}; }
    static MenuItem action_item(std::string label, const uifw::Action& a) {
        return {Kind::Action, std::move(label), a.boxed_clone(), nullptr};
    }
};

struct Menu {
    std::string name;
    std::vector<MenuItem> items;
};

inline MenuItem MenuItem::sub(Menu m) { return {Kind::Submenu, m.name, nullptr, std::make_shared<Menu>(std::move(m))}; }

}  // namespace uifw
