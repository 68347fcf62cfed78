// The bindings page (docs/bindings.md), read as it stands in the source tree: its examples go
// through the real reader at the real places, and its tables are held against the built-in
// defaults and the names the gamepad reader reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "bindings/bindings.hpp"
#include "gamepad/gamepad.hpp"
#include "gamepad/names.hpp"
#include "keys/keys.hpp"
#include "persist/persist.hpp"
#include "toml_write/toml_write.hpp"
#include "uifw/gamepad.hpp"
#include "../common/temp_dir.hpp"

using namespace kivrel::bindings;
using emu_core::input::Button;
using kivrel_test::ScopedEnv;
using kivrel_test::TempDir;
using kivrel_test::write_file;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

std::string page() {
    std::string text = kivrel_test::read_file(fs::path(KIVREL_SOURCE_DIR) / "docs" / "bindings.md");
    // An empty or unreadable page is reported here, and every later search then fails on its own.
    EXPECT_FALSE(text.empty()) << "docs/bindings.md is missing";
    return text;
}

// The text under a "## " heading, up to the next one.
std::string section(const std::string& doc, const std::string& heading) {
    // The newline on each side means a heading on the doc's very first line is not found. It also
    // stops "Controls" from matching a longer heading such as "Controls more".
    std::string h = "\n## " + heading + "\n";
    size_t at = doc.find(h);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no section \"" << heading << "\"";
        return {};
    }
    at += h.size();
    size_t end = doc.find("\n## ", at);
    // The slice keeps the newline just before the next heading, or runs to the end when this is
    // the last section.
    return doc.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// The contents of the section's fenced blocks of one kind ("toml", "text"), in order.
Names blocks(const std::string& text, const std::string& kind) {
    Names out;
    std::string fence = "```" + kind + "\n";
    // Example: "```toml\na = 1\n```" gives "a = 1\n". Scanning stops at a fence that is never
    // closed, and the search resumes after each closing fence.
    for (size_t at = text.find(fence); at != std::string::npos; at = text.find(fence, at)) {
        at += fence.size();
        size_t end = text.find("```", at);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end - at));
        at = end + 3;
    }
    return out;
}

// The names in backticks, in order: a code span opens with a run of backticks and closes with
// a run as long (``` `` ` `` ``` is the backtick), one blank inside each end dropped.
Names ticked(const std::string& cell) {
    Names out;
    // Trace of "`` ` ``": the opening run is two backticks, so from = 2. The first run of exactly
    // two after that starts at 5, giving " ` ", which trims to "`".
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
        size_t from = cell.find_first_not_of('`', at);
        if (from == std::string::npos) break;
        const std::string fence(from - at, '`');
        size_t end = from, after = from;
        // A run longer or shorter than the opening one does not close the span. The search goes on
        // past the whole run, and a wrong run that reaches the end of the cell leaves the span
        // unclosed.
        while ((end = cell.find(fence, after)) != std::string::npos) {
            after = cell.find_first_not_of('`', end);
            if ((after == std::string::npos ? cell.size() : after) - end == fence.size()) break;
            if (after == std::string::npos) end = std::string::npos;
            if (end == std::string::npos) break;
        }
        // An unclosed span ends the scan, and the names found before it are still returned.
        if (end == std::string::npos) break;
        std::string name = cell.substr(from, end - from);
        // A blank is dropped only when both ends have one, so "` a`" stays " a".
        if (name.size() >= 2 && name.front() == ' ' && name.back() == ' ') name = name.substr(1, name.size() - 2);
        out.push_back(name);
        at = end + fence.size();
    }
    return out;
}

// The body rows of the section's table, each cell as its ticked names.
std::vector<std::vector<Names>> rows(const std::string& text) {
    std::vector<std::vector<Names>> out;
    size_t line_no = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Any line not starting with a bar resets the count, so each table's header and rule are
        // skipped. Rows of several tables in one section come out as a single list.
        if (line.rfind("|", 0) != 0) {
            line_no = 0;
            continue;
        }
        if (line_no++ < 2) continue;  // header and rule
        std::vector<Names> cells;
        // Cells are cut between bars, starting after the leading one. Text after the last bar is
        // dropped, and a cell without backticks becomes an empty name list.
        for (size_t c = 1; c < line.size();) {
            size_t bar = line.find('|', c);
            if (bar == std::string::npos) break;
            cells.push_back(ticked(line.substr(c, bar - c)));
            c = bar + 1;
        }
        out.push_back(std::move(cells));
    }
    return out;
}

