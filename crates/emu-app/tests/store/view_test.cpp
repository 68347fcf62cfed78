// The store view's model and drawing in a headless window.

#include <gtest/gtest.h>

#include <sstream>

#include "fake.hpp"
#include "kivrel_test/testroms.hpp"
#include "view_fixture.hpp"

using namespace store_test;
namespace fs = std::filesystem;

namespace {

st::Offer tagged(std::string slug, std::string title, std::string dev, std::vector<std::string> tags,
                 std::string description = "") {
    st::Offer o = make_offer(std::move(slug));
    o.title = std::move(title);
    o.developers = std::move(dev);
    o.tags = std::move(tags);
    o.description = std::move(description);
    return o;
}

std::vector<std::string> shown_slugs(ViewFixture& f) {
    return f.with([](sv::StoreView& v, sv::StoreView::Cx&) {
        std::vector<std::string> out;
        // The slugs come out in shown order, so a test also checks the order of the filtered
        // result and not only which offers pass.
        for (size_t i : v.shown) out.push_back(v.offers[i].slug);
        return out;
    });
}

// The global id of the first element whose own id ends with `id` in the tree dump.
std::string find_id(const std::string& tree, const std::string& id) {
    std::istringstream in(tree);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, global;
        words >> kind >> global;
        if (global.starts_with("#")) global.erase(0, 1);
        // Matches id as a suffix only at a '/' boundary or as the whole id. For "get#1",
        // "root/get#1" and "get#1" match, while "root/xget#1" does not. A leading '#' is removed
        // first. With no match the result is an empty string.
        if (global.size() >= id.size() && global.compare(global.size() - id.size(), id.size(), id) == 0 &&
            (global.size() == id.size() || global[global.size() - id.size() - 1] == '/'))
            return global;
    }
    return {};
}

}  // namespace

TEST(StoreView, RefilterByKindPlatformAndSearch) {
    ViewFixture f(std::nullopt, std::nullopt);
    // The Demo-kind offer never appears in any case before set_kind(Demo) is called, so the kind
    // filter is in force throughout the table.
    f.set_offers({tagged("zelda", "Legend of Zed", "Ann", {"Adventure"}, "secret word"),
                  tagged("pong", "pong deluxe", "Bob", {"Arcade"}),
                  [] {
                      auto o = make_offer("demo", Platform::Gb, st::Kind::Demo);
                      o.title = "pong demo";
                      return o;
                  }(),
                  make_offer("ds-game", Platform::Nds)});
    struct Case {
        std::string search;
        std::optional<Platform> platform;
        std::vector<std::string> shown;
    };
    // A whitespace-only search matches everything, and case is ignored. The description is not
    // searched, but developers and tags are, and tags match by prefix ("advent"). A multi-word
    // search must appear as written: "of zed" finds "Legend of Zed" and "zed of" finds nothing.
    const Case cases[] = {
        {"   ", std::nullopt, {"zelda", "pong", "ds-game"}},
        {"PONG", std::nullopt, {"pong"}},
        {"secret", std::nullopt, {}},
        {"bob", std::nullopt, {"pong"}},
        {"advent", std::nullopt, {"zelda"}},
        {"of zed", std::nullopt, {"zelda"}},
        {"zed of", std::nullopt, {}},
        {"", Platform::Nds, {"ds-game"}},
        {"", Platform::Gba, {}},
    };
    for (const auto& c : cases) {
        f.with([&](sv::StoreView& v, sv::StoreView::Cx& cx) {
            v.search = c.search;
            // set_platform refilters as well, since shown changes after it with no explicit
            // refilter.
            v.set_platform(c.platform, cx);
        });
        EXPECT_EQ(shown_slugs(f), c.shown) << "'" << c.search << "'";
    }
    // With search and platform cleared, switching the kind still drops the selection, and only the
    // demo is shown.
    f.with([](sv::StoreView& v, sv::StoreView::Cx& cx) {
        v.search.clear();
        v.platform.reset();
        v.selected = "hh:pong";
        v.set_kind(st::Kind::Demo, cx);
        EXPECT_FALSE(v.selected);
    });
    EXPECT_EQ(shown_slugs(f), (std::vector<std::string>{"demo"}));
}

