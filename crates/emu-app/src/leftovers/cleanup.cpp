// Clean-up of what earlier runs left behind (at start) and of what this run holds (at quit).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "emu_mkxp/folders.hpp"
#include "emu_os/file.hpp"
#include "emu_os/folders.hpp"
#include "game_db/unicode.hpp"
#include "leftovers/leftovers.hpp"
#include "persist/persist.hpp"
#include "library/library.hpp"

namespace fs = std::filesystem;

namespace kivrel::leftovers {

namespace {

constexpr int64_t kAge = 3600;
// How long, and at least how many times, programs left working in a work folder are killed
// before the folder is left.
constexpr auto kStopTime = std::chrono::seconds(2);
constexpr int kStopRounds = 5;

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Old: modified at least an hour ago, or of unknown time; never when dated in the future.
bool old(int dirfd, const char* name) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    time_t now = ::time(nullptr);
    if (st.st_mtim.tv_sec > now) return false;
    return now - st.st_mtim.tv_sec >= kAge;
}

struct Item {
    std::string name;
    unsigned char type;
};

// The entries of a folder with their types (not following links); empty when it cannot be listed.
std::vector<Item> list(const fs::path& folder, int& fd_out) {
    std::vector<Item> out;
    fd_out = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_out < 0) return out;
    int dup = ::dup(fd_out);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) {
        if (dup >= 0) ::close(dup);
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd_out, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        }
        out.push_back({e->d_name, type});
    }
    ::closedir(d);
    return out;
}

uint64_t delete_measured(const fs::path& file) {
    uint64_t bytes = size(file);
    return ::unlink(file.c_str()) == 0 ? bytes : 0;
}

// Deletes, among the folder's regular files, unused ".partial" files and those `stale` calls old.
template <class Stale>
uint64_t sweep(const fs::path& folder, Stale stale) {
    int fd;
    std::vector<Item> items = list(folder, fd);
    uint64_t freed = 0;
    for (const Item& it : items) {
        if (it.type != DT_REG) continue;
        fs::path p = folder / it.name;
        bool remove = ends_with(it.name, ".partial") ? !in_use(p, p) : stale(fd, it.name);
        if (remove) freed += delete_measured(p);
    }
    if (fd >= 0) ::close(fd);
    return freed;
}

Found ask(const fs::path& work_folder, const std::string& pattern) { return stop_programs_left_working_in(work_folder, pattern); }

bool safe_name(std::string_view name) {
    if (!unicode::valid_utf8(name)) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

int run_and_wait(const Command& command) {
    auto c = start(command);
    if (!c) return -1;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(c->pid, &status, 0);
        if (r == c->pid) return status;
        if (errno != EINTR) return -1;
    }
}

std::optional<uint64_t> remove_left_work_folder(const fs::path& folder, const std::string& name,
                                                 const std::vector<std::string>& args) {
    if (in_use(folder / kMarker, folder)) return std::nullopt;
    if (!safe_name(name)) return std::nullopt;
    std::string slash_name = "/" + name;
    for (const auto& a : args)
        if (a.find(slash_name) != std::string::npos) return std::nullopt;
    if (ask(folder, self_pattern(name)) != Found::None) return std::nullopt;
    // The time allowed counts from the first answer that a program works there, and it is given
    // up on only after a few rounds of killing and looking: on a busy machine a single look can
    // take longer than the whole allowance.
    std::optional<std::chrono::steady_clock::time_point> first;
    for (int rounds = 0;; ++rounds) {
        Found f = ask(folder, folder_pattern(name));
        if (f == Found::None) break;
        if (f == Found::Undecided) return std::nullopt;
        auto now = std::chrono::steady_clock::now();
        if (!first) first = now;
        else if (rounds >= kStopRounds && now - *first > kStopTime) return std::nullopt;
        Command kill = system_tool("pkill");
        kill.args = {"-KILL", "-f", folder_pattern(name)};
        run_and_wait(kill);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    uint64_t bytes = size(folder);
    remove_folder(folder);
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0) return std::nullopt;
    return bytes;
}

}  // namespace

Command system_tool(const std::string& name) {
    Command c;
    c.program = "/usr/bin/" + name;
    return c;
}

std::string folder_pattern(const std::string& name) { return fmt::format("/{}([/ ]|$)", name); }
std::string self_pattern(const std::string& name) {
    return fmt::format("(^|[/ ]){} .*{}", "kivrel", folder_pattern(name));
}

Found stop_programs_left_working_in(const fs::path& work_folder, const std::string& pattern) {
    Command c = system_tool("pgrep");
    c.args = {"-f", pattern};
    int status = run_and_wait(c);
    if (status >= 0 && WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return Found::Running;
        if (WEXITSTATUS(status) == 1) return Found::None;
    }
    std::fprintf(stderr, "kivrel: nothing says what still works in %s (is pgrep installed?); it is left\n",
                 work_folder.c_str());
    return Found::Undecided;
}

