#pragma once
// Pictures of the running game's screens and the files they are saved in.
//
//   auto picture = capture::compose(core.screens(), info.players);
//   auto bytes = capture::encode_png(picture);
//   auto file = capture::create_capture(game_path, capture::stamp(), "png");
//
// A capture shows the screens at the size the core made them: each console's screens
// stacked top to bottom in one column, consoles side by side, black where a column is
// narrower or shorter than the picture.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_core/video.hpp"

namespace kivrel::capture {

using Picture = emu_core::video::Frame;

// The screens of `consoles` consoles (0 counts as 1) in one picture.
Picture compose(std::span<const emu_core::video::Frame> screens, uint32_t consoles);

// The picture as a PNG file's bytes (RGB, alpha dropped); empty for a picture without pixels.
std::vector<uint8_t> encode_png(const Picture& picture);

// Local time as "2026-03-09 at 07.05.02".
std::string stamp();
std::string stamp(const std::tm& local);

// The category of the error "failed to write whole buffer".
const std::error_category& write_zero_category();

// An open file that is closed when dropped.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }
    // Writes every byte, resuming after interruptions.
    emu_core::Result<void, std::error_code> write_all(std::span<const uint8_t> bytes);
    // Closes the file; the error the system reports on closing.
    emu_core::Result<void, std::error_code> close();

private:
    int fd_ = -1;
};

struct Created {
    std::filesystem::path path;
    File file;
};

// A new file beside `game` named "{stem} {stamp}.{extension}", or "{stem} {stamp} {n}.{extension}"
// with n = 2, 3, … while the name is taken; never replaces a file. The stem is the game
// file's name up to its last point, or "capture" when the path has no file name.
emu_core::Result<Created, std::error_code> create_capture(const std::filesystem::path& game, const std::string& stamp,
                                                          const std::string& extension);

// A file's last path component as text, invalid UTF-8 replaced.
std::string display_name(const std::filesystem::path& path);

// Where a capture file went, as its notice says it: " beside the game" when it lies in the folder
// of a game the player keeps; for a game the app keeps in its own data folder (unpacked from an
// archive, patched, installed from the store) " in {folder}", with the home written as "~".
std::string where_saved(const std::filesystem::path& file);

// What saving a screenshot came to, in the player's words.
struct Told {
    bool failed = false;
    std::string text;
};

// Saves the picture beside the game; the outcome is "Saved {name}" and where (`where_saved`), or,
// failed, "Could not save a screenshot: {error}".
Told save_screenshot(const std::filesystem::path& game, const std::string& stamp, const Picture& picture);

}  // namespace kivrel::capture
