/*
 * Thin wrappers that give the settings code its folder, capped whole-file reads and atomic writes
 * on top of emu_os and emu_core.
 */
#include "settings/io.hpp"

#include <span>

#include "emu_core/utf8.hpp"
#include "emu_os/file.hpp"
#include "emu_os/folders.hpp"

namespace kivrel::settings::io {

bool valid_utf8(std::string_view s) { return emu_core::utf8::valid(s); }

std::optional<std::filesystem::path> app_config_dir() {
    auto dir = emu_os::config_dir();
    if (!dir) return std::nullopt;
    return *dir / "kivrel";
}

emu_core::Result<std::string, ReadError> read_text(const std::filesystem::path& path, emu_os::file::Cap cap) {
    auto bytes = emu_os::file::read_regular(path, cap);
    // The not_found flag is what lets Settings::load treat a missing file as default settings.
    if (!bytes) return emu_core::err(ReadError{bytes.error().not_found(), bytes.error().message()});
    // Bytes are copied into the string unchanged and then checked, so invalid UTF-8 fails with
    // not_found false even though the file was read.
    std::string text(bytes->begin(), bytes->end());
    if (!valid_utf8(text)) return emu_core::err(ReadError{false, "stream did not contain valid UTF-8"});
    return text;
}

emu_core::Result<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return emu_os::file::write_atomic(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kivrel::settings::io
