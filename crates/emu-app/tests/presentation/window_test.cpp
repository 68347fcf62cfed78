// A real Game Boy core drawn by the main window on a real (Xvfb) window: the picture lands
// where the placements say, and the trace shows each render, the one render-scale change and
// a take with its drawing for new frames only.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../common/temp_dir.hpp"
#include "trace_file.hpp"
#include "emulator/emulator.hpp"
#include "emulator/open.hpp"
#include "uifw/app.hpp"
#include "view/emulator_view.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/testroms.hpp"
#include "kivrel_test/tools.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivrel::view::EmulatorView;

namespace {

// One parsed trace line: the event name and every number after it. The leading timestamp is read
// but not kept.
struct TraceLine {
    std::string name;
    std::vector<uint64_t> values;
};

// Re-reads the whole trace text on each call, so callers poll by calling it again and compare
// counts. For example "17 take 5" gives name "take" and values {5}. Only render, scale, take and
// drawn lines are kept, in file order.
std::vector<TraceLine> read_trace(const presentation_test::TraceSince& trace) {
    std::vector<TraceLine> out;
    std::istringstream in(trace.text());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        uint64_t at = 0;
        TraceLine t;
        // The first number is the timestamp, discarded into at.
        words >> at >> t.name;
        uint64_t v;
        while (words >> v) t.values.push_back(v);
        // The window's own events; the session writes others from its thread.
        if (t.name == "render" || t.name == "scale" || t.name == "take" || t.name == "drawn") out.push_back(std::move(t));
    }
    // A trace with no matching lines gives an empty vector.
    return out;
}

// Counts lines with exactly this name, used to compare a snapshot taken at pause with the final
// trace.
size_t count(const std::vector<TraceLine>& lines, const std::string& name) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const TraceLine& t) { return t.name == name; }));
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a fresh temp folder with a home folder and a copy of the test ROM; KIVREL_HOME
// points at that home for the fixture's lifetime.
class Drawn : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips before any file is touched when the test ROMs are absent.
        KIVREL_NEEDS_TESTROMS();
        fs::create_directories(dir / "home");
        fs::copy_file(fs::path(KIVREL_SHARED_DIR) / "testroms/gb/dmg-acid2/dmg-acid2.gb", dir / "acid.gb");
    }

    // Opens the game straight into a session held by the window's game slot.
    static void start_game(EmulatorView& v, uifw::App& app, const fs::path& rom) {
        // A failed ASSERT in this void helper only leaves the helper, so the caller carries on
        // without a session.
        auto opened = kivrel::emulator::open_with({rom}, {0, 0}, std::nullopt);
        ASSERT_TRUE(opened.ok()) << opened.error().chain();
        auto session = std::make_unique<kivrel::view::Session>();
        session->info = opened->loaded.core->info();
        // The sending end goes to the emulator; the receiving end is shared by the session.
        auto [tx, rx] = emu_core::channel<kivrel::emulator::Event>();
        session->events = std::make_shared<emu_core::Receiver<kivrel::emulator::Event>>(std::move(rx));
        kivrel::emulator::Services services;
        uifw::ForegroundPoster poster = app.poster();
        const uint64_t id = v.window_id;
        // The waker outlives this call, so it holds the poster and window id by value and looks
        // the window up again on the foreground thread, doing nothing once it is gone.
        services.waker = [poster, id] {
            poster.post([id](uifw::App& app) {
                if (uifw::Window* w = app.window(id)) w->refresh();
            });
        };
        auto started = kivrel::emulator::Emulator::start(std::move(opened->loaded), std::move(tx), std::move(services));
        ASSERT_TRUE(started.ok());
        session->emulator.emplace(std::move(started.value()));
        // loaded was moved out above; locks is a separate member of opened and is moved on its
        // own.
        session->locks = std::move(opened->locks);
        // The window's game slot takes ownership of the session.
        v.game.run(std::move(session));
    }

    kivrel_test::TempDir temp;
    fs::path dir = temp.path();
    kivrel_test::ScopedEnv home_env{"KIVREL_HOME", (dir / "home").string()};
    presentation_test::TraceSince trace;
};

