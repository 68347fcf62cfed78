// The drawn rows of a loaded conversation: the thought line's label and its unfolded body, the
// working label, and every kind of ending row with its buttons, badges and meta text.

#include <sstream>

#include "fixture.hpp"

using namespace guide_panel_test;
using kivrel::guide::CopyTarget;

namespace {

conv::Answer answer(std::string text, conv::Ending ending) {
    conv::Answer a;
    a.text = std::move(text);
    a.ending = std::move(ending);
    return a;
}

chat::Citation cite(std::string url, std::string title = "") { return {std::move(url), std::move(title), ""}; }

class Rows : public Panel {
protected:
    void load(const std::vector<conv::Answer>& answers) {
        conv::Chat c = conv::Chat::new_chat();
        for (size_t i = 0; i < answers.size(); ++i) {
            conv::Turn turn;
            turn.question = "Question " + std::to_string(i);
            turn.answer = answers[i];
            c.turns.push_back(std::move(turn));
        }
        update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.load_chat(c, cx); });
        t.draw();
    }
    // The texts and icons drawn inside the element with this id, in tree order; empty when the
    // element is not drawn.
    std::vector<std::string> under(const std::string& id) {
        std::istringstream lines(tree());
        std::string line;
        std::vector<std::string> out;
        size_t depth = std::string::npos;
        while (std::getline(lines, line)) {
            const size_t indent = line.find_first_not_of(' ');
            if (depth == std::string::npos) {
                if (line.find("/" + id + " ") != std::string::npos) depth = indent;
                continue;
            }
            if (indent <= depth) break;
            if (auto q = line.find('"'); q != std::string::npos) out.push_back(line.substr(q + 1, line.rfind('"') - q - 1));
            if (auto s = line.find(" icons/"); s != std::string::npos) out.push_back(line.substr(s + 1));
        }
        return out;
    }
    size_t count(const std::string& text) {
        const std::string dump = tree(), quoted = "\"" + text + "\"";
        size_t n = 0;
        for (size_t at = dump.find(quoted); at != std::string::npos; at = dump.find(quoted, at + 1)) ++n;
        return n;
    }
};

using Texts = std::vector<std::string>;

}  // namespace

TEST_F(Rows, ThoughtLabels) {
    auto with = [](std::optional<float> thought_for, std::vector<chat::Citation> citations, std::string thinking) {
        conv::Answer a = answer("Answer.", {conv::Ending::Kind::Done, {}});
        a.thought_for = thought_for;
        a.citations = std::move(citations);
        a.thinking = std::move(thinking);
        return a;
    };
    struct Case {
        conv::Answer answer;
        std::optional<std::string> label;  // none: no thought line
    };
    const std::vector<Case> cases = {
        {with(std::nullopt, {cite("https://alpha.org/1")}, ""), "Thought for 1s"},
        {with(0.4f, {}, "Pondered."), "Thought for 1s"},
        {with(2.5f, {}, ""), "Thought for 3s"},
        {with(1.0f, {}, ""), "Thought for 1s"},
        {with(0.9f, {}, ""), std::nullopt},
    };
    std::vector<conv::Answer> answers;
    for (const auto& c : cases) answers.push_back(c.answer);
    load(answers);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto drawn = under("guide-thought#" + std::to_string(i));
        if (!cases[i].label) {
            EXPECT_TRUE(drawn.empty());
            continue;
        }
        EXPECT_EQ(drawn, (Texts{*cases[i].label, "icons/alt-arrow-right.svg"}));
    }

    // Unfolded: the chevron turns and the body lists the search, each read source and the thinking.
    conv::Answer rich = with(1.2f, {cite("https://alpha.org/1", "First"), cite("https://alpha.org/2"), cite("https://beta.org/")},
                             "  Step one\r\nStep two\n");
    rich.usage = chat::Usage{};
    load({rich});
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.toggle_thought(0, true, cx); });
    t.draw();
    EXPECT_EQ(under("guide-thought#0"), (Texts{"Thought for 1s", "icons/alt-arrow-down.svg"}));
    const std::string dump = tree();
    for (const char* text : {"\"Searched alpha.org, beta.org\"", "\"Read First \u00b7 alpha.org\"",
                             "\"Read https://alpha.org/2 \u00b7 alpha.org\"",
                             "\"Step one\nStep two\""})
        EXPECT_NE(dump.find(text), std::string::npos) << text << "\n" << dump;
    EXPECT_EQ(under("guide-read#2"), (Texts{"icons/document-text.svg", "Read https://beta.org/ \u00b7 beta.org"}));
    // A working row cannot fold: the click carries that, and nothing opens.
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.toggle_thought(0, false, cx); });
    EXPECT_TRUE(p().open_thoughts.contains(0));
}

