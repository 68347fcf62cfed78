/*
 * Prepares and runs the player for a game. Player::prepare hashes the game folder into a key,
 * locks a per-key folder and writes the shared bridge script. It then copies the player app there
 * unless its stamp says the copy is current, and writes the game's settings into the copy. start
 * spawns the copied executable in its own session, with the link's environment and its output sent
 * to log files. A Child shared by Player and any stop_soon thread tracks reaping, and why_it_ended
 * turns a link error and the error log's last line into a message.
 */
#include "emu_mkxp/player.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "emu_mkxp/bridge.hpp"
#include "emu_mkxp/config.hpp"
#include "emu_mkxp/folders.hpp"
#include "emu_mkxp/link.hpp"
#include "emu_os/fetch.hpp"
#include "emu_os/file.hpp"
#include "emu_os/lock.hpp"
#include "emu_os/process.hpp"
#include "text.hpp"

extern char** environ;

namespace emu_mkxp::player {

namespace fs = std::filesystem;
using emu_core::err;
using emu_os::IoError;

// Held through a shared_ptr so a detached stop_soon thread can outlive the Player; the mutex keeps
// a reap and a kill from racing on the same pid.
struct Child {
    pid_t pid = -1;
    std::mutex mutex;
    bool reaped = false;
    bool watched = false;  // stop or stop_soon took care of it

    // Reaps without waiting; true once the process is gone, or once a check of it failed: its pid
    // may name another process by then, and is never signalled.
    bool gone_now() {
        std::lock_guard<std::mutex> l(mutex);
        if (reaped) return true;
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        // r is the pid once the child has exited, or -1 when the check failed.
        if (r != 0) reaped = true;
        return reaped;
    }
    void kill_and_reap() {
        std::lock_guard<std::mutex> l(mutex);
        if (reaped) return;
        ::kill(-pid, SIGKILL);  // the whole group: the player and anything it started
        ::kill(pid, SIGKILL);
        int status = 0;
        // Blocks until the child is gone; only EINTR retries the wait.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
};

namespace {

// The macOS edits of a copy's Info.plist; Linux has no use for them, but they name the copy's kind
// in its stamp, so a change to them makes the copy again.
constexpr const char* EDITS[][3] = {
    {"LSUIElement", "-bool", "true"},
    {"LSAppNapIsDisabled", "-bool", "true"},
    {"NSHighResolutionCapable", "-bool", "false"},
};

Error io(std::string what, IoError e) { return Error::io(std::move(what), std::move(e)); }
std::string shown(const fs::path& p) { return text::lossy(p.native()); }

// Reads a whole regular file as text, limited by cap.
emu_core::Result<std::string, IoError> read_text(const fs::path& path, emu_os::file::Cap cap = text::kPlayerTextCap) {
    auto bytes = emu_os::file::read_regular(path, cap);
    if (!bytes) return err(std::move(bytes).error());
    return std::string(bytes->begin(), bytes->end());
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

emu_core::Result<void, IoError> make_dirs(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return err(IoError::from_errno(ec.value()));
    return emu_core::ok;
}

// The executable an app folder's Info.plist names.
std::optional<std::string> bundle_executable(const fs::path& app) {
    auto xml = read_text(app / "Contents" / "Info.plist");
    if (!xml) return std::nullopt;
    plist_t root = nullptr;
    // A parse failure leaves root null, which is treated as no executable.
    plist_from_memory(xml->data(), static_cast<uint32_t>(xml->size()), &root);
    if (!root) return std::nullopt;
    std::optional<std::string> name;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(root, "CFBundleExecutable");
        if (node && plist_get_node_type(node) == PLIST_STRING) {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            if (value) {
                name = value;
                std::free(value);
            }
        }
    }
    plist_free(root);
    // A name that is empty, holds a slash or is . or .. is refused, so the program path cannot
    // point outside Contents/MacOS.
    if (name && (name->empty() || name->find('/') != std::string::npos || *name == "." || *name == ".."))
        return std::nullopt;
    return name;
}

}  // namespace

// The key is the CRC-32 of the path's bytes as eight uppercase hex digits, zero-padded: a sum of
// 0xABC gives 00000ABC. The same folder path always maps to the same key.
std::string key_of(const fs::path& folder) {
    const std::string& p = folder.native();
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size()));
    return fmt::format("{:08X}", static_cast<uint32_t>(crc));
}

