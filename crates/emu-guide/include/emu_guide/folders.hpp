#pragma once
#include <filesystem>
#include <string_view>

namespace emu_guide {

// "kivrel/<name>" inside the user's data folder, or inside the private temporary folder when
// there is no data folder. Nothing is created.
std::filesystem::path data_folder(std::string_view name);

}  // namespace emu_guide
