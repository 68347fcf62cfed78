/*
 * Exercises the leftovers module: unfinished ".partial" files that get a free numbered name when
 * other processes hold theirs, finishing by moving into place, numbered work folders with a lock
 * marker, the in_use check by lock or by age, workers that are stopped when dropped, the
 * process-wide held() list, and folder removal and sizing that never follow links. lock_elsewhere
 * forks a child that holds an flock lock, so contention comes from a real other process, and every
 * such child must be ended with end(). Most tests expect held() to be back to empty, or to a known
 * count, when they finish.
 */
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "fixtures.hpp"
#include "leftovers/leftovers.hpp"
#include "kivrel_test/stranger.hpp"

using namespace import_test;
namespace lo = kivrel::leftovers;

namespace {

// Adds nothing to Sandbox; the tests work under its dir.
class Leftovers : public Sandbox {};

// Sets the modification time to age before now, so a negative age puts it in the future; the
// age-based in_use checks rely on this.
void set_age(const fs::path& p, std::chrono::seconds age) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

// A child process that locks the file and waits to be killed.
pid_t lock_elsewhere(const fs::path& file) {
    // The pipe makes the parent wait until the child really holds the lock, so no check races the
    // child's flock.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    // Child: creates the file if needed, takes an exclusive flock, signals readiness with one
    // byte, then sleeps until killed, so the lock lasts exactly as long as the child does.
    if (pid == 0) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0666);
        ::flock(fd, LOCK_EX);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    // Blocks until the child's byte arrives, which is only sent after flock returned.
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return pid;
}

// SIGKILL ends the child and releases its lock with its descriptor; waitpid reaps it so no zombie
// is left holding the pid.
void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST_F(Leftovers, UnfinishedFileNames) {
    fs::path want = dir / "Pokemon.gba.partial";
    // A 1 MiB file left under the wanted name with nobody locking it: create takes the name anyway
    // and starts it at zero bytes.
    put("Pokemon.gba.partial", Bytes(1 << 20, 7));  // stale, unlocked
    {
        // Scoped so u is dropped at the closing brace without being finished.
        auto u = lo::Unfinished::create(want);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->path(), want);
        EXPECT_EQ(fs::file_size(want), 0u);
        EXPECT_EQ(lo::held().size(), 1u);
    }
    // Dropping an unfinished file deletes it and removes it from held().
    EXPECT_FALSE(fs::exists(want));  // dropped unfinished
    EXPECT_TRUE(lo::held().empty());

    // With the plain name locked by another process, the next candidate puts the number before
    // ".partial".
    std::vector<pid_t> holders{lock_elsewhere(want)};
    {
        auto u = lo::Unfinished::create(want);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->path(), dir / "Pokemon.gba.2.partial");
    }
    // Now the plain name and numbers 2 to 15 are all locked elsewhere, 15 names in total, so the
    // first free one is 16.
    for (int n = 2; n <= 15; ++n) holders.push_back(lock_elsewhere(dir / ("Pokemon.gba." + std::to_string(n) + ".partial")));
    {
        auto u = lo::Unfinished::create(want);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->path(), dir / "Pokemon.gba.16.partial");
        // Every candidate from 1 to 16 is now taken, and create fails instead of trying a 17th.
        auto full = lo::Unfinished::create(want);  // the 16th is held by this process's other file
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().message(), "Pokemon.gba.partial is being written 16 times over");
    }
    // Killing the holders releases their locks before the next part reuses the folder.
    for (pid_t p : holders) end(p);

    // bare takes "name" itself; a name without ".partial" still gets the numbered ".2.partial"
    // form for its second taker.
    auto bare = lo::Unfinished::create(dir / "name");
    auto second = lo::Unfinished::create(dir / "name");
    ASSERT_TRUE(bare && second);
    EXPECT_EQ(second->path(), dir / "name.2.partial");
}

TEST_F(Leftovers, FinishMovesIntoPlace) {
    auto u = lo::Unfinished::create(dir / "Game.gba.partial");
    ASSERT_TRUE(u);
    ASSERT_EQ(::write(u->fd(), "data", 4), 4);
    // finish consumes the Unfinished, renames it to the target and takes it out of held().
    ASSERT_TRUE(lo::Unfinished::finish(std::move(u).value(), dir / "Game.gba"));
    EXPECT_EQ(read_file(dir / "Game.gba"), bytes_of("data"));
    EXPECT_FALSE(fs::exists(dir / "Game.gba.partial"));
    EXPECT_TRUE(lo::held().empty());

    auto v = lo::Unfinished::create(dir / "Other.gba.partial");
    ASSERT_TRUE(v);
    // A rename that cannot happen fails, and the partial file is still deleted rather than left
    // behind.
    EXPECT_FALSE(lo::Unfinished::finish(std::move(v).value(), dir / "no/such/folder/Other.gba"));
    EXPECT_FALSE(fs::exists(dir / "Other.gba.partial"));
}

