/*
 * Writes timing events as text lines to one file. Trace stamps each line with microseconds since
 * it was created and writes it under a mutex; the free event() functions go to one process-wide
 * Trace opened at first use from KIVREL_TRACE. Formatting happens before the lock, so lines from
 * different threads never interleave.
 */
#include "trace/trace.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kivrel::trace {

uint64_t micros(std::chrono::nanoseconds d) {
    // Guards the cast, since a negative count would wrap to a huge unsigned value; truncates, so
    // 1999 ns gives 1.
    if (d.count() <= 0) return 0;
    return static_cast<uint64_t>(d.count()) / 1000;
}

std::string line(uint64_t us, std::string_view name, std::span<const uint64_t> values) {
    std::string out = fmt::format("{} {}", us, name);
    for (uint64_t v : values) fmt::format_to(std::back_inserter(out), " {}", v);
    out.push_back('\n');
    return out;
}

std::unique_ptr<Trace> Trace::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return std::unique_ptr<Trace>(new Trace(fd));
}

Trace::Trace(int fd) : fd_(fd), start_(std::chrono::steady_clock::now()) {}

Trace::~Trace() { ::close(fd_); }

void Trace::event(std::string_view name, std::span<const uint64_t> values) {
    auto text = line(micros(std::chrono::steady_clock::now() - start_), name, values);
    std::lock_guard l(mutex_);
    size_t done = 0;
    while (done < text.size()) {
        // Loops over short writes and retries on EINTR; any other error or a zero-byte write drops
        // the rest of the line silently.
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

namespace {
Trace* global() {
    // Initialized once, thread-safely, on the first call; a failed open leaves it null for the
    // whole process.
    static Trace* const trace = [] () -> Trace* {
        const char* path = std::getenv("KIVREL_TRACE");
        if (!path) return nullptr;
        return Trace::open(path).release();  // lives as long as the process
    }();
    return trace;
}
}  // namespace

void event(std::string_view name, std::span<const uint64_t> values) {
    if (Trace* t = global()) t->event(name, values);
}

void event(std::string_view name, std::initializer_list<uint64_t> values) {
    event(name, std::span<const uint64_t>(values.begin(), values.size()));
}

}  // namespace kivrel::trace
