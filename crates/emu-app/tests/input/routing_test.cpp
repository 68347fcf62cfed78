// The main window's input paths reaching a recording session: focus returning, the window
// losing activation, the pointer on the game area through the stored placements, and switching
// the player.

#include "../game_menu/window.hpp"

#include "app/actions.hpp"

using namespace menu_test;
using kivrel::layout::Placement;
using kivrel::layout::Rotation;

namespace {

std::string touch_of(const Command& c) {
    const auto* in = std::get_if<Command::Input>(&c.kind);
    if (!in) return describe(c);
    std::string out = "Input " + std::to_string(in->console) + " " + std::to_string(in->input.buttons.bits);
    if (in->input.touch) out += " @" + std::to_string(in->input.touch->x) + "," + std::to_string(in->input.touch->y);
    return out;
}

class Routing : public Window {
protected:
    // A DS-like session: two 256×192 screens per console, the second one touched.
    void run_ds(uint32_t players, std::vector<Placement> placed) {
        std::vector<std::string> games{"one.nds"};
        if (players == 2) games.push_back("two.nds");
        run(emu_core::System::Nds, games, players);
        update([&](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) {
            auto* s = v.game.session();
            s->info.touch_screen = 1;
            s->info.screens.assign(2 * players, {256, 192});
            v.placements = placed;
            v.command_tap = [this](const Command& c) { sent.push_back(touch_of(c)); };
        });
    }
    // Each drawing places the screens again: a window of this size and a layout that put
    // them where the test's placements say.
    void place_by_drawing(uifw::Size size, kivrel::layout::Layout layout = {}) {
        update([&](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) { v.settings.layout = layout; });
        window().handle_resize(size, 1);
        t.draw();
    }
};

}  // namespace

TEST_F(Routing, FocusComingBackAndDeactivationReleaseEverything) {
    run(emu_core::System::Gb, {"game.gb"});
    t.key_down(window(), "d");
    ASSERT_FALSE(sent.empty());
    sent.clear();
    window().blur();
    t.draw();
    update([](EmulatorView& v, uifw::Window& w, EmulatorView::Cx&) { w.focus(v.focus); });
    t.draw();
    EXPECT_EQ(sent, (std::vector<std::string>{"Input 0", "Release 0", "Input 0"}));

    // Nothing held: the window losing activation still tells the session Release and Input.
    sent.clear();
    t.key_down(window(), "s");
    sent.clear();
    window().handle_activation(false);
    t.run_until_parked();
    EXPECT_EQ(sent, (std::vector<std::string>{"Input 0", "Release 0", "Input 0"}));
}

TEST_F(Routing, PressesTouchThroughThePlacementsAndElsewhereHoldA) {
    run_ds(1, {{0, 0, 0, 256, 192, Rotation::Upright}, {1, 0, 192, 256, 192, Rotation::Upright}});
    place_by_drawing({256, 600});  // the screens 108 points down
    ASSERT_EQ(view().placements[1], (Placement{1, 0, 300, 256, 192, Rotation::Upright}));
    t.mouse_down(window(), {0, 300});
    t.mouse_move(window(), {40, 500});  // dragged off the bottom: the last row
    t.mouse_up(window(), {40, 500});
    EXPECT_EQ(sent, (std::vector<std::string>{"Input 0 0 @0,0", "Input 0 0 @40,191", "Input 0 0"}));
    sent.clear();
    place_by_drawing({800, 384});  // the screens 272 points in
    t.mouse_down(window(), {272 + 256, 200});  // exactly on the right edge: outside, A held
    t.mouse_up(window(), {272 + 256, 200});
    EXPECT_EQ(sent, (std::vector<std::string>{"Input 0 1", "Input 0 0"}));
}

TEST_F(Routing, RotatedTouchScreenMapsCornersBack) {
    // Turned a quarter clockwise: 192 wide and 256 high in the window.
    run_ds(1, {{1, 100, 0, 192, 256, Rotation::Cw90}});
    kivrel::layout::Layout single;
    single.arrangement = kivrel::layout::Arrangement::Single;
    single.rotation = Rotation::Cw90;
    single.swapped = true;
    place_by_drawing({392, 256}, single);
    ASSERT_EQ(view().placements, (std::vector<Placement>{{1, 100, 0, 192, 256, Rotation::Cw90}}));
    t.mouse_down(window(), {100 + 191.5f, 0.5f});
    t.mouse_up(window(), {100 + 191.5f, 0.5f});
    t.mouse_down(window(), {100.5f, 255.5f});
    t.mouse_up(window(), {100.5f, 255.5f});
    EXPECT_EQ(sent, (std::vector<std::string>{"Input 0 0 @0,0", "Input 0 0", "Input 0 0 @255,191", "Input 0 0"}));
}

TEST_F(Routing, APressOnTheOtherConsoleSwitchesThePlayer) {
    run_ds(2, {{0, 0, 0, 128, 96, Rotation::Upright}, {1, 0, 96, 128, 96, Rotation::Upright},
               {2, 128, 0, 128, 96, Rotation::Upright}, {3, 128, 96, 128, 96, Rotation::Upright}});
    t.mouse_down(window(), {128 + 64, 96 + 48});
    EXPECT_EQ(notice(), "Controlling player 2");
    // The old console hears its Release, the new one an Input and a Turbo, then the touch.
    EXPECT_EQ(sent, (std::vector<std::string>{"Release 0", "Input 1 0", "Turbo", "Input 1 0 @128,96"}));

    // The action goes round the players.
    t.mouse_up(window(), {128 + 64, 96 + 48});
    t.dispatch_action(window(), kivrel::app::SwitchPlayer{});
    EXPECT_EQ(notice(), "Controlling player 1");
}

TEST_F(Routing, PlayerSwitchingWaitsWhileTheMenuIsOpen) {
    run_ds(2, {});
    t.key_down(window(), "escape");
    ASSERT_TRUE(view().menu_open());
    sent.clear();
    t.dispatch_action(window(), kivrel::app::SwitchPlayer{});
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(view().input->in.player, 0u);
}
