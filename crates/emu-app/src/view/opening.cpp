// Turning paths into a game: the hand-off point that game opening fills. Until then a path
// given to the window is reported as not openable.

#include <filesystem>

#include <fmt/format.h>

#include "view/emulator_view.hpp"

namespace kivrel::view {

void EmulatorView::open(std::vector<std::string> paths, uifw::Window&, Cx& cx) {
    if (paths.empty()) return;
    std::vector<std::string> notes;
    notes.push_back(fmt::format("Cannot open {}: this build does not play games yet",
                                std::filesystem::path(paths.front()).filename().string()));
    if (start_note) notes.push_back(std::move(*start_note));
    start_note.reset();
    show_for(join_notes(notes), true, cx);
}

}  // namespace kivrel::view
