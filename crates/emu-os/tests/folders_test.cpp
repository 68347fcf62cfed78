/*
 * Tests where the program's folders resolve and how an older Library/Application Support and
 * Library/Caches layout under the home is moved to the XDG base folders. Pure resolution is
 * checked through resolve_folder with a FolderEnv built by hand, and the environment-reading calls
 * through the Env guard, which sets or clears a variable for one scope and restores it after.
 * Migration tests run in a fresh mkdtemp home and check both the files on disk and the messages in
 * said, together with the old_support_kept and old_cache_kept flags that tell a run to keep using
 * an old folder. The private temp folder and thread-name cutting are checked last.
 */
#include "emu_os/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "emu_os/process.hpp"

using emu_os::Folder;
namespace fs = std::filesystem;

namespace {
// Sets an environment variable for one scope.
class Env {
public:
    // The previous value is saved before changing it, and a null value unsets the variable rather
    // than setting it empty.
    Env(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    // Restores exactly the earlier state: a variable that was unset before is unset again, not
    // left empty.
    ~Env() {
        if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
    }
private:
    // Only the pointer is kept, so the name must outlive the guard; every caller passes a literal.
    const char* name_;
    std::optional<std::string> old_;
};
}  // namespace

// With an override, the Library layout is built under the override instead of HOME.
TEST(Folders, PathsUnderTheHome) {
    Env home("HOME", "/home/ann");
    struct Case { Folder folder; std::optional<std::string_view> override_; std::string path; };
    const Case cases[] = {
        {Folder::Data, std::nullopt, "/home/ann/Library/Application Support"},
        {Folder::Config, std::nullopt, "/home/ann/Library/Application Support"},
        {Folder::Cache, std::nullopt, "/home/ann/Library/Caches"},
        {Folder::Config, "/tmp/h", "/tmp/h/Library/Application Support"},
        {Folder::Cache, "/tmp/h", "/tmp/h/Library/Caches"},
    };
    for (const auto& c : cases) EXPECT_EQ(emu_os::folder_path(c.folder, c.override_), fs::path(c.path));
}

// KIVREL_HOME set to a path puts all three folders under that path's Library layout.
TEST(Folders, KivrelHomeOverrides) {
    Env home("HOME", "/home/ann");
    {
        Env k("KIVREL_HOME", "/tmp/h");
        EXPECT_EQ(emu_os::config_dir(), fs::path("/tmp/h/Library/Application Support"));
        EXPECT_EQ(emu_os::data_dir(), fs::path("/tmp/h/Library/Application Support"));
        EXPECT_EQ(emu_os::cache_dir(), fs::path("/tmp/h/Library/Caches"));
    }
    {
        // An empty KIVREL_HOME counts as unset, and with both XDG variables cleared the folders
        // fall back to the XDG defaults under HOME.
        Env k("KIVREL_HOME", "");
        Env x("XDG_CONFIG_HOME", nullptr);
        Env c("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(emu_os::config_dir(), fs::path("/home/ann/.config"));
        EXPECT_EQ(emu_os::cache_dir(), fs::path("/home/ann/.cache"));
    }
}

TEST(Folders, XdgBaseFoldersAndKivrelHome) {
    using E = emu_os::FolderEnv;
    // FolderEnv's fields, in order, are KIVREL_HOME, HOME and the data, config and cache XDG
    // variables, as the cases below fill them.
    struct Case {
        const char* what;
        E env;
        const char* data;
        const char* config;
        const char* cache;
    };
    // Each case states its expected data, config and cache folders; SCOPED_TRACE names the case
    // when any of the three checks fail.
    const Case cases[] = {
        {"defaults under the home", E{{}, "/home/ann", {}, {}, {}}, "/home/ann/.local/share", "/home/ann/.config",
         "/home/ann/.cache"},
        {"each variable moves its own folder", E{{}, "/home/ann", "/d", "/c", "/k"}, "/d", "/c", "/k"},
        {"one variable set, the others default", E{{}, "/home/ann", {}, "/etc/ann", {}}, "/home/ann/.local/share",
         "/etc/ann", "/home/ann/.cache"},
        {"relative values are ignored", E{{}, "/home/ann", "share", "./c", "k/"}, "/home/ann/.local/share",
         "/home/ann/.config", "/home/ann/.cache"},
        {"KIVREL_HOME keeps its layout over XDG", E{"/tmp/h", "/home/ann", "/d", "/c", "/k"},
         "/tmp/h/Library/Application Support", "/tmp/h/Library/Application Support", "/tmp/h/Library/Caches"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(emu_os::resolve_folder(Folder::Data, c.env), fs::path(c.data));
        EXPECT_EQ(emu_os::resolve_folder(Folder::Config, c.env), fs::path(c.config));
        EXPECT_EQ(emu_os::resolve_folder(Folder::Cache, c.env), fs::path(c.cache));
    }
}

namespace {

// Parent folders are made first so deep paths can be written in one call.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct TempHome {
    fs::path path;
    // mkdtemp replaces the six X's in place with a unique suffix and creates the folder.
    TempHome() {
        std::string t = (fs::temp_directory_path() / "kivrel-folders-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    // Permissions are restored first so remove_all can enter a folder that a test may have made
    // unreadable; errors are ignored because those paths may not exist.
    ~TempHome() {
        chmod(path.c_str(), 0700);
        std::error_code ec;
        fs::permissions(path / ".config", fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
};

}  // namespace

// An old layout with settings, bindings, a library file, a game and box art, and no XDG variables,
// so the defaults under the home are used.
TEST(Folders, OldFoldersMoveToTheXdgOnes) {
    TempHome h;
    fs::path support = h.path / "Library/Application Support/kivrel", caches = h.path / "Library/Caches/kivrel";
    write_file(support / "settings.toml", "volume = 1\n");
    write_file(support / "bindings.toml", "[gb]\n");
    write_file(support / "library.toml", "path = \"" + support.string() + "/Games/a.gb\"\nother = \"/x/a.gb\"\n");
    write_file(support / "Games/a.gb", "rom");
    write_file(caches / "Box Art/a.png", "png");
    emu_os::FolderEnv env{{}, h.path.string(), {}, {}, {}};

    // A clean move reports nothing.
    EXPECT_EQ(emu_os::migrate_old_folders(env).said, std::vector<std::string>{});
    fs::path data = h.path / ".local/share/kivrel", config = h.path / ".config/kivrel";
    EXPECT_FALSE(fs::exists(support));
    EXPECT_FALSE(fs::exists(caches));
    EXPECT_EQ(read_file(data / "Games/a.gb"), "rom");
    EXPECT_EQ(read_file(h.path / ".cache/kivrel/Box Art/a.png"), "png");
    EXPECT_EQ(read_file(config / "settings.toml"), "volume = 1\n");
    EXPECT_EQ(read_file(config / "bindings.toml"), "[gb]\n");
    // Settings go to the config folder only, never the data folder.
    EXPECT_FALSE(fs::exists(data / "settings.toml"));
    // The library follows the games it keeps in the moved folder, and only those.
    EXPECT_EQ(read_file(config / "library.toml"),
              "path = \"" + data.string() + "/Games/a.gb\"\nother = \"/x/a.gb\"\n");

    // A second start finds the new folders and moves nothing back or again.
    write_file(support / "settings.toml", "volume = 2\n");
    // The new folders already exist, so the recreated old settings file stays where it is and the
    // moved one keeps "volume = 1".
    EXPECT_EQ(emu_os::migrate_old_folders(env).said, std::vector<std::string>{});
    EXPECT_EQ(read_file(config / "settings.toml"), "volume = 1\n");
    EXPECT_TRUE(fs::exists(support / "settings.toml"));

    // Nothing moves under KIVREL_HOME.
    TempHome other;
    write_file(other.path / "Library/Caches/kivrel/x", "x");
    // KIVREL_HOME is set here, so no migration happens and the old cache stays.
    EXPECT_EQ(emu_os::migrate_old_folders({other.path.string(), other.path.string(), {}, {}, {}}).said,
              std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(other.path / "Library/Caches/kivrel/x"));
}

// Paths that grow as they follow the moved folder could take the library past what its reader takes:
// then it is left as it was, and the start says why.
TEST(Folders, ALibraryItsNewPathsWouldMakeTooBigIsLeftAsItWas) {
    // The new data folder's name is 100 characters, far longer than "Library/Application Support",
    // so every rewritten path grows.
    TempHome h;
    fs::path support = h.path / "Library/Application Support/kivrel";
    const fs::path data_home = h.path / std::string(100, 'd');
    const std::string line = "path = \"" + support.string() + "/Games/a.gb\"\n";
    std::string library;
    while (library.size() + line.size() <= emu_os::kLibraryFileCap.bytes) library += line;
    write_file(support / "library.toml", library);
    emu_os::FolderEnv env{{}, h.path.string(), data_home.string(), {}, {}};

    // The one message names both folders and the 32 MiB limit.
    EXPECT_EQ(emu_os::migrate_old_folders(env).said,
              std::vector<std::string>{"kivrel: cannot change the library's paths from " + support.string() + " to " +
                                       (data_home / "kivrel").string() + ": it would be larger than 32 MiB"});
    // Compared with == inside EXPECT_TRUE, so a failure does not print two strings of about 32
    // MiB.
    EXPECT_TRUE(read_file(h.path / ".config/kivrel/library.toml") == library);
}

TEST(Folders, AFailedMoveKeepsTheOldPlace) {
    TempHome h;
    fs::path support = h.path / "Library/Application Support/kivrel";
    write_file(support / "settings.toml", "volume = 1\n");
    write_file(support / "Games/a.gb", "rom");
    // The config folder's parent is a file: the settings cannot go there.
    write_file(h.path / "cfg", "not a folder");
    // The config XDG variable points under a plain file, so the config folder cannot be made.
    emu_os::FolderEnv env{{}, h.path.string(), {}, (h.path / "cfg").string(), {}};

    // The data part of the move may already have happened; on failure it must be undone so nothing
    // is left in the data folder.
    auto m = emu_os::migrate_old_folders(env);
    auto& said = m.said;
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("cannot move " + support.string()), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("using it where it is"), std::string::npos) << said[0];
    // Everything is back where it was, and this run uses the old place.
    EXPECT_EQ(read_file(support / "settings.toml"), "volume = 1\n");
    EXPECT_EQ(read_file(support / "Games/a.gb"), "rom");
    EXPECT_FALSE(fs::exists(h.path / ".local/share/kivrel"));
    // Only the support folder failed; no old cache existed, so none is kept.
    EXPECT_TRUE(m.old_support_kept);
    EXPECT_FALSE(m.old_cache_kept);
}

TEST(Folders, AMoveWhoseParentCannotBeMadeNamesThatFolder) {
    struct Case {
        const char* what;
        Folder folder;  // the one whose XDG variable points under a file
        const char* old_folder;
    };
    // Data and config both come from the support folder, so a failure in either keeps the support
    // folder, and only a cache failure keeps the cache.
    const Case cases[] = {
        {"cache", Folder::Cache, "Library/Caches/kivrel"},
        {"data", Folder::Data, "Library/Application Support/kivrel"},
        {"config", Folder::Config, "Library/Application Support/kivrel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome h;
        write_file(h.path / "Library/Application Support/kivrel/settings.toml", "volume = 1\n");
        write_file(h.path / "Library/Caches/kivrel/Box Art/a.png", "png");
        write_file(h.path / "in-the-way", "a file");
        const fs::path target = h.path / "in-the-way/xdg";
        emu_os::FolderEnv env{{}, h.path.string(), {}, {}, {}};
        (c.folder == Folder::Data ? env.xdg_data_home : c.folder == Folder::Config ? env.xdg_config_home
                                                                                   : env.xdg_cache_home) =
            target.string();

        // In each case only the one folder whose variable points under the file fails; the other
        // moves succeed and add no message.
        auto m = emu_os::migrate_old_folders(env);
        ASSERT_EQ(m.said.size(), 1u);
        // The text after "cannot make" is the system error text for a path component that already
        // exists as a file.
        EXPECT_EQ(m.said[0], "kivrel: cannot move " + (h.path / c.old_folder).string() + " to " +
                                 (target / "kivrel").string() + ": cannot make " + (h.path / "in-the-way").string() +
                                 ": File exists; using it where it is");
        EXPECT_EQ(m.old_cache_kept, c.folder == Folder::Cache);
        EXPECT_EQ(m.old_support_kept, c.folder != Folder::Cache);
        EXPECT_EQ(read_file(h.path / c.old_folder / (c.folder == Folder::Cache ? "Box Art/a.png" : "settings.toml")),
                  c.folder == Folder::Cache ? "png" : "volume = 1\n");
    }
}

// With HOME empty and KIVREL_HOME unset, the home is taken from the account's password entry.
TEST(Folders, EmptyHomeFallsBackToTheAccount) {
    Env k("KIVREL_HOME", nullptr);
    Env home("HOME", "");
    auto d = emu_os::data_dir();
    // The account's home comes from the password database (when the account has one).
    if (d) {
        // Only the last two components can be checked, since the account's home differs from
        // machine to machine.
        EXPECT_EQ(*d, d->parent_path().parent_path() / ".local/share");
    }
}

// TMPDIR, when set, is returned as it is, without a per-user folder.
TEST(Folders, PrivateTempFolder) {
    {
        Env t("TMPDIR", "/var/tmp/mine");
        EXPECT_EQ(emu_os::temp_dir().value(), fs::path("/var/tmp/mine"));
    }
    Env t("TMPDIR", nullptr);
    // Unset, it falls back to a per-user folder under /tmp, made if missing.
    auto dir = emu_os::temp_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, fs::path("/tmp/kivrel-" + std::to_string(getuid())));
    struct stat st;
    // lstat, not stat, so a symlink in that place would show as a link and fail the directory
    // check.
    ASSERT_EQ(lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
}

// Linux limits thread names to 16 bytes including the NUL, so 15 characters are kept.
TEST(Folders, ThreadNamesAreCutTo15Bytes) {
    std::string got;
    // Named on a new thread so the test runner's own thread keeps its name.
    std::thread([&] {
        emu_os::process::set_thread_name("emulation-thread-long");
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        got = buf;
    }).join();
    EXPECT_EQ(got, "emulation-threa");
}
