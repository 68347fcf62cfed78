#include "settings/io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <span>
#include <unistd.h>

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

emu_core::Result<std::string, ReadError> read_text(const std::filesystem::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        return emu_core::err(ReadError{e == ENOENT, IoError::from_errno(e).text});
    }
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return emu_core::err(ReadError{false, IoError::from_errno(e).text});
        }
        if (got == 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!valid_utf8(text)) return emu_core::err(ReadError{false, "stream did not contain valid UTF-8"});
    return text;
}

emu_core::Result<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return emu_os::file::write_atomic(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kivrel::settings::io
