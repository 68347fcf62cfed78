// Archives read through libarchive, the whole taking path on the bytes: headers and limits, the
// entries chosen, their data written into a work folder and placed. Whatever the bytes, only the
// games and patches it returns are written, and no work folder is left behind.
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "archive/archive.hpp"
#include "fuzz.hpp"

namespace fs = std::filesystem;

namespace {

std::set<fs::path> files_in(const fs::path& folder) {
    std::set<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_directory(ec)) out.insert(it->path());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path root = [] {
        fs::path r = fuzz::scratch("held");
        fs::create_directories(r / "tmp");
        ::setenv("TMPDIR", (r / "tmp").c_str(), 1);
        return r;
    }();
    const fs::path archive = root / "in.7z", games = root / "Games", patches = root / "patches";
    fuzz::write(archive, data, size);
    kivrel::archive::Progress progress;
    // An opening takes the first game and patch alone; adding takes every one.
    const kivrel::archive::Take take{.first_only = size % 2 == 1};
    auto got = kivrel::archive::unpack_held(archive, games, patches, progress, take);
    const std::set<fs::path> placed = files_in(games), kept = files_in(patches);
    if (got) {
        std::set<fs::path> returned(got->begin(), got->end());
        for (const fs::path& p : returned)
            if (!(p.parent_path() == games && placed.count(p)) && !(p.parent_path() == patches && kept.count(p)))
                __builtin_trap();
        for (const fs::path& p : placed)
            if (!returned.count(p)) __builtin_trap();
        for (const fs::path& p : kept)
            if (!returned.count(p)) __builtin_trap();
    } else if (!placed.empty() || !kept.empty()) {
        __builtin_trap();
    }
    if (!files_in(root / "tmp").empty()) __builtin_trap();
    std::error_code ec;
    fs::remove_all(games, ec);
    fs::remove_all(patches, ec);
    return 0;
}