TEST(StoreView, PositionAndThousands) {
    ViewFixture f(std::nullopt, std::nullopt);
    f.set_offers({make_offer("a"), make_offer("b"), make_offer("c")});
    f.with([](sv::StoreView& v, sv::StoreView::Cx&) {
        // position() gives the selected offer's index in shown, 2 for "hh:c". With no selection,
        // or a key that matches nothing, it gives 0.
        EXPECT_EQ(v.position(), 0u);
        v.selected = "hh:c";
        EXPECT_EQ(v.position(), 2u);
        v.selected = "hh:gone";
        EXPECT_EQ(v.position(), 0u);
    });
    // Digits are grouped in threes from the right with commas, so 1234567 becomes "1,234,567";
    // below 1000 no comma appears.
    for (auto [n, text] : {std::pair<uint64_t, const char*>{0, "0"}, {999, "999"}, {1000, "1,000"},
                           {1234567, "1,234,567"}, {100000, "100,000"}})
        EXPECT_EQ(sv::thousands(n), text);
}

TEST(StoreView, FindOwnedThroughAncestors) {
    fs::path games = "/g";
    ViewFixture f(std::nullopt, games);
    auto udb = make_offer("tool", Platform::Nds);
    f.set_offers({make_offer("a"), make_offer("b"), udb});
    f.with([&](sv::StoreView& v, sv::StoreView::Cx&) {
        // The stale key is expected to be gone afterwards, so find_owned rebuilds owned from
        // library_paths rather than adding to it.
        v.owned["hh:stale"] = "/x";
        // Paths are matched by component under games/Store/<source>/<slug>. "/g/Store/hh/bb/c.gb"
        // is not taken as "b", and a bare slug folder ("/g/Store/hh/b") counts. Paths outside the
        // games folder are ignored. Of the two paths under hh/a, other.gb is the one expected.
        v.library_paths = {"/g/Store/hh/a/deep/er/game.gb", "/g/Store/hh/b", "/g/Store/udb/tool/t.nds",
                           "/g/Store/hh/a/other.gb", "/elsewhere/b.gb", "/g/Store/hh/bb/c.gb"};
        v.find_owned();
        EXPECT_EQ(v.owned, (std::map<std::string, fs::path>{{"hh:a", "/g/Store/hh/a/other.gb"},
                                                            {"hh:b", "/g/Store/hh/b"},
                                                            {"udb:tool", "/g/Store/udb/tool/t.nds"}}));
    });
    // Without a games folder, find_owned leaves owned untouched, which is why "/kept" survives.
    ViewFixture no_games(std::nullopt, std::nullopt);
    no_games.with([](sv::StoreView& v, sv::StoreView::Cx&) {
        v.owned["hh:a"] = "/kept";
        v.library_paths = {"/g/Store/hh/a/x.gb"};
        v.find_owned();
        EXPECT_EQ(v.owned.at("hh:a"), "/kept");
    });
}

TEST(StoreView, GetRules) {
    kivrel_test::TempDir dir;
    ViewFixture f(std::nullopt, dir.path() / "games");
    f.set_offers({make_offer("owned"), make_offer("new")});
    f.with([](sv::StoreView& v, sv::StoreView::Cx& cx) {
        v.owned["hh:owned"] = "/lib/owned.gb";
        // An owned offer is not fetched again: get adds nothing to getting and instead emits a
        // play event for its library path.
        v.get(0, cx);
        EXPECT_TRUE(v.getting.empty());
        v.getting.insert("hh:new");  // already being got: nothing more starts
        v.get(1, cx);
    });
    f.t.run_until_parked();
    auto events = f.events();
    // Only the play event arrives. The second get, for an offer already in getting, emits nothing
    // and starts nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], sv::StoreEvent::play("/lib/owned.gb"));

    ViewFixture homeless(std::nullopt, std::nullopt);
    homeless.set_offers({make_offer("a")});
    homeless.with([](sv::StoreView& v, sv::StoreView::Cx& cx) { v.get(0, cx); });
    homeless.t.run_until_parked();
    // With no games folder, get fails at once with a Failure toast.
    EXPECT_EQ(homeless.events(), (std::vector<sv::StoreEvent>{sv::StoreEvent::toast("There is no folder to keep games in", kivrel::ui::NoticeKind::Failure)}));
}

