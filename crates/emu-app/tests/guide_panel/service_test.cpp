// A question end to end through curl against the HTTPS fake of OpenRouter on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fake_server.hpp"
#include "fixture.hpp"

using namespace guide_panel_test;

namespace {

// The key is saved and OpenRouter is pointed at the loopback fake over HTTPS before the panel
// opens.
class ThroughCurl : public Panel {
protected:
    // ASSERT_TRUE returns from SetUp if the key cannot be saved, and the test body is then not
    // run; the endpoints and options are in place before open().
    void SetUp() override {
        ASSERT_TRUE(keys.save("sk-or-v1-test"));
        kivrel::openrouter::OpenRouter::install(t.app(), keys, emu_guide::api::Endpoints{fake.base()});
        kivrel::guide::Options o;
        o.reduce_motion = [] { return true; };
        t.app().set_global(std::move(o));
        open();
    }
    guide_test::FakeOpenRouter fake;
};

// A loopback port that nothing listens on: bound, then let go.
uint16_t closed_port() {
    // sin_port stays 0 in the value-initialised address, so bind lets the system pick a free
    // loopback port and getsockname reads it back; closing the socket leaves that port with no
    // listener, so connecting to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    return ntohs(a.sin_port);
}

class Unreachable : public Panel {
protected:
    void SetUp() override {
        ASSERT_TRUE(keys.save("sk-or-v1-test"));
        kivrel::openrouter::OpenRouter::install(t.app(), keys,
                                                emu_guide::api::Endpoints{fmt::format("https://127.0.0.1:{}", port)});
        kivrel::guide::Options o;
        o.reduce_motion = [] { return true; };
        t.app().set_global(std::move(o));
        open();
    }
    // Set as the fixture is built, so the port is known before SetUp formats it into the base
    // address.
    uint16_t port = closed_port();
};

}  // namespace

// The failure reason is curl's connect message in one parenthesis after a fixed prefix naming the
// port, and the card shows it in quotes.
TEST_F(Unreachable, TheCardGivesCurlsReasonInOneParenthesis) {
    set_game(game("game-boy-/-game-boy-color-0badcafe", "Tetris"));
    type("Where am I?");
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.on_composer(kivrel::guide::composer::ComposerEvent::Submit, cx); });
    // Drives the app loop until the turn has an answer or 60 seconds pass.
    ASSERT_TRUE(settle([&] { return answered(); }, std::chrono::seconds(60)));
    const auto& ending = p().chat.turns.at(0).answer.ending;
    ASSERT_EQ(ending.kind, conv::Ending::Kind::Failed);
    const std::string reason =
        fmt::format("Couldn't reach OpenRouter (Failed to connect to 127.0.0.1 port {} ", port);
    // rfind(reason, 0) == 0 is a starts-with check; the rest of curl's message is not fixed here.
    EXPECT_EQ(ending.why.rfind(reason, 0), 0u) << ending.why;
    EXPECT_EQ(ending.why.back(), ')') << ending.why;
    EXPECT_TRUE(has("\"" + ending.why + "\"")) << tree();
}

// One 160x144 frame is added as a shot before the question is typed and sent.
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
    // The turn records the shot by file name, 1.png for the first.
    EXPECT_EQ(turn.shots, (std::vector<std::string>{"1.png"}));
    t.draw();
    EXPECT_TRUE(has("You sent 1 picture"));
    // The chat file holds the question, the shot's name and the finished answer; the shot is beside it.
    const auto key = std::string("game-boy-/-game-boy-color-0badcafe");
    // The file on disk can lag the answer in memory, so this waits until it reads back one Done
    // turn before checking its fields.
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
    // The listed chat is titled by its question.
    EXPECT_EQ(listed[0].title, "What is this?");
    EXPECT_TRUE(store().latest(key));
}
