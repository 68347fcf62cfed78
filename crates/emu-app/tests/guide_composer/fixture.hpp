/*
 * Builds a test window whose root records what reaches it and holds one composer field at (kLeft,
 * kTop). Field opens that window with the application's key bindings, focuses the field and offers
 * helpers. set() writes text and selection straight into the buffer and lays the field out, then
 * clear_records() wipes the host's tallies, so each check sees only what the next action caused.
 * with() edits the composer inside its own context, while glyph_x, quads and caret read the last
 * layout and the painted scene. Tests run in the order set, then an action or input, then draw or
 * run_until_parked, then the reads.
 */
#pragma once
// A window holding one question field at a known place, recording the field's events and redraws.

#include <cmath>
#include <memory>
#include <variant>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/actions.hpp"
#include "app/key_map.hpp"
#include "guide/composer/actions.hpp"
#include "guide/composer/composer.hpp"
#include "guide/composer/field.hpp"
#include "uifw/app.hpp"
#include "uifw/test.hpp"
#include "uifw/window.hpp"

// Root-level action bound to Enter in the "Emulator" context; reaching the root only adds to
// outer_actions.
UIFW_UNIT_ACTION(composer_test, OuterEnter)

namespace composer_test {

using kivrel::guide::composer::Buffer;
using kivrel::guide::composer::Composer;
using kivrel::guide::composer::ComposerEvent;
using kivrel::guide::composer::Range;

// Where the field lies in the window.
constexpr float kLeft = 10, kTop = 30;

struct Host {
    uifw::Entity<Composer> composer;
    // Focus held by the root, so a test can take focus away from the field.
    uifw::FocusHandle outer_focus;
    // Width of the field's box in px; the command table relies on 95 px giving ten monospace
    // columns.
    float width = 95;
    std::string family = "Menlo";
    std::vector<ComposerEvent> events;
    // Count of observer calls on the composer, one per notification since the last clear_records.
    int redraws = 0;
    // Counts OuterEnter, RemoveFromLibrary and SwapScreens that reached the root.
    int outer_actions = 0;
    int wheels_passed = 0;  // wheel events that reached the root
    std::vector<std::string> dispatched;  // names of the field's actions on their way to it
    std::vector<uifw::Subscription> subscriptions;

    // For each action type in A, adds a capture-phase listener that notes the action's name and
    // calls propagate() so the action still goes on to the field; the fold expression chains one
    // capture_action per type.
    template <class... A>
    static uifw::Div record(uifw::Div d, uifw::Context<Host>& cx) {
        ((d = std::move(d).capture_action<A>(
              cx.listener([](Host& h, const A& a, uifw::Window&, uifw::Context<Host>& cx) {
                  h.dispatched.emplace_back(a.name());
                  cx.propagate();
              }))),
         ...);
        return d;
    }

    uifw::AnyElement render(uifw::Window&, uifw::Context<Host>& cx) {
        using namespace uifw;
        namespace gc = kivrel::guide::composer;
        auto root = record<gc::Submit, gc::Cancel, gc::Newline, gc::MoveLeft, gc::MoveRight, gc::MoveUp, gc::MoveDown,
                           gc::MoveWordLeft, gc::MoveWordRight, gc::MoveToLineStart, gc::MoveToLineEnd,
                           gc::MoveToStart, gc::MoveToEnd, gc::SelectLeft, gc::SelectRight, gc::SelectUp,
                           gc::SelectDown, gc::SelectWordLeft, gc::SelectWordRight, gc::SelectToLineStart,
                           gc::SelectToLineEnd, gc::SelectToStart, gc::SelectToEnd, gc::SelectAll, gc::Backspace,
                           gc::Delete, gc::DeleteWordLeft, gc::DeleteWordRight, gc::DeleteToLineStart,
                           gc::DeleteToLineEnd, gc::CopySelection, gc::CutSelection, gc::Paste,
                           gc::ShowCharacterPalette>(div(), cx);
        // The key context "Emulator" is the one OuterEnter's binding names, so that binding
        // applies while focus is inside this root.
        return std::move(root)
            .size_full()
            .key_context("Emulator")
            .track_focus(outer_focus)
            .font_family(family)
            .on_scroll_wheel(cx.listener([](Host& h, const ScrollWheelEvent&, Window&, Context<Host>&) {
                ++h.wheels_passed;
            }))
            .on_action<OuterEnter>(cx.listener([](Host& h, const OuterEnter&, Window&, Context<Host>&) {
                ++h.outer_actions;
            }))
            .on_action<kivrel::app::RemoveFromLibrary>(cx.listener(
                [](Host& h, const kivrel::app::RemoveFromLibrary&, Window&, Context<Host>&) { ++h.outer_actions; }))
            .on_action<kivrel::app::SwapScreens>(cx.listener(
                [](Host& h, const kivrel::app::SwapScreens&, Window&, Context<Host>&) { ++h.outer_actions; }))
            .child(div().absolute().left(px(kLeft)).top(px(kTop)).w(px(width)).child(view(composer)));
    }
};

class Field : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open(float width = 95, std::string family = "Menlo") {
        auto& app = t.app();
        // The application's own key map, then the field's, as start-up binds them; the main window handles
        // two of its actions, and an outer binding of Enter stands for its own key handling.
        app.bind_keys({*uifw::KeyBinding::create("enter", OuterEnter(), std::string("Emulator"))});
        app.bind_keys(kivrel::app::default_key_map());
        app.bind_keys(kivrel::guide::composer::bindings());
        win = t.open_window<Host>({400, 300}, 1, [&](uifw::Window&, uifw::App& app) {
            return app.new_entity<Host>([&](uifw::Context<Host>& cx) {
                Host h;
                h.composer = app.new_entity<Composer>([](uifw::Context<Composer>& c) { return Composer(c); });
                h.width = width;
                h.family = family;
                // The subscription gathers every ComposerEvent the field emits; the observer below
                // counts each notification as a redraw.
                h.subscriptions.push_back(cx.subscribe(
                    h.composer, [](Host& h, uifw::Entity<Composer>, const ComposerEvent& e, uifw::Context<Host>&) {
                        h.events.push_back(e);
                    }));
                h.subscriptions.push_back(
                    cx.observe(h.composer, [](Host& h, uifw::Entity<Composer>, uifw::Context<Host>&) { ++h.redraws; }));
                return h;
            });
        });
        // Focusing and drawing once gives the field a layout before any test runs.
        focus();
    }