Names sorted(Names v) {
    std::sort(v.begin(), v.end());
    return v;
}

// "input = control" lines in byte order, for readable differences.
template <class Map>
Names lines(const Map& map) {
    Names out;
    for (const auto& [input, value] : map) out.push_back(input + " = " + value.to_string());
    // Sorting removes any dependence on the map's order and lets gtest show differences line by
    // line.
    return sorted(out);
}

void expect_same(const Bindings& got, const Bindings& want) {
    EXPECT_EQ(lines(got.keys), lines(want.keys)) << "[keys]";
    EXPECT_EQ(lines(got.gamepad), lines(want.gamepad)) << "[gamepad]";
    // Extra per-pad tables in got show up only through this size check, since the loop below walks
    // want's ids.
    EXPECT_EQ(got.gamepads.size(), want.gamepads.size()) << "[gamepads]";
    for (const auto& [id, map] : want.gamepads) {
        auto it = got.gamepads.find(id);
        // ASSERT_NE returns from expect_same only, so the calling test goes on to its later
        // checks.
        ASSERT_NE(it, got.gamepads.end()) << "[gamepads." << id << "]";
        EXPECT_EQ(lines(it->second), lines(map)) << "[gamepads." << id << "]";
    }
    EXPECT_EQ(lines(got.hotkeys), lines(want.hotkeys)) << "[hotkeys]";
    EXPECT_EQ(got.turbo_frames, want.turbo_frames) << "[turbo]";
}

// Must be the same id as the page example's [gamepads.…] table header.
const std::string PAD = "030000005e0400008e02000014010000";

// What the page's full example says it does to the defaults.
Bindings full_example_result() {
    using B = Button;
    // A default-constructed Bindings holds the built-in defaults, and the example's effect is
    // applied on top of them.
    Bindings b;
    auto& k = b.keys;
    // These keys lose their default controls, and k is then given B again.
    for (auto key : {"k", "j", "tab", "b"}) k.erase(key);
    k["l"] = k["enter"] = Held::of(B::A);
    k["k"] = Held::of(B::B);
    k["o"] = Held::turbo(B::A);
    k["p"] = Held::turbo(B::B);
    k["f"] = Held::make(HeldKind::FastForward);
    k["1"] = k["!"] = Held::make(HeldKind::SlowMotion);
    k["t"] = Held::make(HeldKind::Touch);

    auto& g = b.gamepad;
    g["South"] = Held::of(B::A);
    g["East"] = Held::of(B::B);
    g["West"] = Held::of(B::X);
    g["North"] = Held::of(B::Y);
    g["RightThumb"] = Held::turbo(B::A);
    // The per-pad table is copied after the [gamepad] changes, so it inherits them as well as its
    // own trigger bindings.
    ControlMap pad = g;
    pad["LeftTrigger"] = pad["LeftTrigger2"] = Held::of(B::L);
    pad["RightTrigger"] = pad["RightTrigger2"] = Held::of(B::R);
    b.gamepads[PAD] = pad;

    b.hotkeys["North"] = Hotkey::of(HotkeyAction::Reset);
    b.hotkeys["West"] = Hotkey::of(HotkeyAction::ToggleSlowMotion);
    b.hotkeys["Mode"] = Hotkey::of(HotkeyAction::FullScreen);
    // LeftTrigger2 is both L in the pad's table and a rewind hotkey, and both must hold.
    b.hotkeys["LeftTrigger2"] = Hotkey::of(Held::make(HeldKind::Rewind));
    b.turbo_frames = 2;
    return b;
}

