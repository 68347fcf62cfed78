// Archive recognition, the two folders and the user's texts of an unpack.
#include "archive/archive.hpp"

#include <cerrno>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "emu_cores/emu_cores.hpp"
#include "emu_os/folders.hpp"
#include "game_db/unicode.hpp"
#include "game_path/game_path.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::archive {

namespace {

// Lowercases ASCII letters only. Every other byte, including those of UTF-8 text, is left
// unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string shown(const fs::path& p) { return unicode::lossy(p.native()); }

}  // namespace

bool wanted(std::string_view inner) {
    // Only the first component is compared, so everything under a top-level __MACOSX folder is
    // skipped, as is an entry named exactly that.
    if (inner.substr(0, inner.find('/')) == "__MACOSX") return false;
    const fs::path file(file_of(inner));
    // Only the last component is judged: it is wanted when its name maps to an emulated system or
    // counts as a patch.
    return emu_cores::system_for_path(file).has_value() || game_path::is_patch(file);
}

Name plain(std::string_view name) {
    Name n;
    // rooted records a leading slash. The slash itself then yields an empty first component, which
    // is dropped.
    n.rooted = !name.empty() && name.front() == '/';
    n.path.reserve(name.size());
    std::string_view last;
    // The loop runs while at equals the size, so the text after the last slash is visited even
    // when it is empty. "d/" thus ends with an empty last component, and ends_in_file is false.
    for (size_t at = 0; at <= name.size();) {
        size_t end = name.find('/', at);
        if (end == std::string_view::npos) end = name.size();
        last = name.substr(at, end - at);
        at = end + 1;
        if (last.empty() || last == ".") continue;
        // At the top level, a .. cannot cut anything and marks the name as climbing instead.
        // Otherwise it cuts the last component: "a/b/../c" gives "a/c" with two parts.
        if (last == "..") {
            if (n.parts == 0) {
                n.climbs = true;
                continue;
            }
            const size_t cut = n.path.rfind('/');
            n.path.resize(cut == std::string::npos ? 0 : cut);
            --n.parts;
            continue;
        }
        if (n.parts > 0) n.path += '/';
        n.path += last;
        ++n.parts;
    }
    // last is the final component, so "a/." and "a/.." do not end in a file even though a was
    // kept.
    n.ends_in_file = !last.empty() && last != "." && last != "..";
    return n;
}

emu_core::Result<void, IoError> Tally::add(uint64_t name_bytes, uint32_t depth, uint64_t size) {
    // The count is raised before the test, so the 100,001st entry fails. Entry count is checked
    // before names, depth and size.
    if (++entries_ > kMostEntries)
        return err(IoError::with_text(EFBIG, "it unpacks to more than 100,000 files and folders"));
    name_bytes_ += name_bytes;
    if (name_bytes_ > kMostNameBytes) return err(IoError::with_text(EFBIG, "its listing is longer than 64 MB"));
    // Depth is tested per entry and is not accumulated.
    if (depth > kDeepest) return err(IoError::with_text(EFBIG, "it holds folders more than 64 deep"));
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    // The byte total saturates at the largest uint64 instead of wrapping, so a huge declared size
    // still trips the 32 GB limit.
    bytes_ = bytes_ > most - size ? most : bytes_ + size;
    if (bytes_ > kMostBytes) return err(IoError::with_text(EFBIG, "it unpacks to more than 32 GB"));
    return emu_core::ok;
}

std::optional<fs::path> games_dir() {
    auto data = emu_os::data_dir();
    if (!data) return std::nullopt;
    return *data / "kivrel" / "Games";
}

// Only names the folder; nothing is created here.
emu_core::Result<fs::path, IoError> patches_path() {
    auto tmp = emu_os::temp_dir();
    if (!tmp) return err(std::move(tmp).error());
    return *tmp / "kivrel-patches";
}

emu_core::Result<fs::path, IoError> patches_dir() {
    auto path = patches_path();
    if (!path) return path;
    // TMPDIR may name a folder others can write: ours inside it is checked like the private one.
    return emu_os::private_folder(*path);
}

std::vector<size_t> chosen(std::span<const std::string_view> wanted_paths, bool first_only) {
    std::vector<size_t> out;
    std::unordered_set<std::string_view> seen;
    bool game = false, patch = false;
    for (size_t i = 0; i < wanted_paths.size(); ++i) {
        // A repeated path text is skipped, so the first index of each path is kept.
        if (!seen.insert(wanted_paths[i]).second) continue;
        if (first_only) {
            // With first_only, games and patches fill separate slots, so at most one of each is
            // returned. For example, game g1, game g2 and patch p1 give indexes 0 and 2.
            bool& taken = game_path::is_patch(fs::path(file_of(wanted_paths[i]))) ? patch : game;
            if (taken) continue;
            taken = true;
        }
        out.push_back(i);
    }
    return out;
}

emu_core::Result<Paths, IoError> unpack_any(const fs::path& archive, const fs::path& games, const fs::path& patches,
                                            Progress& progress, const Take& take) {
    auto ext = extension(archive);
    // Only the extension decides. zip in any ASCII case goes to the ZIP reader; anything else,
    // including a name with no extension, goes to unpack_held.
    if (ext && lower(*ext) == "zip") return unpack_zip(archive, games, patches, progress, take);
    return unpack_held(archive, games, patches, progress, take);
}

emu_core::Result<Paths, std::string> unpack(const fs::path& archive, Progress& progress, const Take& take) {
    auto games = games_dir();
    // There is no games folder when the data folder is unknown.
    if (!games) return err(std::string("There is no folder to unpack games into"));
    auto patches = patches_path();
    if (!patches) return err(fmt::format("Cannot unpack {}: {}", shown(archive), patches.error().message()));
    auto placed = unpack_any(archive, *games, *patches, progress, take);
    if (!placed) return err(fmt::format("Cannot unpack {}: {}", shown(archive), placed.error().message()));
    // An unpack that placed nothing is reported to the player as an error, even though it did not
    // fail.
    if (placed->empty())
        return err(fmt::format("{} holds no .gb, .gbc, .gba, .nds or .3ds game, or patch for one", shown(archive)));
    return std::move(placed).value();
}

}  // namespace kivrel::archive
