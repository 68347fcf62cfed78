#include <gtest/gtest.h>

#include <random>

#include "emu_guide/markdown.hpp"

using namespace emu_guide::markdown;
using Kind = Block::Kind;

namespace {

Document whole(std::string text) {
    Document d;
    d.source = std::move(text);
    d.reparse(0, false);
    return d;
}

Document streamed(std::string_view text) {
    Document d;
    d.push(text);
    return d;
}

std::string joined(const std::vector<Span>& spans) {
    std::string out;
    for (const auto& s : spans) out += s.text;
    return out;
}

void check_ranges(const Document& d, const std::vector<Block>& blocks) {
    for (const auto& b : blocks) {
        auto spans = [&](const std::vector<Span>& list) {
            for (const auto& s : list) {
                EXPECT_LE(s.start, s.end);
                EXPECT_LE(s.end, d.source.size()) << s.text;
            }
        };
        spans(b.spans);
        for (const auto& p : b.pictures) EXPECT_LE(p.end, d.source.size());
        for (const auto& item : b.items) check_ranges(d, item);
        check_ranges(d, b.blocks);
        for (const auto& c : b.head) spans(c);
        for (const auto& r : b.rows)
            for (const auto& c : r) spans(c);
    }
}

}  // namespace

TEST(MarkdownBuilder, SpansAndStyles) {
    auto d = whole("Some **bold _both_** text\n");
    ASSERT_EQ(d.blocks.size(), 1u);
    const auto& s = d.blocks[0].spans;
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].text, "Some ");
    EXPECT_TRUE(s[1].bold && !s[1].italic);
    EXPECT_TRUE(s[2].bold && s[2].italic);
    EXPECT_EQ(s[2].text, "both");
    EXPECT_TRUE(!s[3].bold && !s[3].italic);
    EXPECT_EQ(s[3].text, " text");
    auto merged = whole("a &amp; \\*b\n");  // four text events, one style
    ASSERT_EQ(merged.blocks[0].spans.size(), 1u);
    EXPECT_EQ(merged.blocks[0].spans[0].text, "a & *b");
    EXPECT_EQ(merged.blocks[0].spans[0].end, 11u);

    EXPECT_EQ(d.source.substr(s[2].start, s[2].end - s[2].start), "both");

    auto br = whole("a\nb  \nc **x\ny**\n");
    EXPECT_EQ(joined(br.blocks[0].spans), "a b\nc x y");
}

TEST(MarkdownBuilder, PicturesAndLinks) {
    auto two = whole("![A](wiki:X)  ![ B ](wiki:Y)\n![C](wiki:Z)\n");
    ASSERT_EQ(two.blocks[0].kind, Kind::Pictures);
    ASSERT_EQ(two.blocks[0].pictures.size(), 3u);
    EXPECT_EQ(two.blocks[0].pictures[1].title, "B");
    EXPECT_EQ(two.blocks[0].pictures[1].target, "wiki:Y");

    auto mixed = whole("See ![A](wiki:X) here\n");
    EXPECT_EQ(mixed.blocks[0].kind, Kind::Paragraph);
    EXPECT_EQ(joined(mixed.blocks[0].spans), "See A here");

    auto heading = whole("# Hi ![A](wiki:X)\n");
    EXPECT_EQ(heading.blocks[0].kind, Kind::Heading);
    EXPECT_EQ(joined(heading.blocks[0].spans), "Hi A");

    auto links = whole("<https://a.b/c> <me@x.org> [t](/u)\n");
    const auto& s = links.blocks[0].spans;
    EXPECT_EQ(s[0].link.url, "https://a.b/c");
    EXPECT_EQ(s[2].link.url, "mailto:me@x.org");
    EXPECT_EQ(s[4].link.url, "/u");

    // The marker is an ordinary address once the answer is finished.
    auto marker = whole("[a](emu-guide:pending-link)\n");
    EXPECT_EQ(marker.blocks[0].spans[0].link.state, SpanLink::State::Url);
}

