#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "fixtures.hpp"
#include "leftovers/leftovers.hpp"

using namespace import_test;
namespace lo = kivrel::leftovers;

namespace {

class Cleanup : public Sandbox {
protected:
    fs::path kivrel_data() const { return dir / "home/Library/Application Support/kivrel"; }
};

void set_age(const fs::path& p, std::chrono::seconds age) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

// `tail -f file` in a child, returned once it runs tail (its command line names the file).
pid_t start_tail(const fs::path& file) {
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/bin/tail", "tail", "-f", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(started[1]);
    char c;
    while (::read(started[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    return pid;
}

// The child's wait status once it has ended; none, after killing it, when it still runs after `limit`.
std::optional<int> ended_within(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

TEST(CleanupReport, MegabytesRoundUp) {
    EXPECT_EQ(lo::removed_line(1), "kivrel: removed 1 MB that unfinished unpacking left behind");
    EXPECT_EQ(lo::removed_line(1048576), "kivrel: removed 1 MB that unfinished unpacking left behind");
    EXPECT_EQ(lo::removed_line(1048577), "kivrel: removed 2 MB that unfinished unpacking left behind");
    EXPECT_EQ(lo::folder_pattern("kivrel-unpack-12-3"), "/kivrel-unpack-12-3([/ ]|$)");
    EXPECT_EQ(lo::self_pattern("kivrel-unpack-12-3"), "(^|[/ ])kivrel .*/kivrel-unpack-12-3([/ ]|$)");
}

TEST_F(Cleanup, UnfinishedAndOldFiles) {
    fs::path stale = put("home/Library/Application Support/kivrel/a/b/Game.gba.partial", Bytes(1000));
    fs::path too_deep = put("home/Library/Application Support/kivrel/a/b/c/Deep.gba.partial", Bytes(10));
    fs::path writing = put("home/Library/Application Support/kivrel/Games/Busy.gba.partial", Bytes(10));
    fs::path young = put("home/Library/Application Support/kivrel/x.tmp", Bytes(10));
    fs::path aged = put("home/Library/Application Support/kivrel/y.tmp", Bytes(10));
    fs::path future = put("home/Library/Caches/kivrel/z.tmp", Bytes(10));
    fs::path game = put("home/Library/Application Support/kivrel/Games/Game.gba", Bytes(10));
    fs::path old_patch = put("tmp/kivrel-patches/Old.ips", Bytes(10));
    fs::path new_patch = put("tmp/kivrel-patches/New.ips", Bytes(10));
    set_age(young, std::chrono::minutes(59));
    set_age(aged, std::chrono::minutes(61));
    set_age(future, -std::chrono::minutes(61));
    set_age(game, std::chrono::hours(5));
    set_age(old_patch, std::chrono::minutes(61));

    auto busy = lo::Unfinished::create(writing);  // held by this run
    ASSERT_TRUE(busy);
    auto report = lo::startup_cleanup({kivrel_data() / "Games"});
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(too_deep));
    EXPECT_TRUE(fs::exists(writing));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_FALSE(fs::exists(aged));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_TRUE(fs::exists(game));
    EXPECT_FALSE(fs::exists(old_patch));
    EXPECT_TRUE(fs::exists(new_patch));
    EXPECT_EQ(report.freed, 1020u);
    EXPECT_EQ(report.lines, std::vector<std::string>{"kivrel: removed 1 MB that unfinished unpacking left behind"});

    auto nothing = lo::startup_cleanup({});
    EXPECT_EQ(nothing.freed, 0u);
    EXPECT_TRUE(nothing.lines.empty());
}

TEST_F(Cleanup, LeftWorkFolders) {
    // A dead run's folder with a program still working in it.
    fs::path dead = dir / "tmp/kivrel-unpack-999999-0";
    put(fs::relative(dead / "half.gba", dir), Bytes(5000));
    set_age(dead, std::chrono::hours(2));
    set_age(dead / "half.gba", std::chrono::hours(2));
    // Another copy's folder, its marker locked.
    fs::path alive = dir / "tmp/kivrel-store-999998-0";
    put(fs::relative(alive / "game.nds", dir), Bytes(10));
    int fd = ::open((alive / ".kivrel-lock").c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // A fresh folder without a marker, and an old one.
    fs::path fresh = dir / "tmp/kivrel-randomize-999997-0";
    fs::path aged = dir / "tmp/kivrel-randomize-999997-1";
    fs::create_directories(fresh);
    fs::create_directories(aged);
    set_age(aged, std::chrono::hours(2));
    fs::path unrelated = dir / "tmp/kivrel-other-1-0";
    fs::create_directories(unrelated);
    set_age(unrelated, std::chrono::hours(2));

    pid_t worker = start_tail(dead / "half.gba");
    ASSERT_GT(worker, 0);
    auto start = std::chrono::steady_clock::now();
    auto report = lo::startup_cleanup({});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // it gives up, never hangs
    auto status = ended_within(worker, std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the clean-up left the worker running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(alive / "game.nds"));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(aged));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_EQ(report.freed, 5000u);
    ::close(fd);
}

TEST_F(Cleanup, QuitStopsWorkersAndRemovesHeldPaths) {
    auto work = lo::WorkFolder::create("unpack");
    ASSERT_TRUE(work);
    fs::path folder = work->path();
    auto running = work->spawn({"/bin/sleep", {"30"}});
    ASSERT_TRUE(running);
    auto partial = lo::Unfinished::create(dir / "Game.gba.partial");
    ASSERT_TRUE(partial);
    auto start = std::chrono::steady_clock::now();
    lo::quit_cleanup();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(dir / "Game.gba.partial"));
    EXPECT_TRUE(lo::held().empty());
    auto ended = running->try_wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
}

}  // namespace

namespace {

TEST_F(Cleanup, LastPlayedIsTheResumePointsTime) {
    fs::path game = put("in/Game.gba", Bytes(10));
    EXPECT_FALSE(lo::last_played(game));
    fs::path resume = put("in/Game.ss0", Bytes(10));
    set_age(resume, std::chrono::hours(3));
    auto t = lo::last_played(game);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, fs::last_write_time(resume));
}

}  // namespace
