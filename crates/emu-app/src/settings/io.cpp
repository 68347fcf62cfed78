#include "settings/io.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace kivrel::settings::io {

IoError IoError::from(std::error_code ec) { return IoError{ec, ec.message()}; }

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
    std::filesystem::path home;
    const char* over = std::getenv("KIVREL_HOME");
    if (over && *over) {
        home = over;
    } else {
        const char* h = std::getenv("HOME");
        if (!h || !*h) return std::nullopt;
        home = h;
    }
    return home / "Library" / "Application Support" / "kivrel";
}

emu_core::Result<std::string, ReadError> read_text(const std::filesystem::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        return emu_core::err(ReadError{e == ENOENT, std::generic_category().message(e)});
    }
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return emu_core::err(ReadError{false, std::generic_category().message(e)});
        }
        if (got == 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!valid_utf8(text)) return emu_core::err(ReadError{false, "stream did not contain valid UTF-8"});
    return text;
}

emu_core::Result<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    static std::atomic<uint32_t> writes{0};
    std::filesystem::path tmp = path;
    tmp += fmt::format(".{}-{}.tmp", ::getpid(), writes.fetch_add(1));
    auto fail = [&](int e) {
        ::unlink(tmp.c_str());
        return emu_core::err(IoError::from(std::error_code(e, std::generic_category())));
    };
    ::unlink(tmp.c_str());
    int fd;
    do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return emu_core::err(IoError::from(std::error_code(errno, std::generic_category())));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(e);
        }
        done += static_cast<size_t>(put);
    }
    int rc;
    do rc = ::fsync(fd);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int e = errno;
        ::close(fd);
        return fail(e);
    }
    if (::close(fd) < 0 && errno != EINTR) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) < 0) return fail(errno);
    return emu_core::ok;
}

}  // namespace kivrel::settings::io
