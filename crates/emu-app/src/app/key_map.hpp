#pragma once
// The application's fixed keyboard shortcuts, bound once at start in table order.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uifw/action.hpp"

namespace kivrel::app {

struct DefaultBinding {
    const char* stroke;
    std::shared_ptr<const uifw::Action> action;
    std::optional<std::string> context;
};

// The 44 default bindings in the order they are bound, and on Linux F11 for full screen after them.
const std::vector<DefaultBinding>& default_bindings();

// The bindings built for the UI framework; a stroke that does not parse stops the program.
std::vector<uifw::KeyBinding> default_key_map();

}  // namespace kivrel::app
