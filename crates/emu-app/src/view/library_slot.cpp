// What the main window shows while no game runs: the library view, created with the window, with
// its events and the keys the window routes to it.

#include "actions/actions.hpp"
#include "boxart/boxart.hpp"
#include "library_view/library_view.hpp"
#include "probe/probe.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::view {

namespace lv = kivrel::library_view;

namespace {

// Only the window whose id matches receives the action; with no match, nothing happens.
void dispatch_to_window(uifw::App& app, uint64_t window_id, const uifw::Action& action) {
    for (uifw::Window* w : app.windows())
        if (w->id() == window_id) w->dispatch_action(action);
}

}  // namespace

uifw::Entity<lv::LibraryView>& EmulatorView::library_view(Cx& cx) {
    // The view is created once, on first use. The loaded library moves into it and the view's own
    // copy is emptied.
    if (!library_screen) {
        auto file = library_path;
        auto games = std::move(library);
        library = {};
        auto cache = kivrel::boxart::cache_root();
        // An app global of the options' type stands in for the defaults (tests: no look-ups).
        lv::LibraryView::Options options;
        // When the app has a global of the options' type, it replaces the default options.
        if (cx.app().has_global<lv::LibraryView::Options>()) options = cx.app().global<lv::LibraryView::Options>();
        lv::LibraryView::Source from{std::move(games), library_stamp, library_read_later};
        library_screen = cx.app().new_entity<lv::LibraryView>([&](lv::LibraryView::Cx& lcx) {
            return lv::LibraryView::create(std::move(from), file, cache, std::move(options), lcx);
        });
        // The subscription is kept in `subscriptions`; events arrive with the view and its
        // context.
        subscriptions.push_back(cx.subscribe(
            *library_screen, [](EmulatorView& v, uifw::Entity<lv::LibraryView>, const lv::LibraryEvent& e, Cx& cx) {
                using K = lv::LibraryEvent::Kind;
                switch (e.kind) {
                    case K::Play: {
                        // The randomized copy is played instead while its switch is on.
                        std::filesystem::path p = e.path;
                        auto& games = v.library_screen->read(cx.app()).library.games();
                        for (const auto& g : games) {
                            if (!kivrel::library::same_path(g.path, e.path)) continue;
                            if (g.randomized && g.randomized->on) p = g.randomized->image;
                            break;
                        }
                        std::vector<std::string> paths{p.string()};
                        // The game opens in the window with this view's id; with no such window,
                        // nothing opens.
                        for (uifw::Window* w : cx.app().windows())
                            if (w->id() == v.window_id) v.open(std::move(paths), *w, cx);
                        break;
                    }
                    case K::AddGames: v.add_chosen(false, cx); break;
                    case K::OpenSettings: dispatch_to_window(cx.app(), v.window_id, kivrel::actions::OpenSettings{}); break;
                    case K::Randomize: v.show_randomizer(e.path, cx); break;
                    case K::RandomizedSwitched: v.read_menu_randomizer(cx); break;
                    case K::Toast:
                        v.post_notice({e.text, e.notice, NoticeKeep::Timed, e.long_notice, NoticeSource::Library}, cx);
                        break;
                }
            }));
    }
    return *library_screen;
}

uifw::AnyElement EmulatorView::library_element(uifw::Window&, Cx& cx) {
    using namespace uifw;
    Div slot = div().id("library").flex_1().min_h_0().w_full().flex_col();
    // A probe part, when one exists for "library", comes before the library view in the column.
    if (auto p = kivrel::probe::bordered_part("library", 0)) slot = std::move(slot).child(std::move(*p));
    return std::move(slot).child(div().flex_1().min_h_0().w_full().child(uifw::view(library_view(cx))));
}

void EmulatorView::library_key_down(const uifw::KeyDownEvent& event, Cx& cx) {
    auto& screen = library_view(cx);
    // Propagation stops only when the library used the key, so unused keys reach other listeners.
    bool used = screen.update(cx.app(), [&](lv::LibraryView& v, lv::LibraryView::Cx& lcx) { return v.key_down(event, lcx); });
    if (used) cx.stop_propagation();
}

}  // namespace kivrel::view
