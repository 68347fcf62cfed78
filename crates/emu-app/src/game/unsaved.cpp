// What could not be saved as the app ended, kept in a small text file for the next start.

#include "game/unsaved.hpp"

#include <cstdio>

#include "emu_os/file.hpp"
#include "emu_os/folders.hpp"
#include "game/controller.hpp"
#include "game_db/unicode.hpp"

namespace kivrel::game {

namespace fs = std::filesystem;

namespace {

// At most this much is kept: the file is read whole at the next start.
constexpr size_t MOST = 64 * 1024;

// The note's first MOST bytes: a larger file (not one of ours) is read no further.
std::optional<std::vector<uint8_t>> read_note(const fs::path& path) {
    auto opened = emu_os::file::File::open_regular(path);
    if (!opened) return std::nullopt;
    auto bytes = opened->read_up_to(MOST);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace

std::optional<fs::path> unsaved_path() {
    auto data = emu_os::data_dir();
    if (!data) return std::nullopt;
    return *data / "kivrel" / "Unsaved.txt";
}

bool keep_unsaved(const std::vector<std::string>& texts, const std::optional<fs::path>& path) {
    if (texts.empty()) return true;
    if (!path) return false;
    std::string body;
    if (auto old = read_note(*path)) body.assign(old->begin(), old->end());
    for (const auto& t : texts) {
        std::string line = t;
        for (char& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        if (body.size() + line.size() + 1 > MOST) break;
        body += line;
        body += '\n';
    }
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    auto written = emu_os::file::write_atomic(
        *path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!written)
        std::fprintf(stderr, "kivrel: Cannot save %s: %s\n", path->string().c_str(), written.error().message().c_str());
    return written.ok();
}

std::optional<std::string> take_unsaved(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    auto bytes = read_note(*path);
    if (!bytes) return std::nullopt;
    std::error_code ec;
    fs::remove(*path, ec);
    std::string text(bytes->begin(), bytes->end());
    if (text.size() > MOST) text.resize(MOST);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = unicode::lossy(text.substr(start, end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    if (lines.empty()) return std::nullopt;
    return "When Corvane Emulator last quit: " + join(lines);
}

}  // namespace kivrel::game
