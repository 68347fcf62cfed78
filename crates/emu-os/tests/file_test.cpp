/*
 * Tests the file helpers against a real scratch folder: whole-file replacement through
 * write_atomic and write_atomic_with, create with exact modes, locks, and opening and reading only
 * regular files. The Scratch fixture gives each test its own folder, named by process id and test
 * name, and wipes it before and after. Checks for leftovers go through names(), which lists that
 * folder sorted, so a temporary left behind by any write shows up as an extra entry and fails the
 * comparison.
 */
#include "emu_os/file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "emu_os/lock.hpp"

namespace fs = std::filesystem;
using namespace emu_os;

namespace {
// Fixture whose folder is removed first in SetUp, so a folder left by an earlier crashed run with
// the same pid and test name cannot leak entries into names().
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name keeps tests apart within one run, and the pid keeps concurrent runs of the
        // same binary apart.
        dir = fs::temp_directory_path() /
              fmt::format("emu_os_file_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Sorted so comparisons with a fixed vector do not depend on the order the directory iterator
    // returns entries in.
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }
    fs::path dir;
};

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
// The span views the string's own bytes without copying, so it is valid only while the argument
// lives; literals and the call's temporaries are enough here.
std::span<const uint8_t> b(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
uint32_t mode_of(const fs::path& p) {
    struct stat st;
    stat(p.c_str(), &st);
    // Only the permission bits are kept, so 0100644 from stat compares as 0644.
    return st.st_mode & 0777;
}
}  // namespace

using FileTest = Scratch;

TEST_F(FileTest, WriteAtomicReplacesWholeAndLeavesNoTemporary) {
    fs::path p = dir / "x.sav";
    ASSERT_TRUE(file::write_atomic(p, b("first")));
    EXPECT_EQ(read(p), "first");
    ASSERT_TRUE(file::write_atomic(p, b("second, longer")));
    EXPECT_EQ(read(p), "second, longer");
    // An empty span still yields an existing file of size zero, not a missing file.
    ASSERT_TRUE(file::write_atomic(p, {}));
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::file_size(p), 0u);
    EXPECT_EQ(names(), std::vector<std::string>{"x.sav"});
}

TEST_F(FileTest, WriteAtomicRemovesAStaleTemporaryOfItsName) {
    fs::path p = dir / "x.sav";
    // Built from the target path, this pid and the current WRITES count, which is the name the
    // next write is expected to pick for its temporary, so the write must cope with finding it
    // already there.
    std::string stale = fmt::format("{}.{}-{}.tmp", p.string(), ::getpid(), file::WRITES.load());
    std::ofstream(stale) << "left by a crash";
    ASSERT_TRUE(file::write_atomic(p, b("new")));
    EXPECT_EQ(read(p), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"x.sav"});
}

