// Unpacking through the system's tar: the listing names the entries taken, each held to its cap
// before anything is written, and only those are written out of the program's stream of the
// archive into a locked work folder, then placed.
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
#include <map>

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
// The longest listing read: that of the most entries an unpack allows fits well within it.
constexpr size_t kListingKeep = 64u << 20;
// The program reads and names files in UTF-8, whatever the user's locale.
const std::vector<std::string> kLocale{"LC_ALL=C.UTF-8"};

// The archive as an argument the program cannot take for its standard input.
std::string argument(const fs::path& archive) { return archive.native() == "-" ? "./-" : archive.native(); }

IoError not_started(const Unpacker& u, const IoError& e) {
    if (e.not_found()) return IoError::with_text(e.code, fmt::format("{} isn't installed", u.name));
    return IoError::with_text(e.code, fmt::format("{} didn't start: {}", u.name, e.message()));
}

// The newest of what the program said, as text (none when it is not UTF-8).
std::string said(const std::vector<uint8_t>& bytes) {
    std::string text(bytes.end() - static_cast<long>(std::min(bytes.size(), kErrorKeep)), bytes.end());
    return unicode::valid_utf8(text) ? text : std::string();
}

// The program's verbose listing of the archive, or why it cannot be listed.
emu_core::Result<std::string, IoError> listing(const Unpacker& u, const fs::path& archive) {
    leftovers::Command c;
    c.program = u.program;
    c.args = {"-tvf", argument(archive)};
    c.out = leftovers::Stream::Pipe;
    c.err = leftovers::Stream::Pipe;
    c.set = kLocale;
    auto started = leftovers::start(c);
    if (!started) return err(not_started(u, started.error()));
    namespace process = emu_os::process;
    std::string out;
    std::vector<uint8_t> error;
    bool too_long = false;
    auto ended = process::read_and_reap(started->pid, started->out, started->err,
                                        [&](process::Stream stream, std::span<const uint8_t> chunk) {
        if (stream == process::Stream::Err) {
            process::keep_newest(error, chunk, kErrorKeep);
            return true;
        }
        too_long = out.size() + chunk.size() > kListingKeep;
        if (!too_long) out.append(chunk.begin(), chunk.end());
        return !too_long;
    }, kGrace);
    if (!ended) return err(std::move(ended).error());
    if (too_long) return err(IoError::with_text(EFBIG, "its listing is longer than 64 MB"));
    const int status = *ended->status;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string why = said_text(u, said(error));
        return err(other(fmt::format("{} cannot list what it holds{}{}", u.name, why.empty() ? "" : ": ", why)));
    }
    return out;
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
    struct Taken {
        fs::path inner;
        uint64_t size = 0;
    };
    // In the order they are placed; each is written into the work folder under its number here.
    std::vector<Taken> taken;
    std::map<fs::path, size_t> numbers;
};

// Reads the listing and holds every entry the unpack takes to its cap.
emu_core::Result<Plan, IoError> plan(const Unpacker& u, const fs::path& archive, bool first_only) {
    auto text = listing(u, archive);
    if (!text) return err(std::move(text).error());
    Plan p;
    p.listed = listed_size(unicode::lossy(*text));
    // The wanted entries by their paths inside the archive, in the order an unpack handles them.
    std::vector<Plan::Taken> shown;
    for (Listed& l : listed_members(*text))
        if (auto inner = inner_path(l.name); inner && wanted(*inner)) shown.push_back({std::move(*inner), l.size});
    std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return by_components(a.inner, b.inner); });
    Paths paths;
    for (const auto& entry : shown) paths.push_back(entry.inner);
    for (size_t k : chosen(paths, first_only)) {
        if (auto r = within_cap(shown[k].inner, shown[k].size); !r) return err(std::move(r).error());
        p.numbers.emplace(shown[k].inner, p.taken.size());
        p.taken.push_back(std::move(shown[k]));
    }
    if (p.taken.size() > Limits::for_listed(p.listed).entries)
        return err(IoError::with_text(EFBIG, "it unpacks to more than 100,000 files and folders"));
    return p;
}

// Writes the taken entries of the program's stream into the work folder, each under its number,
// and stops the reading once the last is written.
class Taker : public TarStream::Events {
public:
    Taker(const fs::path& root, const Plan& plan) : root_(root), plan_(plan), seen_(plan.taken.size(), false) {}
    ~Taker() override { close_file(); }
    Taker(const Taker&) = delete;

