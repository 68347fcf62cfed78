#pragma once
// The running game's cheat files, one per console beside its game files: made from a template
// and edited in the text editor, read into rows, applied per console when their text changed,
// and switched one cheat at a time by rewriting its "[name]" line.
//
//   CheatFiles cheats(system, session_files);
//   std::vector<emulator::Command> commands;
//   auto note = cheats.reload(commands);    // "Cheats: 2 on", sent as Command::Cheats
//   auto rows = cheats.rows(console);
//   auto switched = cheats.toggle(console, row);  // the file is rewritten; reload to apply

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_core/system.hpp"
#include "emulator/command.hpp"
#include "persist/persist.hpp"

namespace kivrel::game {

namespace cheat_files {

// The most of a cheat file read, and written when a cheat is switched: hundreds of thousands of code
// lines, far beyond any game's cheats.
inline constexpr emu_os::file::Cap kCheatFileCap{4ull << 20, "a cheat file"};

// The commented template a new cheat file starts with.
std::string_view cheat_template();

// Lines without their ends ("\n", or "\r\n"); a last line without "\n" counts, the empty piece
// after a final "\n" does not.
std::vector<std::string_view> lines(std::string_view text);
// A line that begins with "[" after leading white space.
bool is_header(std::string_view line);
// The header line with "on" and "off" dropped and "off" added when switched off.
std::string rewrite_header(std::string_view line, bool on);
// The whole text with cheat row `index` (of `rows`) switched to `on`; line ends become "\n".
// The error is the player's notice when the row has no header line of its own.
emu_core::Result<std::string, std::string> switch_cheat(std::string_view text, size_t rows, size_t index, bool on);
// A cheat file as read: its UTF-8 text, none when it is missing, unreadable or not UTF-8; a file
// refused for its size also says why ("cannot read {path}: it is too big to be a cheat file").
struct Read {
    std::optional<std::string> text;
    std::optional<std::string> refusal;
};
Read read(const std::string& path);
// The text of `read` alone.
std::optional<std::string> read_text(const std::string& path);

}  // namespace cheat_files

// One cheat of a file, as the in-game menu lists it.
struct CheatRow {
    std::string name;
    bool on = false;
};

class CheatFiles {
public:
    CheatFiles() = default;
    // The cheat file of each game file ("<base>.cht"), none read yet.
    CheatFiles(emu_core::System system, const std::vector<persist::GameFiles>& files);

    size_t consoles() const { return paths_.size(); }
    // The cheat file of a console; none past the last.
    std::optional<std::filesystem::path> path(size_t console) const;
    // Reads every console's file again. Each one whose text changed since the last read (a file
    // gone counts as empty once it was read) is parsed: its cheats go into `commands`, and the note
    // tells how many are on ("Cheats: 2 on", "Player 2 cheats: 1 on") or why it was not applied; a
    // file too big to be a cheat file counts as gone, and is told once while it stays so.
    // The notes are joined with " · "; none when nothing changed.
    std::optional<std::string> reload(std::vector<emulator::Command>& commands);
    // The cheats of a console's file; none when it is missing or does not parse.
    std::vector<CheatRow> rows(size_t console) const;
    // Switches cheat `index` of the console's rows and writes the file; the error is the notice.
    // The change applies at the next `reload`.
    emu_core::Result<void, std::string> toggle(size_t console, size_t index);
    // Makes the console's file from the template unless it exists; its path, or the notice of
    // why it cannot be made.
    emu_core::Result<std::filesystem::path, std::string> make(size_t console);
    // Makes the file and opens it in the text editor; the notice either way.
    emu_core::Result<std::string, std::string> edit(size_t console);

private:
    emu_core::System system_ = emu_core::System::Gb;
    std::vector<std::filesystem::path> paths_;
    std::vector<std::optional<std::string>> texts_;  // one per console; none: never read
    std::vector<bool> refused_;                      // one per console: its file's size was told
};

}  // namespace kivrel::game
