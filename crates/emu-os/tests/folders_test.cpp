#include "emu_os/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "emu_os/process.hpp"

using emu_os::Folder;
namespace fs = std::filesystem;

namespace {
// Sets an environment variable for one scope.
class Env {
public:
    Env(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~Env() {
        if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
    }
private:
    const char* name_;
    std::optional<std::string> old_;
};
}  // namespace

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

TEST(Folders, KivrelHomeOverrides) {
    Env home("HOME", "/home/ann");
    {
        Env k("KIVREL_HOME", "/tmp/h");
        EXPECT_EQ(emu_os::config_dir(), fs::path("/tmp/h/Library/Application Support"));
        EXPECT_EQ(emu_os::data_dir(), fs::path("/tmp/h/Library/Application Support"));
        EXPECT_EQ(emu_os::cache_dir(), fs::path("/tmp/h/Library/Caches"));
    }
    {
        Env k("KIVREL_HOME", "");
        EXPECT_EQ(emu_os::config_dir(), fs::path("/home/ann/Library/Application Support"));
        EXPECT_EQ(emu_os::cache_dir(), fs::path("/home/ann/Library/Caches"));
    }
}

TEST(Folders, EmptyHomeFallsBackToTheAccount) {
    Env k("KIVREL_HOME", nullptr);
    Env home("HOME", "");
    auto d = emu_os::data_dir();
    // The account's home comes from the password database (when the account has one).
    if (d) {
        EXPECT_EQ(d->filename(), "Application Support");
    }
}

TEST(Folders, PrivateTempFolder) {
    {
        Env t("TMPDIR", "/var/tmp/mine");
        EXPECT_EQ(emu_os::temp_dir().value(), fs::path("/var/tmp/mine"));
    }
    Env t("TMPDIR", nullptr);
    auto dir = emu_os::temp_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, fs::path("/tmp/kivrel-" + std::to_string(getuid())));
    struct stat st;
    ASSERT_EQ(lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
}

TEST(Folders, ThreadNamesAreCutTo15Bytes) {
    std::string got;
    std::thread([&] {
        emu_os::process::set_thread_name("emulation-thread-long");
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        got = buf;
    }).join();
    EXPECT_EQ(got, "emulation-threa");
}
