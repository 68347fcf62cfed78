// Lua scripts run from the window: the file is read off the UI thread (game::scripts) and the
// command that runs it goes to the session; a file that cannot be read is a notice.

#include "game/scripts.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::view {

void EmulatorView::run_script_file(const std::filesystem::path& given, Cx& cx, bool from_command_line) {
    std::filesystem::path path = given;
    using Made = emu_core::Result<kivrel::emulator::Command, std::string>;
    auto task = cx.spawn_background<Made>([path] { return kivrel::game::scripts::run_command(path); },
                                          [from_command_line](EmulatorView& v, Made made, Cx& cx) {
                                              if (!made) {
                                                  v.refuse(std::move(made.error()), false, from_command_line, cx);
                                                  return;
                                              }
                                              v.send(std::move(*made));
                                          });
    task.detach();
}

}  // namespace kivrel::view
