// Answers too long to parse while the window waits: their closing and reopening parses run on a
// thread of their own, and a long paragraph is drawn as rows of its own so a frame lays out only
// what is near the view.

#include "emu_guide/markdown.hpp"
#include "fixture.hpp"
#include "guide/answer/blocks.hpp"

using namespace guide_panel_test;
namespace md = emu_guide::markdown;
namespace answer = kivrel::guide::answer;
using kivrel::guide::COMMIT_BYTES;

namespace {

// A parse of a long answer runs on a thread of its own; on a loaded machine it takes many times
// what it takes on a quiet one, so its end is waited for far longer than it needs.
constexpr std::chrono::seconds PARSE_LIMIT{120};

md::Document whole(const std::string& text) {
    md::Document d;
    d.source = text;
    d.reparse(0, false);
    return d;
}

// One paragraph of words with a link now and then, `bytes` long.
std::string paragraph(size_t bytes) {
    std::string s;
    for (size_t i = 0; s.size() < bytes; ++i)
        s += i % 50 == 49 ? "[Solaceon](https://bulbapedia.bulbagarden.net/wiki/Solaceon) " : "north of *the* bridge ";
    return s;
}

std::string joined(const std::vector<md::Span>& spans) {
    std::string out;
    for (const auto& s : spans) out += s.text;
    return out;
}

}  // namespace

class LongAnswer : public Panel {
protected:
    // Streams `text` in one piece and leaves the answer open (not finished).
    void stream(const std::string& text) {
        set_game(game("nintendo-ds-00000071"));
        script->feed(chat::Event::started("openai/gpt-6-luna", "Fake"));
        script->feed(chat::Event::text_piece(text));
        send(std::string("Where is the key?"));
        ASSERT_TRUE(settle([&] { return p().live && p().live->committed == text.size(); }, PARSE_LIMIT));
    }
    void finish() {
        update([](GuidePanel& p, GuidePanel::Cx& cx) {
            p.live->stop.stop();
            p.chat.turns[0].answer.ending = {conv::Ending::Kind::Done, {}};
            p.finish(cx);
        });
    }
    // The cuts the panel keeps equal those made afresh from its blocks.
    void expect_fresh_cuts(const std::string& where) {
        for (size_t turn = 0; turn < p().documents.size(); ++turn) {
            const auto& blocks = p().documents[turn].blocks;
            ASSERT_EQ(p().cuts.at(turn).size(), blocks.size()) << where;
            for (size_t b = 0; b < blocks.size(); ++b) {
                std::vector<answer::Cut> fresh;
                answer::cut_block(blocks[b], fresh, 0);
                EXPECT_EQ(p().cuts[turn][b], fresh) << where << ", block " << b;
            }
        }
    }
};

// The answer's end leaves the streamed blocks up while the closing parse runs away; what arrives
// equals the whole parse of the text. A short answer still closes at once.
TEST_F(LongAnswer, EndsWithoutWaitingForItsParse) {
    const std::string text = "Intro.\n\n" + paragraph(300 * 1024);
    stream(text);
    const std::vector<md::Block> streamed = p().documents[0].blocks;
    finish();
    EXPECT_FALSE(p().live);
    EXPECT_TRUE(p().parsing());
    EXPECT_EQ(p().documents[0].blocks, streamed);
    ASSERT_TRUE(settle([&] { return !p().parsing(); }, PARSE_LIMIT));
    const md::Document once = whole(text);
    EXPECT_EQ(p().documents[0].blocks, once.blocks);
    EXPECT_EQ(p().documents[0].starts, once.starts);
    expect_fresh_cuts("closed");
    EXPECT_EQ(p().rows, p().compute_rows());
    EXPECT_EQ(p().list.item_count(), p().rows.size());

    send(std::string("And a short one?"));
    script->answer("Past the *bridge*.");
    ASSERT_TRUE(settle([&] { return answered(); }));
    EXPECT_FALSE(p().parsing());
    EXPECT_EQ(p().documents[1].blocks, whole("Past the *bridge*.").blocks);
}

