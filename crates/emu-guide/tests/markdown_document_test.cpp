/*
 * Tests the markdown `Document` in two modes. In one, a whole text is parsed at once. In the
 * other, pieces are streamed in with `push`, and the document is closed by a final `reparse` or by
 * a `Closing` parse run apart and then handed back. The tests check spans, pictures, links, code,
 * tables and lists as built. They check how `mend::mend_leaf` completes unfinished markers in the
 * last block and guards lines that could turn into setext underlines. They also check that any way
 * of streaming a text, once closed, yields the same `blocks` and `starts` as parsing it whole.
 * `check_ranges` asserts after each push that every span and picture range stays inside `source`.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "emu_guide/markdown.hpp"

using namespace emu_guide::markdown;
using Kind = Block::Kind;

namespace {

// Parses a finished text in one go, with `false` as the second argument as every closing parse
// here uses. This is the reference the streamed results are compared against.
Document whole(std::string text) {
    Document d;
    d.source = std::move(text);
    d.reparse(0, false);
    return d;
}

// A single push with no closing reparse, so the result shows what streaming displays for an
// unfinished text.
Document streamed(std::string_view text) {
    Document d;
    d.push(text);
    return d;
}

// Concatenates span texts and drops their styles and links.
std::string joined(const std::vector<Span>& spans) {
    std::string out;
    for (const auto& s : spans) out += s.text;
    return out;
}

// Recurses into list items, nested blocks, and table head and row cells, so no range anywhere in
// the tree can run past the end of `source`.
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
    // The four spans are plain "Some ", bold " ", bold italic "both" and plain " text". A new span
    // starts at each change of style.
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].text, "Some ");
    EXPECT_TRUE(s[1].bold && !s[1].italic);
    EXPECT_TRUE(s[2].bold && s[2].italic);
    EXPECT_EQ(s[2].text, "both");
    EXPECT_TRUE(!s[3].bold && !s[3].italic);
    EXPECT_EQ(s[3].text, " text");
    // The entity and the escape decode to "a & *b", and the text stays in one span because its
    // style never changes. `end` is a byte offset in the source: "a &amp; \*b" is 11 bytes, so the
    // span ends at 11, before the newline.
    auto merged = whole("a &amp; \\*b\n");  // four text events, one style
    ASSERT_EQ(merged.blocks[0].spans.size(), 1u);
    EXPECT_EQ(merged.blocks[0].spans[0].text, "a & *b");
    EXPECT_EQ(merged.blocks[0].spans[0].end, 11u);

    // `start` and `end` index the raw source, not the decoded span text.
    EXPECT_EQ(d.source.substr(s[2].start, s[2].end - s[2].start), "both");

    // A soft break becomes a space and a two-space hard break becomes "\n", inside the bold span
    // as well.
    auto br = whole("a\nb  \nc **x\ny**\n");
    EXPECT_EQ(joined(br.blocks[0].spans), "a b\nc x y");
}

TEST(MarkdownBuilder, PicturesAndLinks) {
    // A paragraph of nothing but images, even across lines, becomes one `Pictures` block. The
    // spaces around " B " are trimmed from the title.
    auto two = whole("![A](wiki:X)  ![ B ](wiki:Y)\n![C](wiki:Z)\n");
    ASSERT_EQ(two.blocks[0].kind, Kind::Pictures);
    ASSERT_EQ(two.blocks[0].pictures.size(), 3u);
    EXPECT_EQ(two.blocks[0].pictures[1].title, "B");
    EXPECT_EQ(two.blocks[0].pictures[1].target, "wiki:Y");

    // An image mixed with text keeps the block a paragraph and contributes only its alt text.
    auto mixed = whole("See ![A](wiki:X) here\n");
    EXPECT_EQ(mixed.blocks[0].kind, Kind::Paragraph);
    EXPECT_EQ(joined(mixed.blocks[0].spans), "See A here");

    auto heading = whole("# Hi ![A](wiki:X)\n");
    EXPECT_EQ(heading.blocks[0].kind, Kind::Heading);
    EXPECT_EQ(joined(heading.blocks[0].spans), "Hi A");

    // The spans at indices 1 and 3 are the spaces between the links. An email autolink gets a
    // `mailto:` prefix.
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
    // Only the first word of the info string becomes the language. The blank line inside the fence
    // is kept. The indented block has no language, and its text has no trailing newline.
    auto code = whole("```lua fast\nprint(1)\n\n```\n\n    indented\n");
    EXPECT_EQ(code.blocks[0].language, "lua");
    EXPECT_EQ(code.blocks[0].text, "print(1)\n");
    EXPECT_FALSE(code.blocks[1].language);
    EXPECT_EQ(code.blocks[1].text, "indented");

    // `<div>` followed by a blank line comes out as a paragraph whose one span holds the five
    // source bytes as literal text.
    auto html = whole("<div>\n\ntext\n");
    ASSERT_EQ(html.blocks[0].kind, Kind::Paragraph);
    ASSERT_EQ(html.blocks[0].spans.size(), 1u);
    EXPECT_EQ(html.blocks[0].spans[0].text, "<div>");
    EXPECT_EQ(html.blocks[0].spans[0].end - html.blocks[0].spans[0].start, 5u);

    // The alignments come from the delimiter row. A body row with fewer cells keeps only the cells
    // it has.
    auto table = whole("| a | b | c |\n|---|:-:|--:|\n| 1 | 2 |\n");
    ASSERT_EQ(table.blocks[0].kind, Kind::Table);
    EXPECT_EQ(table.blocks[0].head.size(), 3u);
    ASSERT_EQ(table.blocks[0].rows.size(), 1u);
    EXPECT_EQ(table.blocks[0].rows[0].size(), 2u);
    EXPECT_EQ(table.blocks[0].alignments, (std::vector<Align>{Align::None, Align::Center, Align::Right}));

    // The ordered list keeps its start number 7, and its second item holds a quote. The bullet
    // list's item has two blocks because of the blank line before "y". `starts` has one entry per
    // top-level block.
    auto list = whole("7. a\n8. b\n   > q\n\n- x\n\n  y\n");
    ASSERT_EQ(list.blocks[0].kind, Kind::List);
    EXPECT_EQ(list.blocks[0].start, 7u);
    ASSERT_EQ(list.blocks[0].items.size(), 2u);
    EXPECT_EQ(list.blocks[0].items[1][1].kind, Kind::Quote);
    EXPECT_FALSE(list.blocks[1].start);
    EXPECT_EQ(list.blocks[1].items[0].size(), 2u);
    EXPECT_EQ(list.starts.size(), 2u);
}

// A null `want` means the leaf has nothing worth closing. That covers a lone opener with nothing
// after it, intraword `_` or `*`, an opener followed by a space, a single `~`, and an escaped
// marker.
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
    // The last line "-" could become a setext underline once the line is finished. A zero-width
    // space is appended to keep it from being read as one. `to_written` maps an offset in that
    // added tail back to 15, the end of the text as written.
    auto guard = mend::mend_leaf("Hello **world\n-");
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->text, "Hello **world**\n-\u200B");
    EXPECT_TRUE(guard->zero_width_tail);
    EXPECT_EQ(guard->to_written(guard->text.size() - 1), std::string_view("Hello **world\n-").size());
    auto plain_guard = mend::mend_leaf("Intro line\n==");
    ASSERT_TRUE(plain_guard);
    EXPECT_EQ(plain_guard->text, "Intro line\n==\u200B");
    // A full "---" rule is a break of its own, so no guard is added. With no line of text before
    // it, "-" has nothing to underline.
    EXPECT_FALSE(mend::mend_leaf("Intro line\n---"));
    EXPECT_FALSE(mend::mend_leaf("\n-"));
}

// While streaming, the unfinished markers render as they will once finished: the tail is already
// bold.
TEST(MarkdownStreaming, ShowsTheFinishedFormatting) {
    auto bold = streamed("Here is **bold tex");
    ASSERT_EQ(bold.blocks.size(), 1u);
    const auto& s = bold.blocks[0].spans;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].text, "Here is ");
    EXPECT_TRUE(s[1].bold);
    EXPECT_EQ(s[1].text, "bold tex");
    EXPECT_LE(s[1].end, bold.source.size());

    // A link whose target is still arriving shows its text and is marked Pending.
    auto link = streamed("See [the page](wiki:Pika");
    const auto& ls = link.blocks[0].spans;
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[1].text, "the page");
    EXPECT_EQ(ls[1].link.state, SpanLink::State::Pending);

    // An unfinished image target leaves `target` empty but keeps the title.
    auto pic = streamed("![Route 210](wiki:Rou");
    ASSERT_EQ(pic.blocks[0].kind, Kind::Pictures);
    EXPECT_FALSE(pic.blocks[0].pictures[0].target);
    EXPECT_EQ(pic.blocks[0].pictures[0].title, "Route 210");

    // Streaming keeps the lone "-" as paragraph text. Only after "--\n" arrives and the closing
    // reparse runs does the block become a heading.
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

// A push reparses only from the last block. The first block stays equal to its earlier copy, and
// `starts` keeps the same offsets.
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
    // "b" and "c" arrive on the same line, so they join without a space.
    e.push("a\n\nb");
    e.push("c");
    EXPECT_EQ(joined(e.blocks[1].spans), "bc");
    EXPECT_EQ(e.starts, (std::vector<size_t>{0, 3}));
}

// A reference whose definition is still arriving shows as pending. `has_definitions` records that
// a definition exists, so later pushes can update blocks before it.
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

// The guard added after "=" inside a list item must not show up in that item's spans.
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
    // A fixed seed makes the random piece lengths repeat on every run.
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
            // The closing reparse starts at the line of the last block start. It starts from 0
            // once any definition has appeared, since a definition can change blocks before it.
            size_t from = (d.starts.empty() || d.has_definitions) ? 0 : line_start(d.source, d.starts.back());
            d.reparse(from, false);
            EXPECT_EQ(d.blocks, once.blocks) << "fixture " << f << " round " << round;
            EXPECT_EQ(d.starts, once.starts);
            check_ranges(d, d.blocks);
        }
    }
}

namespace {

// Streamed in pieces of `piece` bytes, then closed as the panel closes an answer.
Document streamed_closed(std::string_view text, size_t piece) {
    // Uses the same closing rule as the random-pieces test.
    Document d;
    for (size_t at = 0; at < text.size(); at += piece) d.push(text.substr(at, piece));
    size_t from = (d.starts.empty() || d.has_definitions) ? 0 : line_start(d.source, d.starts.back());
    d.reparse(from, false);
    return d;
}

}  // namespace

// A line that, while it is the unfinished last line, starts a block of its own (or ends the one
// before) may not in the finished text: the closed stream still shows the whole text's blocks.
TEST(MarkdownStreaming, BlocksThatLaterLinesUndoCloseAsTheWholeText) {
    const char* texts[] = {
        "See the map\nRoute 210\n|- north exit\n",    // a table's delimiter row, then more text
        "t\nr\n-|-",                                  // the same, ended by a cell
        "Take the\nferry\n--- then walk\n",           // a setext underline, then more text
        "Take the\nferry\n== then walk\n",
        "Intro line\n-- not a rule\nmore\n",
        "> Quoted\nlazy line\n> more\n",              // lazy continuation
        "Route 210\n1) north\n2. south\n",            // list items interrupting a paragraph
        "Route 210\n- north\n\n  exit\n",
        "Before\n<div>\ninside\n</div>\nafter\n",     // HTML blocks
        "Before\n<!-- note\nstill -->\nafter\n",
        "[map]: https://x.y/map\n\nSee [map].\n",     // a link reference definition
        "See [map].\n\n[map]: https://x.y/map \"The\nmap\"\nafter\n",
        "| a | b |\n|---|---|\n| 1 | 2 |\nnot a row\n\ntext\n",
        "```\ncode\n``` not a fence\n```\nafter\n",
    };
    for (const char* text : texts) {
        Document once = whole(text);
        // A piece size of 1 makes every prefix of the text appear as the unfinished last line.
        for (size_t piece : {1, 2, 3, 5}) {
            Document d = streamed_closed(text, piece);
            EXPECT_EQ(d.blocks, once.blocks) << text << " in pieces of " << piece;
            EXPECT_EQ(d.starts, once.starts) << text << " in pieces of " << piece;
        }
    }
}

// A block far longer than a push is parsed again from inside itself, not from its start: the
// shown text follows the source, and the closed stream equals the whole text.
TEST(MarkdownStreaming, LongBlocksStreamFromInside) {
    // Each case builds one block hundreds of lines long, far longer than any single push.
    std::string words, lines, items, quote, code, rows;
    for (int i = 0; i < 1500; ++i) words += i % 9 ? "north " : "Route ";
    for (int i = 0; i < 900; ++i) lines += "route two ten\n";
    for (int i = 0; i < 700; ++i) items += "- item " + std::to_string(i) + "\n  more text\n";
    for (int i = 0; i < 900; ++i) quote += "> said on route\n";
    for (int i = 0; i < 900; ++i) code += "print(" + std::to_string(i) + ")\n";
    for (int i = 0; i < 900; ++i) rows += "| " + std::to_string(i) + " | x |\n";
    struct Case {
        std::string text;
        size_t block_start;  // where the long block starts
        std::function<std::string(const Document&)> shown;  // what the long block shows
        std::function<std::string(const std::string&)> want;  // from the source so far
    };
    auto trimmed = [](std::string s) {
        while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
        return s;
    };
    auto spaced = [&](const std::string& s) {
        std::string t = trimmed(s);
        for (char& c : t)
            if (c == '\n') c = ' ';
        return t;
    };
    const Case cases[] = {
        {"Intro.\n\n" + words, 8, [](const Document& d) { return joined(d.blocks.back().spans); },
         [&](const std::string& s) { return trimmed(s.substr(8)); }},
        {"Intro.\n\n" + lines, 8, [](const Document& d) { return joined(d.blocks.back().spans); },
         [&](const std::string& s) { return spaced(s.substr(8)); }},
        {"Intro.\n\n" + items, 8, [](const Document& d) { return std::to_string(d.blocks.back().items.size()); },
         [&](const std::string& s) {
             size_t n = 0;
             // Counts the "\n-" pairs from index 7, the blank line before the first item, so every
             // item whose dash has arrived is counted.
             for (size_t at = s.find("\n-", 7); at != std::string::npos; at = s.find("\n-", at + 1)) ++n;
             return std::to_string(n);
         }},
        {"Intro.\n\n" + quote, 8, [](const Document& d) { return joined(d.blocks.back().blocks.back().spans); },
         [&](const std::string& s) {
             std::string t;
             for (size_t at = 8; at < s.size();) {
                 size_t nl = s.find('\n', at);
                 std::string line = s.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
                 if (line.starts_with("> ")) line.erase(0, 2);
                 else if (line.starts_with(">")) line.erase(0, 1);
                 t += line + "\n";
                 if (nl == std::string::npos) break;
                 at = nl + 1;
             }
             return spaced(t);
         }},
        {"Intro.\n\n```lua\n" + code + "```\n", 8, [](const Document& d) { return d.blocks.back().text; },
         [&](const std::string& s) {
             // 15 is the length of "Intro.\n\n```lua\n", so only the code lines remain.
             std::string t = s.substr(std::min(s.size(), size_t{15}));
             // Drops a full closing fence, or a last line made only of backticks that may be a
             // fence still arriving.
             if (t.ends_with("```\n")) t.resize(t.size() - 4);
             else if (size_t f = t.rfind("\n`"); f != std::string::npos && t.find_first_not_of('`', f + 1) == std::string::npos) t.resize(f + 1);
             if (t.ends_with('\n')) t.pop_back();
             return t;
         }},
        {"Intro.\n\n| a | b |\n|---|---|\n" + rows, 8, [](const Document& d) { return std::to_string(d.blocks.back().rows.size()); },
         [&](const std::string& s) {
             size_t n = 0;
             // 27 is the newline that ends the delimiter row, so each body row that has started is
             // counted.
             for (size_t at = s.find("\n|", 27); at != std::string::npos; at = s.find("\n|", at + 1)) ++n;
             return std::to_string(n);
         }},
    };
    for (const auto& c : cases) {
        Document once = whole(c.text);
        for (size_t piece : {7, 64}) {
            Document d;
            bool inside = false;
            for (size_t at = 0; at < c.text.size(); at += piece) {
                d.push(std::string_view(c.text).substr(at, piece));
                // `resume.at` moving past the block's start shows that a reparse resumed from
                // inside the long block.
                inside = inside || d.resume.at > c.block_start;
                // Compares only a sample of the pushes, about one in every 37, once the source
                // passes 200 bytes.
                if (d.source.size() > 200 && d.source.size() % (piece * 37) < piece) {
                    EXPECT_EQ(c.shown(d), c.want(d.source)) << c.text.substr(0, 40) << " at " << d.source.size();
                }
                check_ranges(d, d.blocks);
            }
            EXPECT_TRUE(inside) << c.text.substr(0, 40);
            size_t from = (d.starts.empty() || d.has_definitions) ? 0 : line_start(d.source, d.starts.back());
            d.reparse(from, false);
            EXPECT_EQ(d.blocks, once.blocks) << c.text.substr(0, 40) << " in pieces of " << piece;
            EXPECT_EQ(d.starts, once.starts);
        }
    }
}

// A closing parse run away from its document gives it what reparse would: from the settled
// point, from the start once a late definition shows up, from a point before the settled one.
TEST(MarkdownStreaming, ClosingAwayEqualsReparse) {
    std::string long_words;
    for (int i = 0; i < 2000; ++i) long_words += i % 9 ? "north " : "**Route** ";
    const char* texts[] = {
        "# Title\n\nSome **bold** text.\n\n- one\n- two\n\nEnd.",
        "See [map].\n\nMore text.\n\n[map]: https://x.y/map\n",
        "Intro\n\n> quoted\n> lines\n\n```\ncode\n",
    };
    std::vector<std::string> cases(std::begin(texts), std::end(texts));
    cases.push_back("Intro.\n\n" + long_words);
    for (const auto& text : cases)
        for (size_t piece : {3, 50}) {
            Document d;
            for (size_t at = 0; at < text.size(); at += piece) d.push(std::string_view(text).substr(at, piece));
            // The closing parse is tried from 0, from the line of the last block start, and from
            // the end of the source.
            for (size_t from : {size_t{0}, d.starts.empty() ? size_t{0} : line_start(d.source, d.starts.back()), d.source.size()}) {
                // Both copies start from the same streamed state, so `reparse` and the `Closing`
                // path can be compared directly.
                Document here = d, away = d;
                here.reparse(from, false);
                // `closing` captures what the parse needs, `run` does the parsing apart from the
                // document, and `close` hands the result back.
                Closing c = away.closing(from);
                ASSERT_TRUE(c.run());
                away.close(std::move(c));
                EXPECT_EQ(away.blocks, here.blocks) << text.substr(0, 30) << " from " << from;
                EXPECT_EQ(away.starts, here.starts) << text.substr(0, 30) << " from " << from;
                EXPECT_EQ(away.has_definitions, here.has_definitions);
                EXPECT_EQ(away.blocks, whole(text).blocks) << text.substr(0, 30) << " from " << from;
            }
        }
}

// A closing parse whose stop flag is set gives up and hands nothing over.
TEST(MarkdownStreaming, ClosingGivesUpWhenStopped) {
    // About 1 MiB of text, so that giving up early would be noticed.
    std::string text;
    while (text.size() < (1 << 20)) text += "Take the **lift** to the [tower](https://x.y/t), press `A`.\n";
    Document d;
    d.push(text);
    const std::vector<Block> shown = d.blocks;
    // The stop flag is set before `run` starts, so the run gives up at once.
    std::atomic<bool> stop{true};
    Closing c = d.closing(0);
    EXPECT_FALSE(c.run(&stop));
    EXPECT_FALSE(c.done);
    // Closing with an unfinished `Closing` must leave the blocks shown during streaming unchanged.
    d.close(std::move(c));
    EXPECT_EQ(d.blocks, shown);
}