TEST(StoreView, GettingInstallsAndReportsFailures) {
    FakeStore fake;
    kivrel_test::TempDir dir;
    kivrel_test::ScopedEnv tmp("TMPDIR", dir.path().string());
    ViewFixture f(std::nullopt, dir.path() / "games");
    auto good = make_offer("good");
    good.file = "good.gb";
    good.url = fake.base() + "/good.gb";
    KIVREL_NEEDS_TESTROMS();
    // The served bytes are a real Game Boy ROM from the test ROM folder, so that the install step
    // accepts the file.
    std::ifstream in(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", std::ios::binary);
    fake.put("good.gb", std::string(std::istreambuf_iterator<char>(in), {}));
    // "gone" is never put on the fake server, and its failure is reported as the offer no longer
    // being offered.
    auto gone = make_offer("gone");
    gone.url = fake.base() + "/gone.gb";
    f.set_offers({good, gone});
    f.with([](sv::StoreView& v, sv::StoreView::Cx& cx) {
        v.get(0, cx);
        v.get(1, cx);
        // Both gets are registered in getting before either download finishes, so they run side by
        // side.
        EXPECT_EQ(v.getting.size(), 2u);
    });
    ASSERT_TRUE(f.wait_for([](sv::StoreView& v, sv::StoreView::Cx&) { return v.getting.empty(); }));
    auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    const sv::StoreEvent* installed = nullptr;
    const sv::StoreEvent* toast = nullptr;
    // The two events may arrive in either order, so each one is sorted by its kind.
    for (const auto& e : events) (e.kind == sv::StoreEvent::Kind::Installed ? installed : toast) = &e;
    ASSERT_TRUE(installed && toast);
    EXPECT_EQ(toast->text, "gone is no longer offered");
    ASSERT_EQ(installed->games.size(), 1u);
    fs::path path = dir.path() / "games/Store/hh/good/good.gb";
    EXPECT_EQ(installed->games[0].path, path);
    f.with([&](sv::StoreView& v, sv::StoreView::Cx&) {
        EXPECT_EQ(v.owned.at("hh:good"), path);
        EXPECT_EQ(v.library_paths, std::vector<fs::path>{path});
    });
}

TEST(StoreView, CatalogThenAFailure) {
    FakeStore fake;
    kivrel_test::TempDir dir;
    fs::path cache = dir.path() / "cache";
    nlohmann::json entry = {{"slug", "one"},
                            {"basepath", "e"},
                            {"files", {{{"filename", "one.gb"}, {"playable", true}}}}};
    fake.put("hh-entries.json", nlohmann::json::array({entry}).dump());
    fake.put("data/full.json", "[]");
    ViewFixture f(cache, std::nullopt);
    f.with([](sv::StoreView& v, sv::StoreView::Cx& cx) {
        v.load(false, cx);
        EXPECT_TRUE(v.load_task);
        v.page = std::make_pair(size_t{0}, size_t{0});  // a catalog arriving closes the page
        // The second call comes while load_task is set, so it starts nothing. The single request
        // to the search endpoint afterwards confirms this.
        v.load(true, cx);                               // a load runs: nothing new starts
    });
    ASSERT_TRUE(f.wait_for([](sv::StoreView& v, sv::StoreView::Cx&) { return !v.load_task; }));
    f.with([](sv::StoreView& v, sv::StoreView::Cx&) {
        ASSERT_EQ(v.offers.size(), 1u);
        // The catalog's arrival closes the page that was set while loading, and a successful load
        // leaves no error.
        EXPECT_FALSE(v.page);
        EXPECT_FALSE(v.error);
    });
    EXPECT_EQ(fake.count("/api/search"), 1u);

    // Only the second catalog fails now. Its failure arrives as a toast, while the offers from the
    // first load stay.
    fake.queue("data/full.json", {{"status", 500}, {"body", "no"}});
    f.with([](sv::StoreView& v, sv::StoreView::Cx& cx) { v.load(true, cx); });
    ASSERT_TRUE(f.wait_for([](sv::StoreView& v, sv::StoreView::Cx&) { return !v.load_task; }));
    auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].text.starts_with("Cannot update the store: cannot fetch Universal-DB: cannot download "))
        << events[0].text;
    f.with([](sv::StoreView& v, sv::StoreView::Cx&) { EXPECT_EQ(v.offers.size(), 1u); });

    // A first load that fails shows its text; no cache folder is an error of its own.
    kivrel_test::TempDir other;
    // An HTML body with status 200 fails parsing. On a first load this becomes v.error, which the
    // view draws as "Cannot reach the store", not as a toast.
    fake.queue("api/search", {{"status", 200}, {"body", "<html>"}});
    ViewFixture first(other.path() / "cache", std::nullopt);
    first.with([](sv::StoreView& v, sv::StoreView::Cx& cx) { v.load(false, cx); });
    ASSERT_TRUE(first.wait_for([](sv::StoreView& v, sv::StoreView::Cx&) { return !v.load_task; }));
    first.with([](sv::StoreView& v, sv::StoreView::Cx&) {
        ASSERT_TRUE(v.error);
        EXPECT_TRUE(v.error->starts_with("cannot fetch Homebrew Hub: Homebrew Hub's answer: ")) << *v.error;
    });
    EXPECT_NE(first.tree().find("Cannot reach the store"), std::string::npos);

    ViewFixture no_cache(std::nullopt, std::nullopt);
    no_cache.with([](sv::StoreView& v, sv::StoreView::Cx& cx) {
        v.load(false, cx);
        // Without a cache folder, load sets the error synchronously, and want_picture queues
        // nothing.
        EXPECT_EQ(v.error, "There is no cache folder to keep the store in");
        v.want_picture("https://x.test/a.png", cx);
        EXPECT_TRUE(v.pictures.empty());
    });
}

