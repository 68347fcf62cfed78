/*
 * Checks flex and block layout, scrolling, clipping, device-pixel snapping, hover styling and tree
 * dumps, opening a fresh test app for each case. Tests compare either element bounds or painted
 * primitives. cases() pairs element builders with expected bounds keyed by id path, where a
 * child's id is prefixed with its nearest ancestor's id, as in "p/a". The Cases test opens each
 * builder in a 400x300 window and checks every entry to within 0.02 px.
 */
#include "fixture.hpp"

using namespace uifw_test;

namespace {

struct LayoutCase {
    const char* name;
    std::function<AnyElement()> build;
    std::vector<std::pair<std::string, Bounds>> expect;
};

// Items built this way still grow or shrink unless told otherwise, as the shrink cases show.
Div box(const char* id, float w, float h) { return div().id(id).w(px(w)).h(px(h)); }

// Grow gives b 300 − 50 − 50 = 200. Shrink spreads the 100 px overflow by base size, 200:100, so a
// loses 66.667. With a's min of 180, b absorbs the rest and ends at 20. In the basis case, 30 plus
// the fixed 90 overflows by 20, all taken from a, leaving 10. Padding 5 plus border 2 puts
// children at 7, and the column height is 7 + 10 + 10 + 7 = 34.
std::vector<LayoutCase> cases() {
    return {
        {"grow fills the free space",
         [] { return div().flex().w(px(300)).h(px(20)).child(box("a", 50, 20)).child(div().id("b").flex_1()).child(box("c", 50, 20)); },
         {{"a", B(0, 0, 50, 20)}, {"b", B(50, 0, 200, 20)}, {"c", B(250, 0, 50, 20)}}},
        {"max size freezes a growing item",
         [] { return div().flex().w(px(300)).h(px(10)).child(div().id("a").flex_1().max_w(px(50))).child(div().id("b").flex_1()); },
         {{"a", B(0, 0, 50, 10)}, {"b", B(50, 0, 250, 10)}}},
        {"shrink is weighted by the base size",
         [] { return div().flex().w(px(200)).h(px(10)).child(box("a", 200, 10)).child(box("b", 100, 10)); },
         {{"a", B(0, 0, 133.333f, 10)}, {"b", B(133.333f, 0, 66.667f, 10)}}},
        {"min size stops shrinking",
         [] { return div().flex().w(px(200)).h(px(10)).child(box("a", 200, 10).min_w(px(180))).child(box("b", 100, 10)); },
         {{"a", B(0, 0, 180, 10)}, {"b", B(180, 0, 20, 10)}}},
        {"basis beats width; flex_none keeps it",
         [] { return div().flex().w(px(100)).h(px(10)).child(box("a", 80, 10).flex_basis(px(30))).child(box("b", 90, 10).flex_none()); },
         {{"a", B(0, 0, 10, 10)}, {"b", B(10, 0, 90, 10)}}},
        {"gaps between items",
         [] { return div().flex().gap(px(10)).child(box("a", 20, 5)).child(box("b", 20, 5)).child(box("c", 20, 5)); },
         {{"a", B(0, 0, 20, 5)}, {"b", B(30, 0, 20, 5)}, {"c", B(60, 0, 20, 5)}}},
        {"wrapping counts the gaps",
         [] {
             // Two 40 px items and a 10 px gap fill 90 of 100 px, and a third would need 140. So c
             // and d wrap to a second line at y 20 + 10 = 30.
             return div().flex().flex_wrap().w(px(100)).gap(px(10)).child(box("a", 40, 20)).child(box("b", 40, 20))
                 .child(box("c", 40, 20)).child(box("d", 40, 20));
         },
         {{"a", B(0, 0, 40, 20)}, {"b", B(50, 0, 40, 20)}, {"c", B(0, 30, 40, 20)}, {"d", B(50, 30, 40, 20)}}},
        {"padding, border and column stacking",
         [] { return div().id("p").flex_col().p(px(5)).border(px(2)).w(px(100)).child(box("a", 10, 10)).child(box("b", 10, 10)); },
         {{"p", B(0, 0, 100, 34)}, {"p/a", B(7, 7, 10, 10)}, {"p/b", B(7, 17, 10, 10)}}},
        {"block children stretch across",
         [] { return div().w(px(120)).p(px(10)).child(div().id("a").h(px(5))); },
         {{"a", B(10, 10, 100, 5)}}},
        {"auto margin pushes to the end; mx_auto centres",
         [] {
             // ml(auto) takes all 250 free pixels of a's row. mx_auto splits b's 200 free pixels
             // into 100 on each side, below the 10 px first row.
             return div().flex_col().w(px(300)).child(div().flex().child(box("a", 50, 10).ml(auto_())))
                 .child(div().child(box("b", 100, 10).mx_auto()));
         },
         {{"a", B(250, 0, 50, 10)}, {"b", B(100, 10, 100, 10)}}},
        {"justify between, items centred",
         [] { return div().flex().justify_between().items_center().w(px(100)).h(px(40)).child(box("a", 10, 10)).child(box("b", 10, 20)); },
         {{"a", B(0, 15, 10, 10)}, {"b", B(90, 10, 10, 20)}}},
        {"negative margins overlap",
         [] { return div().flex().child(box("a", 20, 10)).child(box("b", 20, 10).ml(px(-5))); },
         {{"b", B(15, 0, 20, 10)}}},
        {"auto minimum keeps content; min_h_0 lets it shrink",
         [] {
             // Item a keeps its 300 px content height because its automatic minimum is its content
             // size, so it overflows the 100 px row. min_h_0 removes that minimum, so b shrinks to
             // 100.
             return div().flex().h(px(100))
                 .child(div().flex_col().w(px(10)).child(div().id("a").flex_1().child(div().h(px(300)))))
                 .child(div().flex_col().w(px(10)).child(div().id("b").flex_1().min_h_0().child(div().h(px(300)))));
         },
         {{"a", B(0, 0, 10, 300)}, {"b", B(10, 0, 10, 100)}}},
        {"percent of an indefinite size is auto",
         [] { return div().w(px(100)).child(div().id("a").h(relative(0.5f)).child(div().h(px(30)))).child(div().id("b").w(relative(0.25f)).h(px(4))); },
         {{"a", B(0, 0, 100, 30)}, {"b", B(0, 30, 25, 4)}}},
        {"absolute insets against the padding box",
         [] {
             // p's border box starts at 10,10, with a 1 px border and 8 px padding. The −1 insets
             // reach from the padding box to the border box, 10,10 100x50. lr starts at 10 + 1 +
             // 10 = 21 and spans 98 − 10 − 20 = 68. br ends at the padding box's corner, 109,59,
             // so it starts at 102,56. flow sits in the content box at 19,19 and is 100 − 2 − 16 =
             // 82 wide.
             return div().id("p").ml(px(10)).mt(px(10)).w(px(100)).h(px(50)).border(px(1)).p(px(8))
                 .child(div().id("probe").absolute().inset(px(-1)))
                 .child(div().id("lr").absolute().left(px(10)).right(px(20)).top(px(0)).h(px(5)))
                 .child(div().id("br").absolute().right(px(0)).bottom(px(0)).w(px(7)).h(px(3)))
                 .child(div().id("flow").h(px(4)));
         },
         {{"p/probe", B(10, 10, 100, 50)}, {"p/lr", B(21, 11, 68, 5)}, {"p/br", B(102, 56, 7, 3)}, {"p/flow", B(19, 19, 82, 4)}}},
        {"rems and relative sizes",
         [] { return div().w(px(200)).child(div().id("a").w(rems(2)).h(rems(0.5f))).child(div().id("b").w(relative(0.5f)).h(px(1))); },
         {{"a", B(0, 0, 32, 8)}, {"b", B(0, 8, 100, 1)}}},
        {"row content sizes an auto container",
         [] { return div().flex().child(div().id("c").flex().gap(px(4)).p(px(3)).child(box("a", 10, 10)).child(box("b", 20, 5))); },
         {{"c", B(0, 0, 40, 16)}, {"c/b", B(17, 3, 20, 5)}}},
    };
}

// More numbers: rems resolve at 16 px here, so 2 rems is 32. In the last case, c is 3 + 10 + 4 +
// 20 + 3 = 40 wide and 16 tall. A 50% height under an auto-height parent takes its content's 30
// px, while 25% of a 100 px width is 25.
TEST(Layout, Cases) {
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        test::TestApp t;
        auto h = open(t, c.build);
        Window& w = t.window(h.id());
        for (auto& [id, b] : c.expect) expect_bounds(t, w, id, b);
    }
}

