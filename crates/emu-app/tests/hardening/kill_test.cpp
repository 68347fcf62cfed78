// A session writing battery saves, states and its resume point is killed with SIGKILL at random
// moments: every file is then the old or the new complete version, and the next start opens the
// game from them (temporary files of the killed writes removed).

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"
#include "emu_state/state.hpp"
#include "emulator/emulator.hpp"
#include "emulator/open.hpp"
#include "persist/persist.hpp"

namespace {

namespace fs = std::filesystem;
using kivrel::emulator::Command;
using kivrel::emulator::Event;
using namespace std::chrono_literals;

constexpr size_t SAVE_SIZE = 128 * 1024;
constexpr size_t STATE_SIZE = 256 * 1024;

// Bytes that tell whether they are whole: a generation, then a pattern derived from it.
std::vector<uint8_t> made(uint64_t generation, size_t size) {
    std::vector<uint8_t> out(size);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(generation >> (8 * i));
    for (size_t i = 8; i < size; ++i) out[i] = static_cast<uint8_t>(generation * 131 + i * 7);
    return out;
}
std::optional<uint64_t> whole(std::span<const uint8_t> bytes, size_t size) {
    if (bytes.size() != size) return std::nullopt;
    uint64_t g = 0;
    for (int i = 0; i < 8; ++i) g |= uint64_t(bytes[i]) << (8 * i);
    auto expected = made(g, size);
    if (!std::equal(bytes.begin(), bytes.end(), expected.begin())) return std::nullopt;
    return g;
}

// A core whose battery memory changes every frame.
class BatteryCore final : public emu_core::Core {
public:
    explicit BatteryCore(uint64_t start) : frame_(start) {}
    emu_core::CoreInfo info() const override {
        emu_core::CoreInfo i;
        i.system = emu_core::System::Gb;
        i.players = 1;
        i.clock_hz = 60;
        i.cycles_per_frame = 1;
        i.sample_rate = 32768;
        i.screens = {{4, 2}};
        return i;
    }
    void run_frame(std::span<const emu_core::PlayerInput>, emu_core::core::Samples& audio) override {
        ++frame_;
        audio.push_back({0, 0});
    }
    std::vector<emu_core::video::Frame> screens() const override { return {emu_core::video::Frame(4, 2)}; }
    void reset() override {}
    void save_state(std::vector<uint8_t>& out) const override {
        auto bytes = made(frame_, STATE_SIZE);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t> p) override {
        auto g = whole(p, STATE_SIZE);
        if (!g) return emu_core::err(emu_core::StateError::truncated());
        frame_ = *g;
        return emu_core::ok;
    }
    std::optional<uint64_t> backup_generation(uint32_t index) const override {
        if (index != 0) return std::nullopt;
        return frame_;
    }
    void save_backup(uint32_t, std::vector<uint8_t>& out) const override { out = made(frame_, SAVE_SIZE); }

private:
    uint64_t frame_ = 0;
};

// The child: opens the game as the app does (its battery save read, stale temporaries removed,
// its lock taken), loads state 1 when there is one, says "ok" on `ready` and then saves states
// and its resume point without pause until it is killed. Exit codes tell what failed.
[[noreturn]] void play(const fs::path& dir, int ready) {
    kivrel::emulator::CoreMaker maker;
    maker.create = [](emu_core::System, const emu_core::Media& media)
        -> emu_core::Result<kivrel::emulator::CoreMaker::Box, emu_core::LoadError> {
        uint64_t start = 0;
        if (media.save) {
            auto g = whole(*media.save, SAVE_SIZE);
            if (!g) return emu_core::err(emu_core::LoadError{});
            start = *g;
        }
        return kivrel::emulator::CoreMaker::Box(std::make_unique<BatteryCore>(start));
    };
    auto opened = kivrel::emulator::open_with({dir / "game.gb"}, {0, 0}, dir / "Locks", maker);
    if (!opened) _exit(2);
    auto [tx, rx] = emu_core::channel<Event>();
    auto started = kivrel::emulator::Emulator::start(std::move(opened->loaded), std::move(tx), {});
    if (!started) _exit(3);
    auto& session = started.value();
    std::error_code ec;
    if (fs::exists(dir / "game.ss1", ec)) {
        session.send(Command::LoadState{1});
        while (true) {
            auto e = rx.recv();
            if (!e) _exit(4);
            if (e->kind == Event::Kind::Failed) _exit(5);
            if (e->kind == Event::Kind::StateLoaded) break;
        }
    }
    if (::write(ready, "ok", 2) != 2) _exit(6);
    for (uint64_t n = 0;; ++n) {
        if (n % 2 == 0)
            session.send(Command::SaveState{1});
        else
            session.send(Command::SaveCheckpoint{0});
        while (rx.try_recv()) {
        }
        std::this_thread::sleep_for(2ms);
    }
}

bool ready_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char buf[2];
    return ::read(fd, buf, 2) == 2;
}

// The state file, when there is one, decodes whole and carries a whole payload.
void expect_whole_state(const fs::path& path, int round) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    auto bytes = kivrel::persist::read_file(path, kivrel::persist::largest_state_cap());
    ASSERT_TRUE(bytes) << path << " round " << round;
    auto view = emu_state::decode(*bytes);
    ASSERT_TRUE(view) << path << " is not a whole state after round " << round;
    EXPECT_TRUE(whole(view->payload, STATE_SIZE)) << path << " round " << round;
}

TEST(Kill, EveryFileIsWholeAndTheNextStartWorks) {
    kivrel_test::TempDir dir;
    kivrel_test::write_file(dir / "game.gb", std::string(0x8000, '\0'));
    unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> wait_ms(5, 150);
    SCOPED_TRACE("seed " + std::to_string(seed));

    for (int round = 0; round < 20; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        std::fflush(nullptr);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            play(dir.path(), pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        bool ready = ready_within(pipe_fds[0], 20s);
        ::close(pipe_fds[0]);
        if (ready) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(ready) << "the start after round " << round - 1 << " failed: "
                           << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "killed");

        std::error_code ec;
        if (fs::exists(dir / "game.sav", ec)) {
            auto save = kivrel::persist::read_file(dir / "game.sav", kivrel::persist::kSaveCap);
            ASSERT_TRUE(save);
            EXPECT_TRUE(whole(*save, SAVE_SIZE)) << "the battery save is not whole after round " << round;
        }
        expect_whole_state(dir / "game.ss1", round);
        expect_whole_state(dir / "game.ss0", round);
    }
    // Something was written, and a last start clears what the killed writes left.
    EXPECT_TRUE(fs::exists(dir / "game.sav"));
    EXPECT_TRUE(fs::exists(dir / "game.ss1"));
    kivrel::emulator::CoreMaker maker;
    maker.create = [](emu_core::System, const emu_core::Media& media)
        -> emu_core::Result<kivrel::emulator::CoreMaker::Box, emu_core::LoadError> {
        if (!media.save || !whole(*media.save, SAVE_SIZE)) return emu_core::err(emu_core::LoadError{});
        return kivrel::emulator::CoreMaker::Box(std::make_unique<BatteryCore>(0));
    };
    auto last = kivrel::emulator::open_with({dir / "game.gb"}, {0, 0}, dir / "Locks", maker);
    ASSERT_TRUE(last) << last.error().chain();
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path() << " was left by a killed write";
}

}  // namespace
