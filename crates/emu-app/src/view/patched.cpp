// Archives and patches turned into playable paths before opening.

#include <filesystem>

#include <fmt/format.h>

#include "view/emulator_view.hpp"

namespace kivrel::view {

void EmulatorView::prepare_and_open(std::vector<std::string> paths, uifw::Window&, Cx& cx) {
    if (paths.empty()) return;
    show_for(fmt::format("Cannot open {}: archives and patches are not opened yet",
                         std::filesystem::path(paths.front()).filename().string()),
             true, cx);
}

}  // namespace kivrel::view