uint64_t remove_unused_files(const fs::path& folder) {
    return sweep(folder, [](int fd, const std::string& name) { return ends_with(name, ".tmp") && old(fd, name.c_str()); });
}

uint64_t remove_old_temporaries(const fs::path& folder, int depth) {
    // Temporary files of writers that have ended go at once, whatever their age.
    emu_os::file::remove_stale_temporaries(folder);
    uint64_t freed = remove_unused_files(folder);
    if (depth <= 0) return freed;
    int fd;
    std::vector<Item> items = list(folder, fd);
    if (fd >= 0) ::close(fd);
    for (const Item& it : items)
        if (it.type == DT_DIR) freed += remove_old_temporaries(folder / it.name, depth - 1);
    return freed;
}

uint64_t remove_unfinished_games(const std::vector<fs::path>& folders) {
    uint64_t freed = 0;
    for (const fs::path& f : folders) freed += remove_unused_files(f);
    return freed;
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(unicode::lossy(std::string_view(all).substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

std::optional<fs::file_time_type> last_played(const fs::path& game) {
    fs::path base;
    if (auto folder = emu_mkxp::game_folder(game)) base = *folder;
    else base = persist::GameFiles::of(game).base;
    std::error_code ec;
    auto t = fs::last_write_time(persist::GameFiles::named(base, "ss0"), ec);
    if (ec) return std::nullopt;
    return t;
}

std::string removed_line(uint64_t bytes) {
    uint64_t mb = bytes / 1048576 + (bytes % 1048576 ? 1 : 0);
    return fmt::format("kivrel: removed {} MB that unfinished unpacking left behind", mb);
}

StartupReport startup_cleanup(const std::vector<fs::path>& games) {
    StartupReport report;
    std::error_code ec;
    // 1. Old temporaries in the program's own folders.
    std::vector<fs::path> search;
    for (auto dir : {emu_os::config_dir(), emu_os::data_dir(), emu_os::cache_dir()})
        if (dir) search.push_back(*dir / "kivrel");
    if (auto data = emu_os::data_dir()) {
        search.push_back(*data / "kivrel" / "Games" / "Store");
        search.push_back(*data / "kivrel" / "Hacks" / "Store");
        // Conversations lie two levels below it, their screenshots three.
        search.push_back(*data / "kivrel" / "Guide");
    }
    // Each cache keeps its files up to two levels below its own folder.
    if (auto cache = emu_os::cache_dir()) {
        int fd;
        for (const Item& it : list(*cache / "kivrel", fd))
            if (it.type == DT_DIR) search.push_back(*cache / "kivrel" / it.name);
        if (fd >= 0) ::close(fd);
    }
    std::erase_if(search, [&](const fs::path& p) { return !fs::exists(fs::symlink_status(p, ec)); });
    std::sort(search.begin(), search.end());
    search.erase(std::unique(search.begin(), search.end()), search.end());
    for (const fs::path& f : search) report.freed += remove_old_temporaries(f, 2);
    // Lock files of runs that ended without letting them go.
    if (auto locks = persist::lock_folder()) persist::remove_stale_locks(*locks);

    // 2. Work folders that no live process uses.
    auto tmp = emu_os::temp_dir();
    if (tmp) {
        int fd;
        std::vector<Item> items = list(*tmp, fd);
        if (fd >= 0) ::close(fd);
        std::vector<std::string> args = own_arguments();
        for (const Item& it : items) {
            std::string name = unicode::lossy(it.name);
            bool prefixed = false;
            for (const char* p : {"kivrel-unpack-", "kivrel-store-", "kivrel-randomize-"})
                if (name.rfind(p, 0) == 0) prefixed = true;
            if (!prefixed) continue;
            fs::path folder = *tmp / it.name;
            if (!fs::is_directory(folder, ec)) continue;
            if (auto freed = remove_left_work_folder(folder, it.name, args)) report.freed += *freed;
        }
        // 3. Patches kept for patching an hour ago or more.
        report.freed += sweep(*tmp / "kivrel-patches", [](int dfd, const std::string& name) { return old(dfd, name.c_str()); });
    }
    // 4. Unfinished games.
    std::vector<fs::path> existing;
    for (const fs::path& g : games)
        if (fs::exists(fs::symlink_status(g, ec))) existing.push_back(g);
    report.freed += remove_unfinished_games(existing);

    if (report.freed > 0) {
        report.lines.push_back(removed_line(report.freed));
        std::fprintf(stderr, "%s\n", report.lines.back().c_str());
    }
    return report;
}

void quit_cleanup() {
    std::vector<fs::path> paths = take_held();
    std::error_code ec;
    for (const fs::path& p : paths) {
        if (fs::is_directory(p, ec)) {
            for (const auto& record : workers_in(p)) stop(*record);
            remove_folder(p);
        } else {
            ::unlink(p.c_str());
        }
    }
}

}  // namespace kivrel::leftovers
