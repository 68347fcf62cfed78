#pragma once
// A sound device that opens and plays nothing, for tests that start real sessions.

#include <memory>
#include <string>

#include "audio/device.hpp"

namespace kivrel_test {

struct QuietDevice final : kivrel::audio::device::Backend {
    using Direction = kivrel::audio::device::Direction;
    using Config = kivrel::audio::device::Config;
    bool present = true;  // false: the system has no sound device
    struct Stream final : kivrel::audio::device::Stream {
        emu_core::Result<void, std::string> start() override { return emu_core::ok; }
    };
    bool default_device(Direction) override { return present; }
    emu_core::Result<Config, std::string> default_config(Direction) override { return Config{48000, 2}; }
    emu_core::Result<std::unique_ptr<kivrel::audio::device::Stream>, std::string> build(
        Direction, Config, kivrel::audio::device::Callback, kivrel::audio::device::ErrorCallback) override {
        return std::unique_ptr<kivrel::audio::device::Stream>(std::make_unique<Stream>());
    }
};

}  // namespace kivrel_test
