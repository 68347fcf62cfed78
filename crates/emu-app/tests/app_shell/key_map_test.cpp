/*
 * Tests for the default key bindings table and the key map built from it. The first test checks
 * the table's size, selected rows by index and the number of distinct actions. The second opens,
 * for each case, a fresh test app with a focused view whose root carries a key context. It binds
 * default_key_map, records the name of each action handler that fires, simulates one keystroke and
 * compares the result. The last test writes each stroke into a bindings file under a temporary
 * KIVREL_HOME and checks whether load_global accepts it.
 */
#include <set>

#include <gtest/gtest.h>

#include "app/actions.hpp"
#include "app/key_map.hpp"
#include "bindings/bindings.hpp"
#include "keys/keys.hpp"
#include "shell_fixture.hpp"
#include "toml_write/toml_write.hpp"
#include "uifw/test.hpp"

using namespace kivrel::app;

namespace {

#ifdef __APPLE__
// Picks the platform's expectations: only non-Apple builds add the F11 row.
constexpr bool linux_keys = false;
#else
constexpr bool linux_keys = true;
#endif

// Distinct names: of 44 rows, Arrange takes 4 and CloseWindow 2, which leaves 44 − 3 − 1 = 40. On
// Linux the F11 row duplicates ToggleFullScreen, so 45 − 5 = 40.
TEST(KeyMap, FortyFourBindingsInTableOrder) {
    const auto& table = default_bindings();
    // On Linux F11 follows the 44 as a second full-screen key.
    ASSERT_EQ(table.size(), linux_keys ? 45u : 44u);
    struct Row {
        size_t index;
        const char* stroke;
        std::string action;
        std::optional<std::string> context;
    };
    const std::vector<Row> rows = {
        {0, "secondary-,", "kivrel::OpenSettings", std::nullopt},
        {5, "secondary-i", "kivrel::GameInfo", "Emulator"},
        {6, "secondary-backspace", "kivrel::RemoveFromLibrary", "Emulator"},
        {7, "secondary-w", "kivrel::CloseGame", std::nullopt},
        {8, "secondary-w", "kivrel::CloseWindow", "Settings"},
        {9, "secondary-w", "kivrel::CloseWindow", "Debugger"},
        {22, "secondary-]", "kivrel::NextStateSlot", std::nullopt},
        {32, "secondary-alt-right", "kivrel::RotateClockwise", std::nullopt},
        {40, "ctrl-cmd-f", "kivrel::ToggleFullScreen", std::nullopt},
        {41, "secondary-q", "kivrel::Quit", std::nullopt},
        {42, "cmd-h", "kivrel::HideApp", std::nullopt},
        {43, "cmd-alt-h", "kivrel::HideOtherApps", std::nullopt},
    };
    if (linux_keys) {
        EXPECT_STREQ(table[44].stroke, "f11");
        EXPECT_EQ(table[44].action->name(), "kivrel::ToggleFullScreen");
        EXPECT_EQ(table[44].context, std::nullopt);
    }
    for (const auto& r : rows) {
        EXPECT_STREQ(table[r.index].stroke, r.stroke) << r.index;
        EXPECT_EQ(table[r.index].action->name(), r.action) << r.index;
        EXPECT_EQ(table[r.index].context, r.context) << r.index;
    }
    // Rows 27 to 30 are secondary-1 to secondary-4, each carrying Arrangement values 0 to 3.
    // partial_eq compares the arrangement as well as the action type.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(table[27 + i].stroke, "secondary-" + std::to_string(i + 1));
        EXPECT_TRUE(table[27 + i].action->partial_eq(Arrange(static_cast<Arrangement>(i))));
    }

    std::set<std::string> distinct;
    std::map<std::string, int> counts;
    for (const auto& b : table) {
        distinct.insert(std::string(b.action->name()));
        ++counts[std::string(b.action->name())];
    }
    EXPECT_EQ(distinct.size(), 40u);
    EXPECT_EQ(counts["kivrel::Arrange"], 4);
    EXPECT_EQ(counts["kivrel::CloseWindow"], 2);
    EXPECT_EQ(counts["kivrel::ToggleFullScreen"], linux_keys ? 2 : 1);
    // The key map holds one entry per table row.
    EXPECT_EQ(default_key_map().size(), table.size());
}

// A window whose root carries a key context and holds the focus.
struct ContextView {
    std::string context;
    uifw::FocusHandle focus;
    // key_context names the context the key map matches against, and track_focus makes this
    // element the target that keystrokes are dispatched from.
    uifw::AnyElement render(uifw::Window&, uifw::Context<ContextView>&) {
        return uifw::div().size_full().key_context(context).track_focus(focus);
    }
};

