/*
 * Tests the library view through a test fixture: the text helpers for relative times, system lines
 * and line breaking, then the model's platform choices and search, keyboard handling, removal with
 * undo and saving, the kept shown list, layout sizes and importing. Most tests build a Fixture
 * from games and a window size, then act through `key`, or through `with`, which runs a lambda on
 * the view and its context and returns the lambda's result. `events()` lists what the view has
 * reported so far. Layout tests send probe output to a temporary folder and must set the folder
 * back to nullopt before they end.
 */
#include "fixture.hpp"

namespace {

TEST(LibraryText, AgoAtItsBoundaries) {
    using namespace std::chrono;
    // A fixed instant keeps every case independent of the real clock; each case subtracts its age
    // in seconds from it.
    auto now = system_clock::time_point(seconds(100'000'000));
    // Cases sit on both sides of each boundary: 3599 s is still "59 min ago" while 3600 s is "1
    // hour ago", and 604799 s is "6 days ago" while 604800 s is "last week". A negative age, a
    // time after now, reads as "just now".
    const std::vector<std::pair<long long, std::string>> cases = {
        {0, "just now"}, {59, "just now"}, {60, "1 min ago"}, {3599, "59 min ago"}, {3600, "1 hour ago"},
        {7199, "1 hour ago"}, {7200, "2 hours ago"}, {86399, "23 hours ago"}, {86400, "yesterday"},
        {172800, "2 days ago"}, {604799, "6 days ago"}, {604800, "last week"}, {1209600, "2 weeks ago"},
        {5183999, "8 weeks ago"}, {5184000, "2 months ago"}, {31535999, "12 months ago"},
        {31536000, "over a year ago"}, {-60, "just now"},
    };
    // The age is streamed into the failure message so a failing case names its seconds.
    for (const auto& [s, text] : cases) EXPECT_EQ(lv::draw::ago(now - seconds(s), now), text) << s;
}

TEST(LibraryText, SystemLineNamesARandomizedRun) {
    Game g = game("A", Platform::Nds, "/g/a.nds");
    EXPECT_EQ(lv::draw::system_line(g), "Nintendo DS");
    // A Randomized record on its own leaves the line unchanged; only the record's on flag, set
    // below, adds the suffix.
    g.randomized = kivrel::library::Randomized{"/h/a (Random 1).nds", std::nullopt, 1, false};
    EXPECT_EQ(lv::draw::system_line(g), "Nintendo DS");
    g.randomized->on = true;
    EXPECT_EQ(lv::draw::system_line(g), "Nintendo DS · Randomized");
}

// Surrounding spaces are trimmed and blank input gives an empty string. With 80 as the fourth
// argument the long title needs more than three lines, so a limit of 3 gives exactly two newlines
// and an ellipsis that follows a word directly, never after a space. A limit of 1 gives a single
// line, and SIZE_MAX wraps freely with no ellipsis.
TEST(LibraryText, BrokenLinesKeepsToTheLimit) {
    uifw::TextSystem texts;
    EXPECT_EQ(lv::draw::broken_lines("  Zelda  ", 3, texts, 200, 600), "Zelda");
    EXPECT_EQ(lv::draw::broken_lines("   ", 3, texts, 200, 600), "");
    std::string long_title = "The Legend of the Very Long Title That Goes On and On Forever";
    std::string three = lv::draw::broken_lines(long_title, 3, texts, 80, 600);
    EXPECT_EQ(std::count(three.begin(), three.end(), '\n'), 2);
    EXPECT_TRUE(three.ends_with("…"));
    EXPECT_EQ(three.find(" …"), std::string::npos);
    std::string one = lv::draw::broken_lines(long_title, 1, texts, 80, 600);
    EXPECT_EQ(one.find('\n'), std::string::npos);
    std::string all = lv::draw::broken_lines(long_title, SIZE_MAX, texts, 80, 600);
    EXPECT_FALSE(all.ends_with("…"));
    EXPECT_GT(std::count(all.begin(), all.end(), '\n'), 2);
}

// No choices are offered when every game shares one platform. Otherwise nullopt, meaning all
// platforms, comes first, then the platforms in a fixed order (N3ds, Gba, Gb here) that ignores
// the order of the games.
TEST(LibraryModel, PlatformChoicesAreOrderedAndNeedTwoPlatforms) {
    using Opt = std::optional<Platform>;
    // Each call builds its own fixture, so the two cases share no state.
    auto choices = [](std::vector<Game> games) {
        Fixture f(std::move(games), {800, 600});
        return f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.choices(); });
    };
    EXPECT_TRUE(choices({game("a", Platform::Gb, "/a"), game("b", Platform::Gb, "/b")}).empty());
    EXPECT_EQ(choices({game("a", Platform::Gb, "/a"), game("b", Platform::N3ds, "/b"), game("c", Platform::Gba, "/c")}),
              (std::vector<Opt>{std::nullopt, Platform::N3ds, Platform::Gba, Platform::Gb}));
}

