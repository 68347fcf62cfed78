// The link against a fake bridge on the other end of the socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "emu_mkxp/error.hpp"
#include "emu_mkxp/link.hpp"
#include "fixture.hpp"

namespace {

using namespace mkxp_test;
namespace link = emu_mkxp::link;
using namespace std::chrono_literals;

// Connects a fresh Unix stream socket to the listener at `path` and returns it, or -1 when the
// connection is refused; on that path the socket is closed, so a failed attempt leaves nothing
// open.
int connect_to(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and at most one byte less than sun_path is copied, so the path
    // stays NUL-terminated; a longer path is cut short rather than overrunning the field.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes every byte unless send fails or returns zero, then gives up without saying so; the tests
// learn of a short write from what the core's side reads. MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE.
void send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Little-endian encoding of the low `bytes` bytes of v: le(0x1234, 2) gives 0x34 then 0x12, and
// higher bits are dropped, so le(70000, 2) keeps only 70000 mod 65536.
std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

std::string hello(uint16_t version, uint16_t w, uint16_t h, const std::string& folder) {
    // Builds a hello as the bridge sends it: the four-byte magic, then version, width, height and
    // frame rate as 16-bit fields, the pid as 32 bits, and a 16-bit folder length before the
    // folder's bytes. With an empty folder that is 4+2+2+2+2+4+2 = 18 bytes; the frame rate is
    // always 60 and the pid always 4242, which Hellos checks.
    return "KVRL" + le(version, 2) + le(w, 2) + le(h, 2) + le(60, 2) + le(4242, 4) + le(folder.size(), 2) + folder;
}

// Short waits so a failing case ends in seconds. The 500 ms token limit is what
// OnlyThePlayerWithTheTokenIsTaken relies on: a connection that sends nothing is dropped before
// that test's 700 ms pause ends.
link::Limits quick() {
    link::Limits l;
    l.accept = 2s;
    l.io = 2s;
    l.token = 500ms;
    return l;
}

// A listener and an accepted link with a fake bridge's end of it.
struct Linked {
    // The bridge thread connects and sends the token while this thread sits in accept_while, which
    // returns once a peer with that token arrives. The thread writes peer through a reference, and
    // join makes the value visible here.
    explicit Linked(const fs::path& dir) : listener(std::move(link::listen(dir / "k.sock").value())) {
        std::thread bridge([&] {
            peer = connect_to(listener.path());
            send_all(peer, listener.token());
        });
        auto accepted = link::accept_while(listener, quick());
        bridge.join();
        EXPECT_TRUE(accepted);
        // own stays empty when accepting failed, so each test asserts on it before touching the
        // link.
        if (accepted) own.emplace(std::move(accepted.value()));
        if (own) {
            // Sets the wait limit for the link's reads and writes; WaitsEndAtTheirLimits shows a
            // read with nothing to read failing at this limit.
            EXPECT_TRUE(own->set_limits(2s));
        }
    }
    // Closes the bridge's end unless a test already closed it and set peer back to -1, so no
    // descriptor is closed twice.
    ~Linked() {
        if (peer >= 0) ::close(peer);
    }
    link::Listener listener;
    std::optional<link::Link> own;
    int peer = -1;
};

TEST(Link, Hellos) {
    struct Case {
        std::string bytes;
        std::string error;  // empty: accepted
        std::optional<std::string> folder;
    };
    // The first three are taken: a folder given comes back as save_folder, an empty one as no
    // folder, and one whose bytes are not valid UTF-8 as no folder while the hello is still
    // accepted. Version 2 and a changed magic give the same version error, and a zero width or
    // height is refused.
    const Case cases[] = {
        {hello(3, 640, 480, "/home/u/.local/share/Game"), "", "/home/u/.local/share/Game"},
        {hello(3, 640, 480, ""), "", std::nullopt},
        {hello(3, 640, 480, "\xFF\xFEsaves"), "", std::nullopt},
        {hello(2, 640, 480, ""), "the game's bridge speaks another version of the link", std::nullopt},
        {"KVRM" + hello(3, 640, 480, "").substr(4), "the game's bridge speaks another version of the link",
         std::nullopt},
        {hello(3, 640, 0, ""), "the game said its screen has no size", std::nullopt},
        {hello(3, 0, 480, ""), "the game said its screen has no size", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // A fresh listener and link for each case; listen takes over the same socket path each
        // time, as ListenReplacesWhatIsThereAndRefusesLongPaths shows.
        Linked l(dir.path());
        ASSERT_TRUE(l.own);
        send_all(l.peer, c.bytes);
        auto h = l.own->hello();
        if (c.error.empty()) {
            ASSERT_TRUE(h) << h.error().message();
            EXPECT_EQ(h->width, 640);
            EXPECT_EQ(h->height, 480);
            EXPECT_EQ(h->frame_rate, 60);
            EXPECT_EQ(h->pid, 4242u);
            EXPECT_EQ(h->save_folder, c.folder);
        } else {
            ASSERT_FALSE(h);
            EXPECT_EQ(h.error().message(), c.error);
            // Every refused hello is marked as invalid data, not as an I/O failure.
            EXPECT_EQ(h.error().code, emu_mkxp::io::INVALID_DATA);
        }
    }
}

TEST(Link, SaveAnswersUpToTheCap) {
    TempDir dir;
    {
        Linked l(dir.path());
        std::thread bridge([&] {
            char command[4];
            // save() first sends the four-byte command word 1 in little-endian; the fake bridge
            // checks it before answering.
            ASSERT_EQ(::recv(l.peer, command, 4, MSG_WAITALL), 4);
            EXPECT_EQ(std::string(command, 4), std::string("\x01\x00\x00\x00", 4));
            // The length prefix is exactly the cap, followed by that many bytes in 1 MiB chunks;
            // the answer must come back whole with its last byte intact.
            send_all(l.peer, le(link::LARGEST_STATE, 4));
            std::string chunk(1 << 20, '\x5A');
            for (uint32_t sent = 0; sent < link::LARGEST_STATE; sent += chunk.size()) send_all(l.peer, chunk);
        });
        auto answer = l.own->save();
        bridge.join();
        ASSERT_TRUE(answer) << answer.error().message();
        auto* state = std::get_if<link::SaveAnswer::State>(&answer->answer);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->bytes.size(), link::LARGEST_STATE);
        EXPECT_EQ(state->bytes.back(), 0x5A);
    }
    {
        Linked l(dir.path());
        // One past the cap is refused from the prefix alone: no body follows, so waiting for one
        // would end in a timeout instead of this message.
        send_all(l.peer, le(link::LARGEST_STATE + 1, 4));
        auto answer = l.own->save();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "the game sent a state too big to be one");
    }
    {
        Linked l(dir.path());
        // NO_STATE in place of a length means a refusal: a 4-byte text length and the text follow.
        // The 0xFF byte is not valid UTF-8 and comes back as the three bytes of the Unicode
        // replacement character.
        send_all(l.peer, le(link::NO_STATE, 4) + le(5, 4) + "b\xFFsy!");
        auto answer = l.own->save();
        ASSERT_TRUE(answer);
        auto* refused = std::get_if<link::SaveAnswer::Refused>(&answer->answer);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->text, "b\xEF\xBF\xBDsy!");
    }
}

