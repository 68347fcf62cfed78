// How the panel's controls look and when it draws again: the send control's three looks and its
// choice at click time, the screenshot control at the shot limit, the new-shot highlight, the
// composer look, and the re-measuring of picture rows when the width changes.

#include <cmath>

#include "fixture.hpp"
#include "guide/answer/answer.hpp"

using namespace guide_panel_test;
using kivrel::guide::answer::Ink;

namespace {

bool near(const uifw::Rgba& a, const uifw::Rgba& b) {
    return std::abs(a.r - b.r) < 1e-3f && std::abs(a.g - b.g) < 1e-3f && std::abs(a.b - b.b) < 1e-3f &&
           std::abs(a.a - b.a) < 1e-3f;
}

bool same_box(const uifw::Bounds& a, const uifw::Bounds& b) {
    // Painted boxes are snapped to whole pixels.
    return std::abs(a.origin.x - b.origin.x) <= 1 && std::abs(a.origin.y - b.origin.y) <= 1 &&
           std::abs(a.size.width - b.size.width) <= 1 && std::abs(a.size.height - b.size.height) <= 1;
}

bool inside(const uifw::Bounds& inner, const uifw::Bounds& outer) {
    return inner.origin.x >= outer.origin.x && inner.origin.y >= outer.origin.y &&
           inner.origin.x + inner.size.width <= outer.origin.x + outer.size.width + 0.01f &&
           inner.origin.y + inner.size.height <= outer.origin.y + outer.size.height + 0.01f;
}

const uifw::Rgba LIGHT{0.957f, 0.957f, 0.957f, 1};
const uifw::Rgba WHITE{1, 1, 1, 1};

class Looks : public Panel {
protected:
    // The quad painted for exactly this box, if any.
    std::optional<uifw::Quad> quad_of(const uifw::Bounds& box) {
        std::optional<uifw::Quad> found;
        for (const auto& prim : win().scene().primitives)
            if (const auto* q = std::get_if<uifw::Quad>(&prim.kind); q && same_box(q->bounds, box)) found = *q;
        return found;
    }
    std::vector<uifw::SvgPrim> icons_in(const uifw::Bounds& box) {
        std::vector<uifw::SvgPrim> out;
        for (const auto& prim : win().scene().primitives)
            if (const auto* s = std::get_if<uifw::SvgPrim>(&prim.kind); s && inside(s->bounds, box)) out.push_back(*s);
        return out;
    }
    std::vector<uifw::Quad> quads_in(const uifw::Bounds& box) {
        std::vector<uifw::Quad> out;
        for (const auto& prim : win().scene().primitives)
            if (const auto* q = std::get_if<uifw::Quad>(&prim.kind); q && inside(q->bounds, box) && !same_box(q->bounds, box))
                out.push_back(*q);
        return out;
    }
    uifw::Bounds box(const std::string& id) {
        auto b = t.bounds_of(win(), "guide-panel/" + id);
        EXPECT_TRUE(b) << id << "\n" << tree();
        return b.value_or(uifw::Bounds{});
    }
    uifw::Point centre(const uifw::Bounds& b) { return {b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2}; }
    // The pointer over the box: the cursor the window shows.
    uifw::Cursor cursor_over(const uifw::Bounds& b) {
        t.mouse_move(win(), centre(b));
        return win().cursor();
    }
    Ink ink() { return Ink::from(p().palette); }
    // A press and release on the last painted frame, with no drawing in between.
    void click_as_painted(const uifw::Bounds& b) {
        const uifw::Point at = centre(b);
        win().handle_mouse_move(uifw::MouseMoveEvent{at, std::nullopt, {}});
        win().handle_mouse_down(uifw::MouseDownEvent{uifw::MouseButton::Left, at, {}, 1, false});
        win().handle_mouse_up(uifw::MouseUpEvent{uifw::MouseButton::Left, at, {}, 1});
        t.run_until_parked();
    }
};

}  // namespace