TEST(LibraryModel, SearchTrimsFoldsCaseAndSortsStably) {
    Fixture f({game("beta", Platform::Gb, "/1"), game("Alpha", Platform::Gba, "/2"), game("ALPHA", Platform::Gb, "/3"),
               game("Pokémon", Platform::Gb, "/4")},
              {800, 600});
    // Titles sort without regard to case, and the equal "Alpha" and "ALPHA" keep their library
    // order, which shows the sort is stable.
    EXPECT_EQ(f.shown_titles(), (std::vector<std::string>{"Alpha", "ALPHA", "beta", "Pokémon"}));
    // The typed text is " AL ", which is trimmed and matched without case; the key name "x" plays
    // no part, only the text is typed.
    for (auto ch : {" ", "A", "L", " "}) f.key("x", std::string(ch));
    EXPECT_EQ(f.shown_titles(), (std::vector<std::string>{"Alpha", "ALPHA"}));
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { v.search = "pokemon"; return 0; });
    EXPECT_TRUE(f.shown_titles().empty());  // no accent folding
    // Clearing the search and choosing Gba leaves the one GBA title, so the platform filter works
    // on its own.
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.search.clear(); v.set_platform(Platform::Gba, cx); return 0; });
    EXPECT_EQ(f.shown_titles(), (std::vector<std::string>{"Alpha"}));
}

TEST(LibraryKeys, MovesTypingEscapeAndTab) {
    std::vector<Game> games;
    // The games are a, b and c on Gb, d and e on Gba, and z on Nds, at paths /0 to /5.
    for (int i = 0; i < 5; ++i) games.push_back(game(std::string(1, char('a' + i)), i < 3 ? Platform::Gb : Platform::Gba, "/" + std::to_string(i)));
    games.push_back(game("z", Platform::Nds, "/5"));
    // With two columns the rows are /0 /1, /2 /3 and /4 /5. Down from /0 gives /2; Right twice
    // goes /3 then /4, so Right wraps to the next row; Down on the last row and Right on the last
    // tile keep the choice.
    Fixture f(games, {284, 600});  // two columns
    auto chosen = [&] { return f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.chosen->string(); }); };
    EXPECT_EQ(chosen(), "/0");
    // Up on the first row still counts as handled even though the choice stays on /0.
    EXPECT_TRUE(f.key("up"));
    EXPECT_EQ(chosen(), "/0");
    f.key("down");
    EXPECT_EQ(chosen(), "/2");
    f.key("right");
    f.key("right");
    EXPECT_EQ(chosen(), "/4");
    f.key("down");
    f.key("down");
    EXPECT_EQ(chosen(), "/4");  // last row stays
    f.key("right");
    f.key("right");
    EXPECT_EQ(chosen(), "/5");  // last tile stays

    // Space types, Enter plays, a held Enter does nothing.
    EXPECT_TRUE(f.key("space", " "));
    // Enter plays /0 rather than /5, the tile chosen before the space was typed, because typing
    // moved the choice back to the first shown game.
    EXPECT_TRUE(f.key("enter"));
    // The fourth argument marks a held key, which is still consumed but starts no second play.
    EXPECT_TRUE(f.key("enter", std::nullopt, {}, true));
    auto ev = f.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], lv::LibraryEvent::play("/0"));
    // Escape clears the search and keeps the field active; a second one deactivates it.
    f.key("escape");
    EXPECT_TRUE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.search.empty() && v.search_active; }));
    f.key("escape");
    EXPECT_FALSE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.search_active; }));
    // A control character is not typed; ctrl keys are not used.
    EXPECT_FALSE(f.key("x", std::string("\x7f")));
    uifw::Modifiers ctrl;
    ctrl.control = true;
    // A control-modified letter is neither typed nor handled.
    EXPECT_FALSE(f.key("a", std::nullopt, ctrl));

    // Tab cycles All -> DS -> GBA -> GB -> All; Shift-Tab goes back.
    auto plat = [&] { return f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.platform; }); };
    // Four Tabs walk the three choices and come back to nullopt, which shows the cycle wraps
    // around.
    std::vector<std::optional<Platform>> seen;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(f.key("tab"));
        seen.push_back(plat());
    }
    EXPECT_EQ(seen, (std::vector<std::optional<Platform>>{Platform::Nds, Platform::Gba, Platform::Gb, std::nullopt}));
    uifw::Modifiers shift;
    shift.shift = true;
    // Shift-Tab from nullopt goes back and wraps to the last platform choice.
    f.key("tab", std::nullopt, shift);
    EXPECT_EQ(plat(), Platform::Gb);
}

