/*
 * Runs the process from its raw arguments. The 3DS helper check comes first, then parsing, then
 * help, version or starting the app. Parsing walks the arguments once. Options may be mixed among
 * paths until "--", after which every argument is a path.
 */
#include "app/command_line.hpp"

#include <cstdio>

#include "app/run.hpp"
#include "emu_3ds/host.hpp"
#include "emu_os/folders.hpp"
#include "uifw/app.hpp"
#include "version.hpp"

namespace kivrel::app {

std::string version_line() { return std::string("Corvane Emulator ") + kivrel::version(); }

Parsed parse_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
        if (!options) {
            line.paths.push_back(args[i]);
        } else if (args[i] == "--") {
            options = false;
        } else if (args[i] == "--script") {
            // Fails when --script is the last argument. ++i consumes the path so it is never
            // parsed as an option, even if it begins with "-".
            if (i + 1 >= args.size()) return Parsed{std::nullopt, CommandLineError{"--script needs a path"}};
            line.script = args[++i];
        } else if (args[i] == "--help" || args[i] == "-h") {
            line.help = true;
        } else if (args[i] == "--version" || args[i] == "-v") {
            line.version = true;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return Parsed{std::nullopt, CommandLineError{"unknown option " + args[i]}};
        } else {
            line.paths.push_back(args[i]);
        }
    }
    return Parsed{std::move(line), std::nullopt};
}

std::optional<int> run_helper_if_asked(const std::vector<std::string>& argv) {
    return emu_3ds::host::run_helper_if_asked(argv);
}

int main_with(const std::vector<std::string>& argv) {
    if (auto status = run_helper_if_asked(argv)) return *status;
    // Drops the program name. With an empty argv both iterators are end, so no arguments are
    // parsed.
    std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    auto parsed = parse_command_line(args);
    if (parsed.error) {
        // Exit status 2 for a usage error, printed with the usage line to stderr; help and version
        // go to stdout with status 0.
        std::fprintf(stderr, "kivrel: %s\n%s\n", parsed.error->message().c_str(), USAGE);
        return 2;
    }
    if (parsed.line->help) {
        std::printf("%s\n%s", USAGE, HELP);
        return 0;
    }
    if (parsed.line->version) {
        std::printf("%s\n", version_line().c_str());
        return 0;
    }
    // From here on the app is starting: a termination request quits it cleanly, however early.
    uifw::install_quit_signals();
    // Any lines migrate_old_folders returns are printed to stderr before the app starts.
    for (const std::string& line : emu_os::migrate_old_folders()) std::fprintf(stderr, "%s\n", line.c_str());
    run(std::move(parsed.line->paths), std::move(parsed.line->script));
    return 0;
}

}  // namespace kivrel::app
