// Encrypted cheats written into a game's cheat file reach a running Game Boy Advance game: a
// GameShark Advance cheat whose key is re-seeded twice, and CodeBreaker cheats after a set-up code.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <vector>

#include "emu_cores/emu_cores.hpp"
#include "emulator/emulator.hpp"
#include "emulator/open.hpp"
#include "game/cheats.hpp"
#include "kivrel_test/temp_dir.hpp"
#include "persist/persist.hpp"
#include "kivrel_test/tools.hpp"

namespace {

namespace fs = std::filesystem;
using kivrel::emulator::Command;
using kivrel::emulator::Emulator;
using kivrel::emulator::Event;

// What the player adds below the template. Decrypted, the codes are:
//   0203F2A0 000000FF  byte FF at 0203F2A0 (the starting key)
//   DEADFACE 00001DC0  re-seeds the key
//   12000300 0000C0DE  halfword C0DE at 02000300 (the first re-seeded key)
//   DEADFACE 0000A5E1  re-seeds the key again
//   0202FFF0 12345678  byte 78 at 0202FFF0 (the second re-seeded key)
//   9123DA42 0001      sets CodeBreaker encryption up
//   82000200 BEEF      halfword BEEF at 02000200
//   32000204 0042      byte 42 at 02000204, in a later cheat
constexpr const char* kCheats =
    "[Reseeded] gsa\n"
    "B508A9F4 EA5B39FA\n"
    "5E90EA92 4920BFDE\n"
    "FDF98C54 CF9FCAB7\n"
    "0A8543F9 7F288646\n"
    "BA6477B0 600CFD16\n"
    "[Encrypted] cb\n"
    "9123DA42 0001\n"
    "85FE2AE8 AF4F\n"
    "[Later] cb\n"
    "4FF033D5 9AB7\n";

// The program's backdrop shows which of its five values it found, one bit each, in its blue level,
// with its red level full once it has looked.
constexpr uint32_t kAllFound = 0x1F;

class Game {
public:
    explicit Game(const fs::path& rom) {
        auto opened = kivrel::emulator::open_with({rom}, {0, 0}, rom.parent_path() / "Locks");
        if (!opened.ok()) {
            ADD_FAILURE() << opened.error().chain();
            return;
        }
        opened_.emplace(std::move(opened.value()));
        auto [tx, rx] = emu_core::channel<Event>();
        events_.emplace(std::move(rx));
        auto made = Emulator::start(std::move(opened_->loaded), std::move(tx));
        if (!made.ok()) {
            ADD_FAILURE() << made.error().message();
            return;
        }
        session_.emplace(std::move(made.value()));
    }
    bool running() const { return session_.has_value(); }
    void send(Command c) { session_->send(std::move(c)); }

    // The bits the program shows once they equal `want`, or the last it showed within the time limit.
    std::optional<uint32_t> found(uint32_t want) {
        std::optional<uint32_t> last;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            auto e = events_->recv_timeout(std::chrono::milliseconds(200));
            if (!e || e->kind != Event::Kind::Frame) continue;
            if (!session_->latest()->take_frame(screens_) || screens_.empty() || screens_[0].pixels.empty()) continue;
            const uint32_t pixel = screens_[0].at(0, 0);
            if (((pixel >> 16) & 0xFF) >> 3 != 31) continue;  // the program has not looked yet
            last = (pixel & 0xFF) >> 3;
            if (*last == want) break;
        }
        return last;
    }

private:
    std::optional<kivrel::emulator::Opened> opened_;
    std::optional<emu_core::Receiver<Event>> events_;
    std::optional<Emulator> session_;
    std::vector<emu_core::video::Frame> screens_;
};

}  // namespace

TEST(EncryptedCheats, ReachARunningGameFromItsCheatFile) {
#ifndef CHEAT_PROGRAM
    KIVREL_NEEDS_TOOL(false, "arm-none-eabi-gcc (looked for when the tests were configured)");
#else
    if (!emu_cores::built(emu_core::System::Gba)) GTEST_SKIP() << "the Game Boy Advance core is not part of this build";
    kivrel_test::TempDir dir;
    const fs::path rom = dir / "check.gba";
    fs::copy_file(CHEAT_PROGRAM, rom);
    Game game(rom);
    ASSERT_TRUE(game.running());
    // Without cheats the program runs and finds none of its values.
    EXPECT_EQ(game.found(0), 0u);

    // The cheat file as Edit Cheats… makes it, with the player's cheats added below the template.
    kivrel::game::CheatFiles files(emu_core::System::Gba, {kivrel::persist::GameFiles::of(rom)});
    auto made = files.make(0);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, dir / "check.cht");
    std::ofstream(*made, std::ios::app) << kCheats;
    std::vector<Command> commands;
    EXPECT_EQ(files.reload(commands), "Cheats: 3 on");
    ASSERT_EQ(commands.size(), 1u);
    game.send(std::move(commands[0]));
    EXPECT_EQ(game.found(kAllFound), kAllFound);
#endif
}
