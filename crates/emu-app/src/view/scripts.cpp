// Lua scripts run from the main window.

#include "view/emulator_view.hpp"

namespace kivrel::view {

void EmulatorView::run_script_file(const std::filesystem::path&, Cx&) {}

}  // namespace kivrel::view
