/*
 * Exercises keystroke parsing and labels, binding resolution along the focused element's context
 * path, the action registry, menu key labels, mouse bubbling, hover, file drops, overlays, focus
 * transitions and tooltips, all through a headless test app. Logger and Stack are root views whose
 * handlers append strings to their own log through a weak entity handle, and each test compares
 * that log with the order it expects. LoggerFixture opens a Logger window, focuses its editor and
 * draws once, so the Workspace > Editor path exists before any key is sent. Between steps, take()
 * drains the log so each check sees only new entries.
 */
#include <nlohmann/json.hpp>

#include "fixture.hpp"

// RegistryAndPayloads expects these payload-free actions to be buildable by their qualified names,
// such as test_actions::Alpha, with no JSON.
UIFW_UNIT_ACTION(test_actions, Alpha)
UIFW_UNIT_ACTION(test_actions, Beta)
UIFW_UNIT_ACTION(test_actions, Gamma)

namespace test_actions {
// An action with a payload: built from JSON, compared by value.
struct Slot : uifw::ActionBase<Slot> {
    // Must match the name passed to register_action below, which is the name the registry builds
    // by.
    static constexpr const char* action_name = "test_actions::Slot";
    int n = 0;
    // RegistryAndPayloads expects partial_eq to follow this value comparison: a Slot built from
    // JSON 3 matches n = 3 but not n = 4.
    bool operator==(const Slot& o) const { return n == o.n; }
};
// The inline bool exists only to run this registration once during static initialisation, before
// any test. It passes the name, the type, a JSON builder, the alias test_actions::SaveSlot and a
// doc string.
inline const bool slot_registered = uifw::ActionRegistry::register_action(uifw::ActionInfo{
    "test_actions::Slot", typeid(Slot),
    [](const nlohmann::json& j) -> uifw::Result<std::unique_ptr<uifw::Action>> {
        // Only JSON integers pass this check, so a string such as "x" or a float fails. The
        // failure carries the exact message RegistryAndPayloads compares against.
        if (!j.is_number_integer()) return uifw::fail("a slot is a number");
        auto s = std::make_unique<Slot>();
        s->n = j.get<int>();
        return std::unique_ptr<uifw::Action>(std::move(s));
    },
    {"test_actions::SaveSlot"}, std::nullopt, "Saves a slot."});
}  // namespace test_actions

using namespace uifw_test;
using namespace test_actions;

