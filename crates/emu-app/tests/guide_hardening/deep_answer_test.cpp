// Answers nested 2,000 levels deep, through the Guide panel's drawing: streamed, then opened again
// from the saved conversation. Nesting stops at the parser's cap and the deeper markers show as
// text.

#include "../guide_panel/fixture.hpp"
#include "emu_guide/markdown.hpp"
#include "fake_server.hpp"

using namespace guide_panel_test;
using guide_test::repeat;

TEST_F(Panel, DeepAnswersDrawStreamedAndSaved) {
    constexpr size_t cap = emu_guide::markdown::MAX_NESTING;
    struct Case {
        const char* key;
        std::string answer;
        std::string deepest;  // the text drawn at the bottom
    };
    const Case cases[] = {
        {"nintendo-ds-00000041", repeat("> ", 2000) + "quoted", repeat("> ", 2000 - cap) + "quoted"},
        {"nintendo-ds-00000042", repeat("- ", 2000) + "listed", repeat("- ", 2000 - cap / 2) + "listed"},
    };
    for (const auto& c : cases) {
        set_game(game(c.key));
        script->answer(c.answer);
        send(std::string("How deep does it go?"));
        ASSERT_TRUE(settle([&] { return answered(); })) << c.key;
        EXPECT_TRUE(has("\"" + c.deepest + "\"")) << c.key;
        const std::string id = p().chat.id;
        ASSERT_TRUE(settle([&] {
            auto saved = conv::read_chat(store().chat_file(c.key, id));
            return saved && saved->turns.at(0).answer.ending.kind == conv::Ending::Kind::Done;
        })) << c.key;

        set_game(std::nullopt);
        EXPECT_FALSE(has("\"" + c.deepest + "\"")) << c.key;
        set_game(game(c.key));  // opens the game's saved conversation
        EXPECT_EQ(p().chat.id, id) << c.key;
        EXPECT_TRUE(has("\"" + c.deepest + "\"")) << c.key;
    }
}

// Text deep in quotes keeps a readable width: past a few levels the bars stop indenting, where
// before each level took 14 pixels until the text was a few pixels wide.
TEST_F(Panel, DeepQuotesKeepTextReadable) {
    const std::string words = "Route 210 is north of [Solaceon](https://bulbapedia.bulbagarden.net/wiki/Solaceon) town";
    set_game(game("nintendo-ds-00000043"));
    script->answer(repeat("> ", 24) + words + "\n\n" + words);
    send(std::string("How deep does it go?"));
    ASSERT_TRUE(settle([&] { return answered(); }));
    auto deep = t.bounds_of(win(), "guide-panel/guide-text-0-0" + repeat(".0", 24));
    auto top = t.bounds_of(win(), "guide-panel/guide-text-0-1");
    ASSERT_TRUE(deep && top);
    EXPECT_GE(deep->size.width, top->size.width - 6 * 14 - 1);
}

// A paragraph of 12 KB draws as several texts, each laid out on its own; a link keeps its clickable
// range in the piece it falls in, and a piece without one is plain text.
TEST_F(Panel, LongParagraphDrawsInPieces) {
    set_game(game("nintendo-ds-00000044"));
    script->answer("[Route](https://example.com/a) " + repeat("abcdefg ", 1500) + "[map](https://example.com/b)");
    send(std::string("How long is it?"));
    ASSERT_TRUE(settle([&] { return answered(); }));
    EXPECT_FALSE(t.bounds_of(win(), "guide-panel/guide-text-0-0+1"));
    auto last = t.bounds_of(win(), "guide-panel/guide-text-0-0+2");
    ASSERT_TRUE(last);
    EXPECT_GT(last->size.height, 0);
    // the pieces are rows of their own: the first is drawn once it is scrolled to
    update([](GuidePanel& p, GuidePanel::Cx& cx) {
        p.list.scroll_to({1, 0});
        cx.notify();
    });
    t.draw();
    EXPECT_TRUE(t.bounds_of(win(), "guide-panel/guide-text-0-0"));
}
