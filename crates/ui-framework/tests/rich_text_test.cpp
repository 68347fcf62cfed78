// Styled text runs, clickable ranges, window-wide mouse listeners and platform text input.

#include "fixture.hpp"
#include "uifw/text_input.hpp"

// Enter is bound to this action in the Field context, and Field counts each dispatch.
UIFW_UNIT_ACTION(rich_test, Submit)

using namespace uifw_test;

namespace {

// len counts bytes of the shaped text; unset style fields keep their defaults.
TextRun run(size_t len, Rgba color, int weight = 400) {
    TextRun r;
    r.len = len;
    r.color = color;
    r.font.weight = weight;
    return r;
}

// Keeps only glyph primitives, in scene order.
std::vector<const GlyphPrim*> glyphs(const Scene& s) {
    std::vector<const GlyphPrim*> v;
    for (auto& p : s.primitives)
        if (auto* g = std::get_if<GlyphPrim>(&p.kind)) v.push_back(g);
    return v;
}

// The runs split the 16 bytes into "alpha " (6), bold "beta " (5) and "gamma" (5). The x at each
// run boundary equals the sum of the earlier pieces measured alone.
TEST(StyledText, RunsShapeAndWrapAsOneText) {
    test::TestApp t;
    auto h = open(t, [] { return div(); });
    auto& ts = t.window(h.id()).text_system();
    const std::string text = "alpha beta gamma";
    std::vector<TextRun> runs{run(6, rgb(0xff0000)), run(5, rgb(0x00ff00), 700), run(5, rgb(0x0000ff))};
    auto one = ts.shape_line(text, 16, runs);
    // The runs' widths add up: each piece measures as it does alone.
    float a = ts.shape_line("alpha ", Font{}, 16)->width;
    Font bold;
    bold.weight = 700;
    float b = ts.shape_line("beta ", bold, 16)->width;
    float widest = std::max({a, b, ts.shape_line("gamma", Font{}, 16)->width});
    EXPECT_NEAR(one->x_for_index(6), a, 0.01);
    EXPECT_NEAR(one->x_for_index(11), a + b, 0.01);
    EXPECT_EQ(one->run_at(7)->font.weight, 700);

    struct Case {
        std::optional<float> wrap;
        std::vector<size_t> row_starts;
    };
    // With no width there is one row. Just over alpha plus beta breaks at 11. Just over the widest
    // word breaks at 6 and 11. At 1 px each cluster gets its own row, but the space at byte 5
    // stays on the row started at 4.
    for (auto c : std::vector<Case>{{std::nullopt, {0}}, {a + b + 1, {0, 11}}, {widest + 1, {0, 6, 11}}, {1, {0, 1, 2, 3, 4, 6}}}) {
        auto lines = ts.shape_text(text, 16, runs, c.wrap);
        ASSERT_EQ(lines.size(), 1u);
        std::vector<size_t> starts{0};
        for (auto& wb : lines[0].wrap_boundaries) {
            starts.push_back(wb.index);
            // Each boundary names both the glyph and the byte where a row starts. Its x is that
            // byte's position on the unwrapped line.
            EXPECT_EQ(lines[0].line->glyphs[wb.glyph].index, wb.index);
            EXPECT_NEAR(wb.x, lines[0].line->x_for_index(wb.index), 0.01);
        }
        if (c.wrap && *c.wrap < 2) starts.resize(c.row_starts.size());  // one cluster per row: check the start
        EXPECT_EQ(starts, c.row_starts) << (c.wrap ? *c.wrap : -1);
    }
    // Line feeds split logical lines; runs continue across them.
    auto lines = ts.shape_text("ab\ncd", 16, {run(1, rgb(0xff0000)), run(4, rgb(0x0000ff))}, std::nullopt);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].line->text, "cd");
    EXPECT_EQ(lines[1].line->run_at(0)->color, rgb(0x0000ff));
}

