// What ends with the main window: a waiting placement save is written at once. Ending the
// running game joins here when games can be played.

#include "view/emulator_view.hpp"

namespace kivrel::view {
namespace {

void write_waiting_save(EmulatorView& v) {
    if (!v.save_waiting) return;
    v.save_waiting = false;
    v.save_task = uifw::Task();
    if (v.settings_path) (void)v.settings.save(*v.settings_path);
}

}  // namespace

void EmulatorView::on_quit(uifw::App&) { write_waiting_save(*this); }

void EmulatorView::on_released(uifw::App&) { write_waiting_save(*this); }

}  // namespace kivrel::view
