// Answers nested far deeper than any real one: quotes and lists stop nesting at the cap and the
// deeper markers read as text, whether the answer is parsed whole, streamed in pieces or loaded;
// inline nesting of any depth parses without recursing per level.

#include <gtest/gtest.h>

#include "emu_guide/markdown.hpp"
#include "fake_server.hpp"

using namespace emu_guide::markdown;
using guide_test::repeat;

namespace {

// How deep quotes and list items go down the last blocks (a list and its item count two), and
// the text of the block found there.
struct Deepest {
    int depth = 0;
    std::string text;
};

Deepest deepest(const std::vector<Block>& blocks) {
    Deepest d;
    const std::vector<Block>* level = &blocks;
    while (!level->empty()) {
        const Block& b = level->back();
        if (b.kind == Block::Kind::Quote) {
            ++d.depth;
            level = &b.blocks;
        } else if (b.kind == Block::Kind::List && !b.items.empty()) {
            d.depth += 2;
            level = &b.items.back();
        } else {
            for (const auto& s : b.spans) d.text += s.text;
            break;
        }
    }
    return d;
}

Document streamed(const std::string& text, size_t piece) {
    Document d;
    for (size_t at = 0; at < text.size(); at += piece) d.push(std::string_view(text).substr(at, piece));
    d.reparse(0, false);
    return d;
}

}  // namespace

TEST(DeepAnswer, NestingStopsAtTheCapAndTheRestIsText) {
    struct Case {
        const char* name;
        std::string answer;
        int depth;
        std::string text;
    };
    const int lists = MAX_NESTING / 2;
    const Case cases[] = {
        {"2,000 quotes", repeat("> ", 2000) + "deep", MAX_NESTING, repeat("> ", 2000 - MAX_NESTING) + "deep"},
        {"2,000 quotes over two lines, the second lazily continued",
         repeat("> ", 2000) + "deep\n" + repeat("> ", 2000) + "more", MAX_NESTING,
         repeat("> ", 2000 - MAX_NESTING) + "deep " + repeat("> ", 2000 - MAX_NESTING) + "more"},
        {"2,000 bullet lists", repeat("- ", 2000) + "deep", 2 * lists, repeat("- ", 2000 - lists) + "deep"},
        {"2,000 ordered lists", repeat("1. ", 2000) + "deep", 2 * lists, repeat("1. ", 2000 - lists) + "deep"},
        // 10 pairs take 30 levels, a quote the 31st; a list would need two more.
        {"quotes in lists", repeat("> - ", 1000) + "deep", 31, "- " + repeat("> - ", 989) + "deep"},
    };
    for (const auto& c : cases) {
        std::vector<Block> whole = build(parse(c.answer).events, false);
        Deepest d = deepest(whole);
        EXPECT_EQ(d.depth, c.depth) << c.name;
        EXPECT_EQ(d.text, c.text) << c.name;

        // A stored answer, and the same answer streamed in small pieces, end as the same blocks.
        Document loaded;
        loaded.source = c.answer;
        loaded.reparse(0, false);
        EXPECT_EQ(loaded.blocks, whole) << c.name;
        EXPECT_EQ(streamed(c.answer, 97).blocks, whole) << c.name;
    }
}

TEST(DeepAnswer, InlineNestingOfAnyDepth) {
    const size_t n = 100000;
    // As many strong runs nested in each other.
    auto strong = build(parse(repeat("**", n) + "x" + repeat("**", n) + " after").events, false);
    ASSERT_EQ(strong.size(), 1u);
    ASSERT_EQ(strong[0].spans.size(), 2u);
    EXPECT_EQ(strong[0].spans[0].text, "x");
    EXPECT_TRUE(strong[0].spans[0].bold);
    EXPECT_EQ(strong[0].spans[0].start, 2 * n);
    EXPECT_EQ(strong[0].spans[1].text, " after");

    // Pictures inside pictures: the outermost is the picture, the innermost text its title.
    std::string images = repeat("![", n) + "x" + repeat("](wiki:X)", n);
    auto pictures = build(parse(images).events, false);
    ASSERT_EQ(pictures.size(), 1u);
    ASSERT_EQ(pictures[0].kind, Block::Kind::Pictures);
    ASSERT_EQ(pictures[0].pictures.size(), 1u);
    EXPECT_EQ(pictures[0].pictures[0].title, "x");
    EXPECT_EQ(pictures[0].pictures[0].target, "wiki:X");
    EXPECT_EQ(pictures[0].pictures[0].end, images.size());
}
