// Temporary files that a killed atomic write left behind are removed; nothing else is. The
// app's own folders inside a shared temporary folder are checked like its private one.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "emu_os/file.hpp"
#include "emu_os/folders.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace file = emu_os::file;

namespace {

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

void touch(const fs::path& p) { std::ofstream(p) << "partial"; }

TEST(StaleTemporaries, AKilledWritersFileIsRemovedAtStart) {
    fs::path dir = fs::temp_directory_path() / fmt::format("emu_os_stale_{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A writer killed in the middle of a large atomic write.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto r = file::write_atomic_with(dir / "Quest.ss1", std::nullopt, [](file::File& f) {
            std::vector<uint8_t> chunk(4096, 7);
            (void)f.write_all(chunk);
            ::pause();  // killed here
            return f.write_all(chunk);
        });
        ::_exit(r ? 0 : 1);
    }
    std::string left = fmt::format("Quest.ss1.{}-0.tmp", child);
    for (int i = 0; i < 500 && !fs::exists(dir / left); ++i) ::usleep(10'000);
    ASSERT_TRUE(fs::exists(dir / left));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    touch(dir / "Quest.sav");
    touch(dir / "notes.tmp");                                            // not of our naming
    touch(dir / "Quest.sav.12-ab.tmp");                                  // not of our naming
    touch(dir / fmt::format("Quest.sav.{}-3.tmp", ::getpid()));          // a write of this process, running
    fs::create_directory(dir / fmt::format("folder.{}-1.tmp", child));  // not a file
    EXPECT_EQ(file::remove_stale_temporaries(dir), 1u);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"Quest.sav", "notes.tmp", "Quest.sav.12-ab.tmp",
                                                   fmt::format("Quest.sav.{}-3.tmp", ::getpid()),
                                                   fmt::format("folder.{}-1.tmp", child)}));
    EXPECT_EQ(file::remove_stale_temporaries(dir / "absent"), 0u);
    fs::remove_all(dir);
}

TEST(PrivateFolders, FoldersInASharedTemporaryFolderAreCheckedAndMadePrivate) {
    fs::path shared = fs::temp_directory_path() / fmt::format("emu_os_shared_{}", ::getpid());
    fs::remove_all(shared);
    fs::create_directories(shared);
    auto mode = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    // Made new: private.
    auto made = emu_os::private_folder(shared / "kivrel-patches");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(mode(*made), 0700u);
    // Left open by someone: closed again.
    ::chmod(made->c_str(), 0777);
    ASSERT_TRUE(emu_os::private_folder(*made));
    EXPECT_EQ(mode(*made), 0700u);
    // A link planted in its place is not followed, and a plain file is no folder.
    fs::create_directory(shared / "elsewhere");
    fs::create_directory_symlink(shared / "elsewhere", shared / "planted");
    EXPECT_FALSE(emu_os::private_folder(shared / "planted"));
    touch(shared / "file");
    EXPECT_FALSE(emu_os::private_folder(shared / "file"));
    // Another user's folder is refused (only root can make one here).
    if (::getuid() == 0) {
        fs::create_directory(shared / "theirs");
        ASSERT_EQ(::chown((shared / "theirs").c_str(), 12345, 12345), 0);
        auto theirs = emu_os::private_folder(shared / "theirs");
        ASSERT_FALSE(theirs);
        EXPECT_EQ(theirs.error().message(), (shared / "theirs").string() + " belongs to another user");
    }
    fs::remove_all(shared);
}

}  // namespace