TEST(StoreView, PagePicturesAskedFirstLastAndTurning) {
    kivrel_test::TempDir dir;
    ViewFixture f(dir.path() / "cache", std::nullopt);
    auto o = make_offer("shots");
    o.pictures = {"https://p.test/1", "https://p.test/2", "https://p.test/3"};
    f.with([&](sv::StoreView& v, sv::StoreView::Cx& cx) {
        v.offers = {o, make_offer("bare")};
        v.refilter();
        // With downloaders marked as started and no threads running, nothing pops the queue, so
        // the test can read the stack exactly as filled.
        v.downloaders_started = true;  // no threads: the stack stays as asked
        v.open_page(0, cx);
        // open_page selects the offer and queues its pictures last to first.
        EXPECT_EQ(v.threads->wanted->stack,
                  (std::vector<std::string>{"https://p.test/3", "https://p.test/2", "https://p.test/1"}));
        EXPECT_EQ(v.selected, "hh:shots");
        v.want_picture("https://p.test/2", cx);  // asked once only
        EXPECT_EQ(v.threads->wanted->stack.size(), 3u);
        // Three turns on three pictures end on index 2, so turning stops at the last picture
        // instead of wrapping.
        v.turn_page(cx);
        v.turn_page(cx);
        v.turn_page(cx);
        EXPECT_EQ(v.page->second, 2u);
        v.step_page(-1, cx);
        EXPECT_EQ(v.page->second, 1u);
        // step_page clamps at 0 rather than going negative.
        v.step_page(-5, cx);
        EXPECT_EQ(v.page->second, 0u);
        v.open_page(1, cx);
        // An offer with no pictures stays on index 0 when turned.
        v.turn_page(cx);
        EXPECT_EQ(v.page->second, 0u);
    });
}