// A saved long answer opens with its plain text, then its parse; a conversation opened in the
// meantime (or the panel going) stops the older parse, whose blocks never arrive.
TEST_F(LongAnswer, ReopensWithItsPlainTextFirst) {
    const std::string text = "# Route 210\n\n" + paragraph(200 * 1024) + "\n\n- one\n- two\n";
    auto saved = conv::Chat::new_chat();
    saved.turns.push_back({"Where is the key?", {}, {}});
    saved.turns[0].answer.text = text;
    saved.turns[0].answer.ending = {conv::Ending::Kind::Done, {}};
    ASSERT_TRUE(store().save("nintendo-ds-00000072", saved));

    // (set without drawing: a frame's work could take the parse in before the checks)
    auto open = [&](std::optional<GuideGame> g) {
        update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.set_game(std::move(g), cx); });
    };
    open(game("nintendo-ds-00000072"));
    ASSERT_EQ(p().chat.id, saved.id);
    ASSERT_TRUE(p().parsing());
    ASSERT_EQ(p().documents[0].blocks.size(), 1u);
    EXPECT_EQ(joined(p().documents[0].blocks[0].spans), text);
    expect_fresh_cuts("plain");
    ASSERT_TRUE(settle([&] { return !p().parsing(); }, PARSE_LIMIT));
    EXPECT_EQ(p().documents[0].blocks, whole(text).blocks);
    expect_fresh_cuts("parsed");
    EXPECT_EQ(p().rows, p().compute_rows());

    open(std::nullopt);
    open(game("nintendo-ds-00000072"));
    ASSERT_TRUE(p().parsing());
    open(std::nullopt);  // a new, empty conversation: the parse is given up
    EXPECT_FALSE(p().parsing());
    ASSERT_TRUE(settle([&] { return true; }));
    EXPECT_TRUE(p().documents.empty());
}

// A paragraph of 512 KB is drawn as rows of about 4 KB, its plain text as well as its parse: a
// frame holds only the rows near the view, at the end while following it and at the start once
// scrolled there.
TEST_F(LongAnswer, OnlyRowsNearTheViewAreLaidOut) {
    const std::string text = "First words here. " + paragraph(512 << 10) + " Last words here.";
    auto saved = conv::Chat::new_chat();
    saved.turns.push_back({"Where is the key?", {}, {}});
    saved.turns[0].answer.text = text;
    saved.turns[0].answer.ending = {conv::Ending::Kind::Done, {}};
    ASSERT_TRUE(store().save("nintendo-ds-00000074", saved));
    update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.set_game(game("nintendo-ds-00000074"), cx); });
    for (bool parsed : {false, true}) {
        if (parsed) ASSERT_TRUE(settle([&] { return !p().parsing(); }, PARSE_LIMIT));
        else ASSERT_TRUE(p().parsing());
        update([](GuidePanel& p, GuidePanel::Cx& cx) {
            p.follow_end = true;
            p.list.scroll_to({p.rows.size(), 0});
            cx.notify();
        });
        t.draw();
        ASSERT_EQ(p().documents[0].blocks.size(), 1u);
        EXPECT_GT(p().cuts[0][0].size() + 1, text.size() / answer::ROW_BYTES * 3 / 4);
        const std::string drawn = tree();
        EXPECT_LT(drawn.size(), 200u * 1024) << parsed;
        EXPECT_NE(drawn.find("Last words here."), std::string::npos) << parsed;
        EXPECT_EQ(drawn.find("First words here."), std::string::npos) << parsed;
        const uint64_t built = p().rows_built;
        update([](GuidePanel& p, GuidePanel::Cx& cx) {
            p.list.scroll_to({1, 0});
            cx.notify();
        });
        t.draw();
        EXPECT_LT(p().rows_built - built, 20u) << parsed;
        EXPECT_NE(tree().find("First words here."), std::string::npos) << parsed;
    }
}

// While a long paragraph streams in small pieces, the cuts the panel keeps up from the document's
// changes stay those made afresh.
TEST_F(LongAnswer, StreamedCutsEqualFreshOnes) {
    const std::string text = "## Start\n\n" + paragraph(40 * 1024) + "\n\nAfter it.\n\n" + paragraph(20 * 1024);
    set_game(game("nintendo-ds-00000073"));
    script->feed(chat::Event::started("openai/gpt-6-luna", "Fake"));
    send(std::string("Where is the key?"));
    for (size_t at = 0; at < text.size(); at += 997) {
        const std::string piece = text.substr(at, 997);
        script->feed(chat::Event::text_piece(piece));
        const size_t want = std::min(text.size(), at + 997);
        ASSERT_TRUE(settle([&] { return p().chat.turns[0].answer.text.size() == want; }));
        update([](GuidePanel& p, GuidePanel::Cx& cx) { p.commit(cx); });
        expect_fresh_cuts("at " + std::to_string(want));
        if (HasFailure()) return;
    }
    EXPECT_EQ(p().rows, p().compute_rows());
}

