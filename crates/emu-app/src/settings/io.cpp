#include "settings/io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <span>
#include <unistd.h>

#include "emu_os/file.hpp"
#include "emu_os/folders.hpp"

namespace kivrel::settings::io {

bool valid_utf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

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
