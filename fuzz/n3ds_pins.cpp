// The 3DS pins file (KIVREL_3DS_PINS): TOML naming the core's download and an optional MoltenVK's.
// Accepted pins install into a plain folder name under the 3DS folder.
#include <string>

#include "emu_3ds/install.hpp"
#include "fuzz.hpp"

namespace {

void check(const emu_3ds::install::Download& d) {
    if (d.folder.empty() || d.folder == "." || d.folder == ".." || d.folder.find('/') != std::string::npos) std::abort();
    if (d.library_path("/3ds").parent_path() != std::filesystem::path("/3ds") / d.folder) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto pins = emu_3ds::install::parse_pins(std::string(reinterpret_cast<const char*>(data), size));
    if (!pins) return 0;
    check(pins->core);
    if (pins->moltenvk) check(*pins->moltenvk);
    return 0;
}