TEST(LibraryKeys, TabIsUnusedWithOnePlatform) {
    Fixture f({game("a", Platform::Gb, "/a"), game("b", Platform::Gb, "/b")}, {800, 600});
    // A single platform gives no choices, so Tab is reported as unused.
    EXPECT_FALSE(f.key("tab"));
}

TEST(LibraryKeys, MenuClosesThenTheKeyActs) {
    Fixture f({game("a", Platform::Gb, "/a"), game("b", Platform::Gb, "/b")}, {800, 600});
    // The menu opens for /b while the choice is then moved to /a, so the Enter below shows that
    // the key acts on the menu's game and not on the chosen one.
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.open_menu("/b", {10, 10}, cx); return 0; });
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { v.chosen = fs::path("/a"); return 0; });
    EXPECT_TRUE(f.key("enter"));  // plays the menu's game
    ASSERT_EQ(f.events().size(), 1u);
    EXPECT_EQ(f.events()[0], lv::LibraryEvent::play("/b"));
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.open_menu("/b", {10, 10}, cx); return 0; });
    EXPECT_TRUE(f.key("enter", std::nullopt, {}, true));  // a held Return only closes it
    EXPECT_EQ(f.events().size(), 1u);
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.open_menu("/b", {10, 10}, cx); return 0; });
    // A typed key closes the menu and is then typed into the search, as the check below confirms.
    EXPECT_TRUE(f.key("a", "a"));
    EXPECT_TRUE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return !v.menu && v.search == "a"; }));
}

TEST(LibraryKeys, RemoveThenUndoPutsTheGameBack) {
    TempDir dir;
    fs::path file = dir.path() / "kivrel" / "library.toml";
    Fixture f({game("a", Platform::Gb, "/a.gb"), game("b", Platform::Gb, "/b.gb"), game("c", Platform::Gb, "/c.gb")},
              {800, 600}, file);
    // Removal saves in the background, so the app is run until parked before the file is read.
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.remove("/b.gb", cx); return 0; });
    f.t.run_until_parked();
    EXPECT_EQ(f.shown_titles(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(read_file(file).find("/b.gb"), std::string::npos);
    ASSERT_FALSE(f.events().empty());
    EXPECT_TRUE(f.events().back().text.starts_with("Removed b from the library · "));
    uifw::Modifiers cmd;
    cmd.control = true;
    uifw::Modifiers cmd_shift = cmd;
    cmd_shift.shift = true;
    // Control-Shift-Z is not undo and is reported as unused.
    EXPECT_FALSE(f.key("z", std::nullopt, cmd_shift));
    // Control-Z puts the game back at its old index, as the order a, b, c below shows, and the
    // library is saved again.
    EXPECT_TRUE(f.key("z", std::nullopt, cmd));
    EXPECT_EQ(f.events().back(), lv::LibraryEvent::toast("Put b back in the library"));
    auto order = f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
        std::vector<std::string> out;
        for (const auto& g : v.library.games()) out.push_back(g.title);
        return out;
    });
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_NE(read_file(file).find("/b.gb"), std::string::npos);
    // Only the last removal is kept, so a second undo finds nothing and is reported as unused.
    EXPECT_FALSE(f.key("z", std::nullopt, cmd));  // nothing kept any more

    // Put back where the library cannot be saved: the one notice tells both, as a failure.
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.remove("/b.gb", cx); return 0; });
    f.t.run_until_parked();  // the removal's save is written
    // Putting a file where the library's folder was makes every later save fail.
    fs::remove_all(file.parent_path());
    std::ofstream(file.parent_path()) << "a file where the folder was";
    EXPECT_TRUE(f.key("z", std::nullopt, cmd));
    const lv::LibraryEvent told = f.events().back();
    EXPECT_TRUE(told.text.starts_with("Put b back in the library · Cannot save the library to ")) << told.text;
    EXPECT_EQ(told.notice, kivrel::ui::NoticeKind::Failure);
    EXPECT_TRUE(told.long_notice);

    // So is a removal there: its answer first, with the failure, never the failure alone before it.
    const size_t before = f.events().size();
    f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.remove("/b.gb", cx); return 0; });
    f.t.run_until_parked();  // the removal's save is tried
    // Exactly one new event shows that the save failure is folded into the removal's notice rather
    // than reported apart from it.
    ASSERT_EQ(f.events().size(), before + 1);
    const lv::LibraryEvent removed = f.events().back();
    EXPECT_TRUE(removed.text.starts_with("Removed b from the library · ")) << removed.text;
    EXPECT_NE(removed.text.find(" puts it back · Cannot save the library to "), std::string::npos) << removed.text;
    EXPECT_EQ(removed.notice, kivrel::ui::NoticeKind::Failure);
    EXPECT_TRUE(removed.long_notice);
}