namespace {

// Records a test failure naming the stroke when the binding cannot be created.
KeyBinding bind(const char* stroke, const Action& a, std::optional<std::string> ctx = std::nullopt) {
    auto b = KeyBinding::create(stroke, a, ctx);
    EXPECT_TRUE(b.ok()) << stroke;
    return std::move(*b);
}

// Each case is parsed twice. With the default OS, secondary means Ctrl and cmd is labelled Super.
// With OsKind::Mac, secondary means the platform key and labels use symbols.
TEST(Keys, ParseAndLabel) {
    struct Case {
        const char* text;
        const char* linux_label;
        const char* mac_label;
    };
    for (auto c : std::vector<Case>{{"secondary-shift-s", "Ctrl+Shift+S", "⇧⌘S"},
                                    {"ctrl-alt-f5", "Ctrl+Alt+F5", "⌃⌥F5"},
                                    {"secondary--", "Ctrl+-", "⌘-"},
                                    {"cmd-enter", "Super+Enter", "⌘↩"},
                                    {"escape", "Esc", "⎋"},
                                    {"shift-up", "Shift+Up", "⇧↑"}}) {
        auto k = Keystroke::parse(c.text);
        ASSERT_TRUE(k.ok()) << c.text;
        EXPECT_EQ(k->label(OsKind::Linux), c.linux_label);
        auto m = Keystroke::parse(c.text, OsKind::Mac);
        EXPECT_EQ(m->label(OsKind::Mac), c.mac_label);
    }
    // written_secondary keeps secondary-a apart from ctrl-a, since on this OS both set only
    // control.
    auto sec = *Keystroke::parse("secondary-a");
    EXPECT_TRUE(sec.modifiers.control);
    EXPECT_FALSE(sec.modifiers.platform);
    EXPECT_TRUE(sec.written_secondary);
    EXPECT_TRUE((*Keystroke::parse("secondary-a", OsKind::Mac)).modifiers.platform);
    // Rejected inputs: empty text, a dangling modifier, an unknown modifier, an uppercase key
    // under a modifier, an unknown key name and a misspelt one. Each error message repeats the
    // input verbatim.
    for (const char* bad : {"", "ctrl-", "hyper-a", "ctrl-A", "ctrl-foo", "shift-pageupp"}) {
        auto k = Keystroke::parse(bad);
        ASSERT_FALSE(k.ok()) << bad;
        EXPECT_EQ(k.error().message(), std::string("invalid keystroke: ") + bad);
    }
    // Strokes of a sequence are separated by spaces, giving two here.
    auto seq = Keystroke::parse_sequence("secondary-k secondary-s");
    ASSERT_TRUE(seq.ok());
    EXPECT_EQ(seq->size(), 2u);
}

// Shift changes the key itself, so "shift-1" gives key "!". Ctrl, cmd and non-printing keys such
// as enter give no key_char.
TEST(Keys, TypedCharacters) {
    EXPECT_EQ(test::keystroke_as_typed("shift-1").key, "!");
    EXPECT_EQ(test::keystroke_as_typed("shift-1").key_char, "!");
    EXPECT_EQ(test::keystroke_as_typed("shift-a").key_char, "A");
    EXPECT_EQ(test::keystroke_as_typed("space").key_char, " ");
    EXPECT_FALSE(test::keystroke_as_typed("ctrl-a").key_char.has_value());
    EXPECT_FALSE(test::keystroke_as_typed("cmd-a").key_char.has_value());
    EXPECT_FALSE(test::keystroke_as_typed("enter").key_char.has_value());
}

// A root "Workspace" holding a focused "Editor": both handle every action and log it.
struct Logger {
    // The editor div tracks this handle, so focusing it puts Editor below Workspace on the
    // dispatch path.
    FocusHandle focus;
    std::vector<std::string> log;
    // When set, the editor's bubble-phase key handler stops propagation.
    // DispatchOrderAndBubbleStop shows that this also keeps the Editor-bound action from firing.
    bool stop_in_bubble = false;
    bool editor_handles_beta = true;
    // record(what) returns a handler that ignores its event and appends what to the log through a
    // weak handle to this Logger.
    AnyElement render(Window&, Context<Logger>& cx) {
        auto record = [&cx](std::string what) {
            return [weak = cx.weak_entity(), what](const auto&, Window&, App& app) {
                weak.update(app, [&](Logger& l, Context<Logger>&) { l.log.push_back(what); });
            };
        };
        auto editor = div().id("editor").key_context("Editor").track_focus(focus).size(px(50))
                          .on_action<Alpha>(record("editor Alpha"))
                          .capture_key_down(record("capture editor"))
                          .on_key_down([weak = cx.weak_entity()](const KeyDownEvent& e, Window&, App& app) {
                              weak.update(app, [&](Logger& l, Context<Logger>& c) {
                                  // Appends the key_char when there is one, so pressing x logs
                                  // "key x=x".
                                  l.log.push_back("key " + e.keystroke.key + (e.keystroke.key_char ? "=" + *e.keystroke.key_char : ""));
                                  if (l.stop_in_bubble) c.stop_propagation();
                              });
                          });
        // Beta is attached to the editor only while editor_handles_beta is set; the workspace
        // handles Beta either way.
        if (editor_handles_beta) editor = std::move(editor).on_action<Beta>(record("editor Beta"));
        return div().id("ws").key_context("Workspace").size_full()
            .capture_key_down(record("capture workspace"))
            .on_action<Alpha>(record("workspace Alpha"))
            .on_action<Beta>(record("workspace Beta"))
            .on_action<Gamma>(record("workspace Gamma"))
            .child(std::move(editor));
    }
};

struct LoggerFixture {
    test::TestApp t;
    WindowHandle<Logger> h;
    Window* w;
    // Focus is set and a frame drawn before any test sends keys.
    LoggerFixture() {
        h = t.open_window<Logger>({200, 200}, 1, [](Window&, App& app) {
            return app.new_entity<Logger>([](Context<Logger>&) { return Logger{}; });
        });
        w = &t.window(h.id());
        h.root().read(t.app()).focus.focus(*w);
        t.draw();
    }
    // std::exchange moves the log out and leaves it empty. The update's result is discarded.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        h.update(t.app(), [&](Logger& l, Window&, Context<Logger>&) { out = std::exchange(l.log, {}); }).ok();
        return out;
    }
};