// A home of its own, with the settings folder in its default place.
struct Home {
    // Members are built in declaration order, so dir exists before HOME points at it. HOME is
    // replaced and KIVREL_HOME and XDG_CONFIG_HOME are unset for the struct's lifetime, so
    // default_path() resolves under this temporary home.
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv kivrel_home{"KIVREL_HOME", std::nullopt};
    ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};

    // The page names the global file as the app finds it.
    fs::path global_file(const std::string& doc) const {
        // Both the page's wording and default_path() must agree on the location.
        EXPECT_NE(doc.find("`~/.config/kivrel/bindings.toml`"), std::string::npos);
        fs::path p = dir / ".config/kivrel/bindings.toml";
        EXPECT_EQ(default_path(), p);
        return p;
    }
    // Game.nds's own bindings file, by the session's naming; the page calls it Game.bindings.toml.
    fs::path game_file() const {
        // An empty game file is written so that GameFiles::of has a real path to derive the base
        // name from.
        fs::path game = write_file(dir / "games/Game.nds", "");
        fs::path p = kivrel::persist::GameFiles::named(kivrel::persist::GameFiles::of(game).base, "bindings.toml");
        EXPECT_EQ(p.filename(), "Game.bindings.toml");
        return p;
    }
};

}  // namespace

TEST(BindingsDoc, FullExampleChangesWhatItSays) {
    std::string doc = page();
    Names examples = blocks(section(doc, "A full example"), "toml");
    ASSERT_EQ(examples.size(), 1u);
    // Each table header must appear, so this one test covers every table the reader knows.
    for (auto table : {"[keys]", "[gamepad]", "[gamepads.", "[hotkeys]", "[turbo]"})
        EXPECT_NE(examples[0].find(table), std::string::npos) << "the full example sets no " << table;

    Home home;
    write_file(home.global_file(doc), examples[0]);
    // load_global reads from the default location, which is why the file goes exactly where
    // global_file put it.
    Loaded loaded = load_global();
    ASSERT_FALSE(loaded.problem) << *loaded.problem;
    expect_same(loaded.bindings, full_example_result());
}

// The README's short example, read from the README, does what its sentence says.
TEST(BindingsDoc, ReadmeExampleMovesAToLAndEnterAndFreesK) {
    std::string readme = kivrel_test::read_file(fs::path(KIVREL_SOURCE_DIR) / "README.md");
    std::string text = section(readme, "Bindings");
    // The README must point to the page, and its example is then read like the page's.
    EXPECT_NE(text.find("docs/bindings.md"), std::string::npos) << "the README sends the reader to the page";
    Names examples = blocks(text, "toml");
    ASSERT_EQ(examples.size(), 1u);

    Home home;
    write_file(home.global_file(readme), examples[0]);
    Loaded loaded = load_global();
    ASSERT_FALSE(loaded.problem) << *loaded.problem;
    Bindings want;
    want.keys.erase("k");
    want.keys["l"] = want.keys["enter"] = Held::of(Button::A);
    expect_same(loaded.bindings, want);
}

TEST(BindingsDoc, PerGameExampleChangesOnlyWhatItNames) {
    std::string doc = page();
    Names global = blocks(section(doc, "A full example"), "toml");
    Names own = blocks(section(doc, "The per-game file"), "toml");
    ASSERT_EQ(global.size(), 1u);
    ASSERT_EQ(own.size(), 1u);

    Home home;
    write_file(home.global_file(doc), global[0]);
    Loaded start = load_global();
    ASSERT_FALSE(start.problem) << *start.problem;
    // The per-game example is overlaid on the global example's result, not on the defaults.
    Loaded game = overlay_game(start.bindings, write_file(home.game_file(), own[0]));
    ASSERT_FALSE(game.problem) << *game.problem;

    Bindings want = start.bindings;
    Held blow = Held::make(HeldKind::Blow);
    want.keys["m"] = blow;
    want.gamepad["Mode"] = blow;
    // Expected because a [gamepad] entry in the game file also changes every per-pad table copied
    // from the global file.
    for (auto& [id, map] : want.gamepads) map["Mode"] = blow;  // [gamepad] reaches the pad's own table
    want.turbo_frames = 5;
    expect_same(game.bindings, want);
}

