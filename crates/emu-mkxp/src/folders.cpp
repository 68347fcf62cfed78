/*
 * Finds games on disk and the files around them. game_folder accepts either a game folder or the
 * player app inside one. It follows a run file when the folder has one, and accepts the result
 * only if it holds a Game.ini and a player app, the one player_app picks. title reads the name out
 * of Game.ini, and SaveFolders::files lists the save files found in a set of folders.
 */
#include "emu_mkxp/folders.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "emu_mkxp/run.hpp"
#include "emu_os/file.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace emu_mkxp {

namespace {

// True when the name's part after its last dot (the dot not being its first character) is "app".
bool has_app_extension(const std::string& name) {
    // Examples: "Player.APP" matches, ".app" does not since its dot comes first, and a name with
    // no dot never does.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return text::ascii_iequal(std::string_view(name).substr(dot + 1), "app");
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_game(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "Game.ini", ec) && player_app(folder).has_value();
}

}  // namespace

std::optional<fs::path> player_app(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> found;
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        std::string name = p.filename().native();
        if (!has_app_extension(name)) continue;
        // A hidden name such as ".x.app" gets past the extension test, so it is skipped here.
        if (text::lossy(name).starts_with('.')) continue;
        if (!is_dir(p)) continue;
        found.push_back(p);
    }
    if (found.empty()) return std::nullopt;
    // With several candidates the smallest path wins, so the choice does not hang on directory
    // order: of B.app and A.app, A.app is taken.
    return *std::min_element(found.begin(), found.end());
}

std::optional<fs::path> game_folder(const fs::path& path) {
    fs::path folder = path;
    if (has_app_extension(path.filename().native()) && is_dir(path)) {
        // A bare relative name such as "Game.app" has no parent to serve as the game folder, so
        // nothing is found.
        if (!path.has_parent_path() || path.parent_path().empty()) return std::nullopt;
        folder = path.parent_path();
    }
    if (auto run = run::Run::read(folder)) {
        // When a run file is present its game alone decides; the folder itself is not tried
        // afterwards.
        if (is_game(run->game)) return folder;
        return std::nullopt;
    }
    if (is_game(folder)) return folder;
    return std::nullopt;
}

std::optional<std::string> title(const fs::path& folder) {
    // A handful of lines naming the game and its library.
    auto bytes = emu_os::file::read_regular(folder / "Game.ini", {1 << 20, "a Game.ini"});
    if (!bytes) return std::nullopt;
    std::string ini = text::lossy(std::string(bytes->begin(), bytes->end()));
    std::string_view all = ini;
    size_t pos = 0;
    for (;;) {
        auto nl = all.find('\n', pos);
        std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        auto eq = line.find('=');
        // The first line whose key, trimmed and in any case, is Title decides; an empty value
        // there ends the search with nothing rather than looking further.
        if (eq != std::string_view::npos && text::ascii_iequal(text::trim(line.substr(0, eq)), "Title")) {
            std::string_view value = text::trim(line.substr(eq + 1));
            if (value.empty()) return std::nullopt;
            return std::string(value);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

}  // namespace emu_mkxp

#include "emu_os/folders.hpp"

namespace emu_mkxp {

std::optional<fs::path> data_dir() {
    auto data = emu_os::data_dir();
    if (!data) return std::nullopt;
    return *data / "kivrel" / "RPG Maker";
}

std::vector<fs::path> SaveFolders::files() const {
    std::vector<fs::path> out;
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
            if (ec) break;
            std::string name = it->path().filename().native();
            auto dot = name.rfind('.');
            if (dot == std::string::npos) continue;
            std::string_view ext = std::string_view(name).substr(dot + 1);
            if (!text::ascii_iequal(ext, "rxdata") && !text::ascii_iequal(ext, "rvdata") &&
                !text::ascii_iequal(ext, "rvdata2"))
                continue;
            std::error_code fec;
            if (!fs::is_regular_file(it->path(), fec)) continue;
            out.push_back(folder / name);
        }
    }
    // Sorting and then removing neighbours drops the duplicates left when the same folder is
    // listed twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace emu_mkxp
