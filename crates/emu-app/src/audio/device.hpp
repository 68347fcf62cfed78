#pragma once
// The sound devices of the computer, behind a small interface: the default output or
// input device, its preferred format and a running stream of 32-bit float samples.
// The real one stands on SDL2's audio; tests hand in devices of their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "emu_core/result.hpp"

namespace kivrel::audio::device {

enum class Direction : uint8_t { Output, Input };

struct Config {
    uint32_t rate = 0;      // Hz
    uint32_t channels = 0;  // interleaved
};

// Called on the device's own thread with `count` interleaved samples: to be filled for
// output, to be read for input. It must not block.
using Callback = std::function<void(float* samples, size_t count)>;
// What a running stream reports as going wrong.
using ErrorCallback = std::function<void(const std::string& error)>;

// A built stream; dropping it stops the device and waits out its callbacks.
class Stream {
public:
    virtual ~Stream() = default;
    virtual emu_core::Result<void, std::string> start() = 0;
};

// One way to reach the devices.
class Backend {
public:
    virtual ~Backend() = default;
    // The system's default device of that direction; false when there is none.
    virtual bool default_device(Direction direction) = 0;
    // Its preferred format; the cause when it cannot be asked.
    virtual emu_core::Result<Config, std::string> default_config(Direction direction) = 0;
    // A stopped stream on the default device in exactly this format.
    virtual emu_core::Result<std::unique_ptr<Stream>, std::string> build(Direction direction, Config config,
                                                                         Callback callback,
                                                                         ErrorCallback on_error) = 0;
};

// The backend on the computer's sound system (SDL2).
Backend& system();

// A failure of opening: what failed, and why when there is more to say.
struct Failure {
    std::string context;
    std::optional<std::string> cause;

    // "context: cause", or the context alone.
    std::string message() const { return cause ? context + ": " + *cause : context; }
    bool operator==(const Failure&) const = default;
};

// The texts of each opening step, for output and input.
struct Contexts {
    const char* no_device;
    const char* query;
    const char* build;
    const char* start;
};

struct Opened {
    std::unique_ptr<Stream> stream;
    Config config;
};

// Opens the default device of `direction` and starts a stream in its own format, with
// the callback `callback_for` makes for that format. Zero channels or a zero rate are
// refused before the backend is asked to build.
emu_core::Result<Opened, Failure> open(Backend& backend, Direction direction, const Contexts& texts,
                                       const std::function<Callback(Config)>& callback_for,
                                       ErrorCallback on_error);

}  // namespace kivrel::audio::device
