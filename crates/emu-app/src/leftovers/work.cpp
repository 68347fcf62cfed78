// Work folders, child workers, held paths and unfinished files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include <fmt/format.h>

#include "emu_os/folders.hpp"
#include "leftovers/leftovers.hpp"
#include "library/library.hpp"

// The process environment, filtered into each child's environment by start.
extern char** environ;

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::leftovers {

namespace {

std::mutex held_mutex;
// Paths of live work folders and unfinished files, guarded by held_mutex; the same path may appear
// more than once.
std::vector<fs::path> held_paths;

// Renames into place hold it shared; stopping takes it whole.
std::shared_mutex placing_mutex;
// Set only by stop_placing under the unique lock; finish reads it under the shared lock before
// renaming.
std::atomic<bool> placing_ended{false};

std::mutex workers_mutex;
// Each live worker's record with the folder it was spawned for; WorkFolder::spawn adds entries and
// Worker::release removes them by record pointer.
std::vector<std::pair<fs::path, std::shared_ptr<ChildRecord>>> workers_list;

// Closing marks the slot -1, so a repeat call or a never-opened slot does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// ---- held paths ----

void hold(const fs::path& path) {
    std::lock_guard lock(held_mutex);
    held_paths.push_back(path);
}

void let_go(const fs::path& path) {
    std::lock_guard lock(held_mutex);
    std::erase_if(held_paths, [&](const fs::path& p) { return library::same_path(p, path); });
}

std::vector<fs::path> held() {
    std::lock_guard lock(held_mutex);
    return held_paths;
}

std::vector<fs::path> take_held() {
    std::lock_guard lock(held_mutex);
    return std::exchange(held_paths, {});
}

// Busy while another process holds an exclusive flock on marker; when marker can't be opened as a
// regular file, path's modification time decides instead.
bool in_use(const fs::path& marker, const fs::path& path) {
    int fd;
    // O_NOFOLLOW refuses a link and O_NONBLOCK keeps open from hanging on a FIFO; EINTR retries.
    do fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            int rc;
            do rc = ::flock(fd, LOCK_EX | LOCK_NB);
            while (rc != 0 && errno == EINTR);
            // Only EWOULDBLOCK means another holder; a lock won here is dropped by the close
            // below, and errno is read before close can change it.
            bool busy = rc != 0 && errno == EWOULDBLOCK;
            ::close(fd);
            return busy;
        }
        ::close(fd);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A time ahead of the clock counts as in use; otherwise only a change within the last hour
    // does: 3599 seconds ago is busy, 3600 is not.
    if (st.st_mtim.tv_sec > now.tv_sec || (st.st_mtim.tv_sec == now.tv_sec && st.st_mtim.tv_nsec > now.tv_nsec))
        return true;
    return now.tv_sec - st.st_mtim.tv_sec < 3600;
}

// ---- children ----

emu_core::Result<Child, IoError> start(const Command& command) {
    // Unused slots stay -1, which close_fd skips, so close_all is correct at any point of setup.
    int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {pin, pout, perr}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    // Only Pipe streams get a pipe; O_CLOEXEC keeps the raw pipe ends from surviving exec, so only
    // the dup2 copies reach the child.
    for (auto [want, p] : {std::pair{command.in, pin}, {command.out, pout}, {command.err, perr}}) {
        if (want == Stream::Pipe && ::pipe2(p, O_CLOEXEC) != 0) {
            int e = errno;
            close_all();
            return err(IoError::from_errno(e));
        }
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Pipe puts the child's end on the standard descriptor, Null opens /dev/null, and any other
    // setting adds no action, so the parent's descriptor is inherited.
    auto wire = [&](Stream s, int* p, int target, bool reading) {
        if (s == Stream::Pipe) posix_spawn_file_actions_adddup2(&fa, reading ? p[0] : p[1], target);
        else if (s == Stream::Null)
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", reading ? O_RDONLY : O_WRONLY, 0);
    };
    wire(command.in, pin, 0, true);
    wire(command.out, pout, 1, false);
    wire(command.err, perr, 2, false);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&fa, command.cwd->c_str());
    std::vector<char*> env;
    // True only for an entry "name=...": for PATH, "PATH=/bin" matches, "PATHX=1" and "PATH" do
    // not.
    auto named = [](std::string_view entry, std::string_view name) {
        return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
    };
    // Entries named in unset or set are dropped and the set entries appended, so an overridden
    // name appears once, with its new value.
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool dropped = false;
        for (const auto& name : command.unset) dropped = dropped || named(entry, name);
        for (const auto& given : command.set) dropped = dropped || named(entry, given.substr(0, given.find('=')));
        if (!dropped) env.push_back(*e);
    }
    for (const auto& given : command.set) env.push_back(const_cast<char*>(given.c_str()));
    env.push_back(nullptr);
    std::vector<char*> argv;
    // posix_spawn does no PATH search, so program must name the file; it is also argv[0].
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno.
    int rc = ::posix_spawn(&pid, command.program.c_str(), &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        close_all();
        return err(IoError::from_errno(rc));
    }
    // The parent keeps only its own ends, so each side sees end of file when the other closes;
    // streams that are not pipes leave -1 here.
    close_fd(pin[0]);
    close_fd(pout[1]);
    close_fd(perr[1]);
    Child c;
    c.pid = pid;
    c.in = pin[1];
    c.out = pout[0];
    c.err = perr[0];
    return c;
}