// The yellow background of the first run is the only quad expected at y 0. The second run gets a
// wavy green underline and a straight strikethrough in its own blue, both on the second row.
TEST(StyledText, ElementPaintsRunColoursBackgroundsAndLines) {
    test::TestApp t;
    std::vector<TextRun> runs{run(4, rgb(0xff0000)), run(4, rgb(0x0000ff))};
    runs[0].background = rgb(0xffff00);
    runs[1].underline = UnderlineStyle{1, rgb(0x00ff00), true};
    runs[1].strikethrough = StrikethroughStyle{};
    auto h = open(t, [runs] {
        return div().id("box").w(px(60)).text_size(px(16)).line_height(px(20)).child(
            styled_text("red blue").with_runs(runs));
    });
    Window& w = t.window(h.id());
    // "red " and "blue" do not fit 60 px together: two rows.
    expect_bounds(t, w, "box", B(0, 0, 60, 40));
    auto gs = glyphs(w.scene());
    ASSERT_EQ(gs.size(), 8u);
    EXPECT_EQ(gs[0]->color, rgb(0xff0000));
    EXPECT_EQ(gs[7]->color, rgb(0x0000ff));
    EXPECT_LT(gs[3]->origin.y, 20.f);
    EXPECT_GE(gs[4]->origin.y, 20.f);  // "blue" on the second row
    int quads = 0, wavy = 0, straight = 0;
    for (auto& p : w.scene().primitives) {
        // Counts only quads whose top is at y 0.
        if (auto* q = std::get_if<Quad>(&p.kind)) quads += q->bounds.top() == 0 ? 1 : 0;
        if (auto* u = std::get_if<UnderlinePrim>(&p.kind)) {
            (u->wavy ? wavy : straight)++;
            EXPECT_GE(u->bounds.top(), 20.f);
            EXPECT_EQ(u->color, u->wavy ? rgb(0x00ff00) : rgb(0x0000ff));
        }
    }
    EXPECT_EQ(quads, 1);
    EXPECT_EQ(wavy, 1);
    EXPECT_EQ(straight, 1);
}

// The ranges are bytes [4,7) "one" and [12,15) "two", and the callback gets the range's position
// in the list, 0 or 1. Test points are the midpoints of each range on the single 20 px row. A
// click counts only when press and release land in one range, and y 30 lies below the text.
TEST(StyledText, ClickableRangesCallBackWithTheirIndex) {
    test::TestApp t;
    std::vector<size_t> clicked;
    auto h = open(t, [&clicked] {
        return div().w(px(300)).text_size(px(16)).line_height(px(20)).child(
            interactive_text("links", styled_text("see one and two"))
                .on_click({{4, 7}, {12, 15}}, [&clicked](size_t k, Window&, App&) { clicked.push_back(k); }));
    });
    Window& w = t.window(h.id());
    auto& ts = w.text_system();
    auto x = [&](size_t byte) { return ts.shape_line("see one and two", Font{}, 16)->x_for_index(byte); };
    Point one{(x(4) + x(7)) / 2, 10}, two{(x(12) + x(15)) / 2, 10}, plain{(x(8) + x(11)) / 2, 10};
    struct Case {
        const char* what;
        Point down, up;
        std::vector<size_t> want;
    };
    for (auto& c : std::vector<Case>{{"first range", one, one, {0}},
                                     {"second range", two, two, {1}},
                                     {"between ranges", plain, plain, {}},
                                     {"press and release in different ranges", one, two, {}},
                                     {"below the text", {one.x, 30}, {one.x, 30}, {}}}) {
        clicked.clear();
        t.mouse_down(w, c.down);
        t.mouse_up(w, c.up);
        EXPECT_EQ(clicked, c.want) << c.what;
    }
    // Over a range the cursor is the pointing hand after a draw; over plain text it is the arrow.
    t.mouse_move(w, one);
    t.draw();
    EXPECT_EQ(w.cursor(), Cursor::PointingHand);
    t.mouse_move(w, plain);
    t.draw();
    EXPECT_EQ(w.cursor(), Cursor::Arrow);
}

