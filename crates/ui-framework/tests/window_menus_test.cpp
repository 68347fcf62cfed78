// The menus drawn in the window: what they show, keyboard and mouse choice, and the action they dispatch.

#include "fixture.hpp"
#include "uifw/window_menus.hpp"

// Declares the unit actions that the menus dispatch; the tests tell them apart by which handler
// each one reaches.
UIFW_UNIT_ACTION(menu_test, Open)
UIFW_UNIT_ACTION(menu_test, Quit)
UIFW_UNIT_ACTION(menu_test, Fast)
UIFW_UNIT_ACTION(menu_test, Slow)
UIFW_UNIT_ACTION(menu_test, Hide)

using namespace uifw_test;

namespace {

// A window with the menu button, F10 and the panel, as an application places them.
struct Shell {
    Entity<WindowMenus> menus;
    FocusHandle focus;
    std::vector<std::string>* log;
    AnyElement render(Window&, Context<Shell>& cx) {
        // Copies go into the listeners so they do not hold on to this Shell; log points into the
        // Fixture, which owns the app and outlives it.
        auto m = menus;
        auto f = focus;
        auto* l = log;
        // Fast is handled only on this element, so choosing it from the menu shows that the action
        // is dispatched along the focus path.
        return div()
            .size_full()
            .track_focus(focus)
            .capture_key_down([m, f](const KeyDownEvent& e, Window& w, App& app) {
                // The capture phase sees F10 before the open panel or the game's key handler does.
                if (e.keystroke.key != "f10") return;
                m.update(app, [&](WindowMenus& menus, WindowMenus::Cx& c) { menus.toggle(w, c, f); });
                // Stopping here keeps F10 out of the game log; the test checks that only "game key
                // a" is logged.
                app.stop_propagation();
            })
            .on_key_down([l](const KeyDownEvent& e, Window&, App&) { l->push_back("game key " + e.keystroke.key); })
            .on_action<menu_test::Fast>([l](const menu_test::Fast&, Window&, App&) { l->push_back("fast"); })
            .child(div().absolute().top(px(6)).right(px(6)).child(window_menus_button(menus, focus)))
            .child(view(menus));
    }
};

// Sets up bindings, menus and app-level handlers, then opens a 640 x 480 window with the Shell and
// draws once so that trees and bounds exist.
struct Fixture {
    test::TestApp t;
    std::vector<std::string> log;
    WindowHandle<Shell> h;
    Fixture() {
        App& app = t.app();
        // The test expects these bindings drawn as "Ctrl+O" and "Ctrl+Q" beside their items.
        app.bind_keys({*KeyBinding::create("secondary-o", menu_test::Open()), *KeyBinding::create("secondary-q", menu_test::Quit())});
        // In File, index 0 is Open, 1 is a separator and 2 is the Speed submenu; the keyboard and
        // mouse tests rely on these indices.
        app.set_menus({Menu{"App", {MenuItem::os_submenu("Services"), MenuItem::separator(),
                                    MenuItem::action_item("Hide", menu_test::Hide()), MenuItem::separator(),
                                    MenuItem::action_item("Quit", menu_test::Quit())}},
                       Menu{"File", {MenuItem::action_item("Open…", menu_test::Open()), MenuItem::separator(),
                                     MenuItem::sub(Menu{"Speed", {MenuItem::action_item("✓ 2×", menu_test::Fast()),
                                                                  MenuItem::action_item("\u20033×", menu_test::Slow())}})}}});
        // Open and Slow are handled at app level; Fast is handled only by Shell's element.
        app.on_action<menu_test::Open>([this](const menu_test::Open&, App&) { log.push_back("open"); });
        app.on_action<menu_test::Slow>([this](const menu_test::Slow&, App&) { log.push_back("slow"); });
        h = t.open_window<Shell>({640, 480}, 1, [this](Window&, App& a) {
            auto menus = WindowMenus::create(a);
            return a.new_entity<Shell>([&](Context<Shell>& cx) { return Shell{menus, cx.focus_handle(), &log}; });
        });
        t.draw();
    }
    Window& w() { return t.window(h.id()); }
    const WindowMenus& menus() { return h.root().read(t.app()).menus.read(t.app()); }
    // Draws before dumping so the tree reflects the latest key or mouse input.
    std::string tree() {
        t.draw();
        return w().dump_tree();
    }
};

TEST(WindowMenus, PlatformSubmenusAndTheirSeparatorsAreLeftOut) {
    // The platform submenus, the separators next to them and the menu left with no items are
    // dropped, so only App with Quit remains.
    auto drawn = drawable_menus({Menu{"App", {MenuItem::os_submenu("Services"), MenuItem::separator(),
                                              MenuItem::action_item("Quit", menu_test::Quit()), MenuItem::separator(),
                                              MenuItem::os_submenu("Window List")}},
                                 Menu{"Empty", {MenuItem::os_submenu("Services")}}});
    ASSERT_EQ(drawn.size(), 1u);
    ASSERT_EQ(drawn[0].items.size(), 1u);
    EXPECT_EQ(drawn[0].items[0].label, "Quit");
}

TEST(WindowMenus, F10OpensTheMenusWithKeysAndArrowsChooseAnItem) {
    Fixture f;
    // While closed, the panel draws no "window-menus/" path.
    EXPECT_EQ(f.tree().find("window-menus/"), std::string::npos);
    f.t.simulate_keystrokes(f.w(), "f10");
    std::string tree = f.tree();
    EXPECT_TRUE(f.menus().is_open());
    for (const char* s : {"\"App\"", "\"File\"", "\"Hide\"", "\"Quit\"", "\"Ctrl+Q\""}) EXPECT_NE(tree.find(s), std::string::npos) << s << "\n" << tree;
    EXPECT_EQ(tree.find("Services"), std::string::npos);
    // Keys go to the panel, not to the game, while it is open.
    f.t.simulate_keystrokes(f.w(), "right");
    EXPECT_EQ(f.menus().menu_index(), 1u);
    EXPECT_EQ(f.menus().item_index(), 0u);
    EXPECT_NE(f.tree().find("\"Ctrl+O\""), std::string::npos);
    // Down skips the separator to the submenu; Right enters it, Down moves in it, Enter chooses.
    f.t.simulate_keystrokes(f.w(), "down");
    EXPECT_EQ(f.menus().item_index(), 2u);
    f.t.simulate_keystrokes(f.w(), "right down");
    EXPECT_EQ(f.menus().submenu_item_index(), 1u);
    EXPECT_NE(f.tree().find("3×"), std::string::npos);
    // Enter dispatches Slow; run_until_parked lets the dispatch finish before the app handler's
    // log entry is checked.
    f.t.simulate_keystrokes(f.w(), "enter");
    f.t.run_until_parked();
    EXPECT_EQ(f.log, std::vector<std::string>{"slow"});
    EXPECT_FALSE(f.menus().is_open());
    // Closed, keys reach the game again; Escape steps out of a submenu before it closes the panel.
    f.t.simulate_keystrokes(f.w(), "a f10 left left escape");
    EXPECT_FALSE(f.menus().is_open());
    // Only "a" reaches the game: F10 is captured, and the later keys go to the panel while it is
    // open.
    EXPECT_EQ(f.log, (std::vector<std::string>{"slow", "game key a"}));
}

TEST(WindowMenus, TheButtonOpensThemAndAClickChoosesOnTheFocusPath) {
    Fixture f;
    auto button = f.t.bounds_of(f.w(), "window-menus-button");
    ASSERT_TRUE(button);
    f.t.click(f.w(), {button->origin.x + 10, button->origin.y + 10});
    EXPECT_TRUE(f.menus().is_open());
    f.tree();
    // Menu #1 is File.
    auto file = f.t.bounds_of(f.w(), "window-menus-backdrop/window-menus/window-menu#1");
    ASSERT_TRUE(file) << f.tree();
    f.t.click(f.w(), {file->origin.x + 5, file->origin.y + 5});
    f.tree();
    // Hovering the submenu's item opens it beside; its item's action reaches the window's own handler.
    auto speed = f.t.bounds_of(f.w(), "window-menus-backdrop/window-menus/window-menu-item#2");
    ASSERT_TRUE(speed) << f.tree();
    f.t.mouse_move(f.w(), {speed->origin.x + 5, speed->origin.y + 5});
    f.tree();
    // Submenu item #0 is Fast, handled only by the Shell element's handler.
    auto two = f.t.bounds_of(f.w(), "window-menus-backdrop/window-menus/window-submenu-item#0");
    ASSERT_TRUE(two) << f.tree();
    f.t.click(f.w(), {two->origin.x + 5, two->origin.y + 5});
    f.t.run_until_parked();
    EXPECT_EQ(f.log, std::vector<std::string>{"fast"});
    // A click outside the panel closes it without choosing.
    f.t.simulate_keystrokes(f.w(), "f10");
    f.tree();
    // A point near the bottom-left corner, outside the panel: the panel closes and the log gets no
    // new entry.
    f.t.click(f.w(), {5, 470});
    EXPECT_FALSE(f.menus().is_open());
    EXPECT_EQ(f.log, std::vector<std::string>{"fast"});
}

}  // namespace
