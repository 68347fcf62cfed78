#include "emu_os/process.hpp"

#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace emu_os::process {

emu_core::Result<void, IoError> start_detached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        if (rc == ENOENT) return emu_core::err(IoError::with_text(rc, fmt::format("{} isn't installed", program)));
        return emu_core::err(IoError::with_text(rc, fmt::format("{} didn't start: {}", program, std::strerror(rc))));
    }
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return emu_core::ok;
}

std::vector<std::string> text_editor_command(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    return {"/usr/bin/xdg-open", abs.string()};
}

emu_core::Result<void, IoError> open_in_text_editor(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) return emu_core::err(IoError::with_text(ec.value(), ec.message()));
    auto cmd = text_editor_command(abs);
    return start_detached(cmd[0], {cmd.begin() + 1, cmd.end()});
}

Ended reaped(pid_t pid) {
    return [pid]() -> emu_core::Result<std::optional<int>, IoError> {
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) return std::optional<int>(status);
            if (r == 0) return std::optional<int>();
            if (errno != EINTR) return emu_core::err(IoError::last());
        }
    };
}

namespace {

// Reads what one read gives into the kept bytes (the newest `keep` of them); closes the pipe at
// its end or on an error.
void read_some(int& fd, std::vector<uint8_t>& into, size_t keep) {
    uint8_t buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        into.insert(into.end(), buf, buf + n);
        if (into.size() > 2 * keep + sizeof buf) into.erase(into.begin(), into.end() - static_cast<long>(keep));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    ::close(fd);
    fd = -1;
}

}  // namespace

emu_core::Result<Collected, IoError> collect(int out, int err, const Ended& ended, const Keep& keep) {
    using clock = std::chrono::steady_clock;
    constexpr auto tick = std::chrono::milliseconds(20);
    Collected got;
    std::optional<int> status;
    std::optional<clock::time_point> until;
    auto close_both = [&] {
        for (int* fd : {&out, &err})
            if (*fd >= 0) ::close(*fd), *fd = -1;
    };
    for (;;) {
        if (!status) {
            auto e = ended();
            if (!e) {
                close_both();
                return emu_core::err(std::move(e).error());
            }
            if (*e) {
                status = **e;
                until = clock::now() + keep.grace;
            }
        }
        if (out < 0 && err < 0) {
            if (status) break;
            std::this_thread::sleep_for(tick);
            continue;
        }
        auto wait = tick;
        if (until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - clock::now());
            if (left.count() <= 0) break;
            wait = std::min(wait, left);
        }
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int rc = ::poll(fds, 2, static_cast<int>(wait.count()));
        if (rc < 0 && errno != EINTR) {
            IoError e = IoError::last();
            close_both();
            return emu_core::err(std::move(e));
        }
        if (rc <= 0) continue;
        if (out >= 0 && fds[0].revents) read_some(out, got.out, keep.bytes);
        if (err >= 0 && fds[1].revents) read_some(err, got.err, keep.bytes);
    }
    close_both();
    for (auto* kept : {&got.out, &got.err})
        if (kept->size() > keep.bytes) kept->erase(kept->begin(), kept->end() - static_cast<long>(keep.bytes));
    got.status = *status;
    return got;
}

emu_core::Result<Collected, IoError> collect_child(pid_t pid, int out, int err, const Keep& keep) {
    auto got = collect(out, err, reaped(pid), keep);
    if (!got) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return got;
}

void set_thread_name(std::string_view name) {
    size_t n = std::min<size_t>(name.size(), 15);
    // Never cut a UTF-8 sequence in two.
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    std::string cut(name.substr(0, n));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace emu_os::process