// Reaps the child if it already exited, else kills it with SIGKILL and waits; afterwards status or
// lost is set and every descriptor closed.
void stop(ChildRecord& record) {
    std::lock_guard lock(record.mutex);
    Child& c = record.child;
    if (c.pid <= 0) return;
    // One non-blocking probe, repeated only on EINTR; an exited child is reaped without being
    // signalled.
    while (!c.status && !c.lost) {
        int status;
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) c.status = status;
        else if (r == 0) ::kill(c.pid, SIGKILL);
        else if (errno == EINTR) continue;
        else c.lost = errno;
        break;
    }
    close_fd(c.in);
    // Blocks until the child is reaped; an error other than EINTR, such as ECHILD, is kept in lost
    // and ends the wait.
    while (!c.status && !c.lost) {
        int status;
        pid_t r = ::waitpid(c.pid, &status, 0);
        if (r == c.pid) c.status = status;
        else if (r < 0 && errno != EINTR) c.lost = errno;
    }
    close_fd(c.out);
    close_fd(c.err);
}

// Stops and unregisters this worker's own child before taking o's record, which leaves o empty.
Worker& Worker::operator=(Worker&& o) noexcept {
    if (this != &o) {
        release();
        record_ = std::move(o.record_);
    }
    return *this;
}

Worker::~Worker() { release(); }

// Records already copied out by workers_in stay alive after this; a second call does nothing.
void Worker::release() {
    if (!record_) return;
    stop(*record_);
    {
        std::lock_guard lock(workers_mutex);
        std::erase_if(workers_list, [&](const auto& entry) { return entry.second == record_; });
    }
    record_.reset();
}

pid_t Worker::pid() const { return record_ ? record_->child.pid : -1; }

// Requires a record. The first exit status is cached so nothing is reaped twice; an empty optional
// means still running, and a lasting waitpid error is returned on every later call.
emu_core::Result<std::optional<int>, IoError> Worker::try_wait() {
    std::lock_guard lock(record_->mutex);
    Child& c = record_->child;
    if (c.status) return std::optional<int>(*c.status);
    for (;;) {
        if (c.lost) return err(IoError::from_errno(c.lost));
        int status;
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
            c.status = status;
            return std::optional<int>(status);
        }
        if (r == 0) return std::optional<int>();
        if (errno != EINTR) c.lost = errno;
    }
}

std::vector<std::shared_ptr<ChildRecord>> workers_in(const fs::path& folder) {
    std::lock_guard lock(workers_mutex);
    std::vector<std::shared_ptr<ChildRecord>> out;
    for (const auto& [p, r] : workers_list)
        if (library::same_path(p, folder)) out.push_back(r);
    return out;
}

// ---- work folders ----

std::atomic<uint32_t> WorkFolder::NEXT{0};

// Keeps an exclusive flock on the marker for the folder's life, so in_use sees it busy, and
// registers the folder with hold.
emu_core::Result<WorkFolder, IoError> WorkFolder::create(const std::string& prefix) {
    auto tmp = emu_os::temp_dir();
    if (!tmp) return err(std::move(tmp).error());
    uint32_t n = NEXT.fetch_add(1);
    // Pid plus a per-process counter keeps names apart: prefix "dump", pid 4120 and n 2 give
    // "kivrel-dump-4120-2".
    fs::path path = *tmp / fmt::format("kivrel-{}-{}-{}", prefix, ::getpid(), n);
    // Clears anything left at that name, such as by an earlier process with the same pid.
    remove_folder(path);
    std::error_code ec;
    fs::create_directories(*tmp, ec);
    if (ec) return err(IoError::from_errno(ec.value()));
    // A new folder: an existing path (or a link planted there) fails.
    if (::mkdir(path.c_str(), 0777) != 0) return err(IoError::last());
    fs::path marker = path / kMarker;
    int fd;
    do fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        remove_folder(path);
        return err(IoError::from_errno(e));
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        ::close(fd);
        remove_folder(path);
        return err(IoError::from_errno(e));
    }
    hold(path);
    WorkFolder w;
    w.path_ = path;
    w.lock_ = fd;
    return w;
}