TEST(MarkdownBuilder, CodeHtmlTablesLists) {
    auto code = whole("```lua fast\nprint(1)\n\n```\n\n    indented\n");
    EXPECT_EQ(code.blocks[0].language, "lua");
    EXPECT_EQ(code.blocks[0].text, "print(1)\n");
    EXPECT_FALSE(code.blocks[1].language);
    EXPECT_EQ(code.blocks[1].text, "indented");

    auto html = whole("<div>\n\ntext\n");
    ASSERT_EQ(html.blocks[0].kind, Kind::Paragraph);
    ASSERT_EQ(html.blocks[0].spans.size(), 1u);
    EXPECT_EQ(html.blocks[0].spans[0].text, "<div>");
    EXPECT_EQ(html.blocks[0].spans[0].end - html.blocks[0].spans[0].start, 5u);

    auto table = whole("| a | b | c |\n|---|:-:|--:|\n| 1 | 2 |\n");
    ASSERT_EQ(table.blocks[0].kind, Kind::Table);
    EXPECT_EQ(table.blocks[0].head.size(), 3u);
    ASSERT_EQ(table.blocks[0].rows.size(), 1u);
    EXPECT_EQ(table.blocks[0].rows[0].size(), 2u);
    EXPECT_EQ(table.blocks[0].alignments, (std::vector<Align>{Align::None, Align::Center, Align::Right}));

    auto list = whole("7. a\n8. b\n   > q\n\n- x\n\n  y\n");
    ASSERT_EQ(list.blocks[0].kind, Kind::List);
    EXPECT_EQ(list.blocks[0].start, 7u);
    ASSERT_EQ(list.blocks[0].items.size(), 2u);
    EXPECT_EQ(list.blocks[0].items[1][1].kind, Kind::Quote);
    EXPECT_FALSE(list.blocks[1].start);
    EXPECT_EQ(list.blocks[1].items[0].size(), 2u);
    EXPECT_EQ(list.starts.size(), 2u);
}

TEST(MarkdownMend, Table) {
    struct Case {
        const char* leaf;
        const char* want;  // nullptr: no mend
    } cases[] = {
        {"Here is **bold tex", "Here is **bold tex**"},
        {"**bold _both", "**bold _both_**"},
        {"a `code", "a `code`"},
        {"a `", nullptr},
        {"See [the page](wiki:Pika", "See [the page](emu-guide:pending-link)"},
        {"See [the pa", "See [the pa](emu-guide:pending-link)"},
        {"See [", nullptr},
        {"snake_case_name", nullptr},
        {"2*3", nullptr},
        {"** nothing", nullptr},
        {"~~gone", "~~gone~~"},
        {"~one", nullptr},
        {"*a* and *b", "*a* and *b*"},
        {"**bold \n", "**bold** \n"},
        {"**bold  ", "**bold**  "},
        {"[**x](/u) **y", "[**x](/u) **y**"},
        {"\\*not", nullptr},
    };
    for (const auto& c : cases) {
        auto m = mend::mend_leaf(c.leaf);
        if (!c.want) {
            EXPECT_FALSE(m) << c.leaf << " -> " << (m ? m->text : "");
            continue;
        }
        ASSERT_TRUE(m) << c.leaf;
        EXPECT_EQ(m->text, c.want) << c.leaf;
        EXPECT_FALSE(m->zero_width_tail);
    }
    auto guard = mend::mend_leaf("Hello **world\n-");
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->text, "Hello **world**\n-\u200B");
    EXPECT_TRUE(guard->zero_width_tail);
    EXPECT_EQ(guard->to_written(guard->text.size() - 1), std::string_view("Hello **world\n-").size());
    auto plain_guard = mend::mend_leaf("Intro line\n==");
    ASSERT_TRUE(plain_guard);
    EXPECT_EQ(plain_guard->text, "Intro line\n==\u200B");
    EXPECT_FALSE(mend::mend_leaf("Intro line\n---"));
    EXPECT_FALSE(mend::mend_leaf("\n-"));
}

