/*
 * Checks the text layer at two levels. The first three tests use TextSystem directly: they shape
 * lines, measure content widths, wrap, truncate, and check font features and face selection. Most
 * of their checks compare widths or glyph ids between short strings rather than against fixed
 * values. The last two open views in a TestApp and draw them. They find the laid-out TextElement
 * with find_text, then check its lines, the div's bounds from bounds_of, and the glyph primitives
 * in the window's scene.
 */
#include "fixture.hpp"

using namespace uifw_test;

namespace {

// Searches depth-first in child order and returns the first TextElement it meets. It returns null
// for a null root or for a tree with no text element.
const TextElement* find_text(const Element* e) {
    if (!e) return nullptr;
    if (auto* t = dynamic_cast<const TextElement*>(e)) return t;
    for (auto& k : e->kids)
        if (auto* f = find_text(k.get())) return f;
    return nullptr;
}

TEST(Text, CodeAndNumbersKeepTheirLetters) {
    TextSystem ts;
    Font f;  // the UI face, whose contextual alternates would turn "0x2" into "0×2"
    // Shapes the text and returns the glyph id of the glyph whose cluster index equals index. It
    // returns 0 when no glyph has that index.
    auto glyph_of = [&](const char* text, size_t index, const Font& font) {
        auto line = ts.shape_line(text, font, 16);
        for (const auto& g : line->glyphs)
            if (g.index == index) return g.glyph;
        return uint32_t(0);
    };
    uint32_t x = glyph_of("ax", 1, f);
    // glyph_of also returns 0 on a miss, so x must be a real glyph for the equality checks below
    // to mean anything.
    ASSERT_NE(x, 0u);
    // Index 1 is the x in "0x200" and index 4 is the x in "1920x1080". Both must be the same glyph
    // as an x shaped after a plain letter.
    EXPECT_EQ(glyph_of("0x200", 1, f), x);
    EXPECT_EQ(glyph_of("1920x1080", 4, f), x);
    // A font that asks for them still gets them.
    Font with = f;
    with.features = {"calt"};
    // With "calt" requested, the x between digits is shaped as a different glyph.
    EXPECT_NE(glyph_of("0x200", 1, with), x);
}

TEST(Text, MeasuresWrapsAndTruncates) {
    TextSystem ts;
    Font f;
    float wide = ts.shape_line("cccccc", f, 16)->width;
    // The minimum content width equals the widest single word, here "cccccc".
    EXPECT_FLOAT_EQ(ts.min_content_width("a bb cccccc dd", f, 16), wide);
    EXPECT_NEAR(ts.max_content_width("a bb", f, 16), ts.shape_line("a bb", f, 16)->width, 0.01);
    // Trailing spaces hang: a line ending in spaces measures without them.
    auto lines = ts.wrap("alpha beta gamma", f, 16, ts.shape_line("alpha beta", f, 16)->width + 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(std::string("alpha beta gamma").substr(lines[0].start, lines[0].end - lines[0].start), "alpha beta");
    // "alpha beta " is 11 bytes, so the second line starts at "gamma". The space after "beta" is
    // in neither line's text range.
    EXPECT_EQ(lines[1].start, 11u);
    // "-" is a break opportunity; over-long words break between clusters.
    auto hy = ts.wrap("well-known", f, 16,
                      std::max(ts.shape_line("well-", f, 16)->width, ts.shape_line("known", f, 16)->width) + 0.5f);
    ASSERT_EQ(hy.size(), 2u);
    // "well-" is 5 bytes, so the break falls right after the hyphen.
    EXPECT_EQ(hy[1].start, 5u);
    auto longword = ts.wrap("abcdefghij", f, 16, ts.shape_line("abcd", f, 16)->width + 0.5f);
    // Four letters fit per line, so ten letters split as 4, 4 and 2.
    EXPECT_EQ(longword.size(), 3u);
    for (auto& l : longword) EXPECT_LE(l.width, ts.shape_line("abcd", f, 16)->width + 0.5f);
    // CJK breaks between ideographs.
    EXPECT_EQ(ts.wrap("漢字漢字", f, 16, ts.shape_line("漢字", f, 16)->width + 0.5f).size(), 2u);
    // Newlines always break.
    EXPECT_EQ(ts.wrap("a\nb", f, 16, -1).size(), 2u);

    struct Cut {
        const char* text;
        float width_of;
        const char* want;
    };
    for (auto c : std::vector<Cut>{{"Hello world", 0, "Hello world"}, {"Hello world", 1, "Hello…"}}) {
        // A width_of of 0 selects a roomy 1000 px, where the text stays whole. Otherwise the width
        // is that of "Hello w", which is too narrow for "Hello world", so the result is "Hello…".
        float w = c.width_of == 0 ? 1000 : ts.shape_line("Hello w", f, 16)->width;
        std::string got = ts.truncate(c.text, f, 16, w);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(ts.shape_line(got, f, 16)->width, w + 0.01f);
    }
}

TEST(Text, TabularFiguresAndFallbackGlyphs) {
    TextSystem ts;
    Font plain, tnum;
    tnum.features = {"tnum"};
    // Without tnum each digit has its own advance, so "1111" and "8888" measure differently.
    EXPECT_NE(ts.shape_line("1111", plain, 16)->width, ts.shape_line("8888", plain, 16)->width);
    EXPECT_FLOAT_EQ(ts.shape_line("1111", tnum, 16)->width, ts.shape_line("8888", tnum, 16)->width);
    // ☃ is not in Inter: it comes from a fallback face, never as the missing glyph; ⌘ is Inter's own.
    auto line = ts.shape_line("a☃", plain, 16);
    // One glyph each for "a" and the snowman.
    ASSERT_EQ(line->glyphs.size(), 2u);
    auto cmd = ts.shape_line("⌘⌥⇧⌃", plain, 16);
    for (auto& g : cmd->glyphs) EXPECT_NE(g.glyph, 0u);
    EXPECT_NE(line->glyphs[1].face, line->glyphs[0].face);
    EXPECT_NE(line->glyphs[1].glyph, 0u);
    EXPECT_NE(ts.face_path(line->glyphs[0].face).find("Inter"), std::string::npos);
    // Bold picks another face; Menlo maps to DejaVu Sans Mono.
    Font bold;
    bold.weight = 700;
    EXPECT_NE(ts.shape_line("a", bold, 16)->glyphs[0].face, line->glyphs[0].face);
    Font mono;
    mono.family = "Menlo";
    EXPECT_NE(ts.face_path(ts.shape_line("a", mono, 16)->glyphs[0].face).find("DejaVuSansMono"), std::string::npos);
}

TEST(Text, ElementsWrapClampAndEllipsize) {
    test::TestApp t;
    TextSystem ts;
    Font f;
    float word = ts.shape_line("word", f, 16)->width;
    float space = ts.shape_line("word word", f, 16)->width - 2 * word;
    struct Case {
        const char* name;
        std::function<Div(Div)> style;
        size_t lines;
        const char* last;
    };
    std::vector<Case> cases{
        {"wraps at the width", [](Div d) { return d; }, 3, "word"},
        {"nowrap keeps one line", [](Div d) { return std::move(d).whitespace_nowrap(); }, 1, "word word word word word"},
        {"ellipsis cuts one line", [](Div d) { return std::move(d).whitespace_nowrap().text_ellipsis(); }, 1, nullptr},
        {"line clamp ends in an ellipsis", [](Div d) { return std::move(d).line_clamp(2); }, 2, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The width holds two words, one space and 1 px more. Five words then wrap as 2, 2 and 1,
        // giving the default case 3 lines ending in "word".
        float width = 2 * word + space + 1;
        auto h = open(t, [&] { return c.style(div().id("t").w(px(width)).child("word word word word word")); });
        Window& w = t.window(h.id());
        t.draw();
        auto* text = find_text(w.root_element());
        ASSERT_TRUE(text);
        ASSERT_EQ(text->lines.size(), c.lines);
        auto b = *w.bounds_of("t");
        // For example, 3 lines give a 60 px tall box.
        EXPECT_FLOAT_EQ(b.size.height, c.lines * 20);  // 16 px at 1.25
        if (c.last) EXPECT_EQ(text->lines.back().text, c.last);
        else {
            // Compares the last three bytes, which hold the UTF-8 encoding of the ellipsis.
            EXPECT_EQ(text->lines.back().text.substr(text->lines.back().text.size() - 3), "…");
            EXPECT_LE(text->lines.back().width, width + 0.01f);
        }
        // Each case removes its window, so the next case lays out its own fresh window.
        w.remove();
    }
}

TEST(Text, GlyphsSitInsideTheMeasuredBox) {
    test::TestApp t;
    // 20 px text placed with a 10 px left margin and a 7 px top margin.
    auto h = open(t, [] { return div().id("t").ml(px(10)).mt(px(7)).text_size(px(20)).child("Hg"); });
    Window& w = t.window(h.id());
    auto b = *t.bounds_of(w, "t");
    int glyphs = 0;
    for (auto& p : w.scene().primitives)
        if (auto* g = std::get_if<GlyphPrim>(&p.kind)) {
            ++glyphs;
            EXPECT_GE(g->origin.x, b.left());
            EXPECT_LT(g->origin.x, b.right());
            // A glyph origin is on the baseline, so it must lie strictly between the box's top and
            // bottom.
            EXPECT_GT(g->origin.y, b.top());
            EXPECT_LT(g->origin.y, b.bottom());
            EXPECT_FLOAT_EQ(g->origin.y, std::round(g->origin.y));  // baselines on device pixels
        }
    EXPECT_EQ(glyphs, 2);
    // 20 px text at a 1.25 line height gives a 25 px box.
    EXPECT_FLOAT_EQ(b.size.height, 25);
}

}  // namespace
