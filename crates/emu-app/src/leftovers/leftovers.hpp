#pragma once
// Scratch work: locked work folders in the temporary folder, the child programs working in them,
// unfinished ".partial" files, careful removal of folder trees, and the clean-up of what earlier
// runs left behind.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"

namespace kivrel::leftovers {

using emu_os::IoError;

// ---- Removing and measuring folder trees (never following links, no recursion) ----

// Deletes the file, link or folder tree at path; reports nothing.
void remove_folder(const std::filesystem::path& path);
// Opens `name` relative to `parent` as a folder without following links; on EACCES makes it 0700
// and tries once more. Returns the descriptor or -1.
int open_folder(int parent, const char* name);
// Total bytes of a file or tree, links counted as their own length; stops after 1,000,000 entries.
uint64_t size(const std::filesystem::path& path);

// ---- Held paths (removed at quit) ----

void hold(const std::filesystem::path& path);
// Drops every held entry equal to the path (compared component by component).
void let_go(const std::filesystem::path& path);
// A copy of the held list.
std::vector<std::filesystem::path> held();
// The whole held list, leaving it empty.
std::vector<std::filesystem::path> take_held();

// Whether another live process (or this one, through another open file) still uses the thing the
// marker marks: its flock is taken; without a usable marker, whether the path changed within the hour.
bool in_use(const std::filesystem::path& marker, const std::filesystem::path& path);

// ---- Child programs ----

enum class Stream : uint8_t { Null, Pipe, Inherit };

// A program started with an argument vector (never through a shell).
struct Command {
    std::string program;  // a path
    std::vector<std::string> args;
    Stream in = Stream::Null;
    Stream out = Stream::Null;
    Stream err = Stream::Null;
    std::optional<std::filesystem::path> cwd;  // the child's working folder (default: ours)
    std::vector<std::string> unset;            // environment variables the child does not get
    std::vector<std::string> set;              // "NAME=value": given to the child in place of ours
};

// One started child: its pid, its wait status once known and the parent's pipe ends (-1 when none).
struct Child {
    pid_t pid = -1;
    std::optional<int> status;
    // The error of a failed check of its state (waitpid's, ECHILD for a child reaped elsewhere),
    // 0 while its state is known: a lost pid may name another process, so it is never signalled or
    // waited for again.
    int lost = 0;
    int in = -1;
    int out = -1;
    int err = -1;
};

struct ChildRecord {
    std::mutex mutex;
    Child child;
};

// Starts the command; errors are the operating system's (ENOENT for a missing program).
emu_core::Result<Child, IoError> start(const Command& command);

// Kills the child if it still runs (SIGKILL), closes its input and reaps it; a child whose state
// is unknown is only let go. Takes the record's lock.
void stop(ChildRecord& record);

// A running child registered with the folder it works in; dropping the last handle stops it and
// takes it off the list of workers stopped at quit.
class Worker {
public:
    Worker() = default;
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&&) noexcept;
    ~Worker();

    // The wait status when the child has ended, none while it runs; once a check has failed, that
    // error for good.
    emu_core::Result<std::optional<int>, IoError> try_wait();
    // The record, for taking pipes out under its lock.
    ChildRecord& record() { return *record_; }
    pid_t pid() const;

private:
    friend class WorkFolder;
    void release();
    std::shared_ptr<ChildRecord> record_;
};

// The registered workers of an equal folder path (handles to their records).
std::vector<std::shared_ptr<ChildRecord>> workers_in(const std::filesystem::path& folder);

// A fresh folder "kivrel-{prefix}-{pid}-{n}" in the temporary folder with a locked ".kivrel-lock".
class WorkFolder {
public:
    // The per-process sequence of folder numbers.
    static std::atomic<uint32_t> NEXT;

    static emu_core::Result<WorkFolder, IoError> create(const std::string& prefix);
    WorkFolder(WorkFolder&& o) noexcept : path_(std::move(o.path_)), lock_(o.lock_) { o.lock_ = -1; o.path_.clear(); }
    WorkFolder& operator=(WorkFolder&&) = delete;
    WorkFolder(const WorkFolder&) = delete;
    ~WorkFolder();

    const std::filesystem::path& path() const { return path_; }
    // Starts the command and registers it for this folder.
    emu_core::Result<Worker, IoError> spawn(const Command& command);

private:
    WorkFolder() = default;
    std::filesystem::path path_;
    int lock_ = -1;
};

inline constexpr const char* kMarker = ".kivrel-lock";

// ---- Unfinished files ----

// A file written under a ".partial" name, locked while open, moved into place when finished.
class Unfinished {
public:
    static emu_core::Result<Unfinished, IoError> create(const std::filesystem::path& requested);
    Unfinished(Unfinished&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; o.path_.clear(); }
    Unfinished& operator=(Unfinished&&) = delete;
    Unfinished(const Unfinished&) = delete;
    ~Unfinished();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    // Renames the file to the destination; on failure, or once placing stopped, the file is deleted.
    static emu_core::Result<void, IoError> finish(Unfinished value, const std::filesystem::path& destination);

private:
    Unfinished() = default;
    std::filesystem::path path_;
    int fd_ = -1;
};

// Once the program quits, nothing unfinished is moved into place any more (the error is ECANCELED):
// whatever the quit writes down as placed stays true. A rename under way ends before this returns.
void stop_placing();
// Whether placing stopped: work that would only end in a placement stops early.
bool placing_stopped();

// ---- Clean-up ----

// Deletes unused ".partial" files and hour-old ".tmp" files in the folder; bytes freed.
uint64_t remove_unused_files(const std::filesystem::path& folder);
// The same in the folder and, while depth is above 0, in its subfolders.
uint64_t remove_old_temporaries(const std::filesystem::path& folder, int depth);
uint64_t remove_unfinished_games(const std::vector<std::filesystem::path>& folders);

enum class Found : uint8_t { Running, None, Undecided };
// Asks "/usr/bin/pgrep -f pattern"; Undecided prints why the work folder is left.
Found stop_programs_left_working_in(const std::filesystem::path& work_folder, const std::string& pattern);
// The program of that name in "/usr/bin" with every standard stream discarded.
Command system_tool(const std::string& name);

// The process finder's patterns for a work-folder name (letters, digits and "-" only).
std::string folder_pattern(const std::string& name);
std::string self_pattern(const std::string& name);

struct StartupReport {
    uint64_t freed = 0;
    std::vector<std::string> lines;  // written to standard error too
};
// What an earlier run left: old temporaries, leftover work folders, old patches, unfinished games.
// `games` are the games and Hacks folders.
StartupReport startup_cleanup(const std::vector<std::filesystem::path>& games);
// "kivrel: removed {} MB that unfinished unpacking left behind" with the MiB rounded up.
std::string removed_line(uint64_t bytes);
// Stops the workers of held folders and removes every held path.
void quit_cleanup();

// When the game was last played: the time of its resume point ("<base>.ss0", the base being its RPG
// Maker game folder or its path without the extension); none without one.
std::optional<std::filesystem::file_time_type> last_played(const std::filesystem::path& game);

// The process's own command-line arguments (read from /proc).
std::vector<std::string> own_arguments();

}  // namespace kivrel::leftovers
