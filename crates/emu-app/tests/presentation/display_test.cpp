// The main window's drawing and display choices on the framework's headless driver.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../common/temp_dir.hpp"
#include "trace_file.hpp"
#include "app/actions.hpp"
#include "color/color.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"

using kivrel::view::EmulatorView;
namespace a = kivrel::app;

namespace {

// Each test gets a fresh temporary home exported as KIVREL_HOME, a trace recorder and a headless
// app. Members are built in declaration order, so the directory exists before home reads its path,
// and the variable is set before the app is created.
class Display : public ::testing::Test {
protected:
    uifw::WindowHandle<EmulatorView> open(uifw::Size size) {
        return t.open_window<EmulatorView>(size, 1, [](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>(
                [&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
        });
    }
    // A session of the system's screens without an emulation thread.
    void run_game(uifw::WindowHandle<EmulatorView>& h, emu_core::System system) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
            // The session is filled in by hand. A DS has two 256×192 screens, with screen 1 taking
            // touch. Clock over cycles per frame gives the native rate: 33513982 / 560190 ≈ 59.83
            // frames a second for the DS, and 16777216 / 280896 ≈ 59.73 for the GBA.
            auto s = std::make_unique<kivrel::view::Session>();
            s->info.system = system;
            if (system == emu_core::System::Nds) {
                s->info.screens = {{256, 192}, {256, 192}};
                s->info.touch_screen = 1;
                s->info.clock_hz = 33513982, s->info.cycles_per_frame = 560190;
            } else {
                s->info.screens = {{240, 160}};
                s->info.clock_hz = 16777216, s->info.cycles_per_frame = 280896;
            }
            // The view takes ownership of the session; focusing it lets dispatched actions reach
            // it, and notify asks for a new render.
            v.game.run(std::move(s));
            w.focus(v.focus);
            cx.notify();
        });
        settle();
    }
    // Runs pending work, draws once and runs again, so work scheduled by the draw has finished
    // before a test reads the view.
    void settle() {
        t.run_until_parked();
        t.draw();
        t.run_until_parked();
    }
    const EmulatorView& view(uifw::WindowHandle<EmulatorView>& h) { return h.root().read(t.app()); }
    void act(uifw::WindowHandle<EmulatorView>& h, const uifw::Action& action) {
        t.dispatch_action(*t.app().window(h.id()), action);
        settle();
    }
    // Counts the lines of the trace text that contain the name after a space; the tests use it to
    // count scale sends, renders and frame takes.
    size_t trace_lines(const std::string& name) {
        std::istringstream in(trace.text());
        std::string line;
        size_t n = 0;
        while (std::getline(in, line))
            if (line.find(" " + name) != std::string::npos) ++n;
        return n;
    }

    kivrel_test::TempDir dir;
    std::filesystem::path home = dir.path();
    kivrel_test::ScopedEnv home_env{"KIVREL_HOME", home.string()};
    presentation_test::TraceSince trace;
    uifw::test::TestApp t;
};

}  // namespace

// A 1000×768 area fits the 256×384 DS column at scale 2 (768 / 384), giving 512×768. The spare
// width is split, so x = (1000 − 512) / 2 = 244, and the bottom screen starts at y 384.
TEST_F(Display, ScreensArePlacedAndAFixedScaleIsSentOnce) {
    auto h = open({1000, 768});
    settle();
    EXPECT_TRUE(view(h).placements.empty());  // no game
    run_game(h, emu_core::System::Nds);
    const auto& p = view(h).placements;
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].x, 244.0f);
    EXPECT_EQ(p[0].width, 512.0f);
    EXPECT_EQ(p[1].y, 384.0f);
    EXPECT_EQ(view(h).game.session()->render_scale, 2u);  // matched to the display, DS cap 2
    // Scale sends so far, so that the later check counts only the sends caused by the fixed
    // choice.
    const size_t scales = trace_lines("scale");

    act(h, a::SetResolution3d(kivrel::picture::Resolution3d::fixed(3)));
    EXPECT_EQ(view(h).notice(), "3D at 3\u00d7 resolution");
    EXPECT_EQ(view(h).game.session()->render_scale, 3u);
    // Three more refreshes redraw with the choice unchanged. Exactly one new scale line shows that
    // the scale was sent once for the change and not again on each render.
    for (int i = 0; i < 3; ++i) {
        t.app().window(h.id())->refresh();
        settle();
    }
    EXPECT_EQ(trace_lines("scale"), scales + 1);
    EXPECT_GT(trace_lines("render"), 4u);
    EXPECT_EQ(trace_lines("take"), 0u);  // no frame was ever published

    // Swapped, then rotated a quarter turn: the bottom screen on the right.
    act(h, a::SwapScreens());
    EXPECT_EQ(view(h).placements[0].screen, 1u);  // the bottom screen above
    EXPECT_EQ(view(h).placements[0].y, 0.0f);
    EXPECT_EQ(view(h).placements[1].y, 384.0f);
    // Swapping back first means the rotation check sees the unswapped order, where a clockwise
    // quarter turn puts the top screen to the right of the bottom one.
    act(h, a::SwapScreens());
    act(h, a::RotateClockwise());
    EXPECT_EQ(view(h).notice(), "Screens turned 90\u00b0 clockwise");
    EXPECT_GT(view(h).placements[0].x, view(h).placements[1].x);
}

