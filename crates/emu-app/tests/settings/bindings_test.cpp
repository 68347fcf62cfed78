/*
 * Tests the bindings model from names up to files on disk. Held and Hotkey parse and print action
 * names, a default-built Bindings holds the stock key, gamepad and hotkey tables, and rebind and
 * rebind_hotkeys merge a table of action names into a base map. Bindings::overlay layers TOML text
 * onto a base and returns either new Bindings or an error whose message the tests compare word for
 * word. load_global and overlay_game read files under the directory that KIVREL_HOME points at. A
 * failed overlay never leaves part of a file applied: callers get the base back along with a
 * problem string.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bindings/bindings.hpp"
#include "bindings/controls.hpp"
#include "../common/temp_dir.hpp"

using namespace kivrel::bindings;
using emu_core::input::Button;
using kivrel_test::TempDir;
using kivrel_test::write_file;

namespace {

using Keys = std::vector<std::string>;

// Records a test failure with the error message when the overlay fails, then returns the base so
// later checks still run against unchanged bindings.
Bindings overlay_ok(const Bindings& base, const std::string& text) {
    auto r = Bindings::overlay(base, text);
    EXPECT_TRUE(r.ok()) << text << "\n-> " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : base;
}

// Expects the overlay to fail and returns its message. If it succeeds instead, it returns an empty
// string, so the caller's string comparison also fails with a readable diff. The base defaults to
// a default-built Bindings.
std::string overlay_error(const std::string& text, const Bindings& base = Bindings{}) {
    auto r = Bindings::overlay(base, text);
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? std::string() : r.error().message();
}

// Compares field by field across all five members the tests change, so "nothing applied" can be
// checked as equality with the base.
bool same(const Bindings& a, const Bindings& b) {
    return a.keys == b.keys && a.gamepad == b.gamepad && a.gamepads == b.gamepads && a.hotkeys == b.hotkeys &&
           a.turbo_frames == b.turbo_frames;
}

}  // namespace

// Button names parse in any letter case, so "UP" gives up. Action names and the turbo_ prefix must
// be lower case, so "Rewind" and "Turbo_a" are rejected. "turbo_rewind" is rejected because turbo
// only takes a button.
TEST(BindingsModel, HeldNamesParseAndWrite) {
    struct Case {
        const char* text;
        std::optional<Held> held;
        const char* written;
    };
    const Case cases[] = {
        {"a", Held::of(Button::A), "a"},
        {"UP", Held::of(Button::Up), "up"},
        {"Start", Held::of(Button::Start), "start"},
        {"zr", Held::of(Button::Zr), "zr"},
        {"turbo_a", Held::turbo(Button::A), "turbo_a"},
        {"turbo_ZR", Held::turbo(Button::Zr), "turbo_zr"},
        {"fast_forward", Held::make(HeldKind::FastForward), "fast_forward"},
        {"slow_motion", Held::make(HeldKind::SlowMotion), "slow_motion"},
        {"rewind", Held::make(HeldKind::Rewind), "rewind"},
        {"touch", Held::make(HeldKind::Touch), "touch"},
        {"blow", Held::make(HeldKind::Blow), "blow"},
        {"tilt_gently", Held::make(HeldKind::TiltGently), "tilt_gently"},
        {"Rewind", std::nullopt, nullptr},
        {"Fast_Forward", std::nullopt, nullptr},
        {"Turbo_a", std::nullopt, nullptr},
        {"TURBO_A", std::nullopt, nullptr},
        {"turbo_", std::nullopt, nullptr},
        {"turbo_q", std::nullopt, nullptr},
        {"turbo_rewind", std::nullopt, nullptr},
        {"jump", std::nullopt, nullptr},
        {"", std::nullopt, nullptr},
    };
    // Accepted text must give the expected value, print in its lower-case written form, and parse
    // back to the same value. Rejected text must fail as UnknownAction.
    for (const auto& c : cases) {
        auto r = Held::parse(c.text);
        if (c.held) {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(*r, *c.held) << c.text;
            EXPECT_EQ(r->to_string(), c.written);
            EXPECT_EQ(*Held::parse(r->to_string()), *r);
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error().kind, BindingsError::Kind::UnknownAction);
            EXPECT_EQ(r.error().text, c.text);  // the whole text, not what follows turbo_
        }
    }
    EXPECT_EQ(Held::parse("").error().message(), "unknown action \"\" in bindings");
    EXPECT_EQ(Held::parse("jump").error().message(), "unknown action \"jump\" in bindings");
    // The button byte counts only for buttons and turbo.
    EXPECT_EQ((Held{HeldKind::Rewind, 1}), (Held{HeldKind::Rewind, 9}));
    // Equal values must hash equally, or hash containers keyed by Held would keep Rewind with 1
    // and Rewind with 9 as two entries.
    EXPECT_EQ(HeldHash{}(Held{HeldKind::Rewind, 1}), HeldHash{}(Held{HeldKind::Rewind, 9}));
    // The same button as plain and as turbo differs by kind, so the two stay distinct.
    EXPECT_NE(Held::of(Button::A), Held::turbo(Button::A));
}

// Hotkey names cover the modifier, every hotkey action, and any Held name, so "X" parses as button
// X in any case. Misspelt actions such as "Modifier" get the same unknown-action message that Held
// gives.
TEST(BindingsModel, HotkeyNames) {
    EXPECT_EQ(*Hotkey::parse("modifier"), Hotkey::modifier());
    EXPECT_EQ(*Hotkey::parse("toggle_slow_motion"), Hotkey::of(HotkeyAction::ToggleSlowMotion));
    EXPECT_EQ(*Hotkey::parse("full_screen"), Hotkey::of(HotkeyAction::FullScreen));
    EXPECT_EQ(*Hotkey::parse("turbo_a"), Hotkey::of(Held::turbo(Button::A)));
    EXPECT_EQ(*Hotkey::parse("X"), Hotkey::of(Held::of(Button::X)));
    for (const char* bad : {"Modifier", "Save_State", "reload"}) {
        auto r = Hotkey::parse(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), fmt::format("unknown action \"{}\" in bindings", bad));
    }
    // Casts each integer from 0 up to HOTKEY_ACTION_COUNT - 1 to an action and checks that its
    // printed name parses back to it.
    for (int i = 0; i < HOTKEY_ACTION_COUNT; ++i) {
        Hotkey h = Hotkey::of(static_cast<HotkeyAction>(i));
        EXPECT_EQ(*Hotkey::parse(h.to_string()), h);
    }
    EXPECT_EQ(Hotkey::modifier().to_string(), "modifier");
    EXPECT_EQ(Hotkey::of(Held::make(HeldKind::Blow)).to_string(), "blow");
}

// Pins the default sizes: 24 keys, 20 gamepad inputs, 9 hotkeys, no per-pad maps, and a turbo
// period of 3 frames.
TEST(BindingsModel, DefaultLookups) {
    Bindings d;
    EXPECT_EQ(d.keys.size(), 24u);
    EXPECT_EQ(d.gamepad.size(), 20u);
    EXPECT_EQ(d.hotkeys.size(), 9u);
    EXPECT_TRUE(d.gamepads.empty());
    EXPECT_EQ(d.turbo_frames, 3);

    // Key lookup matches the stored lower-case name exactly, so "W" finds nothing while "w" is Up.
    // keys_for returns names in byte order, e.g. {"enter", "k"} for A.
    EXPECT_FALSE(d.key_action("W"));
    EXPECT_EQ(d.key_action("w"), Held::of(Button::Up));
    EXPECT_EQ(d.key_action("shift"), Held::make(HeldKind::TiltGently));
    EXPECT_EQ(d.keys_for(Held::make(HeldKind::FastForward)), Keys{"tab"});
    EXPECT_EQ(d.keys_for(Held::turbo(Button::A)), Keys{});
    EXPECT_EQ(d.keys_for(Held::of(Button::Up)), (Keys{"up", "w"}));
    EXPECT_EQ(d.keys_for(Held::of(Button::A)), (Keys{"enter", "k"}));
    EXPECT_EQ(d.gamepad.at("LeftThumb"), Held::make(HeldKind::Touch));
    EXPECT_EQ(d.hotkeys.at("Select"), Hotkey::modifier());
    EXPECT_EQ(d.hotkeys.at("DPadDown"), Hotkey::of(HotkeyAction::SwitchPlayer));
    // No default key is a turbo control, which is why keys_for(turbo A) came back empty above.
    for (auto& [k, h] : d.keys) EXPECT_NE(h.kind, HeldKind::Turbo) << k;

    // A copy owns its own maps, so rebinding w in the copy leaves the original's w on Up.
    Bindings copy = d;
    copy.keys["w"] = Held::of(Button::B);
    EXPECT_EQ(d.key_action("w"), Held::of(Button::Up));
}

// With true, set stores the control under a name, and a second set on the same name replaces it.
// With nullopt and true, nothing is added for an absent name. With nullopt and false, the name is
// removed, and removing an absent name changes nothing. Two pad names with one control are
// separate entries, and holds reports the control while any entry has it.
TEST(BindingsControls, SetByName) {
    kivrel::controls::Controls c;
    c.set("key:z", Held::of(Button::Zl), true);
    c.set("key:z", Held::of(Button::Zr), true);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c.get("key:z"), Held::of(Button::Zr));
    c.set("key:x", std::nullopt, true);
    EXPECT_EQ(c.size(), 1u);
    c.set("key:z", std::nullopt, false);
    EXPECT_TRUE(c.empty());
    c.set("key:z", std::nullopt, false);
    EXPECT_TRUE(c.empty());
    c.set("pad:00ff:South", Held::of(Button::B), true);
    c.set("pad:0100:South", Held::of(Button::B), true);
    EXPECT_EQ(c.size(), 2u);
    EXPECT_TRUE(c.holds(Held::of(Button::B)));
}

// rebind gives each named action exactly its listed inputs and drops its old ones. A listed input
// leaves whichever action had it before. Here enter moves from A to Start while A keeps k.
TEST(BindingsRebind, TableMerge) {
    const Bindings d;
    {  // start gets space and enter; enter leaves a, k stays
        auto r = rebind(d.keys, {{"start", {"space", "enter"}}}, Inputs::Keys);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->at("space"), Held::of(Button::Start));
        EXPECT_EQ(r->at("enter"), Held::of(Button::Start));
        EXPECT_EQ(r->at("k"), Held::of(Button::A));
    }
    {  // two names of one control: no conflict, both lists apply
        // "a" and "A" resolve to one control, so their lists combine to k and j. A's old enter is
        // gone.
        auto r = rebind(d.keys, {{"a", {"k"}}, {"A", {"j"}}}, Inputs::Keys);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->at("k"), Held::of(Button::A));
        EXPECT_EQ(r->at("j"), Held::of(Button::A));
        EXPECT_FALSE(r->count("enter"));
    }
    {  // turbo_a is its own control; button a keeps its keys
        auto r = rebind(d.keys, {{"turbo_a", {"t"}}}, Inputs::Keys);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->at("t"), Held::turbo(Button::A));
        EXPECT_EQ(r->at("k"), Held::of(Button::A));
        EXPECT_EQ(r->at("enter"), Held::of(Button::A));
    }
    {  // the same input twice for one control is no conflict
        // A repeated input under one action collapses to a single binding.
        auto r = rebind(d.keys, {{"b", {"x", "x"}}}, Inputs::Keys);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->at("x"), Held::of(Button::B));
    }
    // An empty table gives back the base map unchanged.
    EXPECT_EQ(*rebind(d.keys, {}, Inputs::Keys), d.keys);

    struct Bad {
        Table table;
        const char* message;
    };
    // Conflict messages give the two actions in alphabetical order of their written names, so
    // b-then-a still reads "a and b", and "A" is reported as "a". The third and fourth cases show
    // that a conflict is reported in place of a later unknown action, and the unknown action
    // otherwise.
    const Bad bad[] = {
        {{{"b", {"x"}}, {"a", {"x"}}}, "\"x\" is bound to both a and b"},
        {{{"jump", {"x"}}, {"zz", {"y"}}}, "unknown action \"jump\" in bindings"},
        {{{"a", {"x"}}, {"b", {"x"}}, {"jump", {}}}, "\"x\" is bound to both a and b"},
        {{{"a", {"x"}}, {"b", {"y"}}, {"jump", {}}}, "unknown action \"jump\" in bindings"},
        {{{"A", {"x"}}, {"turbo_a", {"x"}}}, "\"x\" is bound to both a and turbo_a"},
    };
    for (const auto& c : bad) {
        auto r = rebind(d.keys, c.table, Inputs::Keys);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// rebind_hotkeys follows the same rules for hotkeys. Start already carried a default hotkey, so
// giving it to modifier replaces that entry; Select, which loses modifier, is removed, so 9
// entries become 8.
TEST(BindingsRebind, HotkeyMerge) {
    const Bindings d;
    auto r = rebind_hotkeys(d.hotkeys, {{"modifier", {"Start"}}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->at("Start"), Hotkey::modifier());
    EXPECT_FALSE(r->count("Select"));
    EXPECT_EQ(r->size(), d.hotkeys.size() - 1);

    // The conflict quotes the input and names both actions alphabetically, whatever their order in
    // the table.
    auto c = rebind_hotkeys(d.hotkeys, {{"pause", {"Select"}}, {"modifier", {"Select"}}});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "\"Select\" is bound to both modifier and pause");
}

// An overlay entry touches only the action it names. a = ["j"] drops k and enter from A. j was B's
// default key, so B is left with none, while Up keeps w.
TEST(BindingsFileOverlay, EntriesChangeOnlyWhatTheyName) {
    const Bindings d;
    Bindings a = overlay_ok(d, "[keys]\na = [\"j\"]\n");
    EXPECT_FALSE(a.key_action("k"));
    EXPECT_FALSE(a.key_action("enter"));
    EXPECT_EQ(a.key_action("j"), Held::of(Button::A));
    EXPECT_EQ(a.keys_for(Held::of(Button::B)), Keys{});
    EXPECT_EQ(a.key_action("w"), Held::of(Button::Up));

    // An empty list unbinds: tab goes, and the default 24 keys become 23.
    Bindings ff = overlay_ok(d, "[keys]\nfast_forward = []\n");
    EXPECT_FALSE(ff.key_action("tab"));
    EXPECT_EQ(ff.keys.size(), 23u);

    // Empty text, comments alone, and empty sections all leave every field as it was.
    EXPECT_TRUE(same(overlay_ok(d, ""), d));
    EXPECT_TRUE(same(overlay_ok(d, "# nothing\n[turbo]\n"), d));
    EXPECT_TRUE(same(overlay_ok(d, "[keys]\n[gamepad]\n[hotkeys]\n[gamepads]\n"), d));

    // The hotkeys section takes hotkey actions and Held names alike, e.g. turbo_b.
    Bindings hot = overlay_ok(d, "[hotkeys]\nreset = [\"LeftThumb\"]\nturbo_b = [\"RightThumb\"]\n");
    EXPECT_EQ(hot.hotkeys.at("LeftThumb"), Hotkey::of(HotkeyAction::Reset));
    EXPECT_EQ(hot.hotkeys.at("RightThumb"), Hotkey::of(Held::turbo(Button::B)));
}

// A [gamepads.<id>] section builds a whole map for that pad, starting from the shared gamepad map
// and applying the section's entries on top.
TEST(BindingsFileOverlay, PerPadMaps) {
    const Bindings d;
    Bindings global = overlay_ok(d,
                                 "[gamepads.ABCDEF0123456789ABCDEF0123456789]\n"
                                 "y = [\"South\"]\n"
                                 "[gamepads.00000000000000000000000000000002]\n"
                                 "start = [\"Mode\"]\n");
    // Pad ids are stored lower-cased, so the upper-case section is found under its lower-case id.
    ASSERT_EQ(global.gamepads.size(), 2u);
    const auto& pad1 = global.gamepads.at("abcdef0123456789abcdef0123456789");
    EXPECT_EQ(pad1.at("South"), Held::of(Button::Y));
    EXPECT_FALSE(pad1.count("West"));  // y's old input went with the rebinding
    EXPECT_EQ(pad1.at("East"), Held::of(Button::A));  // a complete map
    EXPECT_EQ(global.gamepad, d.gamepad);
    // pad_map gives an id with no map of its own a reference to the shared map itself, checked
    // here by address rather than by content.
    EXPECT_EQ(&global.pad_map("ffff"), &global.gamepad);
    EXPECT_EQ(global.pad_map("00000000000000000000000000000002").at("Mode"), Held::of(Button::Start));

    // A per-game [gamepad] change reaches the shared map and every pad's own map.
    Bindings game = overlay_ok(global, "[gamepad]\nx = [\"South\"]\n");
    EXPECT_EQ(game.gamepad.at("South"), Held::of(Button::X));
    EXPECT_EQ(game.gamepads.at("abcdef0123456789abcdef0123456789").at("South"), Held::of(Button::X));
    EXPECT_EQ(game.gamepads.at("00000000000000000000000000000002").at("South"), Held::of(Button::X));
    // The pad's own Mode binding from the earlier layer survives the later [gamepad] change.
    EXPECT_EQ(game.gamepads.at("00000000000000000000000000000002").at("Mode"), Held::of(Button::Start));

    // [gamepad] and a pad's table may give one input to two controls: the pad's table wins.
    Bindings both = overlay_ok(d, "[gamepad]\nl = [\"North\"]\n[gamepads.aa]\nr = [\"North\"]\n");
    // The shared map keeps L on North, while pad aa's map gives North to R.
    EXPECT_EQ(both.gamepad.at("North"), Held::of(Button::L));
    EXPECT_EQ(both.gamepads.at("aa").at("North"), Held::of(Button::R));

    // Two spellings of one pad id: the one last in byte order (lower case) counts.
    Bindings spelled = overlay_ok(d, "[gamepads.ABCDEF]\na = [\"LeftThumb\"]\n[gamepads.abcdef]\na = [\"Mode\"]\n");
    // Both spellings fold into one entry under the lower-case id.
    ASSERT_EQ(spelled.gamepads.size(), 1u);
    EXPECT_EQ(spelled.gamepads.at("abcdef").at("Mode"), Held::of(Button::A));
    // The lower-case section's a = Mode is what holds, and LeftThumb keeps its default Touch, so
    // nothing of the upper-case section remains.
    EXPECT_EQ(spelled.gamepads.at("abcdef").at("LeftThumb"), Held::make(HeldKind::Touch));
}

// frames accepts 1 through 255, and a [turbo] section without frames keeps the base's 3. Zero is
// refused with its own message, while 256 counts as an invalid file, as the next test shows.
TEST(BindingsFileOverlay, Turbo) {
    const Bindings d;
    EXPECT_EQ(overlay_ok(d, "[turbo]\nframes = 1\n").turbo_frames, 1);
    EXPECT_EQ(overlay_ok(d, "[turbo]\nframes = 255\n").turbo_frames, 255);
    EXPECT_EQ(overlay_ok(d, "[turbo]\n").turbo_frames, 3);
    EXPECT_EQ(overlay_error("[turbo]\nframes = 0\n"), "turbo frames must be at least 1");
}

// Problems fall into two families. Malformed TOML, wrong types and unknown sections or fields give
// messages starting "invalid bindings file: " that name the offending part. Unknown actions and
// conflicts keep their own messages.
TEST(BindingsFileOverlay, ErrorsApplyNothing) {
    struct Case {
        const char* text;
        std::vector<const char*> mentions;
    };
    // Each case lists substrings its message must contain. For example, the misspelt [key] section
    // must list every valid section name, and a bare [gamepads] entry must name gamepads.abc and
    // say a table was expected.
    const Case invalid[] = {
        {"[key]\na = [\"x\"]\n", {"key", "keys", "gamepad", "gamepads", "hotkeys", "turbo"}},
        {"[turbo]\nframes = 256\n", {"frames", "256"}},
        {"[turbo]\nframes = -1\n", {"frames"}},
        {"[turbo]\nframes = 2.0\n", {"frames"}},
        {"[turbo]\nperiod = 2\n", {"period", "frames"}},
        {"keys = 1\n", {"keys"}},
        {"[keys]\na = \"j\"\n", {"line 2", "array"}},
        {"[keys]\na = [\"j\", 3]\n", {"string"}},
        {"[gamepads]\nabc = [\"South\"]\n", {"gamepads.abc", "table"}},
        {"[keys\n", {"line 1"}},
    };
    for (const auto& c : invalid) {
        std::string m = overlay_error(c.text);
        EXPECT_EQ(m.rfind("invalid bindings file: ", 0), 0u) << m;
        for (auto part : c.mentions) EXPECT_NE(m.find(part), std::string::npos) << c.text << " -> " << m;
    }
    // These errors are about meaning rather than file format, so they carry no "invalid bindings
    // file" prefix.
    EXPECT_EQ(overlay_error("[keys]\njump = [\"space\"]\n"), "unknown action \"jump\" in bindings");
    EXPECT_EQ(overlay_error("[hotkeys]\nSave_State = [\"Start\"]\n"), "unknown action \"Save_State\" in bindings");
    EXPECT_EQ(overlay_error("[gamepad]\nb = [\"South\"]\na = [\"South\"]\n"), "\"South\" is bound to both a and b");
    // Per-pad sections check conflicts the same way the shared gamepad section does.
    EXPECT_EQ(overlay_error("[gamepads.aa]\nb = [\"East\"]\na = [\"East\"]\n"), "\"East\" is bound to both a and b");
}

// ScopedEnv points KIVREL_HOME at a temporary directory, which default_path then uses for the
// global file location.
TEST(BindingsFiles, GlobalAndPerGameFiles) {
    TempDir home;
    kivrel_test::ScopedEnv env("KIVREL_HOME", home.path().string());
    auto global_path = home / "Library/Application Support/kivrel/bindings.toml";
    ASSERT_EQ(default_path(), global_path);

    // A missing global file is not a problem: the defaults come back with no message.
    Loaded none = load_global();
    EXPECT_FALSE(none.problem);
    EXPECT_TRUE(same(none.bindings, Bindings{}));

    write_file(global_path, "[keys]\nx = [\"p\"]\n[turbo]\nframes = 5\n");
    Loaded global = load_global();
    ASSERT_FALSE(global.problem) << *global.problem;
    EXPECT_EQ(global.bindings.key_action("p"), Held::of(Button::X));

    // Two consoles: one per-game file works, the other is broken.
    auto game1 = home / "games/one.bindings.toml";
    auto game2 = home / "games/two.bindings.toml";
    write_file(game1, "[keys]\ny = [\"o\"]\n");
    write_file(game2, "[keys]\nwarp = [\"o\"]\n");
    // overlay_game layers a per-game file onto the global bindings. On failure the problem names
    // the file followed by "not applied:", and the bindings returned equal the base.
    Loaded c1 = overlay_game(global.bindings, game1);
    Loaded c2 = overlay_game(global.bindings, game2);
    EXPECT_FALSE(c1.problem);
    EXPECT_EQ(c1.bindings.key_action("o"), Held::of(Button::Y));
    EXPECT_EQ(c1.bindings.key_action("p"), Held::of(Button::X));
    EXPECT_EQ(c1.bindings.turbo_frames, 5);
    EXPECT_EQ(c2.problem, "two.bindings.toml not applied: unknown action \"warp\" in bindings");
    EXPECT_TRUE(same(c2.bindings, global.bindings));
    // A per-game file that does not exist is no problem and changes nothing.
    Loaded c3 = overlay_game(global.bindings, home / "games/three.bindings.toml");
    EXPECT_FALSE(c3.problem);
    EXPECT_TRUE(same(c3.bindings, global.bindings));

    // A global file that fails is dropped entirely: the defaults are used, not partly changed
    // bindings, and the problem ends with "; using default bindings".
    write_file(global_path, "[turbo]\nframes = 0\n");
    Loaded broken = load_global();
    EXPECT_EQ(broken.problem, "turbo frames must be at least 1; using default bindings");
    EXPECT_TRUE(same(broken.bindings, Bindings{}));

    // Bindings::load reports this content as a Read error with the "cannot read bindings: "
    // prefix, not as an invalid-file error.
    write_file(global_path, "[keys]\na = [\"\xc3\x28\"]\n");
    auto utf8 = Bindings::load(global_path);
    ASSERT_FALSE(utf8.ok());
    EXPECT_EQ(utf8.error().kind, BindingsError::Kind::Read);
    EXPECT_EQ(utf8.error().message().rfind("cannot read bindings: ", 0), 0u);

    // A directory at the file's path is also a Read error.
    std::filesystem::remove(global_path);
    std::filesystem::create_directories(global_path);
    auto folder = Bindings::load(global_path);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().kind, BindingsError::Kind::Read);
}

// Input names as people type them: keys and pad inputs in any letter case, kept as the window
// and the gamepad thread name them.
TEST(BindingsFileOverlay, InputNamesInAnyLetterCase) {
    // Key names in any letter case are stored as the lower-case names the window uses.
    const Bindings d;
    Bindings keys = overlay_ok(d,
                               "[keys]\n"
                               "a = [\"L\", \"Enter\"]\n"
                               "b = [\"F5\", \"PageUp\", \"\xc3\x89\"]\n"  // É
                               "tilt_gently = [\"SHIFT\", \"Space\"]\n");
    // keys_for gives the stored names in byte order, so L and Enter come back as enter, l.
    EXPECT_EQ(keys.keys_for(Held::of(Button::A)), (Keys{"enter", "l"}));
    EXPECT_EQ(keys.keys_for(Held::of(Button::B)), (Keys{"f5", "pageup", "\xc3\xa9"}));
    EXPECT_EQ(keys.keys_for(Held::make(HeldKind::TiltGently)), (Keys{"shift", "space"}));
    EXPECT_FALSE(keys.key_action("k"));
    // Only the lower-case form is stored, so looking up "L" finds nothing.
    EXPECT_FALSE(keys.key_action("L"));

    // Pad input names also match in any case but are stored in their canonical spelling, e.g.
    // "south" becomes South and "LEFTSTICKUP" becomes LeftStickUp.
    Bindings pads = overlay_ok(d,
                               "[gamepad]\nx = [\"south\", \"LEFTSTICKUP\"]\n"
                               "[gamepads.aa]\ny = [\"dpadup\"]\n"
                               "[hotkeys]\nmodifier = [\"mode\"]\nreset = [\"SELECT\"]\n");
    EXPECT_EQ(pads.gamepad.at("South"), Held::of(Button::X));
    EXPECT_EQ(pads.gamepad.at("LeftStickUp"), Held::of(Button::X));
    EXPECT_FALSE(pads.gamepad.count("south"));
    EXPECT_EQ(pads.gamepads.at("aa").at("DPadUp"), Held::of(Button::Y));
    // Pad aa's map starts from the shared map, so it picks up x on South from this same overlay.
    EXPECT_EQ(pads.gamepads.at("aa").at("South"), Held::of(Button::X));
    EXPECT_EQ(pads.hotkeys.at("Mode"), Hotkey::modifier());
    EXPECT_EQ(pads.hotkeys.at("Select"), Hotkey::of(HotkeyAction::Reset));
    EXPECT_FALSE(pads.hotkeys.count("mode"));
    EXPECT_EQ(pads.hotkeys.size(), d.hotkeys.size() + 1);  // Select's modifier moved to Mode, Select resets

    // Two spellings of one input are one input: no conflict under one control, a conflict under two.
    EXPECT_EQ(overlay_ok(d, "[keys]\na = [\"L\", \"l\"]\n").keys_for(Held::of(Button::A)), Keys{"l"});
    EXPECT_EQ(overlay_error("[keys]\na = [\"L\"]\nb = [\"l\"]\n"), "\"l\" is bound to both a and b");
    // The conflict quotes the spelling written in the later action's entry, not the stored form.
    EXPECT_EQ(overlay_error("[hotkeys]\npause = [\"start\"]\nreset = [\"START\"]\n"),
              "\"START\" is bound to both pause and reset");
}

// A name that matches no key or pad input is told as an unknown action is, and nothing of the
// file applies.
TEST(BindingsFileOverlay, UnknownInputNamesAreTold) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Unknown keys and unknown pad inputs each get their own message quoting the name as written.
    // pause = [] shows that an empty list is not an error. Hotkeys take pad inputs, so a key-like
    // name there is an unknown gamepad input. South is not a key, and k is not a pad input.
    const Case cases[] = {
        {"[keys]\npause = []\na = [\"ctrl+q\"]\n", "unknown key \"ctrl+q\" in bindings"},
        {"[keys]\na = [\"Ctrl-Q\"]\n", "unknown key \"Ctrl-Q\" in bindings"},
        {"[keys]\na = [\"l\", \"Return\"]\n", "unknown key \"Return\" in bindings"},
        {"[keys]\na = [\"F25\"]\n", "unknown key \"F25\" in bindings"},
        {"[keys]\na = [\"\"]\n", "unknown key \"\" in bindings"},
        {"[keys]\na = [\" \"]\n", "unknown key \" \" in bindings"},
        {"[keys]\na = [\"South\"]\n", "unknown key \"South\" in bindings"},
        {"[gamepad]\na = [\"Triangle\"]\n", "unknown gamepad input \"Triangle\" in bindings"},
        {"[gamepad]\na = [\"k\"]\n", "unknown gamepad input \"k\" in bindings"},
        {"[gamepads.aa]\na = [\"Guide\"]\n", "unknown gamepad input \"Guide\" in bindings"},
        {"[hotkeys]\nreset = [\"Start\", \"Share\"]\n", "unknown gamepad input \"Share\" in bindings"},
        {"[hotkeys]\nreset = [\"ctrl+r\"]\n", "unknown gamepad input \"ctrl+r\" in bindings"},
        // The first problem in entry order is the one told.
        {"[keys]\nb = [\"x\"]\na = [\"x\", \"nothing\"]\n", "unknown key \"nothing\" in bindings"},
        {"[keys]\nb = [\"nothing\"]\na = [\"x\"]\nc = [\"x\"]\n", "unknown key \"nothing\" in bindings"},
        {"[keys]\nb = [\"nothing\"]\njump = [\"x\"]\n", "unknown key \"nothing\" in bindings"},
        {"[keys]\nb = [\"nothing\"]\nabc = [\"x\"]\n", "unknown action \"abc\" in bindings"},
    };
    // As the last two cases show, the order in which problems are found follows the action names:
    // abc is reported before b, and b before jump.
    for (const auto& c : cases) EXPECT_EQ(overlay_error(c.text), c.message) << c.text;

    TempDir home;
    kivrel_test::ScopedEnv env("KIVREL_HOME", home.path().string());
    // The valid turbo_a entry in this file is dropped along with the bad one.
    write_file(*default_path(), "[keys]\nturbo_a = [\"o\"]\nfast_forward = [\"ctrl+f\"]\n");
    Loaded global = load_global();
    EXPECT_EQ(global.problem, "unknown key \"ctrl+f\" in bindings; using default bindings");
    EXPECT_TRUE(same(global.bindings, Bindings{}));
    // A per-game file's message is prefixed with its own file name.
    std::filesystem::path own = write_file(home / "games/Game.bindings.toml", "[gamepad]\nb = [\"Cross\"]\n");
    Loaded game = overlay_game(global.bindings, own);
    EXPECT_EQ(game.problem, "Game.bindings.toml not applied: unknown gamepad input \"Cross\" in bindings");
}
