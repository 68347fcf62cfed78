#pragma once
// The command line: game paths and an optional Lua script, and the 3DS helper hand-off.

#include <optional>
#include <string>
#include <vector>

namespace kivrel::app {

struct CommandLine {
    std::vector<std::string> paths;     // raw bytes, in order
    std::optional<std::string> script;  // the last "--script" wins
};

struct CommandLineError {
    std::string text;  // "--script needs a path"
    const std::string& message() const { return text; }
};

inline constexpr const char* USAGE = "usage: kivrel [--script SCRIPT.lua] [ROM [LINKED_ROM | GBA_ROM]]";

// The arguments after the program name.
struct Parsed {
    std::optional<CommandLine> line;
    std::optional<CommandLineError> error;
};
Parsed parse_command_line(const std::vector<std::string>& args);

// Whether this process is the 3DS helper; when it is, the exit status to end with. The
// arguments include the program name. Until the 3DS host serves the helper, a well-formed
// helper call reports that it cannot run.
std::optional<int> run_helper_if_asked(const std::vector<std::string>& argv);

// The process entry after the helper check: parses, prints errors and runs the app.
int main_with(const std::vector<std::string>& argv);

}  // namespace kivrel::app
