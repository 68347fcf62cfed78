// The store inside the library view: opening it, its events, and the keys while it is shown.

#include "../library_view/fixture.hpp"
#include "view_fixture.hpp"

namespace {

namespace sv = kivrel::store_view;
using store_test::fresh_empty_catalogs;
using store_test::make_offer;

// A library view over a temporary home, with its cache folder. Nothing it does here goes to the
// network: the catalogs are cached, and games the store installs are looked up by a job that does
// nothing, so no notice of a download's end comes after the events a test counts.
struct Hosted {
    TempDir dir;
    kivrel_test::ScopedEnv home{"KIVREL_HOME", dir.path().string()};
    bool cached = fresh_empty_catalogs(dir.path() / "cache");
    Fixture f;

    explicit Hosted(std::vector<Game> games, bool with_file = false)
        : f(games, {800, 600}, with_file ? std::optional<fs::path>(dir.path() / "library.toml") : std::nullopt,
            dir.path() / "cache", {.housekeeping = false, .look_up_job = [](const auto&, const auto&, auto&, const auto&) {}}) {}
    uifw::Entity<sv::StoreView> store() {
        return f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.store->view; });
    }
    template <class F>
    auto with_store(F fn) {
        return store().update(f.t.app(), [&](sv::StoreView& s, sv::StoreView::Cx& cx) { return fn(s, cx); });
    }
    void open() {
        f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) { v.open_store(cx); });
        f.t.run_until_parked();
        f.t.draw();
    }
    void offers(std::vector<kivrel::store::Offer> list) {
        with_store([&](sv::StoreView& s, sv::StoreView::Cx& cx) {
            s.offers = std::move(list);
            s.refilter();
            cx.notify();
        });
        f.t.draw();
    }
    void emit(sv::StoreEvent e) {
        with_store([&](sv::StoreView&, sv::StoreView::Cx& cx) { cx.emit(std::move(e)); });
        f.t.run_until_parked();
    }
};

}  // namespace

TEST(StoreHosting, OpenStoreMakesTheViewOnceAndRenewsThePaths) {
    Hosted h({game("One", Platform::Gb, "/lib/one.gb")});
    h.f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
        v.menu = lv::ContextMenu{"/lib/one.gb", std::nullopt, {}, {}};
    });
    h.open();
    auto first = h.store();
    h.f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
        EXPECT_TRUE(v.store_open);
        EXPECT_FALSE(v.menu);
    });
    h.with_store([](sv::StoreView& s, sv::StoreView::Cx&) {
        EXPECT_EQ(s.library_paths, std::vector<fs::path>{"/lib/one.gb"});
        EXPECT_TRUE(s.cache_dir);
        EXPECT_TRUE(s.games_dir);
        s.search = "kept";
    });
    std::string tree = h.f.t.dump_tree(h.f.t.window(h.f.h.id()));
    EXPECT_NE(tree.find("tab-store"), std::string::npos);
    EXPECT_EQ(tree.find("All Games"), std::string::npos);  // only the store is drawn

    h.emit(sv::StoreEvent::close());
    h.f.with([](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
        EXPECT_FALSE(v.store_open);
        v.library.add_all({game("Two", Platform::Gb, "/lib/two.gb")});
        v.open_store(cx);
    });
    EXPECT_EQ(h.store(), first);
    h.with_store([](sv::StoreView& s, sv::StoreView::Cx&) {
        EXPECT_EQ(s.search, "kept");
        EXPECT_EQ(s.library_paths.size(), 2u);
    });
}

TEST(StoreHosting, StoreEventsChangeTheLibrary) {
    Hosted h({});
    h.open();
    h.emit(sv::StoreEvent::installed({game("Fresh", Platform::Gb, "/g/Store/hh/fresh/f.gb")}));
    h.emit(sv::StoreEvent::installed(
        {game("A", Platform::Gb, "/g/Store/hh/pair/a.gb"), game("B", Platform::Gbc, "/g/Store/hh/pair/b.gbc")}));
    h.emit(sv::StoreEvent::play("/g/x.gb"));
    h.emit(sv::StoreEvent::toast("Cannot get it"));
    h.f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
        EXPECT_EQ(v.library.size(), 3u);
        EXPECT_EQ(v.chosen, fs::path("/g/Store/hh/pair/a.gb"));
        EXPECT_TRUE(v.store_open);
    });
    // These and no others, once the work the installs started (reading pictures, the look-up) and the
    // store's catalog run have ended.
    auto settled = [&] {
        return h.f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
                   return !v.refresh_running && !v.look_up_task && v.look_up_sent.size() == 3;
               }) &&
               h.with_store([](sv::StoreView& s, sv::StoreView::Cx&) { return !s.load_task; });
    };
    ASSERT_TRUE(h.f.t.settle_until(settled, std::chrono::seconds(20)));
    auto events = h.f.events();
    std::vector<lv::LibraryEvent> wanted = {lv::LibraryEvent::toast("Added Fresh to the library"),
                                            lv::LibraryEvent::toast("Added 2 games to the library"),
                                            lv::LibraryEvent::play("/g/x.gb"), lv::LibraryEvent::toast("Cannot get it")};
    std::vector<lv::LibraryEvent> got;
    std::string told;
    for (auto& e : events)
        if (e.kind == lv::LibraryEvent::Kind::Toast || e.kind == lv::LibraryEvent::Kind::Play) {
            got.push_back(e);
            told += "\n  " + (e.kind == lv::LibraryEvent::Kind::Play ? "play " + e.path.string() : e.text);
        }
    EXPECT_EQ(got, wanted) << told;
}

