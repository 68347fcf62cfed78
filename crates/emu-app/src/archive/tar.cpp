// Unpacking through the system's tar in a locked work folder, watched every 100 ms for bombs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "emu_os/process.hpp"
#include "game_db/unicode.hpp"
#include "leftovers/leftovers.hpp"
#include "game_path/game_path.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::archive {

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b; }

// The newest `keep` bytes a pipe gives before it closes.
std::string read_newest(int fd, size_t keep) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > 2 * keep) out.erase(0, out.size() - keep);
    }
    if (out.size() > keep) out.erase(0, out.size() - keep);
    return out;
}

// What is kept of the program's error output, and how long it is waited for once the program ended.
constexpr size_t kErrorKeep = 64 * 1024;
constexpr auto kGrace = std::chrono::milliseconds(500);

// The listing's output, or none when the program fails.
std::optional<std::string> listing(const Unpacker& u, const fs::path& archive) {
    leftovers::Command c;
    c.program = u.program;
    c.args = {"-tvf", archive.native()};
    c.out = leftovers::Stream::Pipe;
    auto started = leftovers::start(c);
    if (!started) return std::nullopt;
    // A listing of the most entries an unpack allows fits well within the bytes kept.
    emu_os::process::Keep keep;
    keep.bytes = 64u << 20;
    auto ended = emu_os::process::collect_child(started->pid, started->out, -1, keep);
    if (!ended || !WIFEXITED(ended->status) || WEXITSTATUS(ended->status) != 0) return std::nullopt;
    return std::string(ended->out.begin(), ended->out.end());
}

std::string status_words(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
    return fmt::format("wait status: {}", status);
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

void sleep_100ms() {
    struct timespec left = {0, 100'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Compares two relative paths component by component, bytes within a component.
bool by_components(const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

Limits Limits::for_listed(uint64_t listed) {
    Limits l;
    l.listed = listed;
    l.bytes = listed == 0 ? 8 * kGiB : std::min(sat_add(listed > std::numeric_limits<uint64_t>::max() / 2
                                                           ? std::numeric_limits<uint64_t>::max()
                                                           : listed * 2,
                                                       16 * kMiB),
                                               32 * kGiB);
    return l;
}

std::vector<Listed> listed_files(std::string_view text) {
    std::vector<Listed> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() != '-') continue;
        // mode, links, owner, group, size, month, day, time or year, then the name
        std::string_view rest = line;
        std::string_view field, size_field;
        int index = 0;
        while (index < 8) {
            size_t s = rest.find_first_not_of(" \t\v\f");
            if (s == std::string_view::npos) break;
            rest.remove_prefix(s);
            size_t e = rest.find_first_of(" \t\v\f");
            field = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
            if (++index == 5) size_field = field;
        }
        if (index < 5) continue;
        if (!size_field.empty() && size_field.front() == '+') size_field.remove_prefix(1);
        if (size_field.empty() ||
            !std::all_of(size_field.begin(), size_field.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        uint64_t v = 0;
        bool overflow = false;
        for (char c : size_field) {
            if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(c - '0')) / 10) {
                overflow = true;
                break;
            }
            v = v * 10 + uint64_t(c - '0');
        }
        if (overflow) continue;
        Listed l;
        l.size = v;
        if (index == 8 && !rest.empty()) l.name = std::string(rest.substr(1));
        out.push_back(std::move(l));
    }
    return out;
}

uint64_t listed_size(std::string_view text) {
    uint64_t total = 0;
    for (const Listed& l : listed_files(text)) total = sat_add(total, l.size);
    return total;
}

std::string failure_text(const Unpacker& u, std::string_view error_output, int wait_status) {
    std::string_view t = trim(error_output);
    std::string file = fs::path(u.program).filename().native();
    std::string bare = fs::path(u.program).stem().native();
    for (const std::string& prefix : {file + ": ", bare + ": ", u.name + ": ", std::string("ERROR: ")})
        while (t.substr(0, prefix.size()) == prefix) t.remove_prefix(prefix.size());
    if (t.empty()) return fmt::format("{} stopped: {}", u.name, status_words(wait_status));
    return std::string(t);
}

emu_core::Result<uint64_t, IoError> measure_unpacked(const fs::path& folder, const Limits& limits) {
    uint64_t bytes = 0, entries = 0;
    uint32_t deepest = 0;
    std::vector<std::pair<fs::path, uint32_t>> stack{{folder, 0}};
    bool stopped = false;
    while (!stack.empty() && !stopped) {
        auto [dir, depth] = std::move(stack.back());
        stack.pop_back();
        deepest = std::max(deepest, depth);
        if (depth > limits.depth) break;
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            continue;
        }
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            if (entries > limits.entries) {
                stopped = true;
                break;
            }
            unsigned char type = e->d_type;
            struct stat st;
            bool have_stat = false;
            if (type == DT_UNKNOWN || type == DT_REG) {
                have_stat = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
                if (type == DT_UNKNOWN && have_stat) type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) stack.emplace_back(dir / e->d_name, depth + 1);
            else if (type == DT_REG && have_stat) bytes += static_cast<uint64_t>(st.st_size);
            ++entries;
        }
        ::closedir(d);
    }
    if (bytes > limits.bytes) {
        if (limits.listed == 0)
            return err(IoError::with_text(EFBIG, "it unpacks to more than 8 GB, and does not list what it holds"));
        if (limits.listed < 16 * kGiB - 8 * kMiB)
            return err(IoError::with_text(EFBIG, "it unpacks to more than twice what it lists"));
        return err(IoError::with_text(EFBIG, "it unpacks to more than 32 GB"));
    }
    if (entries > limits.entries)
        return err(IoError::with_text(EFBIG, "it unpacks to more than 100,000 files and folders"));
    if (deepest > limits.depth) return err(IoError::with_text(EFBIG, "it holds folders more than 64 deep"));
    return bytes;
}