TEST_F(Leftovers, WorkFolders) {
    // Predicts the next work folder's path from the pid and the current NEXT counter, read before
    // create advances it.
    fs::path stale = dir / "tmp" / ("kivrel-unpack-" + std::to_string(getpid()) + "-" + std::to_string(lo::WorkFolder::NEXT.load()));
    // Plants stale content at that exact path; create must empty a folder already there under its
    // name.
    put(fs::relative(stale / "old/file", dir), rom(10, 1));
    auto a = lo::WorkFolder::create("unpack");
    auto b = lo::WorkFolder::create("unpack");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->path(), stale);
    EXPECT_FALSE(fs::exists(stale / "old"));
    // Each create takes a new counter value, so two folders for the same purpose never share a
    // path.
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(fs::exists(a->path() / ".kivrel-lock"));
    EXPECT_TRUE(lo::in_use(a->path() / ".kivrel-lock", a->path()));
    EXPECT_EQ(lo::held().size(), 2u);
    fs::path gone = a->path();
    { auto drop = std::move(a).value(); }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(lo::held().size(), 1u);

    // A folder whose owner died: the lock went with it.
    fs::path marker = dir / "dead/.kivrel-lock";
    fs::create_directories(marker.parent_path());
    // The folder was just made, so by age alone it would count as in use; after the owner dies,
    // the unlocked marker alone makes in_use false.
    pid_t owner = lock_elsewhere(marker);
    EXPECT_TRUE(lo::in_use(marker, marker.parent_path()));
    end(owner);
    EXPECT_FALSE(lo::in_use(marker, marker.parent_path()));
}

TEST_F(Leftovers, InUseByAgeWithoutAMarker) {
    fs::path f = dir / "f";
    fs::create_directories(f);
    // With no marker, a fresh folder counts as in use.
    EXPECT_TRUE(lo::in_use(f / ".kivrel-lock", f));
    // Two hours old, it no longer counts as in use; two hours in the future, it does again.
    set_age(f, std::chrono::hours(2));
    EXPECT_FALSE(lo::in_use(f / ".kivrel-lock", f));
    set_age(f, -std::chrono::hours(2));
    EXPECT_TRUE(lo::in_use(f / ".kivrel-lock", f));
    // A marker that is a link is not followed: the age decides.
    put("target", {});
    // The marker is a link to a file locked by another process; since the link is not followed,
    // the folder's two-hour age makes it not in use despite that lock.
    fs::create_symlink(dir / "target", f / ".kivrel-lock");
    pid_t owner = lock_elsewhere(dir / "target");
    set_age(f, std::chrono::hours(2));
    EXPECT_FALSE(lo::in_use(f / ".kivrel-lock", f));
    end(owner);
    // A folder that does not exist is never in use.
    EXPECT_FALSE(lo::in_use(dir / "missing", dir / "missing"));
}