TEST(Link, WaitsEndAtTheirLimits) {
    TempDir dir;
    auto listener = link::listen(dir.path() / "k.sock");
    ASSERT_TRUE(listener);
    link::Limits l = quick();
    l.accept = 100ms;
    // No one connects, so accept_while gives up after the 100 ms accept limit with a timeout
    // error.
    auto none = link::accept_while(*listener, l);
    ASSERT_FALSE(none);
    EXPECT_TRUE(emu_mkxp::io::timed_out(none.error()));

    Linked linked(dir.path());
    ASSERT_TRUE(linked.own->set_limits(100ms));
    // The bridge is connected but silent: reading a u32 waits 100 ms and then fails as a timeout,
    // not as a closed link.
    auto silent = linked.own->u32();
    ASSERT_FALSE(silent);
    EXPECT_TRUE(emu_mkxp::io::timed_out(silent.error())) << silent.error().message();
    // A bridge that stops reading: a write that cannot go through fails at the limit.
    std::vector<uint8_t> big(64 << 20);
    // The peer never reads, so a 64 MiB write fills the socket's buffers and then waits until the
    // 100 ms limit.
    auto stuck = linked.own->write_all(big);
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(emu_mkxp::io::timed_out(stuck.error())) << stuck.error().message();

    // A bridge gone: a write fails (no signal kills us), a read comes short.
    ::close(linked.peer);
    // Marked closed so the destructor does not close it again.
    linked.peer = -1;
    // With the peer's end closed, the read reaches end of stream and is reported as closed, not as
    // a timeout.
    auto gone = linked.own->u32();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(emu_mkxp::io::closed(gone.error()));
}

