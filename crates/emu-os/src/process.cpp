/*
 * Starts programs without waiting for them, and reads a child's standard output and error until
 * the pipes are drained after the child ended, or until a grace period after its end runs out.
 * read_pipes drives the loop and asks an Ended callback whether the child has ended. reaped()
 * consumes the child's status, while ended_unreaped() only peeks so that the owner can reap it
 * later. read_and_reap and collect_child record in a Seen what reaped() learned, then kill and
 * reap a child still known to run, and leave alone one already reaped or of unknown state. collect
 * keeps only the newest bytes of each stream.
 */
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

#include "emu_core/utf8.hpp"

extern char** environ;

namespace emu_os::process {

// program must be a path, since posix_spawn does not search PATH. Its error comes back as the
// return value, not in errno, and ENOENT is worded as the program not being installed. The caller
// gets neither pid nor status.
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
    // A detached thread waits for the child so it does not linger as a zombie, retrying only after
    // signal interruptions.
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return emu_core::ok;
}

// Falls back to the path as given when absolute() fails; the command always runs
// /usr/bin/xdg-open.
std::vector<std::string> text_editor_command(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    return {"/usr/bin/xdg-open", abs.string()};
}

// Here a failure to make the path absolute is returned as an error, so the fallback in
// text_editor_command is never reached from this call.
emu_core::Result<void, IoError> open_in_text_editor(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) return emu_core::err(IoError::with_text(ec.value(), ec.message()));
    auto cmd = text_editor_command(abs);
    return start_detached(cmd[0], {cmd.begin() + 1, cmd.end()});
}

// Each call checks without blocking. It returns the wait status once this call reaps the child, an
// empty optional while the child runs, and an IoError such as ECHILD when the pid is not a child
// of this process. Because the status is consumed, a call after a success fails.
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

// WNOWAIT leaves the child waitable by its owner, and the status is rebuilt in waitpid form. A
// normal exit with code 3 gives 3 << 8 = 768. A kill by signal 9 gives 9, with 0x80 added when a
// core was dumped. si_pid stays 0 from the zeroed info when nothing has ended yet.
Ended ended_unreaped(pid_t pid) {
    return [pid]() -> emu_core::Result<std::optional<int>, IoError> {
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
                if (info.si_pid == 0) return std::optional<int>();
                if (info.si_code == CLD_EXITED) return std::optional<int>((info.si_status & 0xFF) << 8);
                return std::optional<int>((info.si_status & 0x7F) | (info.si_code == CLD_DUMPED ? 0x80 : 0));
            }
            if (errno != EINTR) return emu_core::err(IoError::last());
        }
    };
}