    TarStream::Next entry(const TarStream::Entry& e) override {
        if (!e.regular()) return TarStream::Next::Skip;
        auto inner = inner_path(e.name);
        auto it = inner ? plan_.numbers.find(*inner) : plan_.numbers.end();
        // The first entry of a taken path is the one taken.
        if (it == plan_.numbers.end() || seen_[it->second]) return TarStream::Next::Skip;
        seen_[it->second] = true;
        const uint64_t listed = plan_.taken[it->second].size;
        if (e.size != listed) {
            failed_ = e.size > listed ? IoError::with_text(EFBIG, "it unpacks to more than it lists")
                                      : other("it unpacks to less than it lists");
            return TarStream::Next::Stop;
        }
        fs::path path = root_ / std::to_string(it->second);
        do fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            failed_ = IoError::last();
            return TarStream::Next::Stop;
        }
        return TarStream::Next::Take;
    }
    bool data(std::span<const uint8_t> bytes) override {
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
    bool taken() override {
        close_file();
        return ++written_ < plan_.taken.size();
    }
    bool all_written() const { return written_ == plan_.taken.size(); }
    const std::optional<IoError>& failed() const { return failed_; }

private:
    void close_file() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    fs::path root_;
    const Plan& plan_;
    std::vector<bool> seen_;
    size_t written_ = 0;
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

std::vector<Listed> listed_members(std::string_view text) {
    std::vector<Listed> out;
    for (Listed& l : listed_files(text))
        if (auto name = unescaped(l.name); name && !name->empty()) out.push_back({std::move(*name), l.size});
    return out;
}

std::optional<fs::path> inner_path(std::string_view name) {
    fs::path p = fs::path(name).lexically_normal();
    if (p.empty() || p.has_root_path() || *p.begin() == "..") return std::nullopt;
    fs::path file = p.filename();
    if (file.empty() || file == "." || file == "..") return std::nullopt;
    return p;
}

uint64_t listed_size(std::string_view text) {
    uint64_t total = 0;
    for (const Listed& l : listed_files(text)) total = sat_add(total, l.size);
    return total;
}

std::string said_text(const Unpacker& u, std::string_view error_output) {
    const std::string file = fs::path(u.program).filename().native();
    const std::string bare = fs::path(u.program).stem().native();
    const std::string prefixes[] = {file + ": ", bare + ": ", u.name + ": ", "ERROR: ", "(null): "};
    // libarchive's word for an error it has no text for.
    constexpr std::string_view none = ": (null)";
    std::string out;
    std::string_view rest = error_output;
    while (!rest.empty()) {
        std::string_view line = trim(next_line(rest));
        for (bool cut = true; cut;) {
            cut = false;
            for (const std::string& prefix : prefixes)
                for (; line.substr(0, prefix.size()) == prefix; cut = true) line = trim(line.substr(prefix.size()));
        }
        while (line.size() >= none.size() && line.substr(line.size() - none.size()) == none) line.remove_suffix(none.size());
        if (line.empty() || line == "(null)" || line == "Error exit delayed from previous errors.") continue;
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

std::string failure_text(const Unpacker& u, std::string_view error_output, int wait_status) {
    std::string text = said_text(u, error_output);
    if (text.empty()) return fmt::format("{} stopped: {}", u.name, status_words(wait_status));
    return text;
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
    progress.done.store(0, std::memory_order_relaxed);
    progress.total.store(p.listed, std::memory_order_relaxed);
    // The listing shows nothing worth taking: there is nothing to unpack.
    if (p.taken.empty()) return Paths{};

    auto made = leftovers::WorkFolder::create("unpack");
    if (!made) return err(std::move(made).error());
    leftovers::WorkFolder work = std::move(made).value();
    // The program writes every entry out as a tar stream, in the archive's order, and only those
    // taken are written into the work folder (naming them to the program instead would have it skip
    // the others, which its 7z reader does not always get right). Each entry comes with its kind
    // and size, so a link's data is never taken for a file's.
    leftovers::Command c;
    c.program = u.program;
    c.args = {"-c", "-f", "-", "--format", "gnutar", "-P", "@" + argument(archive)};
    c.out = leftovers::Stream::Pipe;
    c.err = leftovers::Stream::Pipe;
    c.set = kLocale;
    auto spawned = work.spawn(c);
    if (!spawned) return err(not_started(u, spawned.error()));
    leftovers::Worker worker = std::move(spawned).value();
    int data, error;
    {
        std::lock_guard lock(worker.record().mutex);
        data = std::exchange(worker.record().child.out, -1);
        error = std::exchange(worker.record().child.err, -1);
    }
    Taker taker(work.path(), p);
    TarStream stream(taker);
    std::vector<uint8_t> complaint;
    namespace process = emu_os::process;
    // A program tar left behind holding the pipes is not waited for past the grace.
    auto ended = process::read_pipes(data, error, [&] { return worker.try_wait(); },
                                     [&](process::Stream from, std::span<const uint8_t> chunk) {
        if (from == process::Stream::Err) {
            process::keep_newest(complaint, chunk, kErrorKeep);
            return true;
        }
        bool going = stream.feed(chunk);
        progress.done.store(stream.data_read(), std::memory_order_relaxed);
        return going;
    }, kGrace);
    // Once every taken entry is written, the rest of the archive is not read.
    leftovers::stop(worker.record());
    if (!ended) return err(std::move(ended).error());
    if (taker.failed()) return err(*taker.failed());
    if (stream.damage()) return err(other(fmt::format("{}'s output is damaged: {}", u.name, *stream.damage())));
    if (!taker.all_written()) {
        const int status = ended->status.value_or(0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return err(other(failure_text(u, said(complaint), status)));
        return err(other("it unpacks to less than it lists"));
    }

    Paths out;
    for (size_t k = 0; k < p.taken.size(); ++k) {
        std::string name = p.taken[k].inner.filename().native();
        fs::path file = work.path() / std::to_string(k);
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
