#pragma once
// The OpenRouter key: the environment's OPENROUTER_API_KEY or the key file auth.json.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"
#include "emu_os/file.hpp"

namespace emu_guide::key {

struct Key {
    std::string text;  // never empty, no surrounding white space
    bool from_env = false;

    // The last four characters (code points), or the whole text when shorter.
    std::string_view tail() const;
};

// OPENROUTER_API_KEY when it is set and valid UTF-8.
std::optional<std::string> env_override();

// The most of a key file read, and so the most written: a key of a few hundred characters in a small
// JSON object.
inline constexpr emu_os::file::Cap KEY_FILE_CAP{64 << 10, "a key file"};

struct KeyStore {
    std::filesystem::path folder;

    // The app's store: "OpenRouter" in the Guide's data folder.
    static KeyStore for_app();

    std::filesystem::path file() const { return folder / "auth.json"; }
    // The override when it is not blank, else the key file's; every problem reads as no key.
    std::optional<Key> load_with(std::optional<std::string> override_text) const;
    // Writes the key file (folder 0700, file 0600) in one atomic replacement; a file past its cap is
    // not written (EFBIG), and the key file stays as it was.
    emu_core::Result<void, emu_os::IoError> save(std::string_view text) const;
    // Removes the key file; a missing one is fine.
    emu_core::Result<void, emu_os::IoError> forget() const;
};

}  // namespace emu_guide::key
