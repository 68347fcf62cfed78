// Unpacking through the system's tar into a locked work folder: only the entries taken when the
// listing names them, else everything, watched every 100 ms for bombs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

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

// What is kept of the program's error output, and how long it is waited for once the program ended.
constexpr size_t kErrorKeep = 64 * 1024;
constexpr auto kGrace = std::chrono::milliseconds(500);
// How often the watchdog looks at the work folder.
constexpr auto kLook = std::chrono::milliseconds(100);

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

// Compares two relative paths component by component, bytes within a component.
bool by_components(const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// The name as the archive holds it, from the listing's printing of it: bsdtar writes a backslash
// as "\\", some control bytes as C escapes and any other byte it cannot print as three octal
// digits. None for an escape it does not write.
std::optional<std::string> unescaped(std::string_view printed) {
    std::string out;
    for (size_t i = 0; i < printed.size(); ++i) {
        char c = printed[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i == printed.size()) return std::nullopt;
        switch (printed[i]) {
            case '\\': out.push_back('\\'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            default: {
                if (i + 3 > printed.size()) return std::nullopt;
                unsigned v = 0;
                for (size_t k = i; k < i + 3; ++k) {
                    if (printed[k] < '0' || printed[k] > '7') return std::nullopt;
                    v = v * 8 + unsigned(printed[k] - '0');
                }
                if (v == 0 || v > 0xFF) return std::nullopt;
                out.push_back(static_cast<char>(v));
                i += 2;
            }
        }
    }
    return out;
}

// What the listing says an unpack takes.
struct Plan {
    uint64_t listed = 0;  // every regular file's size
    // Every regular file in the archive's order, with the path it is written to when it is taken;
    // none when the listing cannot name them, and everything is unpacked.
    struct Part {
        uint64_t size = 0;
        std::optional<fs::path> taken;
    };
    std::optional<std::vector<Part>> parts;
    bool takes_any = false;
};

// Reads the listing and holds every entry the unpack takes to its cap.
emu_core::Result<Plan, IoError> plan(const Unpacker& u, const fs::path& archive, bool first_only) {
    Plan p;
    auto text = listing(u, archive);
    if (!text) return p;
    std::string listing_text = unicode::lossy(*text);
    p.listed = listed_size(listing_text);
    auto all = listed_members(*text);
    std::vector<Listed> entries = all ? *all : listed_files(listing_text);
    // Entries by their paths inside the archive, in the order an unpack handles them.
    std::vector<std::pair<fs::path, size_t>> shown;
    for (size_t i = 0; i < entries.size(); ++i)
        if (fs::path name = fs::path(entries[i].name).lexically_normal(); !name.empty() && wanted(name))
            shown.emplace_back(std::move(name), i);
    std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return by_components(a.first, b.first); });
    Paths paths;
    for (const auto& entry : shown) paths.push_back(entry.first);
    std::vector<size_t> take = chosen(paths, first_only);
    for (size_t k : take)
        if (auto r = within_cap(shown[k].first, entries[shown[k].second].size); !r) return err(std::move(r).error());
    if (!all) return p;
    std::vector<Plan::Part> parts(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) parts[i].size = entries[i].size;
    // Every entry of a taken path: a later one of the same path is written over the first, as the
    // unpacker would.
    for (size_t k : take)
        for (size_t j = k; j < shown.size() && shown[j].first == shown[k].first; ++j) {
            fs::path rel = shown[j].first.relative_path();
            // A path that climbs out is the unpacker's to refuse.
            if (rel.empty() || *rel.begin() == "..") return p;
            parts[shown[j].second].taken = std::move(rel);
            p.takes_any = true;
        }
    p.parts = std::move(parts);
    return p;
}

// Writes the taken entries of the unpacker's output, every entry's data one after the other in the
// archive's order, into their files in the work folder; passes over the rest.
class Splitter {
public:
    Splitter(const fs::path& root, const std::vector<Plan::Part>& parts) : root_(root), parts_(parts) {}
    ~Splitter() { close_file(); }
    Splitter(const Splitter&) = delete;

    // False, with the error kept, when a write fails or the output runs past what the listing says.
    bool take(std::span<const uint8_t> chunk) {
        streamed_ += chunk.size();
        while (!chunk.empty()) {
            if (left_ == 0 && !next()) return false;
            size_t n = static_cast<size_t>(std::min<uint64_t>(left_, chunk.size()));
            if (fd_ >= 0 && !write_all(chunk.first(n))) return false;
            chunk = chunk.subspan(n);
            left_ -= n;
            if (left_ == 0) close_file();
        }
        return true;
    }
    // Once the output has ended: whether it held exactly what the listing says.
    bool finish() {
        close_file();
        for (; left_ == 0 && at_ < parts_.size(); ++at_) {
            const Plan::Part& part = parts_[at_];
            if (part.size > 0) break;
            if (part.taken && !open_file(root_ / *part.taken)) return false;
            close_file();
        }
        if (left_ != 0 || at_ != parts_.size()) {
            failed_ = other("it unpacks to less than it lists");
            return false;
        }
        return true;
    }
    uint64_t streamed() const { return streamed_; }
    IoError error() const { return failed_.value_or(other("stopped")); }

private:
    // Starts the next entry with data, creating the files of taken empty entries on the way.
    bool next() {
        while (at_ < parts_.size()) {
            const Plan::Part& part = parts_[at_++];
            if (part.taken && !open_file(root_ / *part.taken)) return false;
            if (part.size > 0) {
                left_ = part.size;
                return true;
            }
            close_file();
        }
        failed_ = IoError::with_text(EFBIG, "it unpacks to more than it lists");
        return false;
    }
    bool open_file(const fs::path& path) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            failed_ = IoError::with_text(ec.value(), ec.message());
            return false;
        }
        do fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) failed_ = IoError::last();
        return fd_ >= 0;
    }
    bool write_all(std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = n < 0 ? IoError::last() : IoError::from_errno(EIO);
                return false;
            }
            bytes = bytes.subspan(static_cast<size_t>(n));
        }
        return true;
    }
    void close_file() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    fs::path root_;
    const std::vector<Plan::Part>& parts_;
    size_t at_ = 0;
    uint64_t left_ = 0;
    uint64_t streamed_ = 0;
    int fd_ = -1;
    std::optional<IoError> failed_;
};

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