TEST_F(Leftovers, WorkersAreStoppedWhenDropped) {
    auto w = lo::WorkFolder::create("unpack");
    ASSERT_TRUE(w);
    lo::Command sleep{"/bin/sleep", {"30"}};
    // spawn starts the command as a worker of this folder, which workers_in then lists.
    auto running = w->spawn(sleep);
    ASSERT_TRUE(running);
    pid_t pid = running->pid();
    EXPECT_EQ(lo::workers_in(w->path()).size(), 1u);
    // try_wait does not block: an empty optional means still running, a value is the raw wait
    // status.
    auto polled = running->try_wait();
    ASSERT_TRUE(polled);
    EXPECT_FALSE(*polled);
    // Dropping the running worker must kill and reap a 30-second sleep within 5 seconds, so it
    // cannot simply wait for it to exit.
    auto start = std::chrono::steady_clock::now();
    { auto drop = std::move(running).value(); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // kill with signal 0 fails once the pid is gone, showing the worker was reaped and not left as
    // a zombie.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped
    EXPECT_TRUE(lo::workers_in(w->path()).empty());

    auto quick = w->spawn({"/bin/true", {}});
    ASSERT_TRUE(quick);
    std::optional<int> status;
    while (!status) status = *quick->try_wait();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    // A program that does not exist fails at spawn, with not_found, rather than as a later exit
    // status.
    auto missing = w->spawn({"/no/such/program", {}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
}

// A child reaped behind the record's back, its pid taken by another process: the check fails
// (ECHILD), and stopping it (as a dropped worker and the quit do) sends that pid nothing.
TEST_F(Leftovers, StoppingAChildWhoseCheckFailsSendsNoSignal) {
    // other is a live process that is not this process's child, and the record is pointed at its
    // pid.
    kivrel_test::Stranger other;
    ASSERT_TRUE(other.alive());
    lo::ChildRecord record;
    record.child.pid = other.pid();
    // waitpid on a pid that is not a child fails with ECHILD; stop then sends no signal and
    // records no status, and a second stop does the same.
    lo::stop(record);
    EXPECT_TRUE(other.alive());
    EXPECT_FALSE(record.child.status);
    lo::stop(record);
    EXPECT_TRUE(other.alive());
}

TEST_F(Leftovers, LetGoRemovesEveryEqualEntry) {
    lo::hold(dir / "x");
    lo::hold(dir / "x");
    lo::hold(dir / "y");
    // The differently spelled "//x/" still matches both holds of x, so entries are compared as
    // paths, not as text.
    lo::let_go(fs::path(dir.string() + "//x/"));
    EXPECT_EQ(lo::held(), std::vector<fs::path>{dir / "y"});
    // Leaves held() empty for the tests that follow.
    lo::let_go(dir / "y");
}

TEST_F(Leftovers, RemoveFolderNeverFollowsLinks) {
    put("outside/keep.txt", bytes_of("keep"));
    put("tree/a/b/file", rom(10, 1));
    // Links inside the tree to a folder and a file outside it: removal must delete the links and
    // leave their targets alone.
    fs::create_directory_symlink(dir / "outside", dir / "tree/a/to_outside");
    fs::create_symlink(dir / "outside/keep.txt", dir / "tree/file_link");
    put("tree/locked/inner/file", rom(10, 2));
    // Folders with no permissions at all must still be removed.
    fs::permissions(dir / "tree/locked/inner", fs::perms::none);
    fs::permissions(dir / "tree/locked", fs::perms::none);
    lo::remove_folder(dir / "tree");
    // symlink_status so that a dangling link left behind would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_EQ(read_file(dir / "outside/keep.txt"), bytes_of("keep"));

    // Given a link itself, remove_folder deletes the link, not what it points to.
    fs::create_directory_symlink(dir / "outside", dir / "link");
    lo::remove_folder(dir / "link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists(dir / "outside/keep.txt"));
    // A plain file is removed as well, and a missing path is simply left as it is.
    lo::remove_folder(dir / "outside/keep.txt");
    EXPECT_FALSE(fs::exists(dir / "outside/keep.txt"));
    lo::remove_folder(dir / "missing");
    // A path ending in ".." is not removed: outside, what it names, survives.
    lo::remove_folder(dir / "outside/..");
    EXPECT_TRUE(fs::exists(dir / "outside"));
}

TEST_F(Leftovers, RemoveFolderTakesDeepTreesAndTakenNames) {
    // 10,000 levels, built relative to each new folder.
    fs::create_directories(dir / "deep");
    // Each level is made relative to the last one's descriptor; a full path of 10,000 "d/" parts,
    // 20,000 characters, would be too long for the system to take.
    int fd = ::open((dir / "deep").c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    // Occupies the name .kivrel-removing-0, so removal cannot count on that name being free.
    put("deep/.kivrel-removing-0", bytes_of("taken"));
    lo::remove_folder(dir / "deep");
    EXPECT_FALSE(fs::exists(dir / "deep"));
}

TEST_F(Leftovers, SizeCountsLinksAsThemselves) {
    put("t/a", Bytes(1000));
    put("t/b/c", Bytes(24));
    put("big", Bytes(100000));
    fs::create_symlink(dir / "big", dir / "t/link");
    // A link's own size is the length of the target path it stores, here the full path of big.
    uint64_t link_len = (dir / "big").string().size();
    // 1000 + 24 bytes of files plus the link's own length; the 100,000 bytes of big do not count.
    EXPECT_EQ(lo::size(dir / "t"), 1024 + link_len);
    EXPECT_EQ(lo::size(dir / "t/link"), link_len);
    EXPECT_EQ(lo::size(dir / "none"), 0u);
}

}  // namespace