// The view keeps its shown list, the chosen game's place and the last played game between
// drawings: each change below is seen by the next drawing and the next key.
TEST(LibraryKeys, KeptListFollowsEveryChange) {
    using View = lv::LibraryView;
    using Cx = lv::LibraryView::Cx;
    // Each case gives the titles shown after its change, the chosen path, the chosen path after
    // one more Right, and the title of the last played game if there is one.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::vector<std::string> shown;
        fs::path chosen;
        fs::path after_right;
        std::optional<std::string> last_played = std::nullopt;
    };
    // Runs a change inside the view and then calls notify, so the next drawing sees the change.
    auto in_view = [](std::function<void(View&, Cx&)> f) {
        return [f](Fixture& fx) {
            fx.with([&](View& v, Cx& cx) {
                f(v, cx);
                cx.notify();
                return 0;
            });
        };
    };
    uifw::Modifiers control;
    control.control = true;
    const std::vector<Case> cases = {
        {"typed search", [](Fixture& fx) { fx.key("r", "r"); }, {"Bravo", "Charlie"}, "/b", "/c"},
        {"platform", in_view([](View& v, Cx& cx) { v.set_platform(Platform::Gb, cx); }), {"Alpha", "Charlie"}, "/a",
         "/c"},
        {"renamed in place", in_view([](View& v, Cx&) { v.library.edit(0, [](Game& g) { g.title = "Zulu"; }); }),
         {"Bravo", "Charlie", "Delta", "Zulu"}, "/b", "/c"},
        {"added by an import",
         [](Fixture& fx) {
             fx.with([](View& v, Cx& cx) {
                 v.import_worker = [](const fs::path&, const std::optional<fs::path>&,
                                      const std::vector<std::pair<uint32_t, fs::path>>&,
                                      const std::shared_ptr<lv::AddingProgress>&) {
                     return std::vector<lv::Imported>{game("Aaron", Platform::Nds, "/e")};
                 };
                 v.add_paths({"/e"}, cx);
                 return 0;
             });
             ASSERT_TRUE(fx.wait_for([](View& v, Cx&) { return v.adding.empty() && v.library.size() == 5; }));
         },
         {"Aaron", "Alpha", "Bravo", "Charlie", "Delta"}, "/e", "/a"},
        {"removed", in_view([](View& v, Cx& cx) { v.remove("/b", cx); }), {"Alpha", "Charlie", "Delta"}, "/c", "/d"},
        {"removed then put back",
         [control, in_view](Fixture& fx) {
             // Drawing between the removal and the undo lets the view take in the removal before
             // the game returns.
             in_view([](View& v, Cx& cx) { v.remove("/b", cx); })(fx);
             fx.t.draw();
             fx.key("z", std::nullopt, control);
         },
         {"Alpha", "Bravo", "Charlie", "Delta"}, "/b", "/c"},
        {"played", in_view([](View& v, Cx&) {
             // With the choice cleared, the view falls back to the last played game, so /a is
             // chosen and "Alpha" is last played.
             v.pictures[kivrel::library::path_key("/a")].played = std::chrono::system_clock::now();
             v.chosen.reset();
         }),
         {"Alpha", "Bravo", "Charlie", "Delta"}, "/a", "/b", "Alpha"},
        // Changes made to the library itself, as other parts of the program make them.
        {"appended past the storage", in_view([](View& v, Cx&) {
             std::vector<Game> more;
             // Sixty-four games added at once can move the library's storage, which the pointer
             // check below would catch in a stale kept list.
             for (int i = 0; i < 64; ++i) more.push_back(game("Echo " + std::to_string(i), Platform::Nds, "/e" + std::to_string(i)));
             v.library.append(std::move(more));
             // Removing from the highest index (67) down to 5 keeps each lower index valid and
             // leaves only "Echo 0" of the added games, at index 4.
             for (int i = 63; i > 0; --i) v.library.remove(4 + static_cast<size_t>(i));
         }),
         {"Alpha", "Bravo", "Charlie", "Delta", "Echo 0"}, "/b", "/c"},
        {"last game removed", in_view([](View& v, Cx&) { v.library.remove(3); }), {"Alpha", "Bravo", "Charlie"},
         "/b", "/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({game("Alpha", Platform::Gb, "/a"), game("Bravo", Platform::Gba, "/b"),
                   game("Charlie", Platform::Gb, "/c"), game("Delta", Platform::Gba, "/d")},
                  {800, 600});
        // One Right first makes /b chosen and puts the kept list and places into use before the
        // change is made.
        f.key("right");  // kept list, places and last played game in use
        ASSERT_EQ(f.with([](View& v, Cx&) { return v.chosen; }), fs::path("/b"));
        c.change(f);
        f.t.run_until_parked();
        f.t.draw();
        EXPECT_EQ(f.shown_titles(), c.shown);
        f.with([&](View& v, Cx&) {
            const Game* first = v.library.games().data();
            // Every shown pointer must point into the library's current storage; any that do not
            // are left from before the change.
            for (const Game* g : v.shown()) EXPECT_TRUE(g >= first && g < first + v.library.size());
            EXPECT_EQ(v.chosen, c.chosen);
            const Game* recent = v.last_played_game();
            EXPECT_EQ(recent ? std::optional<std::string>(recent->title) : std::nullopt, c.last_played);
            return 0;
        });
        f.key("right");
        EXPECT_EQ(f.with([](View& v, Cx&) { return v.chosen; }), c.after_right);
    }
}

