// FVX: its installation from a pinned download, its command line, a run as a child program and the
// sentence for a failed run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "emu_core/utf8.hpp"
#include "emu_os/fetch.hpp"
#include "emu_os/folders.hpp"
#include "emu_os/process.hpp"
#include "randomizer/randomizer.hpp"

namespace kivrel::randomizer {

namespace {

// The unpacker for the downloaded zip.
constexpr const char* BSDTAR = "/usr/bin/bsdtar";

// Returns the last line that is not blank after trimming, or empty if there is none. For "a\n b
// \n\n" the lines are "a", "b", "" and "", so the result is "b".
std::string last_line(std::string_view text) {
    std::string_view best;
    size_t start = 0;
    // Using <= lets the loop visit the text after the last newline, or the whole text when there
    // is no newline. start then steps past the end and the loop stops.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = emu_core::utf8::trim(text.substr(start, end - start));
        if (!line.empty()) best = line;
        start = end + 1;
    }
    return std::string(best);
}

// Runs a tool to its end; the start error, or its wait status and standard error.
emu_core::Result<std::pair<int, std::string>, emu_os::IoError> run_tool(const leftovers::Command& command) {
    // Failures to start or to collect the child come back as IoError. A tool that ran and failed
    // is not an error here; the caller reads the raw wait status.
    auto child = leftovers::start(command);
    if (!child) return emu_core::err(child.error());
    auto ended = emu_os::process::collect_child(child->pid, child->out, child->err);
    if (!ended) return emu_core::err(std::move(ended).error());
    return std::pair{ended->status, std::string(ended->err.begin(), ended->err.end())};
}

}  // namespace

// Returns none when the platform data folder is unknown; otherwise the folder is kivrel/Randomizer
// inside it.
std::optional<fs::path> randomizer_dir() {
    auto data = emu_os::data_dir();
    if (!data) return std::nullopt;
    return *data / "kivrel" / "Randomizer";
}

// Counts as installed only when both the FVX jar and the bundled java program are regular files in
// FVX_FOLDER. Passing the error code keeps a failed check from throwing, and such a failure counts
// as absent.
std::optional<Randomizer> installed(const fs::path& dir) {
    fs::path folder = dir / FVX_FOLDER;
    std::error_code ec;
    if (fs::is_regular_file(folder / "UPR-FVX.jar", ec) && fs::is_regular_file(folder / "java/bin/java", ec))
        return Randomizer{folder};
    return std::nullopt;
}

emu_core::Result<void, std::string> curl(const std::string& url, const fs::path& to) {
    emu_os::fetch::Download d;
    d.url = url;
    // Caps the download at 134217728 bytes (128 MiB) and allows HTTPS only. Any failure is
    // returned as its message.
    d.max_filesize = 134217728;
    d.max_time = 1200;
    d.allow = emu_os::fetch::Allow::HttpsOnly;
    d.large = true;
    auto r = d.to_file(to);
    if (!r) return emu_core::err(r.error().message());
    return emu_core::ok;
}

emu_core::Result<Randomizer, std::string> install(const fs::path& dir) { return install_with(dir, pin()); }

