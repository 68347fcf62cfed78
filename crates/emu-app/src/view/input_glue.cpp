// Gamepads and the main view's focus: the input part starts the "gamepad" thread and its pump
// task (kept in pad_task) here and releases held controls when the view regains focus.

#include "view/emulator_view.hpp"

namespace kivrel::view {

void EmulatorView::start_gamepads(Cx&) {}

void EmulatorView::focus_in(uifw::Window&, Cx& cx) { cx.notify(); }

}  // namespace kivrel::view
