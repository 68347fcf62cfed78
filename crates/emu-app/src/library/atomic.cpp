/*
 * Writes a whole file through emu_os::file::write_atomic after creating its parent folders; either
 * failure comes back as the system's error message, and no value means success.
 */
#include "library/atomic.hpp"

#include <emu_os/file.hpp>

namespace fs = std::filesystem;

namespace kivrel::library::detail {

std::optional<std::string> replace_file(const fs::path& file, std::span<const uint8_t> bytes) {
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (ec) return ec.message();
    auto written = emu_os::file::write_atomic(file, bytes);
    if (!written) return written.error().message();
    return std::nullopt;
}

}  // namespace kivrel::library::detail