Result<void> run(const Command& command) {
    std::string step = fmt::format("running {}", text::lossy(fs::path(command.program).filename().native()));
    emu_os::fetch::Command c{command.program, command.args};
    auto child = emu_os::fetch::spawn(c);
    if (!child) return err(io(step, std::move(child).error()));
    // Both outputs are read together so neither pipe fills while the other is waited on; a program
    // the command left behind holding them is not waited for.
    auto ended = emu_os::process::collect_child(child->pid, std::exchange(child->out, -1),
                                                std::exchange(child->err, -1));
    // Marked reaped since collect_child has already waited for the process.
    child->reaped = true;
    if (!ended) {
        emu_os::fetch::stop(*child);
        return err(io(step, std::move(ended).error()));
    }
    child->status = ended->status;
    emu_os::fetch::stop(*child);
    int status = ended->status;
    std::string err_text(ended->err.begin(), ended->err.end());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return emu_core::ok;
    std::string why(text::trim(text::lossy(err_text)));
    // With no error output the status speaks: exit 1 gives "it ended with status 1", a kill by
    // signal 9 gives "it was ended by signal 9".
    if (why.empty()) why = WIFEXITED(status) ? fmt::format("it ended with status {}", WEXITSTATUS(status))
                                             : fmt::format("it was ended by signal {}", WTERMSIG(status));
    return err(io(step, io::error(io::OTHER, why)));
}

emu_core::Result<std::string, IoError> stamp_of(const fs::path& app) {
    struct stat st{};
    if (::stat((app / "Contents" / "Info.plist").c_str(), &st) != 0) return err(IoError::last());
    std::string edits;
    for (const auto& e : EDITS) edits += fmt::format("{}{} {} {}", edits.empty() ? "" : "; ", e[0], e[1], e[2]);
    // The stamp holds the app path, Info.plist's change time to the nanosecond and the edits, one
    // per line, so a moved app, an updated one or changed edits each force a new copy.
    return fmt::format("{}\n{}.{:09}\n{}\n", app.native(), static_cast<int64_t>(st.st_mtim.tv_sec),
                       static_cast<int64_t>(st.st_mtim.tv_nsec), edits);
}

Result<void> copy_player(const fs::path& app, const fs::path& copy, const std::string& key, const Runner& runner) {
    (void)key;  // names the bundle identifier on macOS; Linux has none to set
    // For a copy named Player.app the stamp sits beside it as Player.source and the work copy as
    // Player.new.
    fs::path stamp_file = fs::path(copy).replace_extension("source");
    auto stamp = stamp_of(app);
    if (!stamp) return err(io(fmt::format("reading {}", shown(app)), std::move(stamp).error()));
    std::error_code ec;
    if (fs::is_directory(copy, ec)) {
        auto on_disk = read_text(stamp_file);
        if (on_disk && *on_disk == *stamp) return emu_core::ok;
    }
    fs::path fresh = fs::path(copy).replace_extension("new");
    remove_tree(fresh);
    // A copy-on-write clone is tried first; if that cp fails, the half-made folder is removed and
    // a plain recursive copy is done.
    if (!runner(Command{"/bin/cp", {"--reflink=always", "-R", "--", app.native(), fresh.native()}})) {
        remove_tree(fresh);
        if (auto r = runner(Command{"/bin/cp", {"-R", "--", app.native(), fresh.native()}}); !r) return r;
    }
    if (auto r = make_dirs(fresh / "Contents" / "Game"); !r)
        return err(io(fmt::format("making {}", shown(fresh)), std::move(r).error()));
    // The new copy replaces the old one only once complete, and the stamp is written after the
    // rename, so an interrupted run leaves no matching stamp and the next prepare copies again.
    remove_tree(copy);
    fs::rename(fresh, copy, ec);
    if (ec) return err(io(fmt::format("making {}", shown(copy)), IoError::from_errno(ec.value())));
    std::ofstream out(stamp_file, std::ios::binary | std::ios::trunc);
    out << *stamp;
    out.close();
    if (!out) return err(io(fmt::format("writing {}", shown(stamp_file)), IoError::from_errno(EIO)));
    return emu_core::ok;
}