TEST(StoreViewDraw, ColumnsAndPageSizes) {
    struct Case {
        float width;
        size_t columns;
        float tile;
    };
    // Every case but the narrowest fits width − 32 = columns × tile + 12 × (columns − 1). For
    // example, 505 gives 473 = 2 × 230.5 + 12, and 344 gives 312 = 2 × 150 + 12. Width 100 expects
    // 75, and 1032 stays at six columns.
    const Case cases[] = {{343, 1, 311}, {344, 2, 150}, {505, 2, 230.5f}, {506, 3, 150},
                          {1032, 6, (1000.0f - 60) / 6}, {1000, 6, (968.0f - 60) / 6}, {100, 1, 75}};
    for (const auto& c : cases) {
        auto g = sv::grid_for(c.width);
        EXPECT_EQ(g.columns, c.columns) << c.width;
        EXPECT_FLOAT_EQ(g.tile_width, c.tile) << c.width;
    }
    EXPECT_EQ(sv::page_sizes(400), std::make_pair(368.0f, 276.0f));
    EXPECT_EQ(sv::page_sizes(672), std::make_pair(640.0f, 360.0f));
    // Page sizes stop growing at 640 × 360, so 672 and 2000 give the same size.
    EXPECT_EQ(sv::page_sizes(2000), std::make_pair(640.0f, 360.0f));
    EXPECT_EQ(sv::paragraphs("A\n\nB\nC"), (std::vector<std::string>{"A", "B C"}));
    EXPECT_TRUE(sv::paragraphs(" \n\n \t").empty());
    // "\r\n\r\n" is not a paragraph break, because each line keeps its "\r" and so is not blank.
    // The newlines still join as spaces, giving "A\r \r B".
    EXPECT_EQ(sv::paragraphs("A\r\n\r\nB"), (std::vector<std::string>{"A\r \r B"}));
}

TEST(StoreViewDraw, StateMessagesCountsAndPlaceholders) {
    kivrel_test::TempDir dir;
    ViewFixture f(std::nullopt, std::nullopt);
    auto has = [&](const std::string& text) { return f.tree().find(text) != std::string::npos; };
    EXPECT_TRUE(has("Search: just type"));
    EXPECT_TRUE(has("No games match"));
    // With no offers, neither the count in the search placeholder nor the "shown" count is drawn.
    EXPECT_FALSE(has("shown"));
    f.with([](sv::StoreView& v, sv::StoreView::Cx& cx) {
        v.error = "boom";
        cx.notify();
    });
    f.t.draw();
    EXPECT_TRUE(has("Cannot reach the store"));
    EXPECT_TRUE(has("Try Again"));

    std::vector<st::Offer> many;
    for (int i = 0; i < 1234; ++i) many.push_back(make_offer("o" + std::to_string(i)));
    many[5].title = "unique";
    f.set_offers(many);
    // The count uses thousands(), so 1234 offers read "1,234" both in the placeholder and in the
    // shown count.
    EXPECT_TRUE(has("Search 1,234 free games: just type"));
    EXPECT_TRUE(has("1,234 shown"));
    f.with([](sv::StoreView& v, sv::StoreView::Cx& cx) {
        v.search = "unique";
        v.refilter();
        cx.notify();
    });
    f.t.draw();
    EXPECT_TRUE(has("1 shown"));
    f.with([](sv::StoreView& v, sv::StoreView::Cx& cx) {
        v.search = "nothing at all";
        v.refilter();
        cx.notify();
    });
    f.t.draw();
    EXPECT_TRUE(has("0 shown"));
    EXPECT_TRUE(has("Cannot reach the store"));  // the error still stands before "No games match"
}

