/*
 * Resolves per-user Data, Config and Cache folders: an override root gets the home/Library layout,
 * otherwise absolute XDG variables win, then dotfolders under home. migrate_old_folders moves the
 * app folders out of the old Library layout into the resolved ones, splitting config files from
 * data; its no-argument form records in two flags which folders stayed behind. current reads those
 * flags, so config_dir, data_dir and cache_dir point where the files actually are only once
 * migration has run. private_folder and temp_dir give a folder the user owns with mode 0700.
 */
#include "emu_os/folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emu_os/file.hpp"

namespace emu_os {

IoError IoError::from_errno(int code) { return {code, std::strerror(code)}; }

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> user_home() {
    if (auto h = env("HOME")) return std::filesystem::path(*h);
    // HOME is preferred; the password database is asked only when it is unset or empty. sysconf
    // returns -1 when there is no fixed limit, so 16 KiB is used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // getpwuid_r leaves found null when the user has no entry.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

// With home /home/u, Cache gives /home/u/Library/Caches, while Data and Config both give
// /home/u/Library/Application Support.
std::optional<std::filesystem::path> folder_path(Folder folder, std::optional<std::string_view> home_override) {
    std::filesystem::path home;
    if (home_override) {
        home = std::filesystem::path(std::string(*home_override));
    } else {
        auto h = user_home();
        if (!h) return std::nullopt;
        home = *h;
    }
    std::filesystem::path lib = home / "Library";
    return folder == Folder::Cache ? lib / "Caches" : lib / "Application Support";
}

// Reads the environment anew on each call; current calls it every time, so later changes are seen.
FolderEnv FolderEnv::from_process() {
    return FolderEnv{env("KIVREL_HOME"), env("HOME"), env("XDG_DATA_HOME"), env("XDG_CONFIG_HOME"),
                     env("XDG_CACHE_HOME")};
}

namespace {

std::optional<std::filesystem::path> home_of(const FolderEnv& e) {
    if (e.home) return std::filesystem::path(*e.home);
    return user_home();
}

// Set when moving the old folders failed: this run keeps the old layout for those folders.
std::atomic<bool> old_support_kept{false};
std::atomic<bool> old_cache_kept{false};

std::optional<std::filesystem::path> current(Folder f) {
    FolderEnv e = FolderEnv::from_process();
    // An override root skips the kept flags; otherwise a set flag sends that folder back to the
    // old layout.
    if (!e.kivrel_home && (f == Folder::Cache ? old_cache_kept.load() : old_support_kept.load())) {
        auto home = home_of(e);
        if (!home) return std::nullopt;
        return folder_path(f, home->string());
    }
    return resolve_folder(f, e);
}

}  // namespace

// Example: no override, XDG_CONFIG_HOME="cfg" is relative and so ignored, home /home/u, giving
// /home/u/.config.
std::optional<std::filesystem::path> resolve_folder(Folder folder, const FolderEnv& e) {
    if (e.kivrel_home) return folder_path(folder, std::string_view(*e.kivrel_home));
    const std::optional<std::string>& xdg =
        folder == Folder::Data ? e.xdg_data_home : folder == Folder::Config ? e.xdg_config_home : e.xdg_cache_home;
    if (xdg && std::filesystem::path(*xdg).is_absolute()) return std::filesystem::path(*xdg);
    auto home = home_of(e);
    if (!home) return std::nullopt;
    switch (folder) {
        case Folder::Data: return *home / ".local" / "share";
        case Folder::Config: return *home / ".config";
        case Folder::Cache: return *home / ".cache";
    }
    // Reached only for a value outside the three folders.
    return std::nullopt;
}

std::optional<std::filesystem::path> config_dir() { return current(Folder::Config); }
std::optional<std::filesystem::path> data_dir() { return current(Folder::Data); }
std::optional<std::filesystem::path> cache_dir() { return current(Folder::Cache); }

namespace {

namespace fs = std::filesystem;

// symlink_status counts even a dangling link as present, so nothing is moved over it; any error
// reads as absent.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The library names games kept inside the data folder by absolute paths: those under the old folder
// follow it. Only the quoted form TOML gives plain paths is rewritten. A file the library's reader
// would refuse (anything but a regular file, or one over its cap) is left as it is, and so is one whose
// longer paths would take it over the cap: why, then.
std::optional<std::string> rewrite_library_paths(const fs::path& library, const fs::path& from, const fs::path& to) {
    auto bytes = file::read_regular(library, kLibraryFileCap);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    // Paths with characters TOML escapes are left alone.
    if (from.string().find_first_of("\"\\") != std::string::npos || to.string().find_first_of("\"\\") != std::string::npos)
        return std::nullopt;
    std::string old_prefix = "\"" + from.string() + "/", new_prefix = "\"" + to.string() + "/";
    // Built anew in one pass: replacing in place moves the rest of the text at every path.
    std::string rewritten;
    size_t done = 0;
    for (size_t at = text.find(old_prefix); at != std::string::npos; at = text.find(old_prefix, done)) {
        rewritten.append(text, done, at - done).append(new_prefix);
        done = at + old_prefix.size();
    }
    // No match leaves done at 0, since a match always ends past the start.
    if (done == 0) return std::nullopt;
    text = rewritten.append(text, done, std::string::npos);
    if (auto fits = file::fits(kLibraryFileCap, text.size()); !fits)
        return fmt::format("kivrel: cannot change the library's paths from {} to {}: {}", from.string(), to.string(),
                           fits.error().message());
    // The new text goes beside the library and is renamed over it, so a failed write leaves the
    // old file whole.
    fs::path tmp = library;
    tmp += ".migrate.tmp";
    {
        // The scope closes the stream before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return std::nullopt;
        }
    }
    std::error_code ec;
    fs::rename(tmp, library, ec);
    if (ec) fs::remove(tmp, ec);
    return std::nullopt;
}

const char* const CONFIG_FILES[] = {"settings.toml", "bindings.toml", "library.toml"};

// Makes the folder and its missing parents; when one cannot be made, which one and why.
std::optional<std::string> make_folders(const fs::path& folder) {
    fs::path at;
    for (const auto& part : folder) {
        at /= part;
        std::error_code ec;
        if (fs::is_directory(at, ec)) continue;
        if (::mkdir(at.c_str(), 0777) == 0) continue;
        int why = errno;
        if (why == EEXIST && fs::is_directory(at, ec)) continue;
        return fmt::format("cannot make {}: {}", at.string(), std::strerror(why));
    }
    return std::nullopt;
}

// Moves a folder into a parent made as needed; why it could not, when it could not.
std::optional<std::string> move_into(const fs::path& from, const fs::path& parent, const fs::path& to) {
    if (auto failed = make_folders(parent)) return failed;
    std::error_code ec;
    // std::filesystem::rename does not copy, so a move across file systems fails and is reported.
    fs::rename(from, to, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

}  // namespace

// Does nothing under an override root or without a home. The cache moves on its own; the data
// folder moves only when the old one exists and no new data or config folder does, so nothing is
// merged or overwritten.
Migration migrate_old_folders(const FolderEnv& e) {
    Migration m;
    auto& said = m.said;
    if (e.kivrel_home) return m;
    auto home = home_of(e);
    if (!home) return m;
    std::error_code ec;

    fs::path old_cache = *folder_path(Folder::Cache, home->string()) / "kivrel";
    if (auto cache = resolve_folder(Folder::Cache, e); cache && exists_no_follow(old_cache) &&
                                                       !exists_no_follow(*cache / "kivrel")) {
        if (auto failed = move_into(old_cache, *cache, *cache / "kivrel")) {
            m.old_cache_kept = true;
            said.push_back(fmt::format("kivrel: cannot move {} to {}: {}; using it where it is", old_cache.string(),
                                       (*cache / "kivrel").string(), *failed));
        }
    }

    fs::path old_support = *folder_path(Folder::Data, home->string()) / "kivrel";
    auto data = resolve_folder(Folder::Data, e);
    auto config = resolve_folder(Folder::Config, e);
    if (!data || !config || !exists_no_follow(old_support) || exists_no_follow(*data / "kivrel") ||
        exists_no_follow(*config / "kivrel"))
        return m;
    fs::path new_data = *data / "kivrel", new_config = *config / "kivrel";
    auto keep_old = [&](const fs::path& target, const std::string& why) {
        m.old_support_kept = true;
        said.push_back(fmt::format("kivrel: cannot move {} to {}: {}; using it where it is", old_support.string(),
                                   target.string(), why));
    };
    if (auto failed = move_into(old_support, *data, new_data)) {
        keep_old(new_data, *failed);
        return m;
    }
    // When data and config resolve to the same folder, the config files stay where they are.
    if (new_config != new_data) {
        std::vector<const char*> moved;
        std::optional<std::string> failed = make_folders(new_config);
        // Only files present are moved, and each is recorded so a failure can be undone.
        for (const char* name : CONFIG_FILES) {
            if (failed) break;
            if (!exists_no_follow(new_data / name)) continue;
            fs::rename(new_data / name, new_config / name, ec);
            if (ec) failed = ec.message();
            else moved.push_back(name);
        }
        if (failed) {
            // Undo: everything back in the old place, as it was.
            for (const char* name : moved) fs::rename(new_config / name, new_data / name, ec);
            fs::remove(new_config, ec);
            fs::rename(new_data, old_support, ec);
            if (ec) {
                // Cannot go back: the data stays moved and the config files stay with it.
                said.push_back(fmt::format("kivrel: cannot move the settings from {} to {}: {}", new_data.string(),
                                           new_config.string(), *failed));
                return m;
            }
            // Everything is back in the old place, so this run keeps using it.
            keep_old(new_config, *failed);
            return m;
        }
    }
    // Runs only after both moves succeeded; when config equals data this is the same library file.
    if (auto kept = rewrite_library_paths(new_config / "library.toml", old_support, new_data)) said.push_back(*kept);
    return m;
}

// Stores the flags for current to read, process-wide, and returns the messages to show.
std::vector<std::string> migrate_old_folders() {
    Migration m = migrate_old_folders(FolderEnv::from_process());
    old_support_kept = m.old_support_kept;
    old_cache_kept = m.old_cache_kept;
    return m.said;
}

// Makes the folder with mode 0700 or accepts an existing one, refuses one owned by another user
// and sets its permission bits to exactly 0700: an owned folder at 0755 becomes 0700.
emu_core::Result<std::filesystem::path, IoError> private_folder(const std::filesystem::path& folder) {
    std::string path = folder.string();
    uid_t uid = getuid();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return emu_core::err(IoError::last());
    // Open without following a link planted in its place, then check what it is.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return emu_core::err(IoError::last());
    struct stat st;
    int rc = fstat(fd, &st);
    // errno is saved before close can change it.
    int saved = errno;
    if (rc != 0) {
        close(fd);
        return emu_core::err(IoError::from_errno(saved));
    }
    if (st.st_uid != uid) {
        close(fd);
        return emu_core::err(IoError::with_text(EACCES, fmt::format("{} belongs to another user", path)));
    }
    // Only the permission bits are compared; setuid, setgid and sticky bits are ignored.
    if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0) {
        saved = errno;
        close(fd);
        return emu_core::err(IoError::from_errno(saved));
    }
    close(fd);
    return folder;
}

emu_core::Result<std::filesystem::path, IoError> temp_dir() {
    // TMPDIR is used as given, without the ownership check; otherwise uid 1000 gets
    // /tmp/kivrel-1000.
    if (auto t = env("TMPDIR")) return std::filesystem::path(*t);
    return private_folder(fmt::format("/tmp/kivrel-{}", getuid()));
}

}  // namespace emu_os