emu_core::Result<bool, IoError> write_if_changed(const fs::path& path, std::string_view bytes) {
    // The old file is read with the new content's size as its cap; when it matches byte for byte
    // nothing is written and false is returned.
    if (auto now = read_text(path, {bytes.size(), "the file written"}); now && *now == bytes) return false;
    if (path.has_parent_path())
        if (auto r = make_dirs(path.parent_path()); !r) return err(std::move(r).error());
    // Another open may read the file meanwhile: it sees the old or the new one whole.
    auto r = emu_os::file::write_atomic(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!r) return err(std::move(r).error());
    return true;
}

Result<void> sign(const fs::path& app) {
    (void)app;
    return emu_core::ok;
}

Result<Player> Player::prepare(const fs::path& played, const fs::path& players,
                               const std::optional<std::pair<fs::path, run::Run>>& run, const Runner& runner) {
    auto app = player_app(played);
    if (!app) return err(Error::not_a_game(played));
    // A run's folder, not the game it names, picks the key, so two run folders of one game get
    // separate copies.
    std::string key = key_of(run ? run->first : played);
    fs::path folder = players / key;
    if (auto r = make_dirs(folder); !r) return err(io(fmt::format("making {}", shown(folder)), std::move(r).error()));
    fs::path lock_path = folder / "player.lock";
    // The lock is moved into the returned Player and is held for its life.
    auto lock = emu_os::lock::lock(lock_path);
    if (!lock) return err(io(fmt::format("locking {}", shown(lock_path)), std::move(lock).error()));
    // One bridge script is shared by every key under the players folder.
    fs::path bridge = players / "bridge.rb";
    if (auto r = write_if_changed(bridge, bridge::SCRIPT); !r)
        return err(io(fmt::format("writing {}", shown(bridge)), std::move(r).error()));

    std::optional<std::string> own;
    // A game without its own mkxp.json is fine; any other read failure stops the preparation.
    if (auto t = read_text(played / "mkxp.json"))
        own = std::move(t.value());
    else if (!t.error().not_found())
        return err(io("reading the game's mkxp.json", std::move(t).error()));
    auto settings = config::player_settings(own, played, bridge, run);
    if (!settings) return err(Error::settings(std::move(settings).error()));

    fs::path copy = folder / "Player.app";
    if (auto r = copy_player(*app, copy, key, runner); !r) return err(std::move(r).error());
    fs::path settings_path = copy / "Contents" / "Game" / "mkxp.json";
    auto written = write_if_changed(settings_path, *settings);
    if (!written) return err(io(fmt::format("writing {}", shown(settings_path)), std::move(written).error()));
    // Only a changed settings file leads to sign.
    if (*written)
        if (auto r = sign(copy); !r) return err(std::move(r).error());

    auto links = link::folder();
    if (!links) return err(io("finding a folder for the game's link", std::move(links).error()));

    Player p;
    p.copy_ = copy;
    // Socket and fifo are named by the key in the link folder, so each game folder gets its own
    // pair.
    p.socket_ = *links / fmt::format("kivrel-{}.sock", key);
    p.fifo_ = *links / fmt::format("kivrel-{}.fifo", key);
    p.sound_settings_ = folder / "alsoft.conf";
    p.log_ = folder / "player.log";
    p.error_log_ = folder / "player-errors.log";
    p.lock_ = std::move(lock.value());
    return p;
}