// Megabytes that arrive between two commits go to the document a bounded piece at a time, each
// piece a step of its own, so the window takes its events in between; an answer that ends before
// they are all in hands the rest to the closing parse alone. Both end as the whole parse.
class BigDelivery : public LongAnswer {
protected:
    void deliver(bool end_early) {
        const std::string intro = "Intro.\n\n";  // a paragraph break commits at once
        const std::string big = paragraph(1 << 20) + "\u00e9 done.";
        set_game(game("nintendo-ds-00000075"));
        script->feed(chat::Event::started("openai/gpt-6-luna", "Fake"));
        script->feed(chat::Event::text_piece(intro));
        send(std::string("Where is the key?"));
        ASSERT_TRUE(settle([&] { return p().live && p().live->committed == intro.size(); }))
            << (p().live ? std::to_string(p().live->committed) : "no live") << " of " << intro.size();
        const size_t turn = p().live->turn;
        if (end_early) {
            update([&](GuidePanel& p, GuidePanel::Cx& cx) {
                p.chat.turns[turn].answer.text += big;
                p.live->stop.stop();
                p.chat.turns[turn].answer.ending = {conv::Ending::Kind::Done, {}};
                p.finish(cx);
            });
        } else {
            // Each commit a step of its own, as the window's loop runs them: a bounded piece, and
            // the next commit due at once while text waits.
            update([&](GuidePanel& p, GuidePanel::Cx&) { p.chat.turns[turn].answer.text += big; });
            size_t steps = 0;
            while (p().live->committed < intro.size() + big.size() && steps <= big.size()) {
                const size_t before = p().live->committed;
                update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.commit(cx); });
                ++steps;
                EXPECT_GT(p().live->committed, before);
                EXPECT_LE(p().live->committed - before, COMMIT_BYTES);
                EXPECT_EQ(p().documents[turn].source.size(), p().live->committed);
                EXPECT_EQ(bool(p().live->commit_timer), p().live->committed < intro.size() + big.size());
                if (HasFailure()) return;
            }
            EXPECT_GE(steps, big.size() / COMMIT_BYTES);
            finish();
        }
        ASSERT_TRUE(settle([&] { return !p().parsing(); }, PARSE_LIMIT));
        EXPECT_EQ(p().documents[turn].source, intro + big);
        EXPECT_EQ(p().documents[turn].blocks, whole(intro + big).blocks);
        expect_fresh_cuts("closed");
    }
};

TEST_F(BigDelivery, IsCommittedInBoundedPieces) { deliver(false); }
TEST_F(BigDelivery, EndingFirstLeavesTheRestToTheClosingParse) { deliver(true); }

// Rows are cut at a space or line break in their second half, never inside a link, and together
// they hold the whole text (less the line breaks they are cut at).
TEST(AnswerRows, CutsKeepLinksWhole) {
    auto span = [](std::string text, bool link = false) {
        md::Span s;
        s.text = std::move(text);
        if (link) s.link = {md::SpanLink::State::Url, "https://example.com/"};
        return s;
    };
    const std::string words = paragraph(3000);
    struct Case {
        const char* name;
        std::vector<md::Span> spans;
    };
    const Case cases[] = {
        {"short", {span("Past the bridge.")}},
        {"words", {span(paragraph(20000))}},
        {"link across the cut", {span(words), span(std::string(2000, 'x') + " link", true), span(" " + words)}},
        {"lines", {span([] {
             std::string s;
             while (s.size() < 12000) s += "north of the bridge\n";
             return s;
         }())}},
        {"no space", {span(std::string(9000, 'y') + "\xC3\xA9" + std::string(9000, 'z'))}},
        {"many spans", [&] {
             std::vector<md::Span> v;
             for (int i = 0; i < 3000; ++i) v.push_back(span(i % 3 ? "word " : "bold", i % 3 == 0));
             return v;
         }()},
    };
    for (const auto& c : cases) {
        md::Block b;
        b.spans = c.spans;
        std::vector<answer::Cut> cuts;
        answer::cut_block(b, cuts, 0);
        std::string all, whole_text;
        for (const auto& s : c.spans) whole_text += s.text;
        for (size_t part = 0; part <= cuts.size(); ++part) {
            auto spans = answer::part_spans(b, cuts, part);
            std::string text = joined(spans);
            EXPECT_LE(text.size(), answer::ROW_BYTES) << c.name << " part " << part;
            if (part < cuts.size()) { EXPECT_GE(text.size(), answer::ROW_BYTES / 2 - 1) << c.name << " part " << part; }
            all += text;
            if (part < cuts.size()) {
                const md::Span& at = c.spans[cuts[part].span];
                if (at.link.state != md::SpanLink::State::NotLink) { EXPECT_EQ(cuts[part].at, 0u) << c.name; }
                const std::string& t = at.text;
                size_t before = cuts[part].at;
                if (before > 0 && before < t.size() && t[before - 1] == '\n') all += '\n';
                if (before > 0 && before < t.size() && at.link.state == md::SpanLink::State::NotLink &&
                    std::string(c.name) != "no space") {
                    EXPECT_TRUE(t[before - 1] == ' ' || t[before - 1] == '\n') << c.name;
                }
            }
        }
        EXPECT_EQ(all, whole_text) << c.name;
        EXPECT_EQ(cuts.empty(), whole_text.size() <= answer::ROW_BYTES) << c.name;
    }
}