emu_core::Result<Randomizer, std::string> install_with(const fs::path& dir,
                                                       const emu_core::Result<Pin, std::string>& pin) {
    // If FVX is already installed, this returns at once without taking the install hold.
    if (auto r = installed(dir)) return *r;
    auto held = emu_os::install::Install::begin(dir);
    if (!held) return emu_core::err(fmt::format("Cannot install the randomizer: {}", held.error().message()));
    // Checked again once the hold is taken, because the folder may be complete by the time begin
    // returns; in that case nothing is fetched.
    if (auto r = installed(dir)) return *r;
    auto temp = held->temp();
    if (!temp) return emu_core::err(fmt::format("Cannot install the randomizer: {}", temp.error().message()));
    // A pin that failed to load is reported only after the hold and the temp folder are in place,
    // and it is worded as a download failure.
    if (!pin) return emu_core::err(fmt::format("Cannot download the randomizer: {}", pin.error()));

    fs::path archive = temp->path() / "randomizer.zip";
    if (auto r = curl(pin->url, archive); !r)
        return emu_core::err(fmt::format("Cannot download the randomizer: {}", r.error()));
    // Nothing from the download is unpacked or run before its digest matches the pin.
    if (auto v = pin->pinned.verify(archive); !v) {
        // A digest mismatch and a failure to read the file give different messages. In both cases
        // the archive is never unpacked.
        if (v.error().mismatch)
            return emu_core::err(
                fmt::format("The randomizer's download is not the file expected ({})", v.error().mismatch->message()));
        return emu_core::err(fmt::format("Cannot read the download: {}", v.error().os.message()));
    }

    fs::path unpacked = temp->path() / FVX_FOLDER;
    std::error_code ec;
    fs::create_directories(unpacked, ec);
    if (ec) return emu_core::err(fmt::format("Cannot install the randomizer: {}", ec.message()));
    // bsdtar extracts into a fresh folder inside temp, so a failed unpack never touches
    // dir/FVX_FOLDER. Only its standard error is piped, to build the message.
    leftovers::Command tar{BSDTAR, {"-xf", archive.string(), "-C", unpacked.string()}};
    tar.err = leftovers::Stream::Pipe;
    auto ran = run_tool(tar);
    if (!ran) return emu_core::err(fmt::format("Cannot unpack the randomizer: {}", ran.error().message()));
    auto [status, err] = *ran;
    // Success requires a normal exit with code 0. Otherwise the last non-blank stderr line
    // explains the failure, or the wait status in words when stderr was empty.
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        std::string why = last_line(emu_core::utf8::lossy(err));
        if (why.empty()) why = emu_os::fetch::status_words(status);
        return emu_core::err(fmt::format("Cannot unpack the randomizer: {}", why));
    }
    for (auto name : {"UPR-FVX.jar", "java/bin/java"}) {
        // symlink_status does not follow links, so a symbolic link standing in place of the jar or
        // java counts as missing.
        if (!fs::is_regular_file(fs::symlink_status(unpacked / name, ec)))
            return emu_core::err(fmt::format("The randomizer's download has no {} in it", name));
    }
    // Execute bits are set on whichever of the three programs exist. A missing keytool or
    // jspawnhelper is skipped, but any chmod failure stops the install.
    for (auto name : {"java/bin/java", "java/bin/keytool", "java/lib/jspawnhelper"}) {
        fs::path p = unpacked / name;
        if (!fs::is_regular_file(fs::symlink_status(p, ec))) continue;
        if (::chmod(p.c_str(), 0755) != 0)
            return emu_core::err(fmt::format("Cannot install the randomizer: {}", emu_os::IoError::last().message()));
    }
    // Only the checked folder is placed at dir/FVX_FOLDER. installed then runs once more to
    // confirm that both files are there.
    if (auto r = emu_os::install::place(unpacked, dir / FVX_FOLDER); !r)
        return emu_core::err(fmt::format("Cannot install the randomizer: {}", r.error().message()));
    if (auto r = installed(dir)) return *r;
    return emu_core::err(std::string("The randomizer did not install whole"));
}

// Runs the bundled java with a 4608 MiB heap cap and headless AWT. Without a launcher, the jar
// runs in cli mode; with one, the jar and the launcher folder form the class path, Launch3ds is
// the main class, and -d is added. For seed 42 the arguments end with -i input -o output -S
// settings -z 42 -l.
emu_core::Result<leftovers::Command, std::string> fvx(const fs::path& folder, const fs::path& input,
                                                      const fs::path& output, const std::string& settings,
                                                      uint32_t seed, const std::optional<fs::path>& launcher) {
    leftovers::Command c;
    c.program = (folder / "java/bin/java").string();
    c.args = {"-Xmx4608M", "-Djava.awt.headless=true"};
    std::string jar = (folder / "UPR-FVX.jar").string();
    if (!launcher) {
        c.args.insert(c.args.end(), {"-jar", jar, "cli"});
    } else {
        std::string dir = launcher->string();
        // On this platform ':' separates class path entries, so a path containing one would split
        // the class path. Such paths are refused.
        if (jar.find(':') != std::string::npos || dir.find(':') != std::string::npos)
            return emu_core::err(std::string(
                "Cannot run the randomizer: a path in the class path holds the separator \":\""));
        c.args.insert(c.args.end(), {"-cp", jar + ":" + dir, "Launch3ds"});
    }
    c.args.insert(c.args.end(), {"-i", input.string(), "-o", output.string(), "-S", settings, "-z",
                                 std::to_string(seed), "-l"});
    if (launcher) c.args.push_back("-d");
    c.cwd = folder;
    // Each name in JAVA_VARIABLES is removed from the child's environment. Standard input is null,
    // and both outputs are piped so that failure() can read them.
    c.unset.assign(std::begin(JAVA_VARIABLES), std::end(JAVA_VARIABLES));
    c.in = leftovers::Stream::Null;
    c.out = leftovers::Stream::Pipe;
    c.err = leftovers::Stream::Pipe;
    return c;
}