emu_core::Result<Paths, IoError> find_files(const fs::path& folder) {
    Paths out;
    std::vector<fs::path> stack{fs::path()};
    while (!stack.empty()) {
        fs::path rel = std::move(stack.back());
        stack.pop_back();
        fs::path dir = rel.empty() ? folder : folder / rel;
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return err(IoError::last());
        DIR* d = ::fdopendir(fd);
        if (!d) {
            int e = errno;
            ::close(fd);
            return err(IoError::from_errno(e));
        }
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0) {
                    int code = errno;
                    ::closedir(d);
                    return err(IoError::from_errno(code));
                }
                break;
            }
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int code = errno;
                ::closedir(d);
                return err(IoError::from_errno(code));
            }
            if (S_ISREG(st.st_mode)) out.push_back(rel / e->d_name);
            else if (S_ISDIR(st.st_mode)) stack.push_back(rel / e->d_name);
        }
        ::closedir(d);
    }
    return out;
}

emu_core::Result<Paths, IoError> unpack_held(const Unpacker& u, const fs::path& archive, const fs::path& games,
                                             const fs::path& patches, Progress& progress, const Take& how) {
    uint64_t listed = 0;
    if (auto text = listing(u, archive)) {
        std::string listing_text = unicode::lossy(*text);
        listed = listed_size(listing_text);
        // What the listing shows is checked against the caps before anything is unpacked.
        std::vector<std::pair<fs::path, uint64_t>> shown;
        for (Listed& l : listed_files(listing_text))
            if (fs::path name = fs::path(l.name).lexically_normal(); !name.empty() && wanted(name))
                shown.emplace_back(std::move(name), l.size);
        std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return by_components(a.first, b.first); });
        Paths names;
        for (const auto& entry : shown) names.push_back(entry.first);
        for (size_t k : chosen(names, how.first_only))
            if (auto r = within_cap(shown[k].first, shown[k].second); !r) return err(std::move(r).error());
    }
    const Limits limits = Limits::for_listed(listed);

    auto made = leftovers::WorkFolder::create("unpack");
    if (!made) return err(std::move(made).error());
    leftovers::WorkFolder work = std::move(made).value();
    progress.done.store(0, std::memory_order_relaxed);
    progress.total.store(listed, std::memory_order_relaxed);

    leftovers::Command c;
    c.program = u.program;
    c.args = {"-xf", archive.native(), "-C", work.path().native()};
    c.err = leftovers::Stream::Pipe;
    auto spawned = work.spawn(c);
    if (!spawned) {
        const IoError& e = spawned.error();
        if (e.not_found()) return err(IoError::with_text(e.code, fmt::format("{} isn't installed", u.name)));
        return err(IoError::with_text(e.code, fmt::format("{} didn't start: {}", u.name, e.message())));
    }
    leftovers::Worker worker = std::move(spawned).value();
    int pipe;
    {
        std::lock_guard lock(worker.record().mutex);
        pipe = std::exchange(worker.record().child.err, -1);
    }
    // The reader owns the pipe; left to finish by itself when the watchdog gives up.
    auto reader = std::make_shared<std::promise<std::string>>();
    std::future<std::string> error_text = reader->get_future();
    try {
        std::thread([reader, pipe] {
            std::string bytes = pipe >= 0 ? read_newest(pipe, kErrorKeep) : std::string();
            if (pipe >= 0) ::close(pipe);
            reader->set_value(unicode::valid_utf8(bytes) ? bytes : std::string());
        }).detach();
    } catch (...) {
        if (pipe >= 0) ::close(pipe);
        reader->set_value(std::string());
    }

    int status = 0;
    for (;;) {
        auto ended = worker.try_wait();
        if (!ended) return err(std::move(ended).error());
        if (*ended) {
            status = **ended;
            break;
        }
        auto measured = measure_unpacked(work.path(), limits);
        if (!measured) return err(std::move(measured).error());
        progress.done.store(*measured, std::memory_order_relaxed);
        sleep_100ms();
    }
    // A program tar left behind may hold the pipe open: its text is then not waited for.
    std::string text = error_text.wait_for(kGrace) == std::future_status::ready ? error_text.get() : std::string();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return err(other(failure_text(u, text, status)));
    auto measured = measure_unpacked(work.path(), limits);
    if (!measured) return err(std::move(measured).error());
    progress.done.store(*measured, std::memory_order_relaxed);

    auto found = find_files(work.path());
    if (!found) return err(std::move(found).error());
    Paths files = std::move(found).value();
    std::stable_sort(files.begin(), files.end(), by_components);
    std::erase_if(files, [](const fs::path& rel) { return !wanted(rel); });
    // Every file taken is held to its cap before the first is placed.
    std::vector<size_t> take = chosen(files, how.first_only);
    for (size_t k : take) {
        struct stat st;
        fs::path file = work.path() / files[k];
        if (::stat(file.c_str(), &st) != 0) return err(IoError::last());
        if (auto r = within_cap(files[k], static_cast<uint64_t>(st.st_size)); !r) return err(std::move(r).error());
    }
    Paths out;
    for (size_t k : take) {
        const fs::path& rel = files[k];
        std::string name = rel.filename().native();
        fs::path file = work.path() / rel;
        bool written = false;
        if (game_path::is_patch(name)) {
            const IoError over = too_big(name);
            auto bytes = read_capped(file, over.text);
            if (!bytes) {
                if (bytes.error().text == over.text) return err(over);
                return err(std::move(bytes).error());
            }
            auto kept = keep_patch(*bytes, patches, name, &written);
            if (!kept) return err(std::move(kept).error());
            if (written && how.wrote) how.wrote->push_back(*kept);
            out.push_back(*kept);
            continue;
        }
        auto crc = file_crc32(file);
        if (!crc) return err(std::move(crc).error());
        auto placed = place_free(games, name, *crc, [&](const fs::path& cand) { return move_capped(file, cand, name); },
                                 &written);
        if (!placed) return err(std::move(placed).error());
        if (written && how.wrote) how.wrote->push_back(*placed);
        out.push_back(*placed);
    }
    return out;
}

}  // namespace kivrel::archive
