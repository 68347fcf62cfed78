// Lua scripts of the running game: the file is read (off the UI thread, by the owner) and handed
// to the running session, which builds and starts the script.

#include "game/scripts.hpp"

#include <fmt/format.h>

#include "emu_script/sandbox.hpp"
#include "emulator/command.hpp"
#include "game_db/unicode.hpp"
#include "persist/persist.hpp"

namespace kivrel::game {

namespace scripts {

namespace {

// A script larger than the memory its state may use could never be loaded.
constexpr emu_os::file::Cap kScriptCap{emu_script::sandbox::MEMORY_LIMIT, "a script"};

}  // namespace

emu_core::Result<std::string, std::string> read_script(const std::filesystem::path& path) {
    auto bytes = kivrel::persist::read_file(path, kScriptCap);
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

emu_core::Result<emulator::Command, std::string> run_command(const std::filesystem::path& path) {
    auto read = read_script(path);
    if (!read) return emu_core::err(fmt::format("Cannot read {}: {}", kivrel::persist::text(path), read.error()));
    return emulator::Command(emulator::Command::RunScript{script_name(path), std::move(*read)});
}

}  // namespace scripts

}  // namespace kivrel::game