// Each case builds a fresh fixture, installs its bindings, sends one stroke and keeps only log
// lines naming an action. A binding whose context lies deeper on Workspace > Editor beats a
// shallower one, and a context-free binding ranks below the root. Secondary beats ctrl in either
// order, and at equal depth the later binding wins. In the first secondary case Gamma is
// dispatched from Editor, but only the workspace handles Gamma, so "workspace Gamma" is logged.
TEST(Keys, BindingPrecedence) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<std::vector<KeyBinding>()> bindings;
        const char* stroke;
        V handled;
    };
    std::vector<Case> cases{
        {"deeper context wins", [] { return std::vector{bind("ctrl-k", Gamma(), "Workspace"), bind("ctrl-k", Alpha(), "Editor")}; },
         "ctrl-k", {"editor Alpha"}},
        {"context-free sits below the root", [] { return std::vector{bind("ctrl-k", Alpha()), bind("ctrl-k", Gamma(), "Workspace")}; },
         "ctrl-k", {"workspace Gamma"}},
        {"secondary beats ctrl, either order", [] { return std::vector{bind("secondary-a", Gamma(), "Editor"), bind("ctrl-a", Beta(), "Editor")}; },
         "ctrl-a", {"workspace Gamma"}},
        {"secondary beats ctrl (other order)", [] { return std::vector{bind("ctrl-a", Beta(), "Editor"), bind("secondary-a", Alpha(), "Editor")}; },
         "ctrl-a", {"editor Alpha"}},
        {"later registration wins at equal depth", [] { return std::vector{bind("f2", Alpha(), "Editor"), bind("f2", Beta(), "Editor")}; },
         "f2", {"editor Beta"}},
        {"contexts off the path are ignored", [] { return std::vector{bind("f3", Alpha(), "Library")}; }, "f3", {}},
        {"modifiers must match exactly", [] { return std::vector{bind("ctrl-f3", Alpha())}; }, "ctrl-shift-f3", {}},
        {"an unhandled candidate passes to the next", [] { return std::vector{bind("f4", Gamma(), "Workspace"), bind("f4", Beta(), "Editor")}; },
         "f4", {"editor Beta"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggerFixture f;
        f.t.app().bind_keys(c.bindings());
        f.t.key_down(*f.w, c.stroke);
        auto log = f.take();
        V handled;
        // Capture lines and "key" lines are dropped, leaving only action handling.
        for (auto& l : log)
            if (l.find("Alpha") != std::string::npos || l.find("Beta") != std::string::npos || l.find("Gamma") != std::string::npos)
                handled.push_back(l);
        EXPECT_EQ(handled, c.handled);
    }
}

// Capture handlers run root first, then the editor's key_down handler, then the bound action. Once
// the key handler stops propagation, the Editor-bound Alpha no longer runs.
TEST(Keys, DispatchOrderAndBubbleStop) {
    LoggerFixture f;
    f.t.app().bind_keys({bind("x", Alpha(), "Editor")});
    f.t.key_down(*f.w, "x");
    EXPECT_EQ(f.take(), (std::vector<std::string>{"capture workspace", "capture editor", "key x=x", "editor Alpha"}));
    f.h.update(f.t.app(), [](Logger& l, Window&, Context<Logger>&) { l.stop_in_bubble = true; }).ok();
    f.t.key_down(*f.w, "x");
    EXPECT_EQ(f.take(), (std::vector<std::string>{"capture workspace", "capture editor", "key x=x"}));
}

// Focusing a handle that no painted element tracks makes dispatch start at the root. The
// Workspace-bound f6 fires, while the Editor-bound f7 reaches only the workspace capture handler.
// The editor's own handle also loses focus.
TEST(Keys, UnpaintedFocusFallsBackToTheRoot) {
    LoggerFixture f;
    f.t.app().bind_keys({bind("f6", Beta(), "Workspace"), bind("f7", Beta(), "Editor")});
    FocusHandle other;
    other.focus(*f.w);  // tracked by no element
    f.t.key_down(*f.w, "f6");
    f.t.key_down(*f.w, "f7");
    EXPECT_EQ(f.take(), (std::vector<std::string>{"capture workspace", "workspace Beta", "capture workspace"}));
    EXPECT_FALSE(f.h.root().read(f.t.app()).focus.is_focused(*f.w));
}

// Payload-free actions build from a name alone, and unknown names fail with a message naming them.
// Slot builds through its alias with a JSON payload and compares by n.
TEST(Actions, RegistryAndPayloads) {
    auto a = ActionRegistry::build("test_actions::Alpha");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ((*a)->name(), "test_actions::Alpha");
    EXPECT_TRUE((*a)->partial_eq(Alpha()));
    EXPECT_FALSE((*a)->partial_eq(Beta()));
    auto missing = ActionRegistry::build("test_actions::Nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "no action named test_actions::Nope");
    auto s3 = ActionRegistry::build("test_actions::SaveSlot", nlohmann::json(3));  // by alias
    ASSERT_TRUE(s3.ok());
    Slot three;
    three.n = 3;
    Slot four;
    four.n = 4;
    EXPECT_TRUE((*s3)->partial_eq(three));
    EXPECT_FALSE((*s3)->partial_eq(four));
    auto bad = ActionRegistry::build("test_actions::Slot", nlohmann::json("x"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "a slot is a number");
}

// Slots 1 to 4 are bound to secondary-1 through secondary-4 with no context, so Slot 2's item
// shows Ctrl+2 on this OS. The separator and the unbound Alpha show nothing. Gamma shows F9
// because its Library binding lies off the window's path.
TEST(Actions, MenuLabelsFollowPayloadsAndDispatch) {
    LoggerFixture f;
    App& app = f.t.app();
    std::vector<KeyBinding> b;
    for (int i = 1; i <= 4; ++i) {
        Slot s;
        s.n = i;
        b.push_back(bind(("secondary-" + std::to_string(i)).c_str(), s));
    }
    b.push_back(bind("ctrl-shift-g", Gamma(), "Library"));
    b.push_back(bind("f9", Gamma(), "Workspace"));
    app.bind_keys(std::move(b));
    Slot s2;
    s2.n = 2;
    app.set_menus({Menu{"Game", {MenuItem::action_item("Slot 2", s2), MenuItem::separator(),
                                  MenuItem::action_item("Gamma", Gamma()), MenuItem::action_item("Alpha", Alpha())}}});
    auto& items = app.menus().at(0).items;
    EXPECT_EQ(app.key_label(items[0]), "Ctrl+2");
    EXPECT_EQ(app.key_label(items[1]), "");
    EXPECT_EQ(app.key_label(items[2]), "F9");  // the binding valid on the active window's path
    EXPECT_EQ(app.key_label(items[3]), "");
    // The menu dispatch of Gamma reaches the workspace handler in the focused window.
    app.dispatch_menu_action(*items[2].action);
    EXPECT_EQ(f.take(), (std::vector<std::string>{"workspace Gamma"}));
    // The window has a Gamma handler on its path but none for Slot.
    EXPECT_TRUE(f.w->is_action_available(Gamma()));
    EXPECT_FALSE(f.w->is_action_available(s2));
    // An app-level Slot handler registered here receives the menu's Slot 2, so the counter becomes
    // 2.
    int app_level = 0;
    app.on_action<Slot>([&](const Slot& s, App&) { app_level += s.n; });
    app.dispatch_menu_action(*items[0].action);
    EXPECT_EQ(app_level, 2);
}

// Mouse: three stacked boxes; "top" may block the mouse.
struct Stack {
    std::vector<std::string> log;
    // When set, top blocks the mouse, so presses inside it reach neither mid nor base.
    bool block = false;
    // Only mid's handler is built with stop = true, so only mid can end a bubble.
    bool stop_mid = false;
    AnyElement render(Window&, Context<Stack>& cx) {
        auto rec = [&cx](std::string what, bool stop = false) {
            return [weak = cx.weak_entity(), what, stop](const auto&, Window&, App& app) {
                weak.update(app, [&](Stack& s, Context<Stack>& c) {
                    s.log.push_back(what);
                    if (stop && s.stop_mid) c.stop_propagation();
                });
            };
        };
        // Top is absolute at 0,0 with size 40 and sits after mid, so it covers the top-left corner
        // of mid and base.
        auto top = div().id("top").absolute().left(px(0)).top(px(0)).size(px(40))
                       .on_mouse_down(MouseButton::Left, rec("down top")).on_click(rec("click top"));
        if (block) top = std::move(top).block_mouse();
        return div().child(div().id("base").size(px(100)).on_mouse_down(MouseButton::Left, rec("down base"))
            .on_click(rec("click base"))
            .on_mouse_up_out(MouseButton::Left, rec("up outside base"))
            .child(div().id("mid").size(px(60)).on_mouse_down(MouseButton::Left, rec("down mid", true)))
            .child(std::move(top))
            .child(div().id("other").absolute().left(px(150)).top(px(0)).size(px(20)).on_click(rec("click other"))
                       .on_mouse_up_out(MouseButton::Left, rec("up outside other"))));
    }
};

// Geometry: (10,10) lies in top, mid and base; (50,50) in mid and base; (80,80) in base only;
// (155,5) in other only, outside base's 100 px. A release fires up-outside on every listening
// element that does not contain it, whether or not it was pressed. A click fires only on the id
// under both the press and the release, which for (10,10) to (80,80) is base.
TEST(Mouse, BubbleBlockClickAndUpOutside) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        bool block, stop_mid;
        std::function<void(test::TestApp&, Window&)> act;
        V want;
    };
    std::vector<Case> cases{
        {"bubbles front to back", false, false, [](auto& t, Window& w) { t.mouse_down(w, {10, 10}); },
         {"down top", "down mid", "down base"}},
        {"block_mouse hides what lies below", true, false, [](auto& t, Window& w) { t.mouse_down(w, {10, 10}); },
         {"down top"}},
        {"stop ends the bubble", false, true, [](auto& t, Window& w) { t.mouse_down(w, {50, 50}); },
         {"down mid"}},
        {"a click needs press and release on one id", false, false,
         [](auto& t, Window& w) {
             t.mouse_down(w, {10, 10});
             t.mouse_up(w, {80, 80});
         },
         {"down top", "down mid", "down base", "up outside other", "click base"}},
        {"release elsewhere is up-outside", false, false,
         [](auto& t, Window& w) {
             t.mouse_down(w, {155, 5});
             t.mouse_up(w, {300, 300});
         },
         {"up outside base", "up outside other"}},
        {"full click", false, false, [](auto& t, Window& w) { t.click(w, {155, 5}); }, {"up outside base", "click other"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh app and a Stack set up with that case's flags.
        test::TestApp t;
        bool block = c.block, stop = c.stop_mid;
        auto h = t.open_window<Stack>({400, 300}, 1, [&](Window&, App& app) {
            return app.new_entity<Stack>([&](Context<Stack>&) {
                Stack s;
                s.block = block;
                s.stop_mid = stop;
                return s;
            });
        });
        Window& w = t.window(h.id());
        c.act(t, w);
        EXPECT_EQ(h.root().read(t.app()).log, c.want);
    }
}

// Entry adds 1 and exit adds 10, so the total records both transitions: 1 after entering, 11 after
// leaving. A frame is presented only when the hovered element changes. Moves over empty space, or
// within a, present none.
TEST(Mouse, HoverRefreshesOnlyWhenItChanges) {
    test::TestApp t;
    int hovers = 0;
    auto h = open(t, [&] {
        return div().child(div().id("a").size(px(20)).on_hover([&](bool on, Window&, App&) { hovers += on ? 1 : 10; }));
    });
    Window& w = t.window(h.id());
    int frames = t.frames_presented(w);
    t.draw();
    EXPECT_EQ(t.frames_presented(w), frames);  // nothing changed: no frame
    t.mouse_move(w, {100, 100});
    EXPECT_EQ(t.frames_presented(w), frames);
    t.mouse_move(w, {5, 5});
    EXPECT_EQ(hovers, 1);
    EXPECT_EQ(t.frames_presented(w), frames + 1);
    t.mouse_move(w, {6, 6});
    EXPECT_EQ(t.frames_presented(w), frames + 1);
    t.mouse_move(w, {60, 6});
    EXPECT_EQ(hovers, 11);
}

// The full-size div under (5,5) receives both paths in order.
TEST(Mouse, FileDropsGoToTheHoveredTarget) {
    test::TestApp t;
    std::vector<std::string> got;
    auto h = open(t, [&] {
        return div().size_full().on_drop_files([&](const FileDropEvent& e, Window&, App&) { got = e.paths; });
    });
    t.drop_files(t.window(h.id()), {"/tmp/a.gb", "/tmp/b.gba"}, {5, 5});
    EXPECT_EQ(got, (std::vector<std::string>{"/tmp/a.gb", "/tmp/b.gba"}));
}

}  // namespace

namespace {

// The anchored menu ends up at 340..390 by 240..280, while later covers 300..400 by 200..300. A
// press at (350,250) hits both. The deferred menu sits on top, so it logs first, and the event
// then reaches later.
TEST(Overlays, AnchoredStaysInsideAndDeferredComesOnTop) {
    test::TestApp t;
    std::vector<std::string> log;
    auto h = open(t, [&] {
        return div().size_full()
            .child(div().id("host").size(px(10)).child(
                deferred(anchored().position({390, 280}).child(
                    div().id("menu").w(px(50)).h(px(40)).on_mouse_down(MouseButton::Left, [&](auto&, Window&, App&) {
                        log.push_back("menu");
                    })))))
            .child(div().id("later").absolute().left(px(300)).top(px(200)).size(px(100))
                       .on_mouse_down(MouseButton::Left, [&](auto&, Window&, App&) { log.push_back("later"); }));
    });
    Window& w = t.window(h.id());
    // Flipped to the left of and above the anchor point: it would leave the 400x300 window otherwise.
    expect_bounds(t, w, "host/menu", B(340, 240, 50, 40));
    t.mouse_down(w, {350, 250});
    EXPECT_EQ(log, (std::vector<std::string>{"menu", "later"}));
    auto& prims = w.scene().primitives;
    (void)prims;
}

}  // namespace

namespace {
// Handlers registered while nothing is focused log one "in" when the editor gains focus and none
// when it is refocused. Blurring the window then logs one "out". Each change here is followed by a
// draw.
TEST(Focus, InAndOutFireOnTransitions) {
    LoggerFixture f;
    std::vector<std::string> log;
    FocusHandle editor = f.h.root().read(f.t.app()).focus;
    f.w->blur();
    f.t.draw();
    auto in = f.w->on_focus_in(editor, [&](Window&, App&) { log.push_back("in"); });
    auto out = f.w->on_focus_out(editor, [&](Window&, App&) { log.push_back("out"); });
    editor.focus(*f.w);
    f.t.draw();
    editor.focus(*f.w);  // already focused: nothing
    f.t.draw();
    EXPECT_TRUE(editor.contains_focused(*f.w));
    f.w->blur();
    f.t.draw();
    EXPECT_EQ(log, (std::vector<std::string>{"in", "out"}));
}
}  // namespace

namespace {
// The tooltip appears once the pointer has rested 500 ms; 499 ms is not enough. It opens at the
// pointer's x and 16 px below its y, so (30,10) gives (30,26). A press hides it, and it stays
// hidden a second later.
TEST(Overlays, TooltipAfterARestHiddenOnPress) {
    test::TestApp t;
    auto h = open(t, [] {
        return div().child(div().id("tip-owner").ml(px(20)).size(px(50)).tooltip([](Window&, App&) {
            return AnyElement(div().id("tip").p(px(4)).child("Fast forward"));
        }));
    });
    Window& w = t.window(h.id());
    t.mouse_move(w, {30, 10});
    t.advance_clock(std::chrono::milliseconds(499));
    EXPECT_FALSE(w.bounds_of("tip").has_value());
    t.advance_clock(std::chrono::milliseconds(1));
    auto tip = w.bounds_of("tip");
    ASSERT_TRUE(tip.has_value()) << w.dump_tree();
    EXPECT_EQ(tip->origin, (Point{30, 26}));
    expect_bounds(t, w, "tip-owner", B(20, 0, 50, 50));  // the root still fills the window around it
    t.mouse_down(w, {30, 10});
    EXPECT_FALSE(w.bounds_of("tip").has_value());
    t.advance_clock(std::chrono::seconds(1));
    EXPECT_FALSE(w.bounds_of("tip").has_value());  // not again until the pointer leaves
}
}  // namespace
