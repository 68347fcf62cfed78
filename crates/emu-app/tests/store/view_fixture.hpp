/*
 * Builds a headless test app whose one window has a StoreHost root, which draws a single StoreView
 * and appends each StoreEvent the view emits to a list. ViewFixture opens that window in its
 * constructor and pulls the StoreView entity back out of the host. It then runs the app until
 * parked and draws once, so every test starts from a drawn frame. Tests reach the view only
 * through with(), which runs a callback inside the entity's update; set_offers and wait_for build
 * on it and redraw afterwards.
 */
#pragma once
// The store view in a headless window, with offers put in directly or read from a cache folder.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store_view/store_view.hpp"
#include "uifw/test.hpp"
#include "../common/temp_dir.hpp"

namespace store_test {

namespace sv = kivrel::store_view;
namespace st = kivrel::store;
using kivrel::rom_info::Platform;

// Title and file both derive from the slug, so make_offer("a") has title "a" and file "a.gb". The
// source follows the platform: Nds and N3ds get UniversalDb and every other platform gets
// HomebrewHub. That is why the tests see an Nds offer under a "udb:" key and the rest under "hh:".
inline st::Offer make_offer(std::string slug, Platform p = Platform::Gb, st::Kind k = st::Kind::Game) {
    st::Offer o;
    o.slug = slug;
    o.title = slug;
    o.file = slug + ".gb";
    o.url = "https://127.0.0.1:9/" + slug;
    o.platform = p;
    o.kind = k;
    o.source = p == Platform::Nds || p == Platform::N3ds ? st::Source::UniversalDb : st::Source::HomebrewHub;
    return o;
}

// Keeps the store's catalogs fresh and empty in a cache folder, so that opening the store there
// downloads nothing and tells nothing.
inline bool fresh_empty_catalogs(const std::filesystem::path& cache) {
    // The store folder is made first so that both catalog files have a folder to be written into.
    std::filesystem::create_directories(st::store_dir(cache));
    kivrel_test::write_file(st::store_dir(cache) / "homebrew-hub.json", "{\"entries\":[]}");
    kivrel_test::write_file(st::store_dir(cache) / "universal-db.json", "[]");
    return true;
}

// A window whose root draws the store view and records its events.
struct StoreHost {
    uifw::Entity<sv::StoreView> store;
    // Every event the view emits, in the order the subscription delivered it.
    std::vector<sv::StoreEvent> events;
    uifw::Subscription sub;
    // A full-size column whose only child is the store view, so the view gets the whole window to
    // lay out in.
    uifw::AnyElement render(uifw::Window&, uifw::Context<StoreHost>&) {
        return uifw::div().size_full().flex_col().child(uifw::view(store));
    }
};

struct ViewFixture {
    uifw::test::TestApp t;
    uifw::WindowHandle<StoreHost> h;
    uifw::Entity<sv::StoreView> store;

    // Members are built in declaration order (t, then h, then store), so open() already has the
    // test app and root_store() already has the window handle.
    ViewFixture(std::optional<std::filesystem::path> cache, std::optional<std::filesystem::path> games,
                uifw::Size size = {1000, 700})
        : h(open(std::move(cache), std::move(games), size)), store(root_store()) {
        t.run_until_parked();
        t.draw();
    }
    uifw::WindowHandle<StoreHost> open(std::optional<std::filesystem::path> cache,
                                       std::optional<std::filesystem::path> games, uifw::Size size) {
        // Inside the new window, a StoreView entity is created from the cache and games folders,
        // and the host subscribes to it so that each StoreEvent is appended to host.events.
        return t.open_window<StoreHost>(size, 1, [&](uifw::Window&, uifw::App& app) {
            return app.new_entity<StoreHost>([&](uifw::Context<StoreHost>& cx) {
                StoreHost host{cx.app().new_entity<sv::StoreView>(
                                   [&](sv::StoreView::Cx& scx) { return sv::StoreView::create(cache, games, scx); }),
                               {}, {}};
                host.sub = cx.subscribe(host.store, [](StoreHost& self, uifw::Entity<sv::StoreView>,
                                                       const sv::StoreEvent& e, uifw::Context<StoreHost>&) {
                    self.events.push_back(e);
                });
                return host;
            });
        });
    }
    // The handle only exposes the host inside an update callback, so the entity is copied out
    // through an optional; the dereference relies on that callback having run.
    uifw::Entity<sv::StoreView> root_store() {
        std::optional<uifw::Entity<sv::StoreView>> out;
        (void)h.update(t.app(), [&](StoreHost& host, uifw::Window&, uifw::Context<StoreHost>&) { out = host.store; });
        return *out;
    }
    template <class F>
    auto with(F f) {
        // f's return value is passed through, so predicates and reads such as shown_slugs get
        // their results back from inside the update.
        return store.update(t.app(), [&](sv::StoreView& v, sv::StoreView::Cx& cx) { return f(v, cx); });
    }
    void set_offers(std::vector<st::Offer> offers) {
        with([&](sv::StoreView& v, sv::StoreView::Cx& cx) {
            v.offers = std::move(offers);
            // refilter recomputes shown from the new offers, and notify marks the view for redraw.
            // The park and draw that follow make the tree dump reflect them.
            v.refilter();
            cx.notify();
        });
        t.run_until_parked();
        t.draw();
    }
    template <class P>
    bool wait_for(P pred, int seconds = 20) {
        // Polls the predicate inside the view's update until it holds or the time runs out. It
        // returns false on timeout without drawing.
        if (!t.settle_until([&] { return with(pred); }, std::chrono::seconds(seconds))) return false;
        t.draw();
        return true;
    }
    // A copy of the recorded events, taken inside the host's update, so later events do not change
    // what the caller holds.
    std::vector<sv::StoreEvent> events() {
        std::vector<sv::StoreEvent> out;
        (void)h.update(t.app(), [&](StoreHost& host, uifw::Window&, uifw::Context<StoreHost>&) { out = host.events; });
        return out;
    }
    uifw::Window& window() { return t.window(h.id()); }
    // The textual dump of the window's element tree, which the tests search for text and element
    // ids.
    std::string tree() { return t.dump_tree(window()); }
};

}  // namespace store_test
