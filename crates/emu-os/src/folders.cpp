#include "emu_os/folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace emu_os {

IoError IoError::from_errno(int code) { return {code, std::strerror(code)}; }

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> user_home() {
    if (auto h = env("HOME")) return std::filesystem::path(*h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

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

static std::optional<std::filesystem::path> with_env(Folder f) {
    auto o = env("KIVREL_HOME");
    if (o) return folder_path(f, std::string_view(*o));
    return folder_path(f, std::nullopt);
}

std::optional<std::filesystem::path> config_dir() { return with_env(Folder::Config); }
std::optional<std::filesystem::path> data_dir() { return with_env(Folder::Data); }
std::optional<std::filesystem::path> cache_dir() { return with_env(Folder::Cache); }

emu_core::Result<std::filesystem::path, IoError> private_folder(const std::filesystem::path& folder) {
    std::string path = folder.string();
    uid_t uid = getuid();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return emu_core::err(IoError::last());
    // Open without following a link planted in its place, then check what it is.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return emu_core::err(IoError::last());
    struct stat st;
    int rc = fstat(fd, &st);
    int saved = errno;
    if (rc != 0) {
        close(fd);
        return emu_core::err(IoError::from_errno(saved));
    }
    if (st.st_uid != uid) {
        close(fd);
        return emu_core::err(IoError::with_text(EACCES, fmt::format("{} belongs to another user", path)));
    }
    if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0) {
        saved = errno;
        close(fd);
        return emu_core::err(IoError::from_errno(saved));
    }
    close(fd);
    return folder;
}

emu_core::Result<std::filesystem::path, IoError> temp_dir() {
    if (auto t = env("TMPDIR")) return std::filesystem::path(*t);
    return private_folder(fmt::format("/tmp/kivrel-{}", getuid()));
}

}  // namespace emu_os