// The 100 px list holds five 50 px rows, 250 px in all, so offsets run from 0 to 150. A −30 pixel
// delta moves row 1 from 50 to 20. The clamped line scroll puts row 4 (200..250) at 50. Scrolling
// to row 3 (150..200) from the top aligns its bottom with the viewport's, giving 200 − 100 = 100.
TEST(Layout, ScrollWheelMovesClampsAndPassesOn) {
    test::TestApp t;
    ScrollHandle handle;
    auto h = open(t, [handle] {
        std::vector<AnyElement> rows;
        for (int i = 0; i < 5; ++i) rows.push_back(div().id("row", i).h(px(50)));
        return div().id("list").flex_col().h(px(100)).overflow_y_scroll().track_scroll(handle).children(std::move(rows));
    });
    Window& w = t.window(h.id());
    expect_bounds(t, w, "list/row#1", B(0, 50, 400, 50));
    t.scroll(w, {10, 10}, ScrollDelta{false, 0, -30});
    expect_bounds(t, w, "list/row#1", B(0, 20, 400, 50));
    t.scroll(w, {10, 10}, ScrollDelta{true, 0, -100});  // lines of 20 px, clamped to 150
    EXPECT_FLOAT_EQ(handle.offset().y, 150);
    EXPECT_FLOAT_EQ(handle.max_offset().y, 150);
    expect_bounds(t, w, "list/row#4", B(0, 50, 400, 50));
    handle.scroll_to_item(0);
    w.refresh();
    expect_bounds(t, w, "list/row#0", B(0, 0, 400, 50));
    handle.scroll_to_item(3);  // below: least move brings its bottom to the viewport's
    w.refresh();
    t.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, 100);
}