struct LayoutCase {
    float width;
    float tile_width;
};

TEST(LibraryLayout, TilesFollowTheWindowWidth) {
    TempDir dir;
    kivrel::probe::detail::set_folder(dir.path().string());
    // Each case pairs a window width with the expected tile width, for example 151 gives 119 and
    // 80 gives 60; the tile height is always the width plus 40.
    const std::vector<LayoutCase> cases = {{151, 119}, {284, 120}, {1000, 128}, {80, 60}};
    for (const auto& c : cases) {
        Fixture f({game("a", Platform::Gb, "/a"), game("b", Platform::Gba, "/b")}, {c.width, 600});
        auto parts = probe_parts(dir.path() / "main.tsv");
        ASSERT_TRUE(parts.count("tile:0")) << c.width;
        // The third and fourth numbers of a probed part are compared with the expected tile width
        // and height.
        EXPECT_FLOAT_EQ(parts["tile:0"][2], c.tile_width) << c.width;
        EXPECT_FLOAT_EQ(parts["tile:0"][3], c.tile_width + 40) << c.width;
        EXPECT_TRUE(parts.count("button:play"));
        // The hero is absent because no game has been played.
        EXPECT_FALSE(parts.count("hero"));  // nothing played
    }
    kivrel::probe::detail::set_folder(std::nullopt);
}

TEST(LibraryLayout, EmptyPageTexts) {
    TempDir dir;
    kivrel::probe::detail::set_folder(dir.path().string());
    {
        // An empty library shows the empty page with its store and add buttons, and its hint stays
        // at most 320 wide.
        Fixture f({}, {800, 600});
        auto parts = probe_parts(dir.path() / "main.tsv");
        EXPECT_TRUE(parts.count("empty.title"));
        EXPECT_LE(parts["empty.hint"][2], 320);
        auto tree = f.t.dump_tree(f.t.window(f.h.id()));
        EXPECT_NE(tree.find("No games yet"), std::string::npos);
        EXPECT_NE(tree.find("Browse the Store"), std::string::npos);
        EXPECT_NE(tree.find("Add Games"), std::string::npos);
        EXPECT_NE(tree.find("Search: just type"), std::string::npos);
    }
    {
        Fixture f({game("a", Platform::Gb, "/a")}, {800, 399});
        // A search that matches nothing shows the no-match text instead of the empty-library page,
        // so no store button appears.
        f.key("q", "q");
        auto tree = f.t.dump_tree(f.t.window(f.h.id()));
        EXPECT_NE(tree.find("No games match"), std::string::npos);
        EXPECT_NE(tree.find("Press Escape to clear the search."), std::string::npos);
        EXPECT_EQ(tree.find("Browse the Store"), std::string::npos);
    }
    kivrel::probe::detail::set_folder(std::nullopt);
}

}  // namespace