TEST_F(Looks, SendControlLooks) {
    set_game(game("nintendo-ds-00000041", "Golden Sun"));
    struct Case {
        const char* name;
        std::function<void()> set_up;
        uifw::Rgba fill;
        uifw::Cursor cursor;
        float arrow_alpha;  // 0: the stop square instead of the arrow
    };
    const Case cases[] = {
        {"nothing to send", [] {}, WHITE, uifw::Cursor::Arrow, 0.45f},
        {"text", [&] { type("Where now?"); }, LIGHT, uifw::Cursor::PointingHand, 1.0f},
        {"only a shot",
         [&] {
             type("");
             update([](GuidePanel& p, GuidePanel::Cx& cx) { p.add_shot({emu_core::video::Frame(160, 144)}, 1, cx); });
         },
         LIGHT, uifw::Cursor::PointingHand, 1.0f},
        {"answering, the field empty", [&] { send(std::string("Q")); }, LIGHT, uifw::Cursor::PointingHand, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set_up();
        t.mouse_move(win(), {45, 300});  // off the control
        const auto b = box("guide-send");
        EXPECT_EQ(b.size.width, 32);
        auto fill = quad_of(b);
        ASSERT_TRUE(fill);
        EXPECT_TRUE(near(fill->background.solid, c.fill));
        const auto icons = icons_in(b);
        if (c.arrow_alpha > 0) {
            ASSERT_EQ(icons.size(), 1u);
            EXPECT_EQ(icons[0].path, "icons/arrow-up.svg");
            EXPECT_TRUE(near(icons[0].color, uifw::Rgba{0, 0, 0, c.arrow_alpha}));
            EXPECT_EQ(icons[0].bounds.size.width, 17);
        } else {
            EXPECT_TRUE(icons.empty());
            auto squares = quads_in(b);
            ASSERT_EQ(squares.size(), 1u);
            EXPECT_EQ(squares[0].bounds.size.width, 11);
            EXPECT_TRUE(near(squares[0].background.solid, uifw::Rgba{0, 0, 0, 1}));
        }
        EXPECT_EQ(cursor_over(b), c.cursor);
    }
}

TEST_F(Looks, SendOrStopIsChosenAtClickTime) {
    set_game(game("nintendo-ds-00000042", "Golden Sun"));
    // Drawn as a send control, clicked once an answer runs: the click stops it.
    type("First?");
    t.draw();
    const auto b = box("guide-send");
    send(std::nullopt);
    ASSERT_TRUE(p().live);
    click_as_painted(b);
    EXPECT_FALSE(p().live);
    EXPECT_EQ(p().chat.turns[0].answer.ending.kind, conv::Ending::Kind::Stopped);

    // Drawn as a stop control, clicked after the answer ended: the click sends the field's text.
    send(std::string("Second?"));
    t.draw();
    ASSERT_TRUE(p().live);
    script->answer("Fine.");
    ASSERT_TRUE(settle([&] { return answered(); }));
    type("Third?");
    script->answer("Also fine.");
    click_as_painted(b);
    ASSERT_EQ(p().chat.turns.size(), 3u);
    EXPECT_EQ(p().chat.turns[1].answer.ending.kind, conv::Ending::Kind::Done);
    EXPECT_EQ(p().chat.turns[2].question, "Third?");
    ASSERT_TRUE(settle([&] { return answered(); }));
}

TEST_F(Looks, ScreenshotControlAtTheLimit) {
    set_game(game("nintendo-ds-00000043", "Golden Sun"));
    for (size_t shots : {3u, 4u}) {
        SCOPED_TRACE(shots);
        while (p().shots.size() < shots)
            update([](GuidePanel& p, GuidePanel::Cx& cx) { p.add_shot({emu_core::video::Frame(160, 144)}, 1, cx); });
        const bool full = shots == 4;
        t.mouse_move(win(), {45, 300});
        const auto b = box("guide-screenshot");
        auto icons = icons_in(b);
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons[0].path, "icons/camera.svg");
        EXPECT_TRUE(near(icons[0].color, full ? ink().muted.to_rgba() : ink().accent.to_rgba()));
        // Resting over it: the hover fill only below the limit; the tooltip after a while.
        EXPECT_EQ(cursor_over(b), full ? uifw::Cursor::Arrow : uifw::Cursor::PointingHand);
        auto fill = quad_of(b);
        EXPECT_EQ(fill.has_value(), !full);
        if (fill) { EXPECT_TRUE(near(fill->background.solid, ink().wash.to_rgba())); }
        t.advance_clock(std::chrono::seconds(1));
        const std::string tip = full ? "Four screenshots at most" : "Screenshot the game  ";
        EXPECT_NE(tree().find("\"" + tip), std::string::npos) << tree();
        // A click asks the main window for a screenshot only below the limit.
        events.clear();
        t.click(win(), centre(b));
        t.run_until_parked();
        EXPECT_EQ(events.size(), full ? 0u : 1u);
        if (!full) { EXPECT_EQ(events[0], GuideEvent::screenshot()); }
    }
}