// A get that ended while this thread had not taken it in yet is in the file after a quit; one that
// failed adds nothing, and a get whose games are placed after the quit took the others keeps nothing.
TEST(StoreHosting, GetsThatEndedBeforeAQuitAreInTheFile) {
    Hosted h({game("Kept", Platform::Gb, "/lib/kept.gb")}, true);
    h.open();
    auto gets = h.with_store([](sv::StoreView& s, sv::StoreView::Cx&) { return s.gets; });
    gets->put({"hh:pair", std::vector<Game>{game("A", Platform::Gb, "/g/Store/hh/pair/a.gb"),
                                            game("B", Platform::Gbc, "/g/Store/hh/pair/b.gbc")}});
    gets->put({"hh:gone", std::string("Cannot get Gone: HTTP status \"500\"")});
    h.f.t.app().quit();
    auto saved = kivrel::library::load(h.dir.path() / "library.toml");
    ASSERT_TRUE(saved);
    std::vector<fs::path> paths;
    for (const auto& g : saved->games()) paths.push_back(g.path);
    EXPECT_EQ(paths, (std::vector<fs::path>{"/lib/kept.gb", "/g/Store/hh/pair/a.gb", "/g/Store/hh/pair/b.gbc"}));
    EXPECT_FALSE(gets->begin()) << "a get placing its games now would keep them";
    EXPECT_EQ(gets->waiting(), 0u);
}

TEST(StoreHosting, StoreKeys) {
    Hosted h({});
    h.open();
    auto shots = make_offer("alpha");
    shots.pictures = {"https://127.0.0.1:9/1", "https://127.0.0.1:9/2"};
    h.offers({shots, make_offer("beta", Platform::Gbc), make_offer("gamma", Platform::Nds)});
    auto state = [&] {
        return h.with_store([](sv::StoreView& s, sv::StoreView::Cx&) {
            return std::make_tuple(s.search, s.searching, s.selected, s.page, s.platform);
        });
    };
    uifw::Modifiers shift;
    shift.shift = true;
    uifw::Modifiers control;
    control.control = true;

    EXPECT_FALSE(h.f.key("a", "a", control));
    EXPECT_TRUE(h.f.key("right"));
    EXPECT_EQ(std::get<2>(state()), "hh:beta");
    EXPECT_TRUE(h.f.key("b", "b"));
    EXPECT_TRUE(h.f.key("e", "e"));
    EXPECT_EQ(std::get<0>(state()), "be");
    EXPECT_TRUE(std::get<1>(state()));
    EXPECT_FALSE(std::get<2>(state()));
    EXPECT_TRUE(h.f.key("backspace"));
    EXPECT_EQ(std::get<0>(state()), "b");

    // Escape: the search, then the field, then the store.
    EXPECT_TRUE(h.f.key("escape"));
    EXPECT_EQ(std::get<0>(state()), "");
    EXPECT_TRUE(std::get<1>(state()));
    EXPECT_TRUE(h.f.key("escape"));
    EXPECT_FALSE(std::get<1>(state()));
    EXPECT_TRUE(h.f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.store_open; }));
    EXPECT_TRUE(h.f.key("escape"));
    EXPECT_FALSE(h.f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.store_open; }));
    h.open();

    // Tab cycles the platforms; Shift-Tab goes back; RPG Maker counts as All.
    std::vector<std::optional<Platform>> seen;
    for (int i = 0; i < 6; ++i) {
        h.f.key("tab");
        seen.push_back(std::get<4>(state()));
    }
    EXPECT_EQ(seen, (std::vector<std::optional<Platform>>{Platform::Gb, Platform::Gbc, Platform::Gba, Platform::Nds,
                                                          Platform::N3ds, std::nullopt}));
    h.f.key("tab", std::nullopt, shift);
    EXPECT_EQ(std::get<4>(state()), Platform::N3ds);
    h.with_store([](sv::StoreView& s, sv::StoreView::Cx& cx) { s.set_platform(Platform::RpgMaker, cx); });
    h.f.key("tab");
    EXPECT_EQ(std::get<4>(state()), Platform::Gb);
    h.with_store([](sv::StoreView& s, sv::StoreView::Cx& cx) { s.set_platform(std::nullopt, cx); });

    // Enter opens the page (not when held); on the page Right and Left turn, Enter and Space get.
    EXPECT_TRUE(h.f.key("enter", std::nullopt, {}, true));
    EXPECT_FALSE(std::get<3>(state()));
    EXPECT_TRUE(h.f.key("enter"));
    ASSERT_TRUE(std::get<3>(state()));
    EXPECT_EQ(std::get<3>(state())->first, 0u);
    EXPECT_TRUE(h.f.key("right"));
    EXPECT_TRUE(h.f.key("right"));
    EXPECT_EQ(std::get<3>(state())->second, 1u);
    EXPECT_TRUE(h.f.key("left"));
    EXPECT_EQ(std::get<3>(state())->second, 0u);
    EXPECT_FALSE(h.f.key("x", "x"));
    h.with_store([](sv::StoreView& s, sv::StoreView::Cx&) { s.owned["hh:alpha"] = "/lib/alpha.gb"; });
    EXPECT_TRUE(h.f.key("enter", std::nullopt, {}, true));
    EXPECT_TRUE(h.f.key("space", " "));
    EXPECT_TRUE(h.f.key("enter"));
    size_t plays = 0;
    for (auto& e : h.f.events())
        if (e == lv::LibraryEvent::play("/lib/alpha.gb")) ++plays;
    EXPECT_EQ(plays, 2u);
    EXPECT_TRUE(h.f.key("escape"));
    EXPECT_FALSE(std::get<3>(state()));
    EXPECT_TRUE(h.f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.store_open; }));
}