TEST(BindingsDoc, WrongFileGivesTheNoticesShown) {
    std::string doc = page();
    std::string text = section(doc, "When a file is wrong");
    Names bad = blocks(text, "toml");
    Names shown = blocks(text, "text");
    ASSERT_EQ(bad.size(), 1u);
    ASSERT_EQ(shown.size(), 1u);

    Home home;
    write_file(home.global_file(doc), bad[0]);
    // The same bad text goes into both files. The text block shown must be the global problem,
    // then the game's, each ending in a newline.
    fs::path own = write_file(home.game_file(), bad[0]);
    Loaded global = load_global();
    Loaded game = overlay_game(Bindings{}, own);
    ASSERT_TRUE(global.problem && game.problem);
    EXPECT_EQ(shown[0], *global.problem + "\n" + *game.problem + "\n");
}

TEST(BindingsDoc, ControlAndHotkeyTablesMatchTheReaderAndTheDefaults) {
    std::string doc = page();
    const Bindings defaults;
    std::vector<Held> documented;
    for (const auto& row : rows(section(doc, "Controls"))) {
        // Controls columns are: names, description, default keys, default pad inputs.
        ASSERT_EQ(row.size(), 4u);
        for (const auto& name : row[0]) {
            auto held = Held::parse(name);
            ASSERT_TRUE(held.ok()) << name;
            documented.push_back(*held);
        }
        // A row naming several controls gets only the name parsing above. Its defaults are not
        // compared.
        if (row[0].size() != 1) continue;  // turbo_a … turbo_zr, none bound by default
        Held held = documented.back();
        // keys_for is compared unsorted, so it must give its keys in the same order as sorted
        // text.
        EXPECT_EQ(sorted(row[2]), defaults.keys_for(held)) << "default keys of " << row[0][0];
        Names pad;
        for (const auto& [input, control] : defaults.gamepad)
            if (control == held) pad.push_back(input);
        EXPECT_EQ(sorted(row[3]), sorted(pad)) << "default pad inputs of " << row[0][0];
    }
    auto has = [&](Held h) { return std::find(documented.begin(), documented.end(), h) != documented.end(); };
    // Every button must be documented, plus turbo A and each of the six listed control kinds.
    for (int b = 0; b < emu_core::input::BUTTON_COUNT; ++b)
        EXPECT_TRUE(has(Held::of(static_cast<Button>(b)))) << emu_core::input::name(static_cast<Button>(b));
    EXPECT_TRUE(has(Held::turbo(Button::A)));
    for (auto kind : {HeldKind::FastForward, HeldKind::SlowMotion, HeldKind::Rewind, HeldKind::Touch,
                      HeldKind::Blow, HeldKind::TiltGently})
        EXPECT_TRUE(has(Held::make(kind))) << Held::make(kind).to_string();

    Names actions;
    for (const auto& row : rows(section(doc, "Hotkeys"))) {
        ASSERT_FALSE(row.empty());
        ASSERT_EQ(row[0].size(), 1u);
        actions.push_back(row[0][0]);
    }
    Names all;
    for (int a = 0; a < HOTKEY_ACTION_COUNT; ++a) all.emplace_back(name(static_cast<HotkeyAction>(a)));
    // The table must list every action exactly once and in the enum's order, because the
    // comparison is of vectors.
    EXPECT_EQ(actions, all);
}