TEST(MarkdownStreaming, ShowsTheFinishedFormatting) {
    auto bold = streamed("Here is **bold tex");
    ASSERT_EQ(bold.blocks.size(), 1u);
    const auto& s = bold.blocks[0].spans;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].text, "Here is ");
    EXPECT_TRUE(s[1].bold);
    EXPECT_EQ(s[1].text, "bold tex");
    EXPECT_LE(s[1].end, bold.source.size());

    auto link = streamed("See [the page](wiki:Pika");
    const auto& ls = link.blocks[0].spans;
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[1].text, "the page");
    EXPECT_EQ(ls[1].link.state, SpanLink::State::Pending);

    auto pic = streamed("![Route 210](wiki:Rou");
    ASSERT_EQ(pic.blocks[0].kind, Kind::Pictures);
    EXPECT_FALSE(pic.blocks[0].pictures[0].target);
    EXPECT_EQ(pic.blocks[0].pictures[0].title, "Route 210");

    auto setext = streamed("Intro line\n-");
    ASSERT_EQ(setext.blocks[0].kind, Kind::Paragraph);
    EXPECT_EQ(joined(setext.blocks[0].spans), "Intro line -");
    setext.push("--\n");
    setext.reparse(0, false);
    EXPECT_EQ(setext.blocks[0].kind, Kind::Heading);

    auto strong = streamed("Hello **world\n-");
    EXPECT_EQ(strong.blocks[0].kind, Kind::Paragraph);
    EXPECT_EQ(joined(strong.blocks[0].spans), "Hello world -");
    EXPECT_TRUE(strong.blocks[0].spans[1].bold);
}

TEST(MarkdownStreaming, ReparsesFromTheLastBlocks) {
    Document d;
    d.push("a\n\nb\n");
    ASSERT_EQ(d.starts, (std::vector<size_t>{0, 3}));
    Block first = d.blocks[0];
    d.push("c");
    EXPECT_EQ(d.starts, (std::vector<size_t>{0, 3}));
    EXPECT_EQ(joined(d.blocks[1].spans), "b c");
    EXPECT_EQ(d.blocks[0], first);

    Document e;
    e.push("a\n\nb");
    e.push("c");
    EXPECT_EQ(joined(e.blocks[1].spans), "bc");
    EXPECT_EQ(e.starts, (std::vector<size_t>{0, 3}));
}

TEST(MarkdownStreaming, ReferenceDefinitions) {
    Document d;
    d.push("[x][ref]\n\n[ref]: wiki:Pa");
    ASSERT_FALSE(d.blocks.empty());
    EXPECT_EQ(d.blocks[0].spans[0].link.state, SpanLink::State::Pending);
    EXPECT_TRUE(d.has_definitions);
    d.push("ge\n");
    EXPECT_EQ(d.blocks[0].spans[0].link.url, "wiki:Page");
    d.reparse(0, false);
    EXPECT_EQ(d.blocks[0].spans[0].link.url, "wiki:Page");
}

TEST(MarkdownStreaming, ZeroWidthSpaceLeavesNestedBlocks) {
    auto item = streamed("- one\n  two\n  =");
    EXPECT_EQ(joined(item.blocks[0].items[0][0].spans), "one two =");
}

TEST(MarkdownStreaming, RandomPiecesEqualOneShot) {
    const char* fixtures[] = {
        "# Title\n\nSome **bold _both_** text and `code`.\n\n- one\n- two with [a link](https://x.y/z)\n  - nested\n\n"
        "| a | b |\n|---|:-:|\n| 1 | **2** |\n\n```lua\nprint(1)\n```\n\n> quote *em*\n> more\n\n---\n\n"
        "![Route 210](wiki:Route_210) ![B](wiki:B)\n\nEnd ~~struck~~ [x][r].\n\n[r]: https://r.example/\n",
        "Intro line\n---\nHello **world\n-\n1. a\n2. b\n\n   para\n\nSee [the page](wiki:Pika) and <https://q.r>\n",
        "Text with\\\nbreak and &amp; entity &copy; and <b>html</b>\n\n<div>\nblock\n</div>\n\n    indented\n",
        "Ünïcödé **日本語** _é_ ~~ß~~ [Serebii](https://serebii.net/) +1\n\n* * *\n\n1) x\n2) y\n",
    };
    std::mt19937 rng(1234);
    for (const char* f : fixtures) {
        std::string text = f;
        Document once = whole(text);
        for (int round = 0; round < 25; ++round) {
            Document d;
            size_t at = 0;
            while (at < text.size()) {
                size_t n = std::uniform_int_distribution<size_t>(1, 12)(rng);
                size_t end = std::min(text.size(), at + n);
                while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
                d.push(std::string_view(text).substr(at, end - at));
                check_ranges(d, d.blocks);
                at = end;
            }
            size_t from = (d.starts.empty() || d.has_definitions) ? 0 : line_start(d.source, d.starts.back());
            d.reparse(from, false);
            EXPECT_EQ(d.blocks, once.blocks) << "fixture " << f << " round " << round;
            EXPECT_EQ(d.starts, once.starts);
            check_ranges(d, d.blocks);
        }
    }
}
