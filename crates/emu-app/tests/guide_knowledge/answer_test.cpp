/*
 * Tests the inline and layout helpers behind drawn answers. Links whose text only names the linked
 * site become citation chips; the other links, styles and e-mail addresses become runs and link
 * ranges. The tests also cover byte-timed fade-in alpha, table column widths, the picture width
 * budget and grid, and the dotted element ids. Markdown is parsed through Document, and the first
 * block's spans are fed to inline_text together with an Ink built from a dark palette.
 */
#include <gtest/gtest.h>

#include "guide/answer/answer.hpp"

using namespace kivrel::guide;
using namespace kivrel::guide::answer;
using emu_guide::markdown::Document;
using emu_guide::markdown::Span;
using emu_guide::markdown::SpanLink;

namespace {

const Ink INK = Ink::from(palette::Palette::from_parts({18 / 255.f, 18 / 255.f, 18 / 255.f}, {87 / 255.f, 87 / 255.f, 96 / 255.f}));

// One span covering the whole text with a resolved URL link; end is the text's byte length and
// start keeps its default.
Span linked(std::string text, std::string url) {
    Span s;
    s.text = std::move(text);
    s.link = SpanLink{SpanLink::State::Url, std::move(url)};
    s.end = s.text.size();
    return s;
}

// Parses the markdown and returns the first block's spans; .at throws if the parse gives no block.
std::vector<Span> spans_of(std::string md) {
    Document d;
    d.source = std::move(md);
    d.reparse(0, false);
    return d.blocks.at(0).spans;
}

// Converts the Hsla to Rgba and compares each channel within 1e-4, since the two colour spaces do
// not round-trip exactly.
bool same(uifw::Rgba a, uifw::Hsla b) {
    auto c = b.to_rgba();
    return std::abs(a.r - c.r) < 1e-4 && std::abs(a.g - c.g) < 1e-4 && std::abs(a.b - c.b) < 1e-4 && std::abs(a.a - c.a) < 1e-4;
}

}  // namespace

