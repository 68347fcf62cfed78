#pragma once
// The timing trace: with KIVREL_TRACE naming a file, every event becomes one line
// "<microseconds since start> <name> <values...>". Without it an event costs one check.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace kivrel::trace {

// Whole microseconds of a duration, saturating; negative durations count as 0.
uint64_t micros(std::chrono::nanoseconds d);

// One line of the trace, line feed included.
std::string line(uint64_t micros, std::string_view name, std::span<const uint64_t> values);

// One trace file.
class Trace {
public:
    // Creates or truncates the file; none when it cannot be opened.
    static std::unique_ptr<Trace> open(const std::filesystem::path& path);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    void event(std::string_view name, std::span<const uint64_t> values);

private:
    Trace(int fd);
    std::mutex mutex_;
    int fd_;
    std::chrono::steady_clock::time_point start_;
};

// The process-wide trace, opened from KIVREL_TRACE at the first event; errors are silent.
void event(std::string_view name, std::initializer_list<uint64_t> values = {});
void event(std::string_view name, std::span<const uint64_t> values);

}  // namespace kivrel::trace
