// A real libretro core from Debian (gambatte, a Game Boy core) proves the host: it wants its game
// in memory and draws RGB565. Its picture is not the 3DS's stacked screens, so the app sees black.

#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "emu_3ds/host.hpp"
#include "emu_3ds/three_ds.hpp"
#include "kivrel_test/testroms.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace host = emu_3ds::host;
using emu_3ds_test::read_file;
using emu_3ds_test::ScopedEnv;
using emu_3ds_test::TempDir;

namespace {
// The core is taken from this fixed system path; the tests stop with a hint when it is absent.
const fs::path kGambatte = "/usr/lib/x86_64-linux-gnu/libretro/gambatte_libretro.so";

// Each test works on its own copy of the ROM inside its temporary folder.
fs::path copy_rom(const TempDir& dir) {
    fs::path rom = dir / "dmg-acid2.gb";
    fs::copy_file(kivrel_test::testroms_dir() / "gb" / "dmg-acid2" / "dmg-acid2.gb", rom);
    return rom;
}
// Opens the ROM with gambatte through the real helper, drawing with the renderer given.
emu_core::Result<std::unique_ptr<emu_3ds::ThreeDs>, emu_3ds::OpenError> open_rom(const TempDir& dir,
                                                                                std::optional<std::string> renderer) {
    // With SIGPIPE ignored, writing to a helper that has exited returns an error instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    fs::path rom = copy_rom(dir);
    fs::create_directories(dir / "console");
    // The renderer choice is passed through KIVREL_3DS_RENDERER while env lives, which covers the
    // whole open_with call.
    ScopedEnv env("KIVREL_3DS_RENDERER", renderer);
    return emu_3ds::ThreeDs::open_with(rom, dir / "data", dir / "console", HELPER, {kGambatte, std::nullopt});
}
}  // namespace

TEST(Gambatte, TheSessionShowsItsPicture) {
    KIVREL_NEEDS_TESTROMS();
    ASSERT_TRUE(fs::exists(kGambatte)) << "libretro-gambatte is missing (scripts/install-deps)";
    TempDir dir;
    fs::path rom = copy_rom(dir);
    {
        // The host's shared state is reset, then set to the software renderer, the initial options
        // and the temporary folder before the core is loaded.
        auto s = host::shared();
        *s = host::Shared{};
        s->software = true;
        s->options = host::initial_options(true, nullptr);
        s->folder = dir.path().string();
    }
    auto loaded = host::load(kGambatte);
    ASSERT_TRUE(loaded) << loaded.error();
    auto [library, core] = *loaded;
    host::connect(core);
    emu_3ds::libretro::SystemInfo info{};
    core.get_system_info(&info);
    // need_fullpath false means the core takes the game as bytes, so GameInfo carries the ROM's
    // data and size along with its path.
    EXPECT_FALSE(info.need_fullpath);
    std::string bytes = read_file(rom);
    emu_3ds::libretro::GameInfo game{rom.c_str(), bytes.data(), bytes.size(), nullptr};
    ASSERT_TRUE(core.load_game(&game));
    host::Session session(core, library, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(session.start(std::nullopt));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(session.run(host::Input{}));
    // The session keeps the core's own 160×144 picture, with at least two colours, each having
    // 0xFF in its top byte.
    EXPECT_EQ(session.picture.width, 160u);
    EXPECT_EQ(session.picture.height, 144u);
    std::set<uint32_t> colours(session.picture.pixels.begin(), session.picture.pixels.end());
    EXPECT_GE(colours.size(), 2u);
    for (uint32_t c : colours) EXPECT_EQ(c >> 24, 0xFFu);
    EXPECT_FALSE(host::shared()->sound.empty());
}

TEST(Gambatte, PlaysThroughTheHelper) {
    KIVREL_NEEDS_TESTROMS();
    ASSERT_TRUE(fs::exists(kGambatte));
    TempDir dir;
    auto opened = open_rom(dir, "software");
    ASSERT_TRUE(opened) << opened.error().message();
    auto& core = **opened;
    pid_t pid = core.helper_pid();
    // Each of 300 frames must deliver audio from the helper.
    for (int i = 0; i < 300; ++i) {
        emu_core::core::Samples audio;
        core.run_frame({}, audio);
        ASSERT_FALSE(audio.empty()) << "frame " << i;
    }
    ASSERT_FALSE(core.ended());
    auto screens = core.screens();
    // The app always gets a 400-wide top and 320-wide bottom screen; this core's picture is not
    // cut into them, so every pixel stays opaque black.
    ASSERT_EQ(screens[0].width, 400);
    ASSERT_EQ(screens[1].width, 320);
    for (const auto& s : screens)
        for (uint32_t px : s.pixels) ASSERT_EQ(px, 0xFF000000u);
    std::vector<uint8_t> state;
    ASSERT_TRUE(core.try_save_state(state));
    EXPECT_FALSE(state.empty());
    EXPECT_TRUE(core.load_state(state));
    core.reset();
    emu_core::core::Samples audio;
    core.run_frame({}, audio);
    EXPECT_FALSE(core.ended());
    // Dropping the opened core ends the session, and the helper process must be gone within 10000
    // ms.
    opened->reset();
    EXPECT_TRUE(emu_3ds_test::gone_within(pid, 10000));
    std::string log = read_file(dir / "data" / "helper.log");
    EXPECT_NE(log.find("with the software renderer"), std::string::npos) << log;
}

TEST(Gambatte, WithoutTheSoftwareRendererItDidNotAskForVulkan) {
    KIVREL_NEEDS_TESTROMS();
    ASSERT_TRUE(fs::exists(kGambatte));
    TempDir dir;
    auto opened = open_rom(dir, std::nullopt);
    ASSERT_FALSE(opened);
    // Without the software renderer the core must ask for Vulkan; this one draws in memory, so
    // opening fails with this message.
    EXPECT_EQ(opened.error().message(), "The 3DS core did not ask for Vulkan.");
}
