// A question end to end through curl against the HTTPS fake of OpenRouter on loopback.

#include "fake_server.hpp"
#include "fixture.hpp"

using namespace guide_panel_test;

namespace {

class ThroughCurl : public Panel {
protected:
    void SetUp() override {
        ::unsetenv("OPENROUTER_API_KEY");
        ASSERT_TRUE(keys.save("sk-or-v1-test"));
        kivrel::openrouter::OpenRouter::install(t.app(), keys, emu_guide::api::Endpoints{fake.base()});
        kivrel::guide::Options o;
        o.reduce_motion = [] { return true; };
        t.app().set_global(std::move(o));
        open();
    }
    guide_test::FakeOpenRouter fake;
};

}  // namespace

TEST_F(ThroughCurl, AQuestionWithAShotStreamsTheAnswer) {
    set_game(game("game-boy-/-game-boy-color-0badcafe", "Tetris"));
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.add_shot({emu_core::video::Frame(160, 144)}, 1, cx); });
    type("What is this?");
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.on_composer(kivrel::guide::composer::ComposerEvent::Submit, cx); });
    ASSERT_TRUE(settle([&] { return answered(); }, std::chrono::seconds(60)));
    const auto& turn = p().chat.turns.at(0);
    EXPECT_EQ(turn.answer.ending.kind, conv::Ending::Kind::Done) << turn.answer.ending.why;
    EXPECT_TRUE(turn.answer.text.starts_with("You sent 1 picture of ")) << turn.answer.text;
    EXPECT_EQ(turn.answer.model, "openai/gpt-6-luna");
    EXPECT_EQ(turn.shots, (std::vector<std::string>{"1.png"}));
    t.draw();
    EXPECT_TRUE(has("You sent 1 picture"));
    // The chat file holds the question, the shot's name and the finished answer; the shot is beside it.
    const auto key = std::string("game-boy-/-game-boy-color-0badcafe");
    ASSERT_TRUE(settle([&] {
        auto saved = conv::read_chat(store().chat_file(key, p().chat.id));
        return saved && saved->turns.size() == 1 && saved->turns[0].answer.ending.kind == conv::Ending::Kind::Done;
    }));
    auto saved = conv::read_chat(store().chat_file(key, p().chat.id));
    EXPECT_EQ(saved->turns[0].question, "What is this?");
    EXPECT_EQ(saved->turns[0].shots, (std::vector<std::string>{"1.png"}));
    EXPECT_TRUE(std::filesystem::exists(store().shot_path(key, p().chat.id, "1.png")));
    // A Game Boy chat is listed and reopens.
    auto listed = store().list(key);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].title, "What is this?");
    EXPECT_TRUE(store().latest(key));
}