// A default or moved-from folder has an empty path and owns nothing; the lock is dropped before
// the folder is removed.
WorkFolder::~WorkFolder() {
    if (path_.empty()) return;
    close_fd(lock_);
    remove_folder(path_);
    let_go(path_);
}

// The worker is registered under this folder's path so workers_in can find it.
emu_core::Result<Worker, IoError> WorkFolder::spawn(const Command& command) {
    auto started = start(command);
    if (!started) return err(std::move(started).error());
    auto record = std::make_shared<ChildRecord>();
    record->child = *started;
    {
        std::lock_guard lock(workers_mutex);
        workers_list.emplace_back(path_, record);
    }
    Worker w;
    w.record_ = std::move(record);
    return w;
}

// ---- unfinished files ----

namespace {

// "save.srm" at attempt 3 gives "save.3.partial", "a.tar.gz" gives "a.tar.3.partial", and a
// leading dot stays, ".cfg" giving ".cfg.3.partial".
fs::path attempt_name(const fs::path& requested, int attempt) {
    if (attempt == 1) return requested;
    // The requested name without its last extension, then ".{n}.partial".
    std::string name = requested.filename().native();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return requested.parent_path() / fmt::format("{}.{}.partial", name, attempt);
}

}  // namespace

// Tries up to 16 names: one whose lock another writer holds is skipped, any other failure ends the
// search.
emu_core::Result<Unfinished, IoError> Unfinished::create(const fs::path& requested) {
    for (int attempt = 1; attempt <= 16; ++attempt) {
        fs::path name = attempt_name(requested, attempt);
        int fd;
        // Without O_EXCL or O_TRUNC an existing file is reused, and emptied only after the lock is
        // won, so another writer's file is never cut.
        do fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return err(IoError::last());
        int rc;
        do rc = ::flock(fd, LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK) continue;
            return err(IoError::from_errno(e));
        }
        do rc = ::ftruncate(fd, 0);
        while (rc != 0 && errno == EINTR);
        // No Unfinished owns the file yet, so it is removed here.
        if (rc != 0) {
            int e = errno;
            ::close(fd);
            ::unlink(name.c_str());
            return err(IoError::from_errno(e));
        }
        hold(name);
        Unfinished u;
        u.path_ = std::move(name);
        u.fd_ = fd;
        return u;
    }
    // For example "save.srm is being written 16 times over"; a path with no file name is shown
    // whole.
    std::string shown = requested.filename().empty() ? requested.native() : requested.filename().native();
    return err(IoError::with_text(0, fmt::format("{} is being written {} times over", shown, 16)));
}

// Deletes and unregisters the file unless finish has moved it and cleared path_.
Unfinished::~Unfinished() {
    close_fd(fd_);
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    let_go(path_);
}

// Waits for finish calls holding the shared lock to end; after it returns every finish fails with
// ECANCELED.
void stop_placing() {
    std::unique_lock lock(placing_mutex);
    placing_ended.store(true);
}

bool placing_stopped() { return placing_ended.load(std::memory_order_relaxed); }

// value is taken by value and destroyed on return, so on any failure its destructor deletes the
// unfinished file.
emu_core::Result<void, IoError> Unfinished::finish(Unfinished value, const fs::path& destination) {
    std::shared_lock lock(placing_mutex);
    if (placing_ended.load()) {
        // The destructor deletes the file.
        return err(IoError::from_errno(ECANCELED));
    }
    int rc = ::rename(value.path_.c_str(), destination.c_str());
    int e = errno;
    close_fd(value.fd_);
    if (rc != 0) return err(IoError::from_errno(e));
    let_go(value.path_);
    // Cleared so the destructor neither unlinks the old name nor lets it go twice.
    value.path_.clear();
    return emu_core::ok;
}

}  // namespace kivrel::leftovers