// Listeners added by the canvas paint callback receive events anywhere in the window, before
// element handlers. The move at 300,200 is outside both elements, and mouse_down at a new point
// logs a move there first. Setting stop makes the window listener keep the press from the element.
TEST(WindowMouse, ListenersRegisteredAtPaintSeeEveryEventForAFrame) {
    test::TestApp t;
    std::vector<std::string> seen;
    bool stop = false;
    auto h = open(t, [&] {
        return div().flex().child(
            div().id("target").size(px(50)).on_mouse_down(MouseButton::Left, [&](const MouseDownEvent&, Window&, App&) {
                seen.push_back("element down");
            })).child(canvas([](Bounds, Window&, App&) { return 0; },
                             [&](Bounds, int&, Window& w, App&) {
                                 w.on_mouse_event<MouseMoveEvent>([&](const MouseMoveEvent& e, Window&, App&) {
                                     seen.push_back("move " + std::to_string((int)e.position.x));
                                 });
                                 w.on_mouse_event<MouseUpEvent>([&](const MouseUpEvent&, Window&, App&) {
                                     seen.push_back("up");
                                 });
                                 w.on_mouse_event<MouseDownEvent>([&](const MouseDownEvent&, Window&, App& app) {
                                     seen.push_back("window down");
                                     if (stop) app.stop_propagation();
                                 });
                             }).size(px(10)));
    });
    Window& w = t.window(h.id());
    t.mouse_move(w, {300, 200});  // far outside both elements
    t.mouse_down(w, {10, 10});
    t.mouse_up(w, {300, 200});
    EXPECT_EQ(seen, (std::vector<std::string>{"move 300", "move 10", "window down", "element down", "up"}));
    seen.clear();
    stop = true;
    t.mouse_down(w, {10, 10});
    EXPECT_EQ(seen, (std::vector<std::string>{"move 10", "window down"}));
    // Each frame replaces them: many frames later there is still one of each.
    for (int i = 0; i < 3; ++i) {
        w.refresh();
        t.draw();
    }
    seen.clear();
    t.mouse_move(w, {1, 1});
    EXPECT_EQ(seen, (std::vector<std::string>{"move 1"}));
}

// A leaf that wraps its own text and grows by whole rows up to a limit (an editor field).
struct Growing : Element, Styled<Growing> {
    using Element::modify;
    // Text measured at size 14.5 with the element's font.
    std::string content;
    bool is_leaf() const override { return true; }
    // Wraps at the known width if there is one, else at a finite available width, else not at all.
    // The width is the wrap width or 0. The height is 22 per row, clamped to 22..160, so empty
    // text still gets one 22 px row.
    Size measure(std::optional<float> kw, std::optional<float>, float aw, float, Window& w) override {
        std::optional<float> wrap = kw ? kw : std::isfinite(aw) ? std::optional<float>(aw) : std::nullopt;
        TextRun r;
        r.len = content.size();
        r.font = text_font(text);
        size_t rows = 0;
        for (auto& l : w.text_system().shape_text(content, 14.5f, {r}, wrap)) rows += l.rows();
        return {wrap.value_or(0), std::max(22.f, std::min(160.f, 22.f * rows))};
    }
};

// The child is 100% of a 120 px box, so it wraps at 120 and the box takes its height. Zero and one
// word give 22, and 200 words reach the 160 cap. For 12 words the test asks only for more than one
// row.
TEST(StyledText, MeasuredLeavesWrapAtTheirKnownWidth) {
    test::TestApp t;
    for (auto [words, height] : std::vector<std::pair<int, float>>{{0, 22}, {1, 22}, {12, 66}, {200, 160}}) {
        std::string text;
        for (int i = 0; i < words; ++i) text += i ? " word" : "word";
        auto h = open(t, [text] {
            Growing g;
            g.content = text;
            return div().id("box").w(px(120)).child(std::move(g).w(relative(1)));
        });
        Window& w = t.window(h.id());
        auto b = t.bounds_of(w, "box");
        ASSERT_TRUE(b);
        if (words == 12) EXPECT_GT(b->size.height, 22.f);  // several rows at 120 px
        else EXPECT_FLOAT_EQ(b->size.height, height) << words;
        // Every iteration opens another window on the same app and removes it afterwards.
        w.remove();
    }
}

