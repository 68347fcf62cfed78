// The running game's cheat files.

#include "view/emulator_view.hpp"

namespace kivrel::view {

std::optional<std::string> EmulatorView::reload_cheats(Cx&) { return std::nullopt; }

}  // namespace kivrel::view
