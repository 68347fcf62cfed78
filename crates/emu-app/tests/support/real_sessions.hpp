#pragma once
// What tests that start real sessions in a main window share: a sound device that opens and plays
// nothing, and the app and home folder prepared for them.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/device.hpp"
#include "library_view/library_view.hpp"
#include "settings/settings.hpp"
#include "uifw/app.hpp"
#include "view/emulator_view.hpp"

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

// Sound through `sound`, games never looked up on the network, and a picture that needs no GPU
// upscaler (whose absence would be a notice of its own), with the settings in `home` (the caller
// points KIVREL_HOME there). False when the settings file cannot be written.
inline bool prepare_real_sessions(uifw::App& app, const std::filesystem::path& home, QuietDevice& sound) {
    app.set_global(kivrel::view::SoundDevices{&sound});
    kivrel::library_view::LibraryView::Options library;
    library.look_up_job = [](const auto&, const auto&, auto&, const auto&) {};
    app.set_global(std::move(library));
    kivrel::settings::Settings settings;
    settings.picture = kivrel::settings::PictureStyle::LcdGrid;
    return static_cast<bool>(settings.save(home / "Library/Application Support/kivrel/settings.toml"));
}

}  // namespace kivrel_test