namespace {

TEST(LibraryLayout, HeroHeightFollowsItsWidthAndNeedsRoom) {
    TempDir dir;
    kivrel::probe::detail::set_folder(dir.path().string());
    // window width, window height, hero height (0: no hero)
    const std::vector<std::array<float, 3>> cases = {
        {332, 600, 156}, {482, 600, 198}, {632, 600, 232}, {632, 467, 0}, {632, 468, 232}};
    for (const auto& c : cases) {
        Fixture f({game("a", Platform::Gb, "/a"), game("b", Platform::Gb, "/b")}, {c[0], c[1]});
        f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
            auto now = std::chrono::system_clock::now();
            v.pictures[kivrel::library::path_key("/a")].played = now;
            v.pictures[kivrel::library::path_key("/b")].played = now;  // equal times: the later game
            // Clearing the choice lets the view choose the last played game, which the check after
            // drawing expects to be /b.
            v.chosen.reset();
            cx.notify();
            return 0;
        });
        f.t.draw();
        auto parts = probe_parts(dir.path() / "main.tsv");
        if (c[2] == 0) {
            EXPECT_FALSE(parts.count("hero")) << c[0] << "x" << c[1];
            continue;
        }
        ASSERT_TRUE(parts.count("hero")) << c[0] << "x" << c[1];
        EXPECT_FLOAT_EQ(parts["hero"][2], c[0] - 32);
        EXPECT_FLOAT_EQ(parts["hero"][3], c[2]);
        EXPECT_TRUE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.chosen == fs::path("/b"); }));
    }
    kivrel::probe::detail::set_folder(std::nullopt);
}

}  // namespace

namespace {

// The import worker counts its calls and returns two games with one error message between them, so
// the test can check deduplication, the order of results and the combined notice.
TEST(LibraryAdding, SamePathTwiceIsOneImportAndResultsLandInOrder) {
    Fixture f({}, {800, 600});
    auto calls = std::make_shared<std::atomic<int>>(0);
    f.with([calls](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.import_worker = [calls](const fs::path& p, const std::optional<fs::path>&,
                                  const std::vector<std::pair<uint32_t, fs::path>>&,
                                  const std::shared_ptr<lv::AddingProgress>&) {
            ++*calls;
            std::vector<lv::Imported> out;
            out.emplace_back(game("one", Platform::Gb, (p / "one.gb").string()));
            out.emplace_back(std::string("cannot read two.gb"));
            out.emplace_back(game("three", Platform::Gba, (p / "three.gba").string()));
            return out;
        };
        // The same path twice in one call starts one import, and asking again while it is still
        // pending starts none.
        v.add_paths({"/drop/games.zip", "/drop/games.zip"}, cx);
        EXPECT_EQ(v.adding.size(), 1u);
        v.add_paths({"/drop/games.zip"}, cx);
        EXPECT_EQ(v.adding.size(), 1u);
        return 0;
    });
    // Waits up to 50 rounds of 10 ms for the import running off the main thread to finish.
    for (int i = 0; i < 50; ++i) {
        f.t.run_until_parked();
        if (f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.adding.empty(); })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(calls->load(), 1);
    auto titles = f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
        std::vector<std::string> out;
        for (const auto& g : v.library.games()) out.push_back(g.title);
        return out;
    });
    // Games land in the order the worker gave them; the error string adds no game.
    EXPECT_EQ(titles, (std::vector<std::string>{"one", "three"}));
    auto ev = f.events();
    // One notice tells what was added and what was not, long.
    ASSERT_EQ(ev.size(), 1u);
    // The notice is a Failure and long because one item was refused, even though two games were
    // added.
    EXPECT_EQ(ev[0], lv::LibraryEvent::toast("Added 2 games to the library · cannot read two.gb",
                                             kivrel::ui::NoticeKind::Failure, true));
    // The first game added is chosen; adding a path the library holds starts nothing.
    EXPECT_TRUE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        v.add_paths({"/drop/games.zip/one.gb"}, cx);
        return v.adding.empty() && v.chosen && v.chosen->filename() == "one.gb";
    }));
}

}  // namespace
