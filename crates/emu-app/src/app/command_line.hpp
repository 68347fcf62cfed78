#pragma once
// The command line: game paths and an optional Lua script, and the 3DS helper hand-off.

#include <optional>
#include <string>
#include <vector>

namespace kivrel::app {

struct CommandLine {
    std::vector<std::string> paths;     // raw bytes, in order
    std::optional<std::string> script;  // the last "--script" wins
    bool help = false;                  // "--help" or "-h" (use ./-h or -- -h for a file of that name)
    bool version = false;               // "--version" or "-v"
};

struct CommandLineError {
    std::string text;  // "--script needs a path", "unknown option {}"
    const std::string& message() const { return text; }
};

inline constexpr const char* USAGE = "usage: kivrel [--script SCRIPT.lua] [--] [ROM [LINKED_ROM | GBA_ROM]]";
// What --help prints after the usage line.
inline constexpr const char* HELP =
    "Plays Nintendo DS, Game Boy Advance, Game Boy and Game Boy Color games.\n"
    "\n"
    "  ROM                 a game to open; without one the window shows the library\n"
    "  LINKED_ROM          a second game for the same console, the two consoles linked\n"
    "  GBA_ROM             after a DS game: a GBA game in the DS's cartridge slot\n"
    "  --script FILE.lua   a Lua script to run when the game starts\n"
    "  -v, --version       the name and version\n"
    "  -h, --help          this text\n"
    "  --                  the end of the options: every argument after it is a game\n"
    "\n"
    "Escape opens the in-game menu and F10 the menus, which show every action's key.\n";

// What --version prints.
std::string version_line();

// The arguments after the program name. Any other argument that begins with "-" (and is more
// than "-") is an unknown option: a file of such a name is given as ./-name, or after "--", which
// ends the options.
struct Parsed {
    std::optional<CommandLine> line;
    std::optional<CommandLineError> error;
};
Parsed parse_command_line(const std::vector<std::string>& args);

// Whether this process is the 3DS helper; when it is, the exit status to end with. The
// arguments include the program name. A well-formed helper call runs the helper and ends the
// process there.
std::optional<int> run_helper_if_asked(const std::vector<std::string>& argv);

// The process entry after the helper check: parses, prints errors and runs the app.
int main_with(const std::vector<std::string>& argv);

}  // namespace kivrel::app