TEST_F(Drawn, AGameBoyPictureWhereThePlacementsSay) {
    // Needs a running Xvfb at 800×600; the 640×480 window below fits inside it.
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(800, 600), "Xvfb");
    auto app = uifw::App::create(uifw::Backend::Sdl);
    uifw::WindowOptions o;
    o.bounds = uifw::WindowBounds::centered({640, 480});
    const fs::path rom = dir / "acid.gb", shot = dir / "shot.png";

    // Filled inside the app loop and checked only after run returns. poll, after_pause and
    // refresh_until are std::function so the scheduled lambdas can call them again by reference.
    std::vector<kivrel::layout::Placement> placed;
    std::vector<emu_core::video::Frame> shown;
    std::vector<TraceLine> paused_trace;
    std::function<void(uifw::App&)> poll, after_pause, refresh_until;
    // run blocks until app.quit() is called at the end of refresh_until.
    app->run([&](uifw::App& a) {
        auto h = EmulatorView::open(a, o, {}, std::nullopt);
        ASSERT_TRUE(h.ok());
        const uint64_t id = h->id();
        auto handle = *h;
        (void)handle.update(a, [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
            // A fixed 3D resolution is sent once, whatever the system.
            v.settings.resolution_3d = kivrel::picture::Resolution3d::fixed(2);
            v.settings.controls = false;  // no scrim over the top of the picture
            start_game(v, cx.app(), rom);
            cx.notify();
        });
        // Once paused, renders find no new frame: refresh until three more renders came, then look.
        after_pause = [&, handle, id](uifw::App& app) mutable {
            // The wait gives the pause time to reach the emulator before the render count is
            // snapshotted.
            app.spawn_after(400ms, [&, handle, id](uifw::App& app) mutable {
                   paused_trace = read_trace(trace);
                   auto paused_at = std::chrono::steady_clock::now();
                   refresh_until = [&, handle, id, paused_at](uifw::App& app) mutable {
                       // Stops after more than three renders beyond the snapshot, or after 30
                       // seconds so a slow machine still ends the test.
                       bool enough = count(read_trace(trace), "render") > count(paused_trace, "render") + 3 ||
                                     std::chrono::steady_clock::now() - paused_at > std::chrono::seconds(30);
                       if (!enough) {
                           if (auto* w = app.window(id)) w->refresh();
                           // Each refresh asks for a render; retries every 100ms.
                           app.spawn_after(100ms, [&](uifw::App& app) { refresh_until(app); }).detach();
                           return;
                       }
                       (void)handle.update(app, [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) {
                           // Copies the placements and drawn frames out for checking after the
                           // loop ends.
                           placed = v.placements;
                           shown = v.game.session()->drawing.frames;
                       });
                       if (auto* w = app.window(id)) { EXPECT_TRUE(w->capture_png(shot.string()).ok()); }
                       app.quit();
                   };
                   refresh_until(app);
               }).detach();
        };
        // Pause once a dozen frames were taken, however slow the machine.
        auto started_at = std::chrono::steady_clock::now();
        poll = [&, handle, started_at](uifw::App& app) mutable {
            // More than a dozen takes, or 30 seconds, whichever comes first.
            bool enough = count(read_trace(trace), "take") > 12 ||
                          std::chrono::steady_clock::now() - started_at > std::chrono::seconds(30);
            if (!enough) {
                app.spawn_after(100ms, [&](uifw::App& app) { poll(app); }).detach();
                return;
            }
            (void)handle.update(app, [](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) {
                // TogglePause is sent once; a second send would resume play.
                v.game.session()->emulator->send(kivrel::emulator::Command::TogglePause{});
            });
            after_pause(app);
        };
        a.spawn_after(100ms, [&](uifw::App& app) { poll(app); }).detach();
    });

    // KIVREL_DRAWN_SHOT keeps the picture for a look by eye.
    if (const char* keep = std::getenv("KIVREL_DRAWN_SHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

    // The picture.
    ASSERT_EQ(placed.size(), 1u);
    ASSERT_EQ(shown.size(), 1u);
    const auto& p = placed[0];
    const auto& frame = shown[0];
    ASSERT_EQ(frame.width, 160);
    // A 160×144 frame fitted to a 480-high window is about 533.3 wide, so x should be about (640 −
    // 533.3) / 2 ≈ 53.3.
    EXPECT_NEAR(p.height, 480.0f, 0.5f);  // 160 × 144 fills the height
    EXPECT_NEAR(p.x, (640.0f - p.width) / 2.0f, 0.5f);
    auto png = uifw::Image::from_encoded(read_file(shot));
    ASSERT_TRUE(png.ok());
    ASSERT_EQ(png.width(), 640u);
    const uint8_t* rgba = png.rgba();
    int checked = 0, wrong = 0;
    // Samples every fifth game pixel from 2: 32 columns × 29 rows = 928 points, above the 500
    // required.
    for (uint32_t y = 2; y < frame.height; y += 5) {
        for (uint32_t x = 2; x < frame.width; x += 5) {
            // Maps the centre of a game pixel into the window; for x = 2, 53.3 + 2.5 × 533.3 / 160
            // ≈ 61.7, truncated to 61.
            const int wx = int(p.x + (x + 0.5f) * p.width / frame.width);
            const int wy = int(p.y + (y + 0.5f) * p.height / frame.height);
            const uint8_t* got = rgba + (size_t(wy) * png.width() + wx) * 4;
            // The frame pixel holds red, green and blue in its low 24 bits, compared with the
            // PNG's RGBA bytes within 3 per channel.
            const uint32_t want = frame.at(x, y);
            const int dr = std::abs(int(got[0]) - int((want >> 16) & 0xFF));
            const int dg = std::abs(int(got[1]) - int((want >> 8) & 0xFF));
            const int db = std::abs(int(got[2]) - int(want & 0xFF));
            ++checked;
            if (std::max({dr, dg, db}) > 3) ++wrong;
        }
    }
    EXPECT_GT(checked, 500);
    EXPECT_EQ(wrong, 0) << "of " << checked;
    // Left of the picture: the backdrop, never the screen's own white.
    const uint8_t* beside = rgba + (size_t(240) * png.width() + 10) * 4;
    EXPECT_LT(beside[0], 140);

    // The trace.
    const auto lines = read_trace(trace);
    ASSERT_FALSE(lines.empty());
    // The window's first event is a render.
    EXPECT_EQ(lines.front().name, "render");
    ASSERT_EQ(count(lines, "scale"), 1u);
    for (const auto& t : lines) {
        if (t.name == "scale") { EXPECT_EQ(t.values, std::vector<uint64_t>{2}); }
    }
    EXPECT_GT(count(lines, "take"), 10u);
    EXPECT_EQ(count(lines, "take"), count(lines, "drawn"));
    // Take values must strictly rise, starting above 0.
    uint64_t last = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].name != "take") continue;
        ASSERT_EQ(lines[i].values.size(), 1u);
        EXPECT_GT(lines[i].values[0], last);
        last = lines[i].values[0];
        // Every take belongs to a render and is followed by its drawing.
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1].name, "drawn");
        EXPECT_EQ(lines[i + 1].values.at(0), last);
        EXPECT_EQ(lines[i + 1].values.size(), 2u);
    }
    // Paused: further renders take nothing.
    EXPECT_GT(count(lines, "render"), count(paused_trace, "render") + 2);
    EXPECT_EQ(count(lines, "take"), count(paused_trace, "take"));
}

}  // namespace