TEST(BindingsDoc, GamepadTableMatchesThePadReaderAndTheDefaults) {
    std::string doc = page();
    const Bindings defaults;
    std::set<std::string> documented;
    for (const auto& row : rows(section(doc, "Gamepad input names"))) {
        ASSERT_EQ(row.size(), 4u);
        ASSERT_EQ(row[0].size(), 1u);
        const std::string& input = row[0][0];
        documented.insert(input);
        auto control = defaults.gamepad.find(input);
        // Columns 2 and 3 hold the input's default control and default hotkey, and each must be
        // empty when there is none.
        EXPECT_EQ(row[2], control == defaults.gamepad.end() ? Names{} : Names{control->second.to_string()}) << input;
        auto hotkey = defaults.hotkeys.find(input);
        EXPECT_EQ(row[3], hotkey == defaults.hotkeys.end() ? Names{} : Names{hotkey->second.to_string()}) << input;
    }
    // The reverse check: no default input or hotkey may be left out of the table.
    for (const auto& [input, control] : defaults.gamepad) EXPECT_TRUE(documented.count(input)) << input;
    for (const auto& [input, hotkey] : defaults.hotkeys) EXPECT_TRUE(documented.count(input)) << input;

    // Every button and axis SDL may report, through the app's SDL facility and the gamepad thread.
    auto sink = std::make_shared<uifw::GamepadSink>();
    auto event = [](uifw::GamepadEvent::Kind kind) {
        uifw::GamepadEvent e;
        e.kind = kind;
        e.instance = 1;
        return e;
    };
    sink->push(event(uifw::GamepadEvent::Kind::Added));
    // Pad instance 1 is added, then 32 button presses and six axes each sent full positive, full
    // negative and centred. close() lets the facility run dry.
    for (int b = 0; b < 32; ++b) {
        auto e = event(uifw::GamepadEvent::Kind::ButtonDown);
        e.button = b;
        sink->push(e);
    }
    for (int axis = 0; axis < 6; ++axis)
        for (int16_t value : {int16_t(32767), int16_t(-32767), int16_t(0)}) {
            auto e = event(uifw::GamepadEvent::Kind::Axis);
            e.axis = axis;
            e.value = value;
            sink->push(e);
        }
    sink->close();

    namespace gp = kivrel::gamepad;
    struct Seen {
        std::optional<gp::PadReceiver> rx;
        std::set<std::string> inputs;
    } seen;
    // The SDL facility, which takes what the thread sent and lets it end once the sink is drained.
    struct Drained : gp::Facility {
        std::unique_ptr<gp::Facility> sdl;
        Seen& seen;
        Drained(std::unique_ptr<gp::Facility> sdl, Seen& seen) : sdl(std::move(sdl)), seen(seen) {}
        // The requested wait is ignored and the real facility is polled with none. Events already
        // sent are collected before the receiver is dropped, so none are lost.
        std::optional<gp::FacilityEvent> wait(std::chrono::milliseconds) override {
            auto e = sdl->wait(std::chrono::milliseconds(0));
            if (!e) {
                while (auto sent = seen.rx->try_recv())
                    if (auto* i = std::get_if<gp::PadEvent::Input>(&sent->kind)) seen.inputs.insert(i->input);
                seen.rx.reset();
            }
            return e;
        }
    };
    auto [tx, rx] = emu_core::channel<gp::PadEvent>();
    seen.rx.emplace(std::move(rx));
    // The inputs are read right after run returns, so everything the thread sent has been gathered
    // by Drained by then.
    gp::run(std::move(tx), [&]() -> emu_core::Result<std::unique_ptr<gp::Facility>, std::string> {
        auto sdl = gp::sdl_opener(sink, std::nullopt)();
        if (!sdl) return emu_core::err(sdl.error());
        return std::unique_ptr<gp::Facility>(std::make_unique<Drained>(std::move(*sdl), seen));
    });
    // Six-button pads' C and Z are documented names SDL never reports.
    std::set<std::string> reported = documented;
    // erase returning 1 also proves C and Z were in the table.
    for (const char* never : {"C", "Z"}) EXPECT_EQ(reported.erase(never), 1u) << never;
    EXPECT_EQ(seen.inputs, reported);

    // The reader takes exactly the documented names, in any letter case.
    std::set<std::string> taken(kivrel::gamepad::INPUT_NAMES.begin(), kivrel::gamepad::INPUT_NAMES.end());
    EXPECT_EQ(taken, documented);
    // One array binds every documented name, lowercased, to x. TOML allows the trailing comma this
    // loop leaves.
    std::string file = "[gamepad]\nx = [";
    for (const auto& input : documented) {
        std::string lower = input;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        file += kivrel::toml_write::quoted(lower) + ", ";
    }
    file += "]\n";
    auto read = Bindings::overlay(defaults, file);
    ASSERT_TRUE(read.ok()) << read.error().message();
    // Each name is looked up in its documented letter case, so the reader must store names in that
    // case whatever case the file used.
    for (const auto& input : documented) EXPECT_EQ(read->gamepad.at(input), Held::of(Button::X)) << input;
}

