#include "emu_guide/folders.hpp"

#include "emu_os/folders.hpp"

namespace emu_guide {

std::filesystem::path data_folder(std::string_view name) {
    if (auto data = emu_os::data_dir()) return *data / "kivrel" / name;
    auto temp = emu_os::temp_dir();
    // Without any temporary folder the name stays relative; writing there then fails visibly.
    std::filesystem::path base = temp ? *temp : std::filesystem::path();
    return base / "kivrel" / name;
}

}  // namespace emu_guide
