#pragma once
// The application's Dock icons, and PNG pictures of a macOS player bundle's icon for the library.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"
#include "settings/vocab.hpp"

namespace kivrel::app_icon {

using AppIcon = kivrel::settings::AppIcon;
using IoError = emu_os::IoError;

inline constexpr uint32_t PICTURE_SIZE = 1024;

// The PNG picture of a Dock icon choice, 1024 by 1024 with alpha; made once per choice.
const std::vector<uint8_t>& picture(AppIcon icon);

struct Command {
    std::string program;
    std::vector<std::string> args;
};

// Runs the program to completion; its standard output, or its trimmed standard error when it
// exits with a non-zero status, or the error of starting it.
emu_core::Result<std::string, IoError> run(const Command& command);

// The icon file a bundle names: inside "Contents/Resources", with "icns" added when the name
// has no extension. A name that would leave that folder is refused.
emu_core::Result<std::filesystem::path, IoError> icon_file(const std::filesystem::path& bundle, std::string_view name);

// Converts the bundle's icon (named in its Info.plist) to a PNG at `png`, with plutil and sips.
emu_core::Result<void, IoError> save(const std::filesystem::path& bundle, const std::filesystem::path& png);

}  // namespace kivrel::app_icon