namespace {

// The first line of `text` without its line end, taken off `text`.
std::string_view next_line(std::string_view& text) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::vector<Listed> listed_files(std::string_view text) {
    std::vector<Listed> out;
    while (!text.empty()) {
        std::string_view line = next_line(text);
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

std::optional<std::vector<Listed>> listed_members(std::string_view text) {
    std::vector<Listed> out;
    while (!text.empty()) {
        std::string_view line = next_line(text);
        if (line.empty() || line.front() == 'd') continue;
        if (line.front() != '-') return std::nullopt;
        std::vector<Listed> one = listed_files(line);
        if (one.size() != 1 || one.front().name.empty()) return std::nullopt;
        auto name = unescaped(one.front().name);
        if (!name) return std::nullopt;
        out.push_back({std::move(*name), one.front().size});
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
    auto planned = plan(u, archive, how.first_only);
    if (!planned) return err(std::move(planned).error());
    const Plan& p = *planned;

    auto made = leftovers::WorkFolder::create("unpack");
    if (!made) return err(std::move(made).error());
    leftovers::WorkFolder work = std::move(made).value();
    progress.done.store(0, std::memory_order_relaxed);
    progress.total.store(p.listed, std::memory_order_relaxed);
    // The listing shows nothing worth taking: there is nothing to unpack.
    if (p.parts && !p.takes_any) return Paths{};

    // With a listing that names the entries, the program writes every entry's data to its output,
    // in the archive's order, and only those taken are written into the work folder (naming them to
    // the program instead would have it skip the others, which its 7z reader does not always get
    // right). Without one, it unpacks everything into the work folder, watched for bombs.
    leftovers::Command c;
    c.program = u.program;
    if (p.parts) {
        c.args = {"-x", "-O", "-f", archive.native()};
        c.out = leftovers::Stream::Pipe;
    } else {
        c.args = {"-xf", archive.native(), "-C", work.path().native()};
    }
    c.err = leftovers::Stream::Pipe;
    const Limits limits = Limits::for_listed(p.listed);
    auto spawned = work.spawn(c);
    if (!spawned) {
        const IoError& e = spawned.error();
        if (e.not_found()) return err(IoError::with_text(e.code, fmt::format("{} isn't installed", u.name)));
        return err(IoError::with_text(e.code, fmt::format("{} didn't start: {}", u.name, e.message())));
    }
    leftovers::Worker worker = std::move(spawned).value();
    int data, error;
    {
        std::lock_guard lock(worker.record().mutex);
        data = std::exchange(worker.record().child.out, -1);
        error = std::exchange(worker.record().child.err, -1);
    }
    // The pipes are read on this thread between the watchdog's looks at the work folder; a program
    // tar left behind holding them is not waited for past the grace.
    using clock = std::chrono::steady_clock;
    auto next_look = clock::now();
    auto watched = [&]() -> emu_core::Result<std::optional<int>, IoError> {
        auto ended = worker.try_wait();
        if (!ended || *ended || p.parts) return ended;
        if (clock::now() >= next_look) {
            auto measured = measure_unpacked(work.path(), limits);
            if (!measured) return err(std::move(measured).error());
            progress.done.store(*measured, std::memory_order_relaxed);
            next_look = clock::now() + kLook;
        }
        return std::optional<int>();
    };
    std::optional<Splitter> split;
    if (p.parts) split.emplace(work.path(), *p.parts);
    std::vector<uint8_t> said;
    namespace process = emu_os::process;
    auto ended = process::read_pipes(data, error, watched, [&](process::Stream stream, std::span<const uint8_t> chunk) {
        if (stream == process::Stream::Err) {
            process::keep_newest(said, chunk, kErrorKeep);
            return true;
        }
        if (!split) return true;
        bool going = split->take(chunk);
        progress.done.store(split->streamed(), std::memory_order_relaxed);
        return going;
    }, kGrace);
    if (!ended) return err(std::move(ended).error());
    if (ended->stopped) return err(split ? split->error() : other("stopped"));
    const int status = *ended->status;
    if (said.size() > kErrorKeep) said.erase(said.begin(), said.end() - static_cast<long>(kErrorKeep));
    std::string text(said.begin(), said.end());
    if (!unicode::valid_utf8(text)) text.clear();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return err(other(failure_text(u, text, status)));
    if (split && !split->finish()) return err(split->error());
    // What was written is held to the limits once more: the number of files and their depth too.
    auto measured = measure_unpacked(work.path(), limits);
    if (!measured) return err(std::move(measured).error());
    if (!split) progress.done.store(*measured, std::memory_order_relaxed);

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