// Short texts naming the site, whatever their case or trailing "+1" counters, are chips, and so is
// blank text; a sentence about the page is not.
TEST(GuideAnswer, Citations) {
    struct Case {
        const char* text;
        const char* url;
        bool chip;
    } cases[] = {
        {"Serebii", "https://www.serebii.net/emerald/", true},
        {"SEREBII", "https://serebii.net/", true},
        {"Serebii +1 +1", "https://serebii.net/", true},
        {"Bulba", "https://bulbapedia.bulbagarden.net/wiki/X", true},
        {"the Serebii page about Emerald", "https://serebii.net/", false},
        {"   ", "https://serebii.net/", true},
        {"example.org", "https://www.example.org/a", true},
        {"something else", "https://www.example.org/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_citation(c.text, c.url), c.chip) << c.text;

    Inline chip = inline_text({linked("Serebii", "https://serebii.net/x")}, INK, uifw::Font{}, nullptr, Clock::now());
    // The chip's text is padded with a thin space (U+2009) on each side, and its link range spans
    // the padded text from 0 to its full size.
    EXPECT_EQ(chip.text, "\u2009Serebii\u2009");
    ASSERT_EQ(chip.runs.size(), 1u);
    EXPECT_TRUE(same(chip.runs[0].color, INK.secondary));
    ASSERT_TRUE(chip.runs[0].background);
    EXPECT_TRUE(same(*chip.runs[0].background, INK.wash));
    EXPECT_FALSE(chip.runs[0].underline);
    ASSERT_EQ(chip.links.size(), 1u);
    EXPECT_EQ(chip.links[0].first, (std::pair<size_t, size_t>{0, chip.text.size()}));

    // A link that is not a citation is drawn as a muted underline with no background.
    Inline plain = inline_text({linked("a long description of the page", "https://serebii.net/x")}, INK, uifw::Font{},
                               nullptr, Clock::now());
    ASSERT_TRUE(plain.runs[0].underline);
    EXPECT_TRUE(same(*plain.runs[0].underline->color, INK.muted));
    EXPECT_FALSE(plain.runs[0].background);
}

TEST(GuideAnswer, StylesAndLinks) {
    auto spans = spans_of("***`code`*** [wait](emu-guide:pending-link) <me@x.org> ~~s~~\n");
    for (auto& s : spans)
        if (s.link.url == "emu-guide:pending-link") s.link = SpanLink{SpanLink::State::Pending, {}};
    Inline in = inline_text(spans, INK, uifw::Font{}, nullptr, Clock::now());
    // ***`code`*** yields one run that is monospace, bold (600) and italic, on a background of
    // alpha 0.14.
    const auto& code = in.runs[0];
    EXPECT_EQ(code.font.family, "Menlo");
    EXPECT_EQ(code.font.weight, 600);
    EXPECT_TRUE(code.font.italic);
    ASSERT_TRUE(code.background);
    EXPECT_FLOAT_EQ(code.background->a, 0.14f);
    // pending: underlined, no link range; e-mail: a range with its mailto: address
    ASSERT_EQ(in.links.size(), 1u);
    EXPECT_EQ(in.links[0].second, "mailto:me@x.org");
    // runs[2] is the pending link's text, after the code run and the space run.
    EXPECT_TRUE(in.runs[2].underline);
    EXPECT_TRUE(in.runs.back().strikethrough);
    // An empty span list still yields one run.
    EXPECT_TRUE(inline_text({}, INK, uifw::Font{}, nullptr, Clock::now()).runs.size() == 1);
}

TEST(GuideAnswer, FadeIn) {
    Span s;
    s.text = "abcdefgh";
    s.start = 100;
    s.end = 108;
    auto t0 = Clock::now();
    // Bytes from 100 start fading at t0 and bytes from 104 at t0 + 500 ms, each over one second.
    Fade fade{{{100, t0}, {104, t0 + std::chrono::milliseconds(500)}}, std::chrono::seconds(1)};
    Inline half = inline_text({s}, INK, uifw::Font{}, &fade, t0 + std::chrono::seconds(1));
    ASSERT_EQ(half.runs.size(), 2u);
    EXPECT_EQ(half.runs[0].len, 4u);
    EXPECT_NEAR(half.runs[0].color.a, 1.f, 1e-4);
    // At t0 + 1 s the first four bytes are done; the rest are halfway, and alpha = 1 − (1 −
    // 0.5)^1.6 = 1 − 0.5^1.6.
    EXPECT_NEAR(half.runs[1].color.a, 1 - std::pow(0.5, 1.6), 1e-3);
    Inline done = inline_text({s}, INK, uifw::Font{}, &fade, t0 + std::chrono::milliseconds(1500));
    EXPECT_NEAR(done.runs[1].color.a, 1.f, 1e-4);

    Span multi;
    multi.text = "aé";  // é is bytes 1..3
    multi.start = 0;
    multi.end = 3;
    // The fade mark at byte 2 falls inside é (bytes 1 to 3), so the split moves back to byte 1 and
    // the first run holds only "a".
    Fade inside{{{2, t0}}, std::chrono::seconds(1)};
    Inline cut = inline_text({multi}, INK, uifw::Font{}, &inside, t0);
    ASSERT_EQ(cut.runs.size(), 2u);
    EXPECT_EQ(cut.runs[0].len, 1u);
}

TEST(GuideAnswer, LayoutNumbers) {
    Document d;
    d.source = "| " + std::string(30, 'x') + " | | abcde |\n|---|---|---|\n| y |\n";
    d.reparse(0, false);
    // The 30-character column is given 220, the empty column 64, and "abcde" 5 × 8.4 plus 24 of
    // padding.
    EXPECT_EQ(column_widths(d.blocks[0]), (std::vector<float>{220.f, 64.f, 8.4f * 5 + 24}));

    struct Case {
        float panel;
        size_t nesting;
        size_t shown;
        float budget, width, height;
    } cases[] = {
        {400, 0, 2, 360, 176, 150}, {400, 1, 2, 334, 163, 150}, {400, 2, 2, 308, 150, 150},
        {90, 0, 1, 320, 320, 150},  {400, 0, 3, 360, (360 - 16) / 3.f, 120}, {400, 0, 6, 360, (360 - 24) / 4.f, 96},
        {130, 1, 0, 120, 120, 150},
    };
    // The budget is 360 on a 400 panel and drops 26 for each nesting level; on a 90 panel it stays
    // at 320. Two pictures give (360 − 8) / 2 = 176 each, three give thirds with an 8 gap between
    // them, six wrap to four columns, and one or none take the whole budget.
    for (const auto& c : cases) {
        float w = picture_budget(c.panel, c.nesting);
        EXPECT_FLOAT_EQ(w, c.budget);
        Grid g = picture_grid(w, c.shown);
        EXPECT_FLOAT_EQ(g.cell_width, c.width);
        EXPECT_FLOAT_EQ(g.cell_height, c.height);
    }
    // The id is the prefix, the message, then the block path joined with dots.
    EXPECT_EQ(path_id("guide-text", 3, {2}), "guide-text-3-2");
    EXPECT_EQ(path_id("guide-text", 3, {2, 1, 0}), "guide-text-3-2.1.0");
}
