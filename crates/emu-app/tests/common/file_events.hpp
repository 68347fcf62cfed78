#pragma once
// File events in a folder, by name, counted through inotify: opens (IN_OPEN), files moved into place
// (IN_MOVED_TO) and so on.

#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kivrel_test {

class FileEvents {
public:
    FileEvents(const std::filesystem::path& folder, uint32_t mask)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), watch_(inotify_add_watch(fd_, folder.c_str(), mask)) {}
    ~FileEvents() { close(fd_); }
    FileEvents(const FileEvents&) = delete;
    FileEvents& operator=(const FileEvents&) = delete;
    bool ok() const { return fd_ >= 0 && watch_ >= 0; }
    // The events of the file named so since the last call.
    size_t of(const std::string& name) {
        size_t n = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;)
            for (char* p = buffer; p < buffer + got;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len > 0 && name == e->name) ++n;
                p += sizeof(inotify_event) + e->len;
            }
        return n;
    }

private:
    int fd_;
    int watch_;
};

}  // namespace kivrel_test