// The listed key names, written in capitals, go through the real reader at the real place to the
// keys they name; the names the page gives as matching no key are told.
TEST(BindingsDoc, KeyNamesAreTakenInAnyLetterCase) {
    std::string doc = page();
    std::string text = section(doc, "Key names");
    Names listed;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Only list items and their indented continuations are read, and a line may give several
        // names.
        if (line.rfind("- ", 0) == 0 || line.rfind("  ", 0) == 0)  // the list's items and their continuations
            for (auto& name : ticked(line)) listed.push_back(name);
    }
    // Spot checks that the list was parsed fully enough to include letters, digits, punctuation,
    // named keys and non-ASCII names.
    for (auto name : {"a", "z", "0", "9", "`", "\\", "/", "?", "\"", "space", "pageup", "f24", "shift", "\xc3\xa9", "\xc3\x9f"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;

    // Capitals where a letter has one (ß has none of one character).
    auto capital = [](const std::string& name) {
        std::string up = kivrel::keys::to_upper(name);
        // A one-character name whose capital is not one character (such as "SS") is kept as it is.
        return kivrel::keys::char_count(name) == 1 && kivrel::keys::char_count(up) != 1 ? name : up;
    };
    std::string file = "[keys]\nturbo_x = [";
    for (const auto& name : listed) file += kivrel::toml_write::quoted(capital(name)) + ", ";
    file += "]\n";
    Home home;
    write_file(home.global_file(doc), file);
    Loaded loaded = load_global();
    ASSERT_FALSE(loaded.problem) << *loaded.problem;
    // Every listed name was given in capitals in the file, yet it must map back to turbo X under
    // its own spelling.
    for (const auto& name : listed) EXPECT_EQ(loaded.bindings.key_action(name), Held::turbo(Button::X)) << name;

    size_t sentence = text.find("matches no key");
    ASSERT_NE(sentence, std::string::npos);
    // The unknown names are the ticked ones from "matches no key" up to the next full stop.
    Names unknown = ticked(text.substr(sentence, text.find('.', sentence) - sentence));
    ASSERT_FALSE(unknown.empty());
    for (const auto& name : unknown) {
        // Each unknown name gets a fresh global file. A single unknown key must make the whole
        // file fall back to the defaults with this exact message.
        write_file(home.global_file(doc), "[keys]\na = [" + kivrel::toml_write::quoted(name) + "]\n");
        EXPECT_EQ(load_global().problem,
                  "unknown key " + kivrel::toml_write::quoted(name) + " in bindings; using default bindings");
    }
}

// The unknown-name messages of the page's table are the reader's.
TEST(BindingsDoc, UnknownNameMessagesAreTheReaders) {
    int checked = 0;
    for (const auto& row : rows(section(page(), "When a file is wrong"))) {
        ASSERT_EQ(row.size(), 2u);
        ASSERT_EQ(row[1].size(), 1u);
        const std::string& message = row[1][0];
        // Only messages starting with one of these prefixes are checked. Each is reproduced by
        // binding a to the extracted name in the matching table.
        for (auto [prefix, table] : {std::pair{"unknown key \"", "keys"}, std::pair{"unknown gamepad input \"", "gamepad"}}) {
            if (message.rfind(prefix, 0) != 0) continue;
            size_t from = std::string(prefix).size();
            // The name ends at the first quote after the prefix.
            std::string name = message.substr(from, message.find('"', from) - from);
            auto read = Bindings::overlay(Bindings{}, fmt::format("[{}]\na = [\"{}\"]\n", table, name));
            ASSERT_FALSE(read.ok()) << message;
            EXPECT_EQ(read.error().message(), message);
            ++checked;
        }
    }
    // Exactly two rows of the table must carry such messages, so none can go unchecked.
    EXPECT_EQ(checked, 2);
}
