// The helper process on its own: its command line and exit statuses, the hello and frame answers
// byte for byte, pixels in the message without a shared block, and its answers to every request.

#include <fcntl.h>
#include <spawn.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "emu_3ds/link.hpp"
#include "emu_3ds/shared_pixels.hpp"
#include "support.hpp"

// Passed to posix_spawn, so environment changes made with ScopedEnv reach the helper.
extern char** environ;

namespace fs = std::filesystem;
using emu_3ds_test::read_file;
using emu_3ds_test::ScopedEnv;
using emu_3ds_test::TempDir;
using emu_3ds_test::write_file;
namespace lk = emu_3ds::link;

namespace {

// The helper started with pipes on its input and output and its errors in a file.
struct RawHelper {
    pid_t pid = -1;
    int in = -1, out = -1;
    fs::path log;

    // SIGPIPE is ignored so that writing to a helper that has already exited returns an error
    // instead of killing the test. Both pipes are close-on-exec, and dup2 clears that flag on fds
    // 0, 1 and 2. This means the child keeps only those three. The parent then closes its copies
    // of the child's ends. That lets closing `in` reach the helper as end of input, and lets `out`
    // reach end of file when the helper exits.
    RawHelper(const std::vector<std::string>& args, const fs::path& log_path) : log(log_path) {
        std::signal(SIGPIPE, SIG_IGN);
        int i[2], o[2];
        if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) std::abort();
        int e = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, i[0], 0);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        posix_spawn_file_actions_adddup2(&fa, e, 2);
        // HELPER goes first so it becomes argv[0]. The strings in `all` must outlive the spawn
        // because argv points into them.
        std::vector<std::string> all{HELPER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, HELPER, &fa, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
        ::close(i[0]);
        ::close(o[1]);
        ::close(e);
        in = i[1];
        out = o[0];
    }
    // Kills and reaps the helper if status() was never called, so no child process outlives the
    // test.
    ~RawHelper() {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void send(uint8_t kind, std::vector<uint8_t> payload = {}) { ASSERT_TRUE(lk::write_message(in, kind, {payload})); }
    void send_raw(std::vector<uint8_t> bytes) { ASSERT_EQ(::write(in, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    std::pair<uint8_t, std::vector<uint8_t>> next() {
        lk::Reader r(out, 1);  // unbuffered, so nothing is read ahead
        uint8_t kind = 0;
        std::vector<uint8_t> payload;
        auto got = r.next(kind, payload);
        // A failed read or a clean end both come back as kind 0. Tests use this to see that the
        // helper sent nothing more.
        if (!got || *got == lk::Reader::Got::End) return {0, {}};
        return {kind, payload};
    }
    void close_input() {
        ::close(in);
        in = -1;
    }
    // Reaps the helper and returns its exit code, or -1 if a signal ended it. Clearing pid stops
    // the destructor from killing a process that is already gone.
    int status() {
        int st = 0;
        ::waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The renderer and pixel settings stay in force for as long as Played lives. They are held in
// optionals so a test can drop or replace one before start().
struct Played {
    TempDir dir;
    std::optional<ScopedEnv> renderer{std::in_place, "KIVREL_3DS_RENDERER", "software"};
    std::optional<ScopedEnv> pixels{std::in_place, "KIVREL_3DS_PIXELS", std::nullopt};
    std::unique_ptr<RawHelper> helper;
    // The game text becomes the contents of Game.3ds. The empty third argument is the MOLTENVK
    // path that the usage line names.
    void start(const std::string& game = "") {
        fs::create_directories(dir / "console");
        write_file(dir / "Game.3ds", game);
        helper = std::make_unique<RawHelper>(
            std::vector<std::string>{"--3ds-helper", FAKE_CORE, "", (dir / "Game.3ds").string(), (dir / "console").string()},
            dir / "helper.log");
    }
};

}  // namespace

// Only three paths follow the flag where four are needed, so the helper prints its usage line and
// exits with 2.
TEST(Helper, UsageWithTheWrongNumberOfPaths) {
    TempDir dir;
    RawHelper h({"--3ds-helper", "a", "b", "c"}, dir / "log");
    EXPECT_EQ(h.status(), 2);
    EXPECT_EQ(read_file(dir / "log"), "usage: --3ds-helper CORE MOLTENVK GAME CONSOLE\n");
}

// The hello is 3, 0 followed by the renderer's name. A frame is a 13-byte header, then both
// screens at 4 bytes a pixel (400×240 and 320×240), then 4×546 bytes. The header repeats those
// sizes little-endian: 0x190 = 400, 240, 0x140 = 320, 240, 0x222 = 546. Records of 11, 10 and 12
// bytes are all answered.
TEST(Helper, HelloAndFrameAnswersByteForByteThroughTheLink) {
    Played p;
    p.start();
    auto [kind, hello] = p.helper->next();
    ASSERT_EQ(kind, lk::says::HELLO);
    EXPECT_EQ(hello, (std::vector<uint8_t>{3, 0, 's', 'o', 'f', 't', 'w', 'a', 'r', 'e'}));

    for (size_t size : {size_t(11), size_t(10), size_t(12)}) {
        std::vector<uint8_t> record(size, 0);
        if (size == 11) record[0] = 0x80;  // right: the marker moves
        p.helper->send(lk::ask::FRAME, record);
        auto [k, frame] = p.helper->next();
        ASSERT_EQ(k, lk::says::FRAME);
        ASSERT_EQ(frame.size(), 13u + 4u * (400 * 240 + 320 * 240) + 4u * 546);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 13),
                  (std::vector<uint8_t>{0x90, 1, 240, 0, 0x40, 1, 240, 0, 0x22, 2, 0, 0, 1}));
        uint32_t first;
        std::memcpy(&first, frame.data() + 13, 4);
        EXPECT_EQ(first, 0xFF203040u);
    }
    p.helper->send(lk::ask::QUIT);
    EXPECT_EQ(p.helper->status(), 0);
    EXPECT_NE(read_file(p.dir / "helper.log").find("3DS helper: playing " + (p.dir / "Game.3ds").string() +
                                                   " with the software renderer\n"),
              std::string::npos);
}

// With a shared block named, the frame message carries only 13 + 4×546 bytes, and byte 12 is 0
// where it was 1 for pixels sent inline. The marker is read from row 100, column 100 of the
// 400-pixel-wide block.
TEST(Helper, PixelsGoThroughTheSharedBlockWhenGiven) {
    auto made = emu_3ds::shared_pixels::create();
    ASSERT_TRUE(made);
    Played p;
    // Dropping the setting that unsets the variable lets the name set next reach the helper.
    p.pixels.reset();
    ScopedEnv name("KIVREL_3DS_PIXELS", made->name.text());
    p.start();
    ASSERT_EQ(p.helper->next().first, lk::says::HELLO);
    // The helper removed the name once it had the block.
    EXPECT_FALSE(emu_3ds::shared_pixels::open(made->name.text(), O_RDWR));
    p.helper->send(lk::ask::FRAME, std::vector<uint8_t>(11));
    auto [k, frame] = p.helper->next();
    ASSERT_EQ(k, lk::says::FRAME);
    ASSERT_EQ(frame.size(), 13u + 4u * 546);
    EXPECT_EQ(frame[12], 0);
    uint32_t marker;
    std::memcpy(&marker, made->mapping.data() + 4 * (100 * 400 + 100), 4);
    EXPECT_EQ(marker, 0xFFFFFFFFu);
}

// Walks through each request in turn. SAVE returns a 16-byte state, loading it back gives OK, and
// a 1-byte state is refused with the core's text. Scale payloads of 2 or 4 bytes are accepted, and
// 9 is capped at 4, so the width becomes 400 × 4 = 1600. Then three endings: input cut off
// mid-message exits 1, input closed at a message boundary exits 0, and an unknown kind exits 0
// without an answer.
TEST(Helper, RequestsAnsweredAndTheEndsOfItsInput) {
    Played p;
    p.start();
    ASSERT_EQ(p.helper->next().first, lk::says::HELLO);
    p.helper->send(lk::ask::SAVE, {9, 9});
    auto [k, state] = p.helper->next();
    ASSERT_EQ(k, lk::says::STATE);
    ASSERT_EQ(state.size(), 16u);
    p.helper->send(lk::ask::LOAD, state);
    EXPECT_EQ(p.helper->next().first, lk::says::OK);
    p.helper->send(lk::ask::LOAD, {1});
    auto [rk, refusal] = p.helper->next();
    EXPECT_EQ(rk, lk::says::REFUSAL);
    EXPECT_EQ(std::string(refusal.begin(), refusal.end()), "The 3DS core could not load that state.");
    for (auto scale : {std::vector<uint8_t>{2, 0}, std::vector<uint8_t>{0, 0, 0, 0}, std::vector<uint8_t>{9, 0, 0, 0}}) {
        p.helper->send(lk::ask::SCALE, scale);
        EXPECT_EQ(p.helper->next().first, lk::says::OK);
    }
    p.helper->send(lk::ask::FRAME, std::vector<uint8_t>(11));
    auto [fk, frame] = p.helper->next();
    ASSERT_EQ(fk, lk::says::FRAME);
    EXPECT_EQ(frame[0] | frame[1] << 8, 1600);  // scale 9 is taken as 4
    p.helper->send(lk::ask::FILTER, bytes("mmpx"));
    EXPECT_EQ(p.helper->next().first, lk::says::OK);
    p.helper->send(lk::ask::RESET);
    EXPECT_EQ(p.helper->next().first, lk::says::OK);
    // The input ends inside a message: a failure of the link, status 1.
    p.helper->send_raw({1, 11, 0});
    p.helper->close_input();
    EXPECT_EQ(p.helper->status(), 1);

    Played q;
    q.start();
    ASSERT_EQ(q.helper->next().first, lk::says::HELLO);
    q.helper->close_input();
    EXPECT_EQ(q.helper->status(), 0);

    Played r;
    r.start();
    ASSERT_EQ(r.helper->next().first, lk::says::HELLO);
    r.helper->send(9);  // a kind it does not use ends it in order, unanswered
    EXPECT_EQ(r.helper->next().first, 0);
    EXPECT_EQ(r.helper->status(), 0);
    // The save file in the console folder shows that the game was unloaded on the way out.
    EXPECT_TRUE(fs::exists(r.dir / "console" / "fake-save.bin"));  // the core unloaded its game
}

// This game text makes the fake core report another API version. The helper sends ENDED with the
// reason before any hello and still exits with 0.
TEST(Helper, EndsBeforeTheHelloWithTheReason) {
    Played p;
    p.start("api 2\n");
    auto [kind, text] = p.helper->next();
    EXPECT_EQ(kind, lk::says::ENDED);
    EXPECT_EQ(std::string(text.begin(), text.end()), "The 3DS core speaks another libretro version.");
    EXPECT_EQ(p.helper->status(), 0);
}

// With the renderer setting unset, the helper uses Vulkan and names it in the hello. The log is
// checked first so that a failure prints it. After QUIT, the fake core logs that its context was
// destroyed.
TEST(Helper, UnderVulkanTheHelloNamesIt) {
    Played p;
    p.renderer.emplace("KIVREL_3DS_RENDERER", std::nullopt);
    p.start();
    auto [kind, hello] = p.helper->next();
    std::string log = read_file(p.dir / "helper.log");
    ASSERT_NE(log.find("3DS helper: Vulkan on "), std::string::npos) << log;  // lavapipe
    ASSERT_EQ(kind, lk::says::HELLO) << log;
    EXPECT_EQ(hello, (std::vector<uint8_t>{3, 0, 'V', 'u', 'l', 'k', 'a', 'n'}));
    p.helper->send(lk::ask::QUIT);
    EXPECT_EQ(p.helper->status(), 0);
    EXPECT_NE(read_file(p.dir / "helper.log").find("fake core: context destroyed"), std::string::npos);
}