TEST(KeyMap, ContextsDecideWhatSecondaryWAndFriendsDo) {
    struct Case {
        std::string context;
        std::string stroke;
        std::vector<std::string> dispatched;
    };
    // An empty list means no binding applies in that context; for example, secondary-i is bound
    // only under Emulator.
    const std::vector<Case> cases = {
        {"Settings", "secondary-w", {"kivrel::CloseWindow"}},
        {"Debugger", "secondary-w", {"kivrel::CloseWindow"}},
        {"Emulator", "secondary-w", {"kivrel::CloseGame"}},
        {"Emulator", "secondary-i", {"kivrel::GameInfo"}},
        {"Settings", "secondary-i", {}},
        {"Debugger", "secondary-backspace", {}},
        {"Emulator", "secondary-3", {"kivrel::Arrange"}},
        {"Emulator", "ctrl-cmd-f", {"kivrel::ToggleFullScreen"}},
        {"Settings", "f11", linux_keys ? std::vector<std::string>{"kivrel::ToggleFullScreen"} : std::vector<std::string>{}},
    };
    for (const auto& c : cases) {
        // Each case gets a new app, so handlers and windows never carry over between cases.
        uifw::test::TestApp t;
        t.app().bind_keys(default_key_map());
        std::vector<std::string> seen;
        std::optional<Arrangement> arranged;
        t.app().on_action<CloseWindow>([&](const CloseWindow& a, uifw::App&) { seen.emplace_back(a.name()); });
        t.app().on_action<CloseGame>([&](const CloseGame& a, uifw::App&) { seen.emplace_back(a.name()); });
        t.app().on_action<GameInfo>([&](const GameInfo& a, uifw::App&) { seen.emplace_back(a.name()); });
        t.app().on_action<RemoveFromLibrary>([&](const RemoveFromLibrary& a, uifw::App&) { seen.emplace_back(a.name()); });
        t.app().on_action<ToggleFullScreen>([&](const ToggleFullScreen& a, uifw::App&) { seen.emplace_back(a.name()); });
        t.app().on_action<Arrange>([&](const Arrange& a, uifw::App&) {
            seen.emplace_back(a.name());
            arranged = a.arrangement;
        });
        // Focus is set while the view is built, inside the window's callback, so keystrokes are
        // dispatched from this view's element once draw has laid out the tree.
        auto h = t.open_window<ContextView>({400, 300}, 1, [&](uifw::Window& w, uifw::App& app) {
            return app.new_entity<ContextView>([&](uifw::Context<ContextView>&) {
                ContextView v{c.context, {}};
                v.focus.focus(w);
                return v;
            });
        });
        t.draw();
        t.simulate_keystrokes(t.window(h.id()), c.stroke);
        EXPECT_EQ(seen, c.dispatched) << c.context << " " << c.stroke;
        // secondary-3 is row 29, which carries Arrangement value 2, and the test expects that
        // value to be Single.
        if (c.stroke == "secondary-3") { EXPECT_EQ(arranged, Arrangement::Single); }
    }
}

// The key map's keys are key names a bindings file takes; its strokes, as the key map writes them
// and as the menus and the README show them (Ctrl+Shift+S), name no key and are told.
TEST(KeyMap, ItsKeysAreBindingsKeyNamesAndItsShortcutsAreTold) {
    namespace keys = kivrel::keys;
    using kivrel::bindings::Held;
    shell_test::TempDir home;
    // default_path resolves under this temporary home, so the file written here is the one
    // load_global reads.
    kivrel_test::ScopedEnv home_env("KIVREL_HOME", home.path().string());
    const auto global = kivrel::bindings::default_path();
    ASSERT_TRUE(global);
    // A plain key must load as bound to the A button.
    const auto a = Held::of(emu_core::input::Button::A);
    for (const auto& b : default_bindings()) {
        auto stroke = keys::parse_keystroke(b.stroke, keys::current_platform());
        ASSERT_TRUE(stroke) << b.stroke;
        // key_name returns the key unchanged, so each key in the table is spelled as a bindings
        // file names it.
        EXPECT_EQ(keys::key_name(stroke->key), stroke->key) << b.stroke;
        // Any modifier makes a stroke a held combination.
        bool held = stroke->control || stroke->alt || stroke->shift || stroke->platform || stroke->function;
        // Both the raw stroke and its shown shortcut form are tried. Either one with a modifier
        // must be rejected, and the whole file falls back to the defaults.
        for (const std::string& written : {std::string(b.stroke), keys::shortcut(b.stroke)}) {
            shell_test::write_file(*global, "[keys]\na = [" + kivrel::toml_write::quoted(written) + "]\n");
            auto read = kivrel::bindings::load_global();
            if (held) {
                EXPECT_EQ(read.problem, "unknown key " + kivrel::toml_write::quoted(written) +
                                            " in bindings; using default bindings");
            } else {
                EXPECT_FALSE(read.problem) << *read.problem;
                EXPECT_EQ(read.bindings.key_action(stroke->key), a) << written;
            }
        }
    }
}

}  // namespace