Result<void> Player::start(const Pairs& environment) {
    std::error_code ec;
    // Logs from a previous run are removed so last_line cannot report stale words.
    fs::remove(log_, ec);
    fs::remove(error_log_, ec);

    auto name = bundle_executable(copy_);
    if (!name) return err(Error::did_not_start(fmt::format("{} names no program to start in its Info.plist",
                                                           shown(copy_ / "Contents" / "Info.plist"))));
    fs::path program = copy_ / "Contents" / "MacOS" / *name;
    fs::path game = copy_ / "Contents" / "Game";

    Pairs pairs{{"SDL_MAC_BACKGROUND_APP", "1"}};
    pairs.insert(pairs.end(), environment.begin(), environment.end());
    pairs.emplace_back("ALSOFT_CONF", sound_settings_.native());
    pairs.emplace_back("KIVREL_HIDE_WINDOW", "1");
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // An inherited entry is dropped only when its name matches exactly: KIVREL_TOKEN replaces
        // KIVREL_TOKEN=old but leaves KIVREL_TOKEN2=x.
        for (const auto& [k, v] : pairs) replaced = replaced || (entry.starts_with(k) && entry.size() > k.size() &&
                                                                 entry[k.size()] == '=');
        if (!replaced) env.emplace_back(entry);
    }
    // The pairs are appended after the inherited entries that survived, in their own order.
    for (const auto& [k, v] : pairs) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp and argv point into env and prog, which must outlive posix_spawn below.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program.native();
    std::vector<char*> argv{prog.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_addopen(&actions, 2, error_log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_addchdir_np(&actions, game.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session makes the child lead its own process group, which is what kill_and_reap's
    // group kill reaches; the child also starts with no blocked signals and every handler at its
    // default.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return err(Error::did_not_start(fmt::format("{}: {}", shown(program), IoError::from_errno(rc).message())));
    child_ = std::make_shared<Child>();
    child_->pid = pid;
    return emu_core::ok;
}

void Player::stop() const {
    if (!child_) return;
    // watched tells the destructor not to start another stop_soon.
    child_->watched = true;
    child_->kill_and_reap();
}

void Player::stop_soon(std::chrono::milliseconds grace) const {
    if (!child_) return;
    child_->watched = true;
    if (child_->gone_now()) return;
    // The thread holds its own share of the Child; it polls every 20 ms and kills the process only
    // if it is still there after grace.
    std::thread([child = child_, grace] {
        auto until = std::chrono::steady_clock::now() + grace;
        while (std::chrono::steady_clock::now() < until) {
            if (child->gone_now()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        child->kill_and_reap();
    }).detach();
}

// False for a player that was never started.
bool Player::ended() const { return child_ && child_->gone_now(); }

pid_t Player::child() const { return child_ ? child_->pid : -1; }

Player::~Player() {
    // A player nobody stopped is still ended after its grace period.
    if (child_ && !child_->watched) stop_soon();
}

void Player::forget_socket() const {
    std::error_code ec;
    fs::remove(socket_, ec);
}

std::optional<std::string> Player::last_line(const fs::path& log) {
    // The end of the log alone: a player that ran long writes far more than its last words.
    constexpr uint64_t tail = 64 << 10;
    auto opened = emu_os::file::File::open_regular(log);
    if (!opened) return std::nullopt;
    auto size = opened->size();
    if (!size) return std::nullopt;
    // For a log over 64 KiB only its last 64 KiB are read, so the first line taken may begin
    // mid-line.
    if (*size > tail && ::lseek(opened->fd(), static_cast<off_t>(*size - tail), SEEK_SET) < 0) return std::nullopt;
    auto read = opened->read_up_to(tail);
    if (!read) return std::nullopt;
    std::optional<std::string> text(std::in_place, read->begin(), read->end());
    std::vector<std::string_view> lines;
    std::string_view all = *text;
    // The split also yields an empty last piece after a final newline, which the search below
    // skips.
    for (size_t pos = 0; pos <= all.size();) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos) nl = all.size();
        lines.push_back(all.substr(pos, nl - pos));
        pos = nl + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string decoded = text::lossy(line);
        std::string_view trimmed = text::trim(decoded);
        // Empty lines, lines with "warning:" and lines starting with '[' are passed over, so the
        // reason shown is the last other line.
        if (trimmed.empty() || trimmed.find("warning:") != std::string_view::npos || trimmed.starts_with('['))
            continue;
        return std::string(trimmed);
    }
    return std::nullopt;
}

std::string Player::why_it_ended(const IoError& error) const {
    auto line = last_line(error_log_);
    if (io::timed_out(error)) {
        // An unresponsive game is killed at once, before the message is made.
        stop();
        return line ? fmt::format("The game stopped responding: {}", *line) : "The game stopped responding";
    }
    if (io::closed(error)) return line ? fmt::format("The game stopped: {}", *line) : "The game quit";
    // Any other error names the link failure and leaves the log out.
    return fmt::format("The link to the game failed: {}", error.message());
}

}  // namespace emu_mkxp::player
