// Lua scripts run from the main window: the file is read off the UI thread and handed to the
// running session, which builds and starts the script.

#include "view/scripts.hpp"

#include <fmt/format.h>

#include "emulator/command.hpp"
#include "game_db/unicode.hpp"
#include "persist/persist.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::view {

namespace scripts {

emu_core::Result<std::string, std::string> read_script(const std::filesystem::path& path) {
    auto bytes = kivrel::persist::read_file(path);
    if (!bytes) return emu_core::err(bytes.error().message());
    std::string text(bytes->begin(), bytes->end());
    if (!kivrel::unicode::valid_utf8(text)) return emu_core::err(std::string("stream did not contain valid UTF-8"));
    return text;
}

std::string script_name(const std::filesystem::path& path) {
    std::filesystem::path last = path.filename();
    bool plain = !last.empty() && last != "." && last != "..";
    return kivrel::unicode::lossy((plain ? last : path).string());
}

}  // namespace scripts

void EmulatorView::run_script_file(const std::filesystem::path& given, Cx& cx) {
    std::filesystem::path path = given;
    using Read = emu_core::Result<std::string, std::string>;
    auto task = cx.spawn_background<Read>([path] { return scripts::read_script(path); },
                                          [path](EmulatorView& v, Read read, Cx& cx) {
                                              if (!read) {
                                                  v.show_for(fmt::format("Cannot read {}: {}",
                                                                         kivrel::persist::text(path), read.error()),
                                                             false, cx);
                                                  return;
                                              }
                                              std::vector<kivrel::emulator::Command> commands;
                                              commands.emplace_back(kivrel::emulator::Command::RunScript{
                                                  scripts::script_name(path), std::move(*read)});
                                              v.send_all(std::move(commands));
                                          });
    task.detach();
}

}  // namespace kivrel::view