// Only the child paints. Its single primitive carries the clipping parent's bounds, 10,0 50x50, as
// its mask.
TEST(Layout, ClipMasksChildren) {
    test::TestApp t;
    auto h = open(t, [] {
        return div().ml(px(10)).w(px(50)).h(px(50)).overflow_hidden().child(div().w(px(200)).h(px(10)).bg(rgb(0xff0000)));
    });
    Window& w = t.window(h.id());
    ASSERT_EQ(w.scene().primitives.size(), 1u);
    auto& p = w.scene().primitives[0];
    EXPECT_EQ(p.mask, B(10, 0, 50, 50));
}

TEST(Layout, PaintSnapsToDevicePixels) {
    struct Case {
        float scale, x, w, want_x, want_w, border, want_border;
    };
    for (auto c : std::vector<Case>{{2, 10.3f, 100.3f, 10.5f, 100.0f, 1, 1}, {1, 10.5f, 20.2f, 11, 20, 0.3f, 1},
                                    {2, 0.25f, 10, 0.5f, 10.0f, 0.3f, 0.5f}, {2, -10.25f, 5, -10.5f, 5.0f, 1.2f, 1}}) {
        test::TestApp t;
        auto h = open(t, [c] {
            return div().child(div().absolute().left(px(c.x)).top(px(0)).w(px(c.w)).h(px(10)).bg(rgb(0x112233))
                                   .border(px(c.border)).border_color(rgb(0)));
        }, {400, 300}, c.scale);
        Window& w = t.window(h.id());
        ASSERT_EQ(w.scene().primitives.size(), 1u);
        auto& q = std::get<Quad>(w.scene().primitives[0].kind);
        EXPECT_FLOAT_EQ(q.bounds.origin.x, c.want_x) << c.x << " @" << c.scale;
        EXPECT_FLOAT_EQ(q.bounds.size.width, c.want_w) << c.w << " @" << c.scale;
        EXPECT_FLOAT_EQ(q.border_widths.left, c.want_border) << c.border << " @" << c.scale;
    }
}

// The parent's 0.5 opacity shows up on the child's quad. The hover style swaps the background, and
// the cursor is the pointing hand only while over a.
TEST(Layout, HoverAndOpacityApplyAtPaint) {
    test::TestApp t;
    auto h = open(t, [] {
        return div().opacity(0.5f).child(
            div().id("a").w(px(20)).h(px(20)).bg(rgb(0x0000ff)).hover(style().bg(rgb(0x00ff00))).cursor(Cursor::PointingHand));
    });
    Window& w = t.window(h.id());
    auto color = [&] { return std::get<Quad>(w.scene().primitives.at(0).kind).background.solid; };
    EXPECT_EQ(color(), rgb(0x0000ff));
    EXPECT_FLOAT_EQ(w.scene().primitives[0].opacity, 0.5f);
    t.mouse_move(w, {5, 5});
    EXPECT_EQ(color(), rgb(0x00ff00));
    EXPECT_EQ(w.cursor(), Cursor::PointingHand);
    t.mouse_move(w, {50, 50});
    EXPECT_EQ(color(), rgb(0x0000ff));
    EXPECT_EQ(w.cursor(), Cursor::Arrow);
}

// Each line gives kind, #id path, x y w h and the key context in brackets, with children indented
// two spaces. The root is as wide as the window and as tall as its only child.
TEST(Layout, DumpTreeShowsKindsIdsAndBounds) {
    test::TestApp t;
    auto h = open(t, [] { return div().id("root").key_context("Main").child(div().id("x").w(px(3)).h(px(4)).child("hi")); });
    std::string d = t.dump_tree(t.window(h.id()));
    EXPECT_NE(d.find("div #root 0 0 400 4 [Main]"), std::string::npos) << d;
    EXPECT_NE(d.find("  div #root/x 0 0 3 4"), std::string::npos) << d;
    EXPECT_NE(d.find("text"), std::string::npos) << d;
    EXPECT_NE(d.find("\"hi\""), std::string::npos) << d;
}

}  // namespace