TEST(Link, OnlyThePlayerWithTheTokenIsTaken) {
    TempDir dir;
    auto listener = link::listen(dir.path() / "k.sock");
    ASSERT_TRUE(listener);
    // environment() gives what the player is started with: the socket path under KIVREL_LINK and a
    // token of TOKEN_SIZE characters under KIVREL_TOKEN.
    auto env = listener->environment();
    ASSERT_TRUE(env);
    ASSERT_EQ(env->size(), 2u);
    EXPECT_EQ((*env)[0], std::make_pair(std::string("KIVREL_LINK"), (dir.path() / "k.sock").string()));
    EXPECT_EQ((*env)[1].first, "KIVREL_TOKEN");
    EXPECT_EQ((*env)[1].second.size(), link::TOKEN_SIZE);

    std::string wrong = listener->token();
    // Only the last character differs, so a check that stopped early would take this token.
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    int stranger = -1, mute = -1, player = -1;
    std::thread peers([&] {
        stranger = connect_to(listener->path());
        send_all(stranger, wrong);
        mute = connect_to(listener->path());  // sends nothing
        // Longer than quick()'s 500 ms token limit, so the mute connection is dropped before the
        // player connects.
        std::this_thread::sleep_for(700ms);
        player = connect_to(listener->path());
        send_all(player, listener->token());
        // A byte after the token must stay for the link: reading the token takes exactly its
        // bytes, and read_exact below gets the '!'.
        send_all(player, "!");
    });
    auto accepted = link::accept_while(*listener, quick());
    peers.join();
    ASSERT_TRUE(accepted) << accepted.error().message();
    uint8_t b = 0;
    ASSERT_TRUE(accepted->read_exact({&b, 1}));
    EXPECT_EQ(b, '!');
    char probe;
    // recv returning 0 means the core closed the stranger's and the mute peer's connections
    // instead of leaving them open.
    EXPECT_EQ(::recv(stranger, &probe, 1, 0), 0);  // closed by us
    EXPECT_EQ(::recv(mute, &probe, 1, 0), 0);
    for (int fd : {stranger, mute, player}) ::close(fd);
}

TEST(Link, SentTokenComparesAllOfIt) {
    // A token of TOKEN_SIZE copies of 'k'; each case writes `sent` into a socket pair and checks
    // whether sent_token takes it within 100 ms.
    const std::string token(link::TOKEN_SIZE, 'k');
    struct Case {
        std::string sent;
        std::string expected;
        bool taken;
    };
    // Taken only when all of it matches: sending just the first 31 characters, changing the first
    // one, or ending with 'x' after those 31 are all refused, and a 31-character expected token is
    // not taken even when the same 31 characters are sent.
    const Case cases[] = {
        {token, token, true},
        {token.substr(0, 31), token, false},
        {"x" + token.substr(1), token, false},
        {token.substr(0, 31) + "x", token, false},
        {token.substr(0, 31), token.substr(0, 31), false},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        send_all(fds[1], c.sent);
        EXPECT_EQ(link::sent_token(fds[0], c.expected, 100ms), c.taken) << c.sent;
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

TEST(Link, AnotherUsersProcessIsRefused) {
    // Starting a process as another user needs root, so otherwise the test is skipped.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    TempDir dir;
    fs::path shared = dir.path() / "open";
    fs::create_directories(shared);
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(shared.c_str(), 0777);
    // The folders and the socket are opened to everyone so the other user can reach the socket at
    // all; what stops it has to be the listener's own check.
    auto listener = link::listen(shared / "k.sock");
    ASSERT_TRUE(listener);
    ::chmod(listener->path().c_str(), 0777);
    pid_t child = ::fork();
    if (child == 0) {
        // Group first: once the user id is dropped, setgid would no longer be allowed. Exit codes
        // 2 and 3 tell a failed drop or a failed connect apart from a refused link.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = connect_to(listener->path());
        if (fd < 0) ::_exit(3);
        send_all(fd, listener->token());
        char b;
        ::_exit(::recv(fd, &b, 1, 0) <= 0 ? 0 : 4);  // closed, or reset with its token unread
    }
    link::Limits l = quick();
    l.accept = 1s;
    // The other user sends the right token but is never accepted, so the wait ends at the 1 s
    // limit.
    auto accepted = link::accept_while(*listener, l);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit 0 means the child saw its connection closed or reset.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(emu_mkxp::io::timed_out(accepted.error()));
}

TEST(Link, ListenReplacesWhatIsThereAndRefusesLongPaths) {
    TempDir dir;
    // A regular file at the socket path is replaced instead of failing the listen.
    write(dir.path() / "k.sock", "stale");
    EXPECT_TRUE(link::listen(dir.path() / "k.sock"));
    // A 120-character name is longer than a Unix socket path can be, so listen refuses it with
    // ENAMETOOLONG.
    auto long_path = link::listen(dir.path() / std::string(120, 'x'));
    ASSERT_FALSE(long_path);
    EXPECT_EQ(long_path.error().code, ENAMETOOLONG);
}

TEST(Link, TheFolderIsPrivate) {
    TempDir dir;
    // With XDG_RUNTIME_DIR pointed here, the link folder is its kivrel subfolder.
    Env runtime("XDG_RUNTIME_DIR", dir.path().string());
    auto f = link::folder();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, dir.path() / "kivrel");
    struct stat st{};
    // lstat reads the folder's own entry, and only its owner may have any access.
    ASSERT_EQ(::lstat(f->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link planted in its place is not followed.
    fs::remove(*f);
    // A symlink now stands at the folder's path.
    fs::create_directory_symlink(dir.path(), *f);
    Env no_tmp("TMPDIR", (dir.path() / "tmp").string());
    fs::create_directories(dir.path() / "tmp");
    auto other = link::folder();
    ASSERT_TRUE(other);
    // folder() does not use the symlink and falls back to a kivrel folder under TMPDIR.
    EXPECT_EQ(*other, dir.path() / "tmp" / "kivrel");
}

}  // namespace