namespace {

// Setting fd to -1 makes a second close harmless and tells the read loop that this stream is
// finished.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Returns in four cases: both pipes hit end of file after the end was seen, the grace since that
// end has passed, on_chunk returns false (stopped true, status possibly empty), or the first
// error. Both descriptors are closed on every return.
emu_core::Result<PipesRead, IoError> read_pipes(int out, int err, const Ended& ended, const OnChunk& on_chunk,
                                                std::chrono::milliseconds grace) {
    using clock = std::chrono::steady_clock;
    // Bounds each poll and sleep, so the child's end is noticed within about 20 ms even when no
    // data arrives.
    constexpr auto tick = std::chrono::milliseconds(20);
    std::optional<int> status;
    std::optional<clock::time_point> until;
    auto close_both = [&] {
        close_fd(out);
        close_fd(err);
    };
    uint8_t buf[65536];
    for (;;) {
        if (!status) {
            auto e = ended();
            if (!e) {
                close_both();
                return emu_core::err(std::move(e).error());
            }
            // status is set only here and then guards the call above, so ended() is not asked
            // again once it has reported the end (reaped() could not answer twice), and the grace
            // clock starts once.
            if (*e) {
                status = **e;
                until = clock::now() + grace;
            }
        }
        // With both pipes closed there is nothing to poll, so the loop waits in ticks for the end.
        if (out < 0 && err < 0) {
            if (status) break;
            std::this_thread::sleep_for(tick);
            continue;
        }
        auto wait = tick;
        if (until) {
            // The grace bounds the wait even if a program the child left behind keeps the pipes
            // open. With 120 ms left the poll waits at most 20 ms; with 0 left the loop ends.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - clock::now());
            if (left.count() <= 0) break;
            wait = std::min(wait, left);
        }
        // A closed descriptor is -1 here, which poll ignores, so a single open pipe is still
        // watched.
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int rc = ::poll(fds, 2, static_cast<int>(wait.count()));
        if (rc < 0 && errno != EINTR) {
            IoError e = IoError::last();
            close_both();
            return emu_core::err(std::move(e));
        }
        // Timeouts and EINTR both go round again, so the end and the grace are checked anew.
        if (rc <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            int& fd = k == 0 ? out : err;
            // revents may hold POLLHUP rather than POLLIN; either way read tells data (n > 0) from
            // end of file (n == 0).
            if (fd < 0 || fds[k].revents == 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                if (!on_chunk(k == 0 ? Stream::Out : Stream::Err, {buf, static_cast<size_t>(n)})) {
                    close_both();
                    return PipesRead{status, true};
                }
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) {
                IoError e = IoError::last();
                close_both();
                return emu_core::err(std::move(e));
            }
            // End of file closes only this stream; the other keeps being read.
            close_fd(fd);
        }
    }
    close_both();
    return PipesRead{status, false};
}

namespace {

// What the checks of `reaped(pid)` made known: the status once the child was reaped, or that a
// check itself failed, which leaves the child's state unknown (reaped behind our back, say, and
// its pid free for another process).
struct Seen {
    std::optional<int> status;
    bool lost = false;
};

// Wraps reaped() so that each answer is also stored in seen, which must outlive the returned
// Ended; a failed check marks the child's state as lost.
Ended keeping_status(pid_t pid, Seen& seen) {
    return [&seen, ask = reaped(pid)]() -> emu_core::Result<std::optional<int>, IoError> {
        auto e = ask();
        if (!e) seen.lost = true;
        else if (*e) seen.status = **e;
        return e;
    };
}

// Kills and reaps a child not reaped yet; the status of its end.
int kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waits for the killed child, retrying only after signal interruptions.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A child whose last check said it still runs is killed and reaped; one reaped, or whose state is
// unknown, is left alone.
void end_unless_known(pid_t pid, Seen& seen) {
    if (!seen.status && !seen.lost) seen.status = kill_and_reap(pid);
}

}  // namespace

// The child is ended before any result, error or not, is returned, unless its state was lost. The
// status reported is the one in seen, which is the kill's when reading stopped while the child
// still ran.
emu_core::Result<PipesRead, IoError> read_and_reap(pid_t pid, int out, int err, const OnChunk& on_chunk,
                                                   std::chrono::milliseconds grace) {
    Seen seen;
    auto got = read_pipes(out, err, keeping_status(pid, seen), on_chunk, grace);
    end_unless_known(pid, seen);
    if (!got) return emu_core::err(std::move(got).error());
    got->status = seen.status;
    return got;
}

// Trims lazily: the buffer grows past 2*keep + 64 KiB before being cut back to its newest keep
// bytes, so erasing the front is rare. With keep 1000, the cut happens once the buffer passes
// 67536 bytes and leaves 1000.
void keep_newest(std::vector<uint8_t>& into, std::span<const uint8_t> chunk, size_t keep) {
    into.insert(into.end(), chunk.begin(), chunk.end());
    if (into.size() > 2 * keep + 65536) into.erase(into.begin(), into.end() - static_cast<long>(keep));
}

// The callback never stops the reading. Each stream is trimmed to exactly its newest keep.bytes at
// the end, since keep_newest may leave up to 2*keep + 64 KiB.
emu_core::Result<Collected, IoError> collect(int out, int err, const Ended& ended, const Keep& keep) {
    Collected got;
    auto read = read_pipes(out, err, ended, [&](Stream s, std::span<const uint8_t> chunk) {
        keep_newest(s == Stream::Out ? got.out : got.err, chunk, keep.bytes);
        return true;
    }, keep.grace);
    if (!read) return emu_core::err(std::move(read).error());
    for (auto* kept : {&got.out, &got.err})
        if (kept->size() > keep.bytes) kept->erase(kept->begin(), kept->end() - static_cast<long>(keep.bytes));
    // A successful read_pipes always has a status here, because the callback never stops and both
    // loop exits require the end to have been seen.
    got.status = *read->status;
    return got;
}

// On success, collect already holds the status from reaped(), so end_unless_known leaves the child
// alone. On an error, a child still running is killed and reaped before the error is returned.
emu_core::Result<Collected, IoError> collect_child(pid_t pid, int out, int err, const Keep& keep) {
    Seen seen;
    auto got = collect(out, err, keeping_status(pid, seen), keep);
    end_unless_known(pid, seen);
    return got;
}

// Linux accepts thread names of at most 15 bytes plus the terminating NUL, so longer names are cut
// and then backed up by char_start.
void set_thread_name(std::string_view name) {
    size_t n = std::min<size_t>(name.size(), 15);
    // Never cut a UTF-8 sequence in two.
    n = emu_core::utf8::char_start(name, n);
    std::string cut(name.substr(0, n));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace emu_os::process
