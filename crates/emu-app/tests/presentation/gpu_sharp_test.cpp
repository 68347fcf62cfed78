// The sharp pass on the window's OpenGL context (llvmpipe under a private Xvfb) against
// its processor reference.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu_upscale/passes.hpp"
#include "gpu_upscale/sharp.hpp"
#include "uifw/app.hpp"

extern char** environ;

namespace {

class Xvfb : public ::testing::Environment {
public:
    void SetUp() override {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "800x600x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string display;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') display.push_back(c);
        close(fds[0]);
        if (display.empty()) return;
        setenv("DISPLAY", (":" + display).c_str(), 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        ready = true;
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    static inline bool ready = false;

private:
    pid_t pid_ = 0;
};

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new Xvfb);

struct Blank {
    uifw::AnyElement render(uifw::Window&, uifw::Context<Blank>&) { return uifw::div().size_full(); }
};

emu_core::video::Frame pattern(uint16_t w, uint16_t h) {
    emu_core::video::Frame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            f.at(x, y) = 0xFF000000u | (x * 37 & 0xFF) << 16 | (y * 53 & 0xFF) << 8 | ((x ^ y) * 29 & 0xFF);
    return f;
}

}  // namespace

TEST(GpuSharp, MatchesTheProcessorReference) {
    if (!Xvfb::ready) GTEST_SKIP() << "Xvfb is not installed";
    auto app = uifw::App::create(uifw::Backend::Sdl);
    uifw::WindowOptions o;
    o.bounds = uifw::WindowBounds::windowed({{0, 0}, {64, 48}});
    auto h = app->open_window<Blank>(
        o, [](uifw::Window&, uifw::App& a) { return a.new_entity<Blank>([](uifw::Context<Blank>&) { return Blank{}; }); });
    ASSERT_TRUE(h.ok());
    uifw::Gpu* gpu = app->window(h->id())->gpu();
    ASSERT_NE(gpu, nullptr);

    const auto frame = pattern(16, 12);
    struct Size {
        uint32_t w, h;
    };
    for (Size out : {Size{48, 36}, Size{37, 29}, Size{10, 7}}) {
        auto px = kivrel::gpu_upscale::sharp_now(*gpu, frame, out.w, out.h);
        ASSERT_TRUE(px.ok()) << px.error().message() << (px.error().causes.empty() ? "" : px.error().causes[0]);
        ASSERT_EQ(px->size(), size_t(out.w) * out.h * 4);
        const auto want = kivrel::gpu_upscale::sharp(frame, out.w, out.h);
        int worst = 0;
        for (uint32_t i = 0; i < out.w * out.h; ++i) {
            const uint32_t p = want.pixels[i];
            const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            worst = std::max({worst, std::abs((*px)[i * 4] - r), std::abs((*px)[i * 4 + 1] - g),
                              std::abs((*px)[i * 4 + 2] - b)});
            EXPECT_EQ((*px)[i * 4 + 3], 255);
        }
        EXPECT_LE(worst, 2) << out.w << "x" << out.h;
    }
}