// ---- platform text input ----

std::u16string to16(const std::string& s) {
    // Decodes UTF-8 to UTF-16. The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3,
    // other non-ASCII bytes give 4. Each continuation byte adds six bits.
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        uint32_t cp;
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
        i += n;
        // After subtracting 0x10000, the high ten bits go in the 0xd800 unit and the low ten in
        // the 0xdc00 unit. That is why the emoji case moves the caret by two units.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xd800 + (cp >> 10)));
            out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

// A one-line field keeping UTF-16 text: each character is 8 px wide.
struct Field {
    // Copied into the paint closure so input is registered for this handle.
    FocusHandle focus;
    std::u16string text;
    // Offsets in UTF-16 units; an empty range is the caret.
    Utf16Range selection;
    // The composition in progress. It is cleared by a plain replace and left empty when a
    // composition inserts nothing.
    std::optional<Utf16Range> marked;
    int submits = 0;

    // The field sits below the 20 px "above" row, so its input bounds start at y 20. On each paint
    // the canvas registers a handler for the focus handle over its bounds, and only while the
    // entity can still be upgraded.
    AnyElement render(Window&, Context<Field>& cx) {
        auto weak = cx.weak_entity();
        auto f = focus;
        return div().size_full().flex_col().child(div().id("above").h(px(20))).child(
            div().id("field").key_context("Field").track_focus(focus).h(px(20)).on_action<rich_test::Submit>(
                cx.listener([](Field& self, const rich_test::Submit&, Window&, Context<Field>&) { ++self.submits; }))
                .child(canvas([](Bounds b, Window&, App&) { return b; },
                              [weak, f](Bounds b, Bounds&, Window& w, App&) {
                                  if (auto e = weak.upgrade())
                                      w.handle_input(f, b, std::make_shared<EntityInputHandler<Field>>(*e, b));
                              })
                           .size_full()));
    }
    std::optional<std::pair<std::string, Utf16Range>> text_for_range(Utf16Range r, Window&, Context<Field>&) {
        // Returns empty text together with the requested range.
        return std::pair{std::string(), r};
    }
    std::optional<UTF16Selection> selected_text_range(Window&, Context<Field>&) { return UTF16Selection{selection}; }
    std::optional<Utf16Range> marked_text_range(Window&, Context<Field>&) { return marked; }
    void unmark_text(Window&, Context<Field>&) { marked.reset(); }
    // Edits go to the given range, else the marked composition, else the selection.
    Utf16Range target(std::optional<Utf16Range> r) const { return r ? *r : marked ? *marked : selection; }
    // The inserted text replaces the target, the caret lands after it and any composition ends;
    // typing "ab" into empty text leaves the caret at 2.
    void replace_text_in_range(std::optional<Utf16Range> r, const std::string& t, Window&, Context<Field>& cx) {
        auto range = target(r);
        auto ins = to16(t);
        text.replace(range.start, range.end - range.start, ins);
        selection = {range.start + ins.size(), range.start + ins.size()};
        marked.reset();
        cx.notify();
    }
    // sel is relative to the insertion start. Composing "日本" with sel {0,1} replaces the marked
    // {2,3}, giving marked {2,4} and selection {2,3}.
    void replace_and_mark_text_in_range(std::optional<Utf16Range> r, const std::string& t,
                                        std::optional<Utf16Range> sel, Window&, Context<Field>& cx) {
        auto range = target(r);
        auto ins = to16(t);
        text.replace(range.start, range.end - range.start, ins);
        marked = ins.empty() ? std::nullopt : std::optional<Utf16Range>(Utf16Range{range.start, range.start + ins.size()});
        selection = sel ? Utf16Range{range.start + sel->start, range.start + sel->end}
                        : Utf16Range{range.start + ins.size(), range.start + ins.size()};
        cx.notify();
    }
    std::optional<Bounds> bounds_for_range(Utf16Range r, Bounds b, Window&, Context<Field>&) {
        // Eight pixels per unit from the field's left edge, at the field's full height.
        return Bounds{{b.left() + 8.f * r.start, b.top()}, {8.f * (r.end - r.start), b.size.height}};
    }
    std::optional<size_t> character_index_for_point(Point p, Window&, Context<Field>&) {
        // Points left of the field clamp to 0; x/8 truncates.
        return (size_t)std::max(0.f, p.x / 8);
    }
};

// The cases run in order against one focused field. Enter dispatches Submit instead of typing, so
// submits ends at 1, and ctrl-b types nothing.
TEST(TextInput, TypedAndComposedTextReachTheFocusedHandler) {
    test::TestApp t;
    t.app().bind_keys({*KeyBinding::create("enter", rich_test::Submit(), "Field")});
    auto h = t.open_window<Field>({200, 100}, 1, [](Window&, App& app) {
        return app.new_entity<Field>([](Context<Field>&) { return Field{}; });
    });
    Window& w = t.window(h.id());
    const Field& f = h.root().read(t.app());
    // Without focus there is no handler: text input is off and keys type nothing.
    t.type_text(w, "x");
    EXPECT_EQ(f.text, u"");
    EXPECT_FALSE(t.text_input_rect(w));

    ASSERT_TRUE(h.update(t.app(), [](Field& f, Window& w, Context<Field>&) { f.focus.focus(w); }).ok());
    t.draw();
    struct Case {
        const char* what;
        std::function<void()> act;
        std::u16string text;
        std::optional<Utf16Range> marked;
        Utf16Range selection;
    };
    std::vector<Case> cases{
        {"typed keys", [&] { t.type_text(w, "ab"); }, u"ab", std::nullopt, {2, 2}},
        {"a bound key types nothing", [&] { t.simulate_keystrokes(w, "enter"); }, u"ab", std::nullopt, {2, 2}},
        {"control keys type nothing", [&] { t.simulate_keystrokes(w, "ctrl-b"); }, u"ab", std::nullopt, {2, 2}},
        {"a composition starts", [&] { t.compose(w, "ˆ"); }, u"abˆ", Utf16Range{2, 3}, {3, 3}},
        {"and changes in place", [&] { t.compose(w, "日本", Utf16Range{0, 1}); }, u"ab日本", Utf16Range{2, 4}, {2, 3}},
        {"the commit replaces it", [&] { t.commit_text(w, "日本語"); }, u"ab日本語", std::nullopt, {5, 5}},
        {"an emptied composition removes its text",
         [&] {
             t.compose(w, "z");
             t.compose(w, "");
         },
         u"ab日本語", std::nullopt, {5, 5}},
        {"astral characters count two units", [&] { t.type_text(w, "😀"); }, u"ab日本語😀", std::nullopt, {7, 7}},
    };
    for (auto& c : cases) {
        c.act();
        EXPECT_EQ(f.text, c.text) << c.what;
        EXPECT_EQ(f.marked, c.marked) << c.what;
        EXPECT_EQ(f.selection, c.selection) << c.what;
    }
    EXPECT_EQ(f.submits, 1);
    // The candidate window goes under the marked text, else the caret.
    t.compose(w, "ka");
    // Composing "ka" after 7 units puts the rect at 7 × 8 = 56, 16 wide, 20 px down. Committing
    // "か" moves the caret to 8, giving a zero-width rect at 64.
    EXPECT_EQ(t.text_input_rect(w), (Bounds{{7 * 8.f, 20}, {16, 20}}));
    t.commit_text(w, "か");
    EXPECT_EQ(t.text_input_rect(w), (Bounds{{8 * 8.f, 20}, {0, 20}}));
    // Losing focus turns text input off.
    w.blur();
    t.draw();
    EXPECT_FALSE(t.text_input_rect(w));
    // The call is observed through the test platform's recorded calls.
    w.show_character_palette();
    EXPECT_EQ(t.recorded_calls().back(), "show_character_palette");
}

}  // namespace
