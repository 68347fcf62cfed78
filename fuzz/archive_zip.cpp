// ZIP archives unpacked in-process into a games folder and a patches folder, within the limits.
#include <filesystem>

#include "archive/archive.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    static const fs::path root = fuzz::scratch("zip");
    fs::path archive = root / "in.zip", games = root / "Games", patches = root / "patches";
    fuzz::write(archive, data, size);
    std::error_code ec;
    fs::create_directories(games, ec);
    fs::create_directories(patches, ec);
    kivrel::archive::Progress progress;
    (void)kivrel::archive::unpack_zip(archive, games, patches, progress);
    fs::remove_all(games, ec);
    fs::remove_all(patches, ec);
    return 0;
}
