#pragma once
// What the main window works out for the Guide: the played game's description and the panel's
// colours from the game's screens.

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "emu_core/system.hpp"
#include "guide/mod.hpp"
#include "library/library.hpp"

namespace kivrel::view {

// The Guide's description of the game at `played`: its library entry (same path, else the one
// whose randomized copy it is), else what the file name says; the key from the system's long
// name and the CRC-32 of the path.
kivrel::guide::GuideGame describe_for_guide(const std::vector<kivrel::library::Game>& games,
                                            const std::filesystem::path& played, emu_core::System session);

// The panel's palette from the backdrop's cell colours (0..255): the strongest hue as the
// accent on a dark grey moved towards the average; none for colourless or too dark or light
// pictures.
std::optional<kivrel::guide::palette::Palette> guide_tint(const std::vector<std::array<float, 3>>& cells);

}  // namespace kivrel::view