TEST_F(Display, ChoicesAnnounceThemselvesAndAreSaved) {
    auto h = open({640, 480});
    run_game(h, emu_core::System::Gba);
    // On a GBA session the 3D notice carries the DS and 3DS qualifier, as in the choices test.
    act(h, a::SetResolution3d(kivrel::picture::Resolution3d::fixed(2)));
    EXPECT_EQ(view(h).notice(), "3D at 2\u00d7 resolution, for DS and 3DS games");
    act(h, a::RotateAnticlockwise());
    EXPECT_EQ(view(h).settings.layout.rotation, kivrel::layout::Rotation::Cw270);
    EXPECT_EQ(view(h).notice(), "Screens turned 270\u00b0 clockwise");
    struct Gap {
        float from, to;
        const char* notice;
    };
    // Each case first writes its starting gap straight into the settings, so every step is checked
    // from a known value rather than from the previous case's result.
    for (Gap g : {Gap{20, 48, "Screen gap 48 px"}, Gap{90, 0, "No gap between screens"},
                  Gap{0, 16, "Screen gap 16 px"}, Gap{48, 90, "Screen gap 90 px, as across the DS hinge"}}) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) { v.settings.layout.gap = g.from; });
        act(h, a::NextScreenGap());
        EXPECT_EQ(view(h).settings.layout.gap, g.to);
        EXPECT_EQ(view(h).notice(), g.notice);
    }
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) { v.fixed_layout = true; });
    act(h, a::Arrange(kivrel::layout::Arrangement::Single));
    EXPECT_FALSE(view(h).fixed_layout);
    EXPECT_EQ(view(h).settings.layout.arrangement, kivrel::layout::Arrangement::Single);
    // The toggle's result depends on the starting value, which is read here rather than assumed.
    const bool before = view(h).settings.color_correction;
    act(h, a::ToggleColorCorrection());
    EXPECT_EQ(view(h).notice(), before ? "Colour correction off" : "Colour correction on");
    act(h, a::SetPicture(kivrel::settings::PictureStyle::Scanlines));
    EXPECT_EQ(view(h).notice(), "Picture: Scanlines");

    // Every choice went to the settings file.
    std::ifstream in(home / "Library/Application Support/kivrel/settings.toml");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("270"), std::string::npos);
    EXPECT_NE(text.find("scanlines"), std::string::npos);
}

TEST_F(Display, TheReadoutFollowsItsSwitch) {
    auto h = open({640, 480});
    run_game(h, emu_core::System::Gba);
    act(h, a::ToggleFps());
    EXPECT_TRUE(view(h).settings.show_fps);
    // Advancing the clock past a second lets the readout be recomputed; with no emulation thread,
    // both the frame rate and the speed read zero.
    t.advance_clock(std::chrono::milliseconds(1100));
    settle();
    EXPECT_EQ(view(h).readout, "0 fps \u00b7 0%");  // no emulation thread: nothing runs
    act(h, a::ToggleFps());
    EXPECT_FALSE(view(h).readout);
    // After switching off, a further second and a settle still leave no readout, so it is not
    // rebuilt while the switch is off.
    t.advance_clock(std::chrono::milliseconds(1100));
    settle();
    EXPECT_FALSE(view(h).readout);
}