TEST_F(Rows, WorkingLabelShimmersUnlessMotionIsReduced) {
    set_game(game("nintendo-ds-00000051", "Golden Sun"));
    send(std::string("Hm?"));
    t.draw();
    const std::string moving = tree();
    EXPECT_NE(moving.find("styled_text"), std::string::npos);  // one run per character
    EXPECT_EQ(under("guide-thought#0"), (Texts{"Thinking"}));
    update([](GuidePanel& p, GuidePanel::Cx& cx) {
        p.reduce_motion = true;
        p.after_change(Row::activity(0), cx);
    });
    const auto frames = t.frames_presented(win());
    t.draw();
    EXPECT_EQ(under("guide-thought#0"), (Texts{"Thinking"}));
    EXPECT_EQ(tree().find("styled_text"), std::string::npos);
    // Still, without motion nothing asks for frames.
    const auto still = t.frames_presented(win());
    t.advance_clock(std::chrono::milliseconds(100));
    EXPECT_EQ(t.frames_presented(win()), still);
    EXPECT_GT(still, frames);
}

TEST_F(Rows, EndingRows) {
    conv::Answer cited = answer("Cited.", {conv::Ending::Kind::Done, {}});
    cited.citations = {cite("https://alpha.org/1"), cite("https://alpha.org/2"), cite("https://\u00dfeta.org/"),
                       cite("https://alpha.org/3"), cite("https://gamma.org/")};
    cited.thought_for = 2.5f;
    cited.usage = chat::Usage{};
    cited.usage->cost = 0.0123;
    conv::Answer plain = answer("Plain.", {conv::Ending::Kind::Done, {}});
    plain.thought_for = 3.5f;
    plain.usage = chat::Usage{};  // no cost: nothing after the seconds
    const std::string rejected = "OpenRouter no longer accepts this key \u2014 connect again";
    const std::string provider = "The model's provider stopped this answer";

    struct Turn {
        conv::Answer answer;
        bool copy, again;
        Texts sources;  // the Sources control's drawing; empty: none
    };
    const std::vector<Turn> turns = {
        {cited, true, false, {"A", "SS", "A", "Sources"}},
        {answer("Half", {conv::Ending::Kind::Stopped, {}}), false, false, {}},
        {answer("", conv::Ending::failed(rejected)), false, false, {}},
        {answer("", conv::Ending::failed(provider)), false, false, {}},
        {plain, true, true, {}},
    };
    std::vector<conv::Answer> answers;
    for (const auto& turn : turns) answers.push_back(turn.answer);
    load(answers);
    for (size_t i = 0; i < turns.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        EXPECT_EQ(under("guide-copy#" + n).size(), turns[i].copy ? 1u : 0u);
        EXPECT_EQ(under("guide-again#" + n).size(), turns[i].again ? 1u : 0u);
        EXPECT_EQ(under("guide-sources#" + n), turns[i].sources);
    }
    // The stopped answer shows only its word; the earlier failures their reasons, and Connect
    // where the reason asks to connect; no Retry before the last turn.
    EXPECT_EQ(count("Stopped"), 1u);
    EXPECT_EQ(count(rejected), 1u);
    EXPECT_EQ(count(provider), 1u);
    EXPECT_EQ(count("Connect"), 1u);
    EXPECT_EQ(count("Retry"), 0u);
    // Meta texts: halves to even, the cost with three decimals.
    EXPECT_EQ(count("2s \u00b7 $0.012"), 1u);
    EXPECT_EQ(count("Thought for 3s"), 1u);
    EXPECT_EQ(count("4s"), 1u);
    EXPECT_EQ(count("Thought for 4s"), 1u);

    // The Copied mark: a code block's leaves the answer's icon alone.
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.copy("x", {CopyTarget::Kind::Code, 0, 0}, cx); });
    EXPECT_EQ(under("guide-copy#0"), (Texts{"icons/copy.svg"}));
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.copy("Cited.", {CopyTarget::Kind::Answer, 0, 0}, cx); });
    EXPECT_EQ(under("guide-copy#0"), (Texts{"icons/check-circle.svg"}));
    EXPECT_EQ(under("guide-copy#4"), (Texts{"icons/copy.svg"}));

    // On the last turn: the provider's stop gets Retry; a reason asking to connect gets Connect
    // only; the words with a capital first letter do not count.
    struct Last {
        std::string why;
        size_t retry, connect;
    };
    for (const auto& last : {Last{provider, 1, 0}, Last{rejected, 0, 1},
                             Last{"OpenRouter no longer accepts this key \u2014 Connect again", 1, 0}}) {
        SCOPED_TRACE(last.why);
        load({answer("", conv::Ending::failed(last.why))});
        EXPECT_EQ(count("Retry"), last.retry);
        EXPECT_EQ(count("Connect"), last.connect);
        EXPECT_EQ(count(last.why), 1u);
    }
}
