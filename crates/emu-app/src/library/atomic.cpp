#include "library/atomic.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kivrel::library::detail {

namespace {
std::string os_text(int e) { return std::strerror(e); }
}  // namespace

// Creates the folder with its parents, writes a temporary sibling, flushes it and renames it over the file.
std::optional<std::string> replace_file(const fs::path& file, std::span<const uint8_t> text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return ec.message();
    static std::atomic<unsigned> counter{0};
    fs::path tmp = file;
    tmp += fmt::format(".{}-{}.tmp", getpid(), counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return os_text(errno);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return os_text(e);
        }
        done += static_cast<size_t>(n);
    }
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    int e = rc != 0 ? errno : 0;
    if (::close(fd) != 0 && !e) e = errno;
    if (!e && ::rename(tmp.c_str(), file.c_str()) != 0) e = errno;
    if (e) {
        ::unlink(tmp.c_str());
        return os_text(e);
    }
    return std::nullopt;
}


}  // namespace kivrel::library::detail