TEST(StoreViewDraw, TileButtonGetsWithoutOpeningThePage) {
    kivrel_test::TempDir dir;
    ViewFixture f(std::nullopt, std::nullopt);
    f.set_offers({make_offer("a"), make_offer("b")});
    std::string tree = f.tree();
    // "get#1" is the Get button on the second tile, "b".
    std::string get1 = find_id(tree, "get#1");
    ASSERT_FALSE(get1.empty()) << tree;
    auto b = f.t.bounds_of(f.window(), get1);
    ASSERT_TRUE(b);
    f.t.mouse_move(f.window(), {b->origin.x + 4, b->origin.y + 4});
    f.t.click(f.window(), {b->origin.x + 4, b->origin.y + 4});
    f.t.run_until_parked();
    f.with([](sv::StoreView& v, sv::StoreView::Cx&) {
        // Clicking the button selects the offer without opening its page. With no games folder it
        // ends in the failure toast.
        EXPECT_FALSE(v.page);
        EXPECT_EQ(v.selected, "hh:b");
    });
    EXPECT_EQ(f.events(), (std::vector<sv::StoreEvent>{sv::StoreEvent::toast("There is no folder to keep games in", kivrel::ui::NoticeKind::Failure)}));

    auto tile = f.t.bounds_of(f.window(), find_id(f.tree(), "offer#0"));
    ASSERT_TRUE(tile);
    // A click on the tile body, away from its button, opens that offer's page.
    f.t.click(f.window(), {tile->origin.x + 20, tile->origin.y + 20});
    f.t.run_until_parked();
    f.with([](sv::StoreView& v, sv::StoreView::Cx&) {
        ASSERT_TRUE(v.page);
        EXPECT_EQ(v.page->first, 0u);
    });
}

TEST(StoreView, TheSearchCaretTurnsTwicePerBlinkAndTheWindowDrawsOnlyThen) {
    ViewFixture f(std::nullopt, std::nullopt);
    f.set_offers({make_offer("pong"), make_offer("tetris")});
    for (const char* typed : {"", "po"}) {  // the caret before the placeholder, then after the text
        f.with([&](sv::StoreView& v, sv::StoreView::Cx& cx) {
            v.search = typed;
            v.searching = true;
            v.refilter();
            cx.notify();
        });
        f.t.draw();
        uifw::Window& w = f.window();
        auto field = f.t.bounds_of(w, find_id(f.tree(), "search"));
        ASSERT_TRUE(field) << f.tree();
        auto caret = [&]() -> std::optional<float> {
            // The caret is taken to be the quad 16 high and under 3 wide whose centre lies in the
            // search field. Its opacity is the blink state.
            for (const auto& p : w.scene().primitives)
                if (const auto* q = std::get_if<uifw::Quad>(&p.kind))
                    if (q->bounds.size.height == 16 && q->bounds.size.width < 3 && field->contains(q->bounds.center()))
                        return p.opacity;
            return std::nullopt;
        };
        ASSERT_TRUE(caret()) << typed;
        const int frames = f.t.frames_presented(w);
        // 318 turns of a 60 Hz loop on the test clock: five blinks of 1.06 s, so the caret turns ten times.
        int turns = 0;
        for (int i = 0; i < 318; ++i) {
            const float before = *caret();
            // One 60 Hz frame: 318 × 16,666,667 ns is about 5.30 s.
            f.t.app().advance_clock(std::chrono::nanoseconds(16'666'667));
            f.t.run_turn();
            ASSERT_TRUE(caret()) << typed;
            ASSERT_TRUE(*caret() == 0 || *caret() == 1) << typed;
            if (*caret() != before) ++turns;
        }
        EXPECT_EQ(turns, 10) << typed;
        // As many frames are presented as the caret turned, so the window presents a frame only
        // when the caret changes and none in between.
        EXPECT_EQ(f.t.frames_presented(w) - frames, 10) << typed;
    }
}