// This session supplies two blank frames of its own, so the drawing path has pictures to enlarge.
// With no usable GPU the view tells of it in a notice.
TEST_F(Display, WithoutAGpuThePicturesComeFromTheProcessorAndTheFailureIsToldOnce) {
    auto h = open({512, 768});
    (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
        auto s = std::make_unique<kivrel::view::Session>();
        s->info.system = emu_core::System::Nds;
        s->info.screens = {{256, 192}, {256, 192}};
        s->info.clock_hz = 33513982, s->info.cycles_per_frame = 560190;
        s->drawing.frames = {emu_core::video::Frame(256, 192), emu_core::video::Frame(256, 192)};
        v.game.run(std::move(s));
        w.focus(v.focus);
        cx.notify();
    });
    settle();
    EXPECT_EQ(view(h).notice(), "Upscaling is off: this computer has no usable GPU");
    const auto& d = view(h).game.session()->drawing;
    ASSERT_EQ(d.slots.slots().size(), 2u);
    ASSERT_TRUE(d.slots.slots()[0].image);
    // Each 256-pixel frame comes out 512 wide, twice its width, in a slot image made on the
    // processor.
    EXPECT_EQ(d.slots.slots()[0].image->width(), 512u);  // enlarged twice on the processor
    // The black screens' backdrop: the dark floor everywhere.
    ASSERT_TRUE(d.ambient);
    // The backdrop grid is 32×48 cells, and with all-black frames every cell holds the same floor
    // colour.
    EXPECT_EQ(d.ambient->fade.current.width, 32u);
    EXPECT_EQ(d.ambient->fade.current.height, 48u);
    for (const auto& c : d.ambient->fade.current.cells) EXPECT_EQ(c, (kivrel::ambient::Rgb{11, 11, 13}));

    // Told once: a later rebuild does not tell it again.
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
        // Notices are cleared before the rebuild, so any notice afterwards could only come from
        // the rebuild itself; none appears, and the two slots remain.
        v.notices.clear();
        v.rebuild_images(cx);
    });
    settle();
    EXPECT_FALSE(view(h).notice());
    EXPECT_EQ(view(h).game.session()->drawing.slots.slots().size(), 2u);
}

// A GBA frame through the window's own drawing with colour correction on: every 5-bit colour shows
// as the table's corrected colour of that colour, and the rest as it is.
TEST_F(Display, ColourCorrectedGbaPicturesShowEachColoursOwnCorrection) {
    struct Band {
        const char* name;
        uint32_t pixel, shown;
    };
    // Five bands, each 48 columns of the 240-wide frame, picked by x / 48. Colours are written as
    // 0xAARRGGBB, and the last band is a value the table leaves unchanged.
    const Band bands[] = {{"pure red", 0xFFFF0000u, 0xFFE6476Fu},
                          {"pure green", 0xFF00FF00u, 0xFF75E947u},
                          {"pure blue", 0xFF0000FFu, 0xFF2B61E4u},
                          {"red 31, green 16, blue 4", 0xFFFF8421u, 0xFFE96F71u},
                          {"not a 5-bit colour", 0xFF810000u, 0xFF810000u}};
    emu_core::video::Frame frame(240, 160);
    for (uint32_t y = 0; y < 160; ++y)
        for (uint32_t x = 0; x < 240; ++x) frame.at(x, y) = bands[x / 48].pixel;
    auto h = open({480, 320});
    (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
        auto s = std::make_unique<kivrel::view::Session>();
        s->info.system = emu_core::System::Gba;
        s->info.screens = {{240, 160}};
        s->info.clock_hz = 16777216, s->info.cycles_per_frame = 280896;
        // The colour table for the GBA profile is built here, so the session carries the table
        // that the drawing applies.
        s->colours = kivrel::color::build(kivrel::color::Profile::Gba);
        s->drawing.frames = {frame};
        v.game.run(std::move(s));
        w.focus(v.focus);
        cx.notify();
    });
    settle();
    // Colour correction is on in a fresh settings home; the test relies on that rather than
    // setting it.
    ASSERT_TRUE(view(h).settings.color_correction);
    const auto& slots = view(h).game.session()->drawing.slots.slots();
    ASSERT_EQ(slots.size(), 1u);
    ASSERT_TRUE(slots[0].image);
    const uifw::Image& image = *slots[0].image;
    ASSERT_EQ(image.width() % 240, 0u);
    // The image is the frame enlarged by a whole factor k, so frame column c covers image columns
    // k·c to k·c + k − 1.
    const uint32_t k = image.width() / 240;
    for (uint32_t i = 0; i < 5; ++i) {
        // Samples row 0 at the middle of band i, frame column 48i + 24, scaled by k; for k = 2 and
        // i = 1 that is image column 144, byte offset 576.
        const uint8_t* at = image.rgba() + 4 * size_t(k * (48 * i + 24));
        // The image stores R, G, B, A bytes; they are packed back into 0xAARRGGBB to compare with
        // the table's values.
        const uint32_t shown = uint32_t(at[3]) << 24 | uint32_t(at[0]) << 16 | uint32_t(at[1]) << 8 | at[2];
        EXPECT_EQ(shown, bands[i].shown) << bands[i].name;
    }
}
