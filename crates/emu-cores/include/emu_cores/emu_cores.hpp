#pragma once
// Which core emulates which system, and which file extensions belong to which system.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "emu_core/core.hpp"
#include "emu_core/media.hpp"
#include "emu_core/result.hpp"
#include "emu_core/system.hpp"

namespace emu_cores {

using CoreBox = std::unique_ptr<emu_core::core::Core>;

// The system of a game file by its extension (ASCII case ignored), or none.
std::optional<emu_core::System> system_for_path(const std::filesystem::path& path);

// Builds one console. RPG Maker games and 3DS games are refused: they open elsewhere.
emu_core::Result<CoreBox, emu_core::LoadError> create(emu_core::System system, const emu_core::Media& media);
// Builds two linked consoles from exactly two Media.
emu_core::Result<CoreBox, emu_core::LoadError> create_linked(emu_core::System system,
                                                             std::span<const emu_core::Media> media);

// Whether this build holds the core of the system (Game Boy, GBA, DS).
bool built(emu_core::System system);

}  // namespace emu_cores
