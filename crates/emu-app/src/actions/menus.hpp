#pragma once
// The menu bar: five menus built from the two states it shows.

#include <optional>
#include <string>
#include <vector>

#include "uifw/menu.hpp"

namespace kivrel::actions {

struct MenuState {
    std::optional<double> fast_forward = 2.0;  // none: unlimited
    bool show_fps = false;
};

// The whole menu bar; pure.
std::vector<uifw::Menu> menus(const MenuState& state);

// "2×" for 2.0, "Unlimited" for none: the speed in its shortest decimal form.
std::string speed_label(std::optional<double> speed);

}  // namespace kivrel::actions
