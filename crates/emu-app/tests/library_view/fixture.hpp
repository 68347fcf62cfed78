/*
 * Opens a test app window whose Host entity owns a LibraryView, records every event the view
 * emits, and exposes the view's entity to the tests. Fixture's members are initialised in
 * declaration order, so cache, options and source are set before open reads them to create the
 * view. After construction the app has settled and drawn once, so each test starts from a first
 * frame. Tests then drive the view through with, key and wait_for, and read results back through
 * events, shown_titles and the probe's tab-separated part file.
 */
#pragma once
// The library view in a headless window, with helpers shared by the tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "library_view/draw.hpp"
#include "library_view/library_view.hpp"
#include "probe/probe.hpp"
#include "uifw/test.hpp"
#include "../common/temp_dir.hpp"

namespace lv = kivrel::library_view;
namespace fs = std::filesystem;
using kivrel::library::Game;
using kivrel::rom_info::Platform;

namespace {

using kivrel_test::TempDir;

// Every test here confirms the view's kept index against the games at each use.
[[maybe_unused]] const bool caches_checked = (lv::LibraryView::check_caches = true);

// Only title, platform and path are set; every other Game field keeps its default.
Game game(std::string title, Platform p, std::string path) {
    Game g;
    g.title = std::move(title);
    g.platform = p;
    g.path = path;
    return g;
}

// A host window holding the library view (drawn with it, or in a cached view) and collecting its events.
struct Host {
    uifw::Entity<lv::LibraryView> screen;
    std::vector<lv::LibraryEvent> events;
    uifw::Subscription sub;
    // When set, the view is drawn through cached_view rather than view; Fixture never sets it.
    bool cached = false;
    uifw::AnyElement render(uifw::Window&, uifw::Context<Host>&) {
        using namespace uifw;
        Div root = div().size_full().flex_col();
        // The probe's begin and end elements, when present, bracket the view, so the probe records
        // the parts drawn between them under "main".
        if (auto b = kivrel::probe::begin()) root = std::move(root).child(std::move(*b));
        if (cached)
            root = std::move(root).child(uifw::cached_view(screen, uifw::style().flex_1().min_h_0().flex_col()));
        else
            root = std::move(root).child(uifw::view(screen));
        if (auto e = kivrel::probe::end("main")) root = std::move(root).child(std::move(*e));
        return root;
    }
};

struct Fixture {
    uifw::test::TestApp t;
    std::optional<fs::path> cache;
    // Housekeeping is off by default so no background upkeep runs besides what a test starts.
    lv::LibraryView::Options options{.housekeeping = false};
    std::optional<lv::LibraryView::Source> source;
    uifw::WindowHandle<Host> h;
    uifw::Entity<lv::LibraryView> screen;

    // `source`: what the view is made over instead of the games (a file it reads itself).
    Fixture(std::vector<Game> games, uifw::Size size, std::optional<fs::path> file = std::nullopt,
            std::optional<fs::path> cache_folder = std::nullopt, lv::LibraryView::Options opts = {.housekeeping = false},
            std::optional<lv::LibraryView::Source> source = std::nullopt)
        : cache(std::move(cache_folder)), options(std::move(opts)), source(std::move(source)), h(open(games, size, file)),
          screen(root_screen()) {
        // Background work started by create finishes before the first draw, so the first frame
        // already reflects it.
        t.run_until_parked();
        t.draw();
    }
    uifw::Entity<lv::LibraryView> root_screen() {
        std::optional<uifw::Entity<lv::LibraryView>> out;
        (void)h.update(t.app(), [&](Host& host, uifw::Window&, uifw::Context<Host>&) { out = host.screen; });
        return *out;
    }
    uifw::WindowHandle<Host> open(std::vector<Game> games, uifw::Size size, std::optional<fs::path> file) {
        return t.open_window<Host>(size, 1, [&](uifw::Window&, uifw::App& app) {
            return app.new_entity<Host>([&](uifw::Context<Host>& cx) {
                lv::LibraryView::Source from{kivrel::library::Library(games)};
                // An explicit source replaces the Library built from games, and the games are then
                // unused.
                if (source) from = std::move(*source);
                Host host{cx.app().new_entity<lv::LibraryView>([&](lv::LibraryView::Cx& lcx) {
                              return lv::LibraryView::create(std::move(from), file, cache, options, lcx);
                          }),
                          {}, {}, false};
                // The subscription is kept in the Host so that events keep arriving while the
                // window lives; they are appended in the order emitted.
                host.sub = cx.subscribe(host.screen, [](Host& self, uifw::Entity<lv::LibraryView>, const lv::LibraryEvent& e,
                                                         uifw::Context<Host>&) { self.events.push_back(e); });
                return host;
            });
        });
    }
    template <class F>
    auto with(F f) {
        // Returns whatever f returns, so tests can read view state out of the update.
        return screen.update(t.app(), [&](lv::LibraryView& v, lv::LibraryView::Cx& cx) { return f(v, cx); });
    }
    bool key(std::string name, std::optional<std::string> ch = std::nullopt, uifw::Modifiers m = {}, bool held = false) {
        uifw::KeyDownEvent e;
        e.keystroke.key = std::move(name);
        e.keystroke.key_char = std::move(ch);
        e.keystroke.modifiers = m;
        e.is_held = held;
        // Returns whether key_down used the event; the app is then settled and redrawn so its
        // effects are visible.
        bool used = with([&](lv::LibraryView& v, lv::LibraryView::Cx& cx) { return v.key_down(e, cx); });
        t.run_until_parked();
        t.draw();
        return used;
    }
    // Runs the app until the condition holds on the view (background work included), then draws.
    template <class P>
    bool wait_for(P pred) {
        // After five seconds without the condition holding it returns false and skips the draw.
        if (!t.settle_until([&] { return with(pred); }, std::chrono::seconds(5))) return false;
        t.draw();
        return true;
    }
    std::vector<lv::LibraryEvent> events() {
        std::vector<lv::LibraryEvent> out;
        (void)h.update(t.app(), [&](Host& host, uifw::Window&, uifw::Context<Host>&) { out = host.events; });
        return out;
    }
    std::vector<std::string> shown_titles() {
        return with([](lv::LibraryView& v, lv::LibraryView::Cx&) {
            std::vector<std::string> out;
            // Titles come in the order shown() yields them.
            for (const Game* g : v.shown()) out.push_back(g->title);
            return out;
        });
    }
};

[[maybe_unused]] std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing or unreadable file gives an empty string, since the stream starts failed.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// name -> "x y w h" from the probe file.
[[maybe_unused]] std::map<std::string, std::array<float, 4>> probe_parts(const fs::path& file) {
    std::map<std::string, std::array<float, 4>> out;
    std::istringstream in(read_file(file));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name;
        std::array<float, 4> b{};
        std::getline(f, name, '\t');
        // A line "grid\t16 84 768 500" maps "grid" to {16, 84, 768, 500}; numbers that cannot be
        // read stay zero, and a name seen twice keeps its last bounds.
        f >> b[0] >> b[1] >> b[2] >> b[3];
        out[name] = b;
    }
    return out;
}

}  // namespace