    uifw::Window& window() { return t.window(win.id()); }
    const Host& host() { return win.root().read(t.app()); }
    uifw::Entity<Composer> entity() { return host().composer; }
    const Composer& c() { return entity().read(t.app()); }

    void focus() {
        auto h = c().focus_handle;
        h.focus(window());
        t.draw();
    }

    // Puts text and selection in place as an edit would, then lays the field out.
    void set(const std::string& text, Range sel = {}, bool reversed = false, bool draw = true) {
        entity().update(t.app(), [&](Composer& c, uifw::Context<Composer>& cx) {
            c.buffer.text = text;
            c.buffer.selection = sel;
            c.buffer.reversed = reversed;
            c.buffer.marked.reset();
            c.goal_x.reset();
            // Bumping the revision marks the old layout stale, as a real edit would; the draw that
            // follows brings it current again.
            ++c.revision;
            cx.notify();
        });
        if (draw) t.draw();
        // Records are cleared whether or not a draw happened, so the setup's own notify is never
        // counted.
        clear_records();
    }

    void clear_records() {
        win.root().update(t.app(), [](Host& h, uifw::Context<Host>&) {
            h.events.clear();
            h.redraws = 0;
            h.outer_actions = 0;
            h.wheels_passed = 0;
            h.dispatched.clear();
        });
    }

    template <class F>
    void with(F f) {
        entity().update(t.app(), [&](Composer& c, uifw::Context<Composer>& cx) { f(c, cx); });
    }

    Range sel() { return c().buffer.selection; }
    const kivrel::guide::composer::Drawn& drawn() { return *c().drawn; }
    // Pen x of the glyph at byte `i` of logical line `line`.
    float glyph_x(size_t line, size_t i) {
        // Returns the x of the first glyph whose byte index is at or past i, so an offset inside a
        // cluster maps to the next glyph; past every glyph it gives the line's width.
        for (auto& g : drawn().lines[line].second.line->glyphs)
            if (g.index >= i) return g.x;
        return drawn().lines[line].second.line->width;
    }

    // The painted quads (edges snapped to whole pixels at scale 1): selection rectangles by their fill's alpha,
    // and the caret, the one opaque quad.
    std::vector<uifw::Bounds> quads(float alpha) {
        std::vector<uifw::Bounds> out;
        for (auto& p : window().scene().primitives)
            if (auto* q = std::get_if<uifw::Quad>(&p.kind))
                if (std::abs(q->background.solid.a - alpha) < 1e-3) out.push_back(q->bounds);
        return out;
    }
    // The first opaque quad, or nothing when no caret is painted.
    std::optional<uifw::Bounds> caret() {
        auto found = quads(1);
        if (found.empty()) return std::nullopt;
        return found.front();
    }

    uifw::test::TestApp t;
    uifw::WindowHandle<Host> win;
};

}  // namespace composer_test