TEST_F(Looks, ShotHighlightEndsWithoutInput) {
    set_game(game("nintendo-ds-00000044", "Golden Sun"));
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.add_shot({emu_core::video::Frame(160, 144)}, 1, cx); });
    t.draw();
    auto border = [&] {
        auto q = quad_of(box("guide-shot#0"));
        return q ? q->border_color : uifw::Rgba{};
    };
    EXPECT_TRUE(near(border(), ink().accent.to_rgba()));
    t.advance_clock(std::chrono::milliseconds(500));
    EXPECT_TRUE(near(border(), ink().accent.to_rgba()));
    const auto renders = p().renders;
    t.advance_clock(std::chrono::milliseconds(500));  // only the clock moves
    EXPECT_GT(p().renders, renders);
    EXPECT_TRUE(near(border(), ink().hairline.to_rgba()));
}

TEST_F(Looks, ComposerLookIsWrittenOnlyWhenItChanges) {
    set_game(game("nintendo-ds-00000045", "Golden Sun"));
    auto composer = p().composer;
    int notified = 0;
    subs.push_back(h.root().update(t.app(), [&](Host&, uifw::Context<Host>& cx) {
        return cx.observe(composer, [&](Host&, uifw::Entity<kivrel::guide::composer::Composer>, uifw::Context<Host>&) { ++notified; });
    }));
    // Drawing again with the same colours leaves the composer alone.
    for (int i = 0; i < 3; ++i) {
        update([](GuidePanel&, GuidePanel::Cx& cx) { cx.notify(); });
        t.draw();
    }
    EXPECT_EQ(notified, 0);
    const auto& c = p().composer.read(t.app());
    EXPECT_EQ(c.text_size, 14.5f);
    EXPECT_EQ(c.line_height, 22.0f);
    EXPECT_EQ(c.max_height, 160.0f);

    // A palette change: the look follows each step of the transition, then rests.
    update([](GuidePanel& p, GuidePanel::Cx& cx) {
        p.palette_from = p.palette;
        p.palette_to = kivrel::guide::palette::Palette::from_parts({0.1f, 0.1f, 0.1f}, {0.9f, 0.2f, 0.1f});
        p.palette_since = cx.app().now();
        cx.notify();
    });
    t.draw();
    for (int i = 0; i < 8; ++i) t.advance_clock(std::chrono::milliseconds(100));
    ASSERT_FALSE(p().palette_since);
    EXPECT_GE(notified, 3);
    const Ink settled = ink();
    EXPECT_TRUE(near(p().composer.read(t.app()).text_color.to_rgba(), settled.text.to_rgba()));
    EXPECT_TRUE(near(p().composer.read(t.app()).placeholder_color.to_rgba(), settled.muted.to_rgba()));
    EXPECT_TRUE(near(p().composer.read(t.app()).selection_color.to_rgba(), settled.accent.to_rgba().alpha(0.35f)));
    const int after = notified;
    for (int i = 0; i < 3; ++i) {
        update([](GuidePanel&, GuidePanel::Cx& cx) { cx.notify(); });
        t.draw();
    }
    EXPECT_EQ(notified, after);
}

TEST_F(Looks, PictureRowsAreMeasuredAgainFromHalfAPixel) {
    // No game, so no picture wiki: the pictures fail at once and nothing is fetched.
    conv::Chat c = conv::Chat::new_chat();
    conv::Turn turn;
    turn.question = "Show me";
    turn.answer.text = "Intro.\n\n![Piplup](wiki:Piplup)\n\nMiddle.\n\n- ![Turtwig](wiki:Turtwig)\n- Grass\n\nEnd.\n";
    turn.answer.ending = {conv::Ending::Kind::Done, {}};
    c.turns.push_back(turn);
    update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.load_chat(c, cx); });
    auto redraw_panel = [&] {
        update([](GuidePanel&, GuidePanel::Cx& cx) { cx.notify(); });
        t.draw();
        t.draw();
    };
    auto set_width = [&](float w) {
        h.root().update(t.app(), [&](Host& host, uifw::Context<Host>& cx) {
            host.width = w;
            cx.notify();
        });
        t.draw();
        redraw_panel();
    };
    redraw_panel();  // the list is laid out: its width is known at the panel's next drawing
    redraw_panel();
    const float width = p().list_width;
    ASSERT_GT(width, 0);
    const size_t measured = p().list.measurements();

    set_width(380.4f);
    EXPECT_EQ(p().list_width, width);
    EXPECT_EQ(p().list.measurements(), measured);

    set_width(380.5f);
    EXPECT_EQ(p().list_width, width + 0.5f);
    EXPECT_EQ(p().list.measurements(), measured + 2);  // the two blocks with pictures, nothing else

    set_width(380.0f);
    EXPECT_EQ(p().list.measurements(), measured + 4);
}