// The child runs through the work folder. Once it ends, status, stdout and stderr are returned
// whether or not the run succeeded; the caller judges them with failure().
emu_core::Result<Output, std::string> run(leftovers::WorkFolder& work, const leftovers::Command& command) {
    auto worker = work.spawn(command);
    if (!worker) return emu_core::err(fmt::format("Cannot run the randomizer: {}", worker.error().message()));
    int out = -1, err = -1;
    {
        // The pipe descriptors are swapped out under the record's lock. This leaves -1 in the
        // record, so only this function holds them from here on.
        std::lock_guard lock(worker->record().mutex);
        std::swap(out, worker->record().child.out);
        std::swap(err, worker->record().child.err);
    }
    // The newest output is kept (its last lines say why a run failed); a program FVX left behind
    // holding the pipes is not waited for.
    auto ended = emu_os::process::collect(out, err, [&] { return worker->try_wait(); });
    // On a collect error, the worker is replaced by an empty Worker before the error is returned.
    if (!ended) {
        *worker = leftovers::Worker();
        return emu_core::err(fmt::format("Cannot run the randomizer: {}", ended.error().message()));
    }
    Output result;
    result.status = ended->status;
    result.out = std::move(ended->out);
    result.err = std::move(ended->err);
    return result;
}

namespace {

// Maps FVX refusal codes to sentences. Any other code gives empty, which makes failure() quote the
// whole reason instead.
std::string_view refusal(std::string_view code) {
    if (code == "UNREADABLE" || code == "INVALID_TOO_SHORT") return "it cannot read the game";
    if (code == "ENCRYPTED_ROM") return "the game is encrypted";
    if (code == "UNSUPPORTED_ROM") return "it does not know this release of the game";
    if (code == "EXTRA_MEMORY_NOT_AVAILABLE") return "Java ran out of memory";
    return {};
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

// Joins stdout and stderr and searches from the last line back. The first choice is the latest
// ERROR: line with a specific reason, skipping the generic "Randomization failed". "ERROR: x;
// ENCRYPTED_ROM" gives "The randomizer refused the game: the game is encrypted", while "ERROR: x;
// OTHER" gives "The randomizer stopped: x; OTHER".
std::string failure(const Output& output) {
    std::string text = emu_core::utf8::lossy(std::string_view(reinterpret_cast<const char*>(output.out.data()), output.out.size())) +
                       "\n" +
                       emu_core::utf8::lossy(std::string_view(reinterpret_cast<const char*>(output.err.data()), output.err.size()));
    std::vector<std::string_view> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(emu_core::utf8::trim(std::string_view(text).substr(start, end - start)));
        start = end + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!starts_with(*it, "ERROR:")) continue;
        auto reason = emu_core::utf8::trim(it->substr(6));
        if (reason.empty() || reason == "Randomization failed") continue;
        auto sep = reason.rfind("; ");
        if (sep != std::string_view::npos) {
            auto why = refusal(reason.substr(sep + 2));
            if (!why.empty()) return fmt::format("The randomizer refused the game: {}", why);
        }
        return fmt::format("The randomizer stopped: {}", reason);
    }
    // Next comes the latest Java exception line, after stripping a "Caused by:" or main-thread
    // prefix. The head must contain a dot, have no white space, and end in Exception or Error.
    // "java.lang.OutOfMemoryError: Java heap space" gives "Java heap space", and a bare
    // "java.io.IOException" gives "IOException".
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        if (starts_with(line, "Caused by:")) line = emu_core::utf8::trim(line.substr(10));
        constexpr std::string_view main_thread = "Exception in thread \"main\"";
        if (starts_with(line, main_thread)) line = emu_core::utf8::trim(line.substr(main_thread.size()));
        auto colon = line.find(": ");
        auto head = line.substr(0, colon);
        auto tail = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 2);
        bool qualifies = !head.empty() && head.find_first_of(" \t\r\f\v") == std::string_view::npos &&
                         head.find('.') != std::string_view::npos &&
                         (ends_with(head, "Exception") || ends_with(head, "Error"));
        if (!qualifies) continue;
        tail = emu_core::utf8::trim(tail);
        if (!tail.empty()) return fmt::format("The randomizer stopped: {}", tail);
        return fmt::format("The randomizer stopped: {}", head.substr(head.rfind('.') + 1));
    }
    // When neither kind of line is found, the wait status in words is used.
    return fmt::format("The randomizer stopped: {}", emu_os::fetch::status_words(output.status));
}

// The suffix is appended to the full file name, so "run.nds" gets its log at "run.nds.log".
fs::path log_path(const fs::path& image) {
    fs::path p = image;
    p += ".log";
    return p;
}

std::string run_name(std::string_view title, uint32_t seed, const fs::path& game) {
    std::string name = game.filename().string();
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : emu_core::utf8::lossy(name.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fmt::format("{} (Random {}).{}", library::file_title(title), seed, ext);
}

}  // namespace kivrel::randomizer