TEST_F(FileTest, FailedWritesLeaveNothingBehind) {
    // The parent folder is missing, so the temporary cannot even be made and the error is the
    // not-found kind.
    auto missing = file::write_atomic(dir / "no-such-folder" / "x.sav", b("data"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_TRUE(names().empty());

    // The rename fails onto a folder that holds something: the folder stays, no temporary remains.
    fs::create_directories(dir / "target" / "inside");
    // The temporary is written but cannot be renamed over a non-empty folder; the write must then
    // remove its temporary itself.
    auto onto_folder = file::write_atomic(dir / "target", b("data"));
    ASSERT_FALSE(onto_folder);
    EXPECT_FALSE(onto_folder.error().message().empty());
    EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

TEST_F(FileTest, ReadOnlyFolderKeepsTheOldFile) {
    // Root bypasses folder permissions, so the write would succeed and the test would prove
    // nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    fs::path p = dir / "keep.sav";
    ASSERT_TRUE(file::write_atomic(p, b("old")));
    // Read and search only: existing files stay readable, but no new entry, and so no temporary,
    // can be made in the folder.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = file::write_atomic(p, b("new"));
    // Restored before any ASSERT can return early, so TearDown can still remove the folder.
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_FALSE(r);
    // The error keeps the raw errno, so callers can compare it with EACCES.
    EXPECT_EQ(r.error().code, EACCES);
    EXPECT_EQ(read(p), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"keep.sav"});
}

TEST_F(FileTest, CreateGivesTheExactModeWhateverTheUmask) {
    // Two masks are tried so an explicit mode can be seen not to depend on either; 077 alone would
    // hide a 0600 that only came from the mask.
    for (mode_t mask : {mode_t(077), mode_t(022)}) {
        mode_t old = umask(mask);
        auto f = file::create(dir / "key", 0600);
        auto g = file::create(dir / "shared", 0644);
        // No mode means the usual 0666 filtered by the umask: with 077 that gives 0600, with 022
        // it gives 0644.
        auto plain = file::create(dir / "plain", std::nullopt);
        // Put back before asserting, so a failure cannot leave the process with a changed umask
        // for later tests.
        umask(old);
        ASSERT_TRUE(f && g && plain);
        EXPECT_EQ(mode_of(dir / "key"), 0600u);
        EXPECT_EQ(mode_of(dir / "shared"), 0644u);
        EXPECT_EQ(mode_of(dir / "plain"), 0666u & ~mask);
    }
    mode_t old = umask(077);
    // Under umask 077 a mode applied through the mask would become 0600; getting 0640 shows the
    // mode is set outright.
    auto w = file::write_atomic_with(dir / "secret", b("s"), 0640);
    umask(old);
    ASSERT_TRUE(w);
    EXPECT_EQ(mode_of(dir / "secret"), 0640u);
}

TEST_F(FileTest, WriteStepFailureKeepsTheOldFile) {
    fs::path p = dir / "libcore.so";
    ASSERT_TRUE(file::write_atomic(p, b("old")));
    // The step gets the open temporary file, writes part of the data and then fails, as a copy
    // from a vanishing source would.
    auto r = file::write_atomic_with(p, 0755, [](file::File& f) -> emu_core::Result<void, IoError> {
        if (auto w = f.write_all(b("half")); !w) return w;
        // with_text attaches a message of its own, which message() returns instead of the errno
        // text.
        return emu_core::err(IoError::with_text(EIO, "source went away"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "source went away");
    // The half-written temporary never replaced the target, and names() shows it was removed.
    EXPECT_EQ(read(p), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"libcore.so"});
    // A step that succeeds renames the temporary into place with the mode given, 0755 here.
    ASSERT_TRUE(file::write_atomic_with(p, 0755, [](file::File& f) { return f.write_all(b("new")); }));
    EXPECT_EQ(read(p), "new");
    EXPECT_EQ(mode_of(p), 0755u);
}

TEST_F(FileTest, CreateReplacesAnExistingFile) {
    fs::path p = dir / "f";
    std::ofstream(p) << "old content";
    auto f = file::create(p, std::nullopt);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(b("new")));
    ASSERT_TRUE(f->close());
    EXPECT_EQ(read(p), "new");
    auto bad = file::create(dir / "none" / "f", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().not_found());
}

TEST_F(FileTest, LockWaitsForTheHolder) {
    fs::path p = dir / "player.lock";
    std::ofstream(p) << "keep me";
    // Locking opens the file without truncating it, so a lock file may hold data.
    auto first = lock::lock(p);
    ASSERT_TRUE(first);
    EXPECT_EQ(read(p), "keep me");  // never truncated
    // try_lock fails at once with EWOULDBLOCK while another descriptor holds the lock, even within
    // the same process.
    auto busy = lock::try_lock(p);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, EWOULDBLOCK);

    // A blocking lock from another thread must wait, which the 200 ms timeout below shows.
    auto second = std::async(std::launch::async, [&] { return lock::lock(p).ok(); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Assigning an empty File destroys the old one, which closes its descriptor and lets the
    // waiting thread take the lock.
    first = emu_core::Result<file::File, IoError>(file::File());  // closing releases the lock
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(second.get());
    // Once the second holder's File is destroyed inside the async task, the lock is free again.
    EXPECT_TRUE(lock::try_lock(p));

    // Locking creates no missing parent folders and reports not found.
    auto nowhere = lock::lock(dir / "missing" / "x.lock");
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().not_found());
}

// What a user names is opened only when it is a regular file: a named pipe with no writer, a socket
// (which open() refuses by itself), a device or a folder is refused at once (a blocking open would
// wait for good) and told by its type, and a file reads from its start.
TEST_F(FileTest, OpenRegularRefusesWhatIsNotAFileWithoutWaiting) {
    // A FIFO with no writer: a plain blocking open for reading would never return.
    ASSERT_EQ(::mkfifo((dir / "Pipe.gb").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const std::string sock_path = (dir / "Sock.gb").string();
    // Strictly less than the buffer, so the zeroed sockaddr keeps a terminating NUL after the
    // copied path.
    ASSERT_LT(sock_path.size(), sizeof at.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), at.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    fs::create_directories(dir / "Folder.gb");
    ASSERT_TRUE(file::write_atomic(dir / "Game.gb", b("GAME")));
    // Run on another thread so a blocking open can be caught by the timeout instead of hanging the
    // whole test binary.
    auto opened = std::async(std::launch::async, [&] {
        std::vector<std::pair<std::string, std::optional<IoError>>> out;
        // The order of these names fixes the indices checked below: pipe 0, folder 1, game 2,
        // missing 3, socket 4, with /dev/null added as 5.
        for (const char* name : {"Pipe.gb", "Folder.gb", "Game.gb", "Missing.gb", "Sock.gb"}) {
            auto f = file::File::open_regular(dir / name);
            out.emplace_back(name, f ? std::nullopt : std::optional<IoError>(f.error()));
        }
        auto null = file::File::open_regular("/dev/null");
        out.emplace_back("/dev/null", null ? std::nullopt : std::optional<IoError>(null.error()));
        return out;
    });
    // Sixty seconds is far more than refusals need; running out means one open is stuck.
    if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // A writer lets a waiting open go, so the test ends.
        const int writer = ::open((dir / "Pipe.gb").c_str(), O_WRONLY | O_NONBLOCK);
        opened.wait();
        if (writer >= 0) ::close(writer);
        FAIL() << "an open waited for a writer";
    }
    auto got = opened.get();
    ::close(sock);
    // Five named entries plus /dev/null.
    ASSERT_EQ(got.size(), 6u);
    ASSERT_TRUE(got[0].second);
    EXPECT_EQ(got[0].second->code, EINVAL);
    EXPECT_EQ(got[0].second->text, "it is a named pipe, not a file");
    ASSERT_TRUE(got[1].second);
    EXPECT_EQ(got[1].second->code, EISDIR);
    EXPECT_FALSE(got[2].second);
    ASSERT_TRUE(got[3].second);
    EXPECT_TRUE(got[3].second->not_found());
    ASSERT_TRUE(got[4].second);
    EXPECT_EQ(got[4].second->code, EINVAL);
    EXPECT_EQ(got[4].second->text, "it is a socket, not a file");
    ASSERT_TRUE(got[5].second);
    EXPECT_EQ(got[5].second->text, "it is a device, not a file");

    auto game = file::File::open_regular(dir / "Game.gb");
    ASSERT_TRUE(game);
    char buf[8];
    // The file holds four bytes, so a read of eight returns 4 from offset zero.
    EXPECT_EQ(::read(game->fd(), buf, sizeof buf), 4);  // blocking again, and from the start
    // The descriptor handed back has O_NONBLOCK cleared, so later reads block as usual.
    EXPECT_EQ(::fcntl(game->fd(), F_GETFL) & O_NONBLOCK, 0);
}

// A file read whole: at most the bytes its cap allows, judged by its size before any reading (a
// sparse terabyte is refused without setting memory aside for it), and from where the descriptor
// stands; a read up to a count stops there.
TEST_F(FileTest, ReadRegularTakesTheWholeFileUpToItsCap) {
    ASSERT_TRUE(file::write_atomic(dir / "Game.gb", b("GAME DATA")));
    // The cap is the byte limit and a noun for the message; a size equal to the cap, 9 and 9 here,
    // is accepted.
    auto whole = file::read_regular(dir / "Game.gb", {9, "a game"});
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::string(whole->begin(), whole->end()), "GAME DATA");
    // One byte over the cap fails with EFBIG and a message built from the noun, "it is too big to
    // be " plus "a game".
    auto over = file::read_regular(dir / "Game.gb", {8, "a game"});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, EFBIG);
    EXPECT_EQ(over.error().text, "it is too big to be a game");
    EXPECT_TRUE(file::read_regular(dir / "Missing.gb", {9, "a game"}).error().not_found());

    { std::ofstream(dir / "big.lua"); }
    // A sparse file of 2^40 bytes takes almost no disk, and only its reported size is judged.
    fs::resize_file(dir / "big.lua", uint64_t{1} << 40);
    // The cap is 64 << 20, that is 64 MiB, far below the file's size, so the refusal comes from
    // the size alone.
    auto big = file::read_regular(dir / "big.lua", {64 << 20, "a script"});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text, "it is too big to be a script");

    auto opened = file::File::open_regular(dir / "Game.gb");
    ASSERT_TRUE(opened);
    // read_to_end reads from the current offset: from 5 in "GAME DATA" that leaves the four bytes
    // "DATA".
    ASSERT_EQ(::lseek(opened->fd(), 5, SEEK_SET), 5);
    auto rest = opened->read_to_end(4);
    ASSERT_TRUE(rest);
    EXPECT_EQ(std::string(rest->begin(), rest->end()), "DATA");

    auto head = file::File::open_regular(dir / "big.lua");
    ASSERT_TRUE(head);
    // read_up_to stops at its count even in a file far larger, returning exactly 100000 bytes of
    // the sparse file's zeros.
    auto first = head->read_up_to(100000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 100000u);
    // From offset 2 only seven bytes remain, so asking for 100 returns the shorter "ME DATA" and
    // not an error.
    ASSERT_EQ(::lseek(opened->fd(), 2, SEEK_SET), 2);
    auto short_read = opened->read_up_to(100);
    ASSERT_TRUE(short_read);
    EXPECT_EQ(std::string(short_read->begin(), short_read->end()), "ME DATA");
}
