// The panel's model: game switching, rows, saving, asking and the streamed answer, stopping,
// finishing and asking again, with a scripted question runner.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixture.hpp"
#include "kivrel_test/tools.hpp"

using namespace guide_panel_test;

TEST_F(Panel, FillsItsColumn) {
    auto b = t.bounds_of(win(), "guide-panel");
    ASSERT_TRUE(b);
    EXPECT_FLOAT_EQ(b->size.height, 700);
    EXPECT_FLOAT_EQ(b->size.width, 380);
}

TEST_F(Panel, ANewPanelAsksAboutThisGameFromItsFirstDrawing) {
    // The fixture has drawn the new panel once, before any game was set.
    const auto& field = p().composer.read(t.app());
    ASSERT_TRUE(field.drawn);
    ASSERT_EQ(field.drawn->lines.size(), 1u);
    EXPECT_EQ(field.drawn->lines[0].second.line->text, "Ask about this game");
}

TEST_F(Panel, GameSwitching) {
    // A saved conversation of the second game is what its switch shows.
    conv::Chat older = conv::Chat::new_chat();
    older.turns.push_back(conv::Turn{"Where now?", {}, {"Go north.", {}, "", {}, 1.5f, std::nullopt, std::nullopt,
                                                         {conv::Ending::Kind::Done, {}}}});
    ASSERT_TRUE(store().save("nintendo-ds-00000002", older));

    set_game(game("nintendo-ds-00000001"));
    EXPECT_EQ(p().composer.read(t.app()).placeholder->c_str(), std::string("Ask about Platinum"));
    EXPECT_TRUE(p().chat.turns.empty());
    const auto first_palette = p().palette;

    // A question streams; switching games stops it, saves it as stopped and shows the other game.
    send(std::string("Where am I?"));
    ASSERT_TRUE(p().live);
    const std::string asked_id = p().chat.id;
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.add_shot({emu_core::video::Frame(160, 144)}, 1, cx); });
    EXPECT_EQ(p().shots.size(), 1u);

    // The same key changes nothing.
    set_game(game("nintendo-ds-00000001", "Other"));
    EXPECT_TRUE(p().live);
    EXPECT_EQ(p().shots.size(), 1u);

    auto second = game("nintendo-ds-00000002", "Pokémon Diamond");
    second.accent = 0xCC3322;
    update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.set_game(second, cx); });
    EXPECT_FALSE(p().live);
    EXPECT_TRUE(p().shots.empty());
    EXPECT_EQ(p().to_release.size(), 1u);  // the dropped shot's picture
    EXPECT_EQ(p().chat.id, older.id);
    ASSERT_EQ(p().rows.size(), 4u);  // question, thought for 1.5 s, one block, ending
    EXPECT_EQ(p().rows[1], Row::activity(0));
    EXPECT_EQ(p().rows[3], Row::ending(0));
    t.draw();
    EXPECT_TRUE(p().to_release.empty());  // released by the drawing

    ASSERT_TRUE(settle([&] {
        auto saved = conv::read_chat(store().chat_file("nintendo-ds-00000001", asked_id));
        return saved && saved->turns.size() == 1 && saved->turns[0].answer.ending.kind == conv::Ending::Kind::Stopped;
    }));

    // No game: an empty unsaved conversation, the palette kept.
    const auto palette = p().palette;
    EXPECT_NE(palette, first_palette);
    set_game(std::nullopt);
    EXPECT_FALSE(p().game);
    EXPECT_TRUE(p().chat.turns.empty());
    EXPECT_EQ(p().palette, palette);
    EXPECT_EQ(*p().composer.read(t.app()).placeholder, "Ask about this game");
}

TEST_F(Panel, AskStreamAndFinish) {
    set_game(game("nintendo-ds-0000000a"));
    type("  Where is the key?  ");
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.on_composer(kivrel::guide::composer::ComposerEvent::Submit, cx); });
    ASSERT_TRUE(p().live);
    EXPECT_EQ(p().chat.turns.at(0).question, "Where is the key?");
    EXPECT_EQ(p().composer.read(t.app()).buffer.text, "");
    EXPECT_EQ(p().last_question, "Where is the key?");
    EXPECT_EQ(p().rows, (std::vector<Row>{Row::question(0), Row::activity(0)}));  // working

    // Saved at once with the streaming answer.
    ASSERT_TRUE(settle([&] { return bool(conv::read_chat(store().chat_file("nintendo-ds-0000000a", p().chat.id))); }));

    // The first text 2.5 s after sending commits at once (the last commit is long past); more
    // text within 120 ms waits for the next commit; a blank line commits at once.
    t.advance_clock(std::chrono::milliseconds(2500));
    script->feed(chat::Event::text_piece("First"));
    ASSERT_TRUE(settle([&] { return p().chat.turns[0].answer.text == "First"; }));
    EXPECT_FLOAT_EQ(*p().chat.turns[0].answer.thought_for, 2.5f);
    EXPECT_EQ(p().documents[0].source, "First");
    t.advance_clock(std::chrono::milliseconds(40));
    script->feed(chat::Event::text_piece(" part"));
    ASSERT_TRUE(settle([&] { return p().chat.turns[0].answer.text == "First part"; }));
    t.advance_clock(std::chrono::milliseconds(40));
    EXPECT_EQ(p().documents[0].source, "First");  // waiting for 120 ms after the last commit
    t.advance_clock(std::chrono::milliseconds(40));
    t.run_until_parked();
    EXPECT_EQ(p().documents[0].source, "First part");
    EXPECT_EQ(p().documents[0].blocks.size(), 1u);
    script->feed(chat::Event::text_piece(".\n\nSecond"));
    ASSERT_TRUE(settle([&] { return p().documents[0].blocks.size() == 2; }));
    script->feed(chat::Event::cited({"https://bulbapedia.bulbagarden.net/wiki/Key", "Key", ""}));
    script->feed(chat::Event::used(chat::Usage{1, 2, 0, 0.0123, 1}));
    script->feed(chat::Event::finished(chat::Finish{}));
    ASSERT_TRUE(settle([&] { return answered(); }));
    const auto& a = p().chat.turns[0].answer;
    EXPECT_EQ(a.ending.kind, conv::Ending::Kind::Done);
    EXPECT_EQ(a.citations.size(), 1u);
    EXPECT_EQ(p().rows, (std::vector<Row>{Row::question(0), Row::activity(0), Row::block_of(0, 0), Row::block_of(0, 1),
                                          Row::ending(0)}));
    ASSERT_TRUE(settle([&] {
        auto saved = conv::read_chat(store().chat_file("nintendo-ds-0000000a", p().chat.id));
        return saved && saved->turns[0].answer.ending.kind == conv::Ending::Kind::Done &&
               saved->turns[0].answer.text == "First part.\n\nSecond";
    }));

    // The request: the model, the session, the question last; the answered turn is history next time.
    ASSERT_EQ(script->requests.size(), 1u);
    const auto& r = script->requests[0];
    EXPECT_EQ(r.model, "openai/gpt-6-luna");
    EXPECT_EQ(r.session_id, "kivrel-" + p().chat.id);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].text, "Where is the key?");
    EXPECT_EQ(script->keys[0], "sk-or-v1-test");

    script->answer("Sure.");
    send(std::string("And then?"));
    ASSERT_TRUE(settle([&] { return answered(); }));
    ASSERT_EQ(script->requests.size(), 2u);
    ASSERT_EQ(script->requests[1].messages.size(), 3u);
    EXPECT_EQ(script->requests[1].messages[1].text, "First part.\n\nSecond");
    EXPECT_EQ(script->requests[1].messages[1].role, chat::Role::Assistant);

    // RecallLast puts the last question back.
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.on_composer(kivrel::guide::composer::ComposerEvent::RecallLast, cx); });
    t.run_until_parked();
    EXPECT_EQ(p().composer.read(t.app()).buffer.text, "And then?");
}

// A conversation that cannot be saved (one grown past what is read back, or a folder where its file
// goes) is told, not lost unseen.
TEST_F(Panel, AConversationThatCannotBeSavedIsTold) {
    set_game(game("nintendo-ds-0000000b"));
    send(std::string("Where is the key?"));
    const auto file = [&] { return store().chat_file("nintendo-ds-0000000b", p().chat.id); };
    ASSERT_TRUE(settle([&] { return bool(conv::read_chat(file())); }));
    std::filesystem::remove(file());
    std::filesystem::create_directories(file());
    script->answer("Under the mat.");
    ASSERT_TRUE(settle([&] { return answered() && !events.empty(); }));
    EXPECT_EQ(events, std::vector<GuideEvent>{GuideEvent::notice(std::string("Cannot save this conversation: ") +
                                                                 std::strerror(EISDIR))});
}

TEST_F(Panel, SendRules) {
    // No game: nothing is sent.
    send(std::string("Hello?"));
    EXPECT_TRUE(p().chat.turns.empty());
    set_game(game("nintendo-ds-0000000b"));
    // Empty field, no shots: nothing.
    send(std::nullopt);
    EXPECT_TRUE(p().chat.turns.empty());
    // Only a shot: the default question.
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.add_shot({emu_core::video::Frame(160, 144)}, 1, cx); });
    script->answer("A title screen.");
    send(std::nullopt);
    ASSERT_FALSE(p().chat.turns.empty());
    EXPECT_EQ(p().chat.turns[0].question, "What's happening on screen?");
    ASSERT_TRUE(settle([&] { return answered(); }));
    ASSERT_EQ(script->requests.back().messages.back().shots.size(), 1u);
    EXPECT_EQ(p().chat.turns[0].shots, (std::vector<std::string>{"1.png"}));
    EXPECT_TRUE(std::filesystem::exists(store().shot_path("nintendo-ds-0000000b", p().chat.id, "1.png")));
    EXPECT_EQ(p().sent_shots.at(0).size(), 1u);

    // A question while another streams is dropped, and the field keeps it.
    send(std::string("One"));
    type("Two");
    send(std::nullopt);
    EXPECT_EQ(p().chat.turns.size(), 2u);
    EXPECT_EQ(p().composer.read(t.app()).buffer.text, "Two");
    script->answer("ok");
    ASSERT_TRUE(settle([&] { return answered(); }));

    // Without a key nothing is sent.
    ASSERT_TRUE(keys.forget());
    send(std::string("Three"));
    EXPECT_EQ(p().chat.turns.size(), 2u);
}

TEST_F(Panel, FinishReasons) {
    using K = chat::Finish::Kind;
    struct Case {
        chat::Finish finish;
        bool blank;
        conv::Ending ending;
    };
    const Case cases[] = {
        {{K::Complete, {}}, false, {conv::Ending::Kind::Done, {}}},
        {chat::Finish::other("tool_calls_weird"), true, {conv::Ending::Kind::Done, {}}},
        {{K::Length, {}}, true, conv::Ending::failed("The model ran out of room while thinking \u2014 try less Thinking")},
        {{K::Length, {}}, false, {conv::Ending::Kind::Done, {}}},
        {{K::ContentFilter, {}}, false, conv::Ending::failed("The model's provider stopped this answer")},
    };
    for (const auto& c : cases) EXPECT_EQ(kivrel::guide::ending_for(c.finish, c.blank), c.ending);
}

TEST_F(Panel, EndsEarlyStopsAndAsksAgain) {
    set_game(game("nintendo-ds-0000000c"));
    // A thread ending without a final event fails the answer, and the next question goes out.
    send(std::string("Hi"));
    script->feed(chat::Event::text_piece("Half"));
    script->feed(std::nullopt);
    ASSERT_TRUE(settle([&] { return answered(); }));
    EXPECT_EQ(p().chat.turns[0].answer.ending, conv::Ending::failed("The answer ended early"));

    // Stop while streaming: the click decides at click time.
    send(std::string("Again"));
    ASSERT_TRUE(p().live);
    t.draw();
    auto b = t.bounds_of(win(), "guide-panel/guide-send");
    ASSERT_TRUE(b);
    t.click(win(), {b->origin.x + 16, b->origin.y + 16});
    t.run_until_parked();
    EXPECT_FALSE(p().live);
    EXPECT_EQ(p().chat.turns[1].answer.ending.kind, conv::Ending::Kind::Stopped);

    // Asking again removes the last turn and asks its question again; not for an earlier turn.
    update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.ask_again(0, &win(), cx); });
    EXPECT_EQ(p().chat.turns.size(), 2u);
    EXPECT_FALSE(p().live);
    script->answer("Again answered.");
    update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.ask_again(1, &win(), cx); });
    ASSERT_TRUE(settle([&] { return answered(); }));
    ASSERT_EQ(p().chat.turns.size(), 2u);
    EXPECT_EQ(p().chat.turns[1].question, "Again");
    EXPECT_EQ(p().chat.turns[1].answer.text, "Again answered.");
}

TEST_F(Panel, RejectedKeyFailsTheAnswer) {
    set_game(game("nintendo-ds-0000000d"));
    send(std::string("Hi"));
    script->feed(chat::Event::failed(chat::ChatError::of(chat::ChatError::Kind::KeyRejected)));
    ASSERT_TRUE(settle([&] { return answered(); }));
    EXPECT_EQ(p().chat.turns[0].answer.ending,
              conv::Ending::failed("OpenRouter no longer accepts this key \u2014 connect again"));
}

TEST_F(Panel, DeletingTheChatBeingAnsweredLeavesNothing) {
    set_game(game("nintendo-ds-0000000e"));
    send(std::string("Hi"));
    const std::string id = p().chat.id;
    const auto file = store().chat_file("nintendo-ds-0000000e", id);
    ASSERT_TRUE(settle([&] { return std::filesystem::exists(file); }));
    update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.delete_chat(id, cx); });
    EXPECT_FALSE(p().live);
    EXPECT_NE(p().chat.id, id);
    ASSERT_TRUE(p().history);
    EXPECT_TRUE(p().history->empty());
    // The finishing save comes after the deletion and must not write the chat back.
    std::this_thread::sleep_for(50ms);
    t.run_until_parked();
    std::this_thread::sleep_for(50ms);
    t.run_until_parked();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Panel, OpeningTheChatBeingAnsweredKeepsTheAnswer) {
    set_game(game("nintendo-ds-0000000f"));
    send(std::string("Hi"));
    script->feed(chat::Event::text_piece("Partial answer"));
    ASSERT_TRUE(settle([&] { return p().chat.turns[0].answer.text == "Partial answer"; }));
    const std::string id = p().chat.id;
    ASSERT_TRUE(settle([&] { return std::filesystem::exists(store().chat_file("nintendo-ds-0000000f", id)); }));
    update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.open_chat(id, cx); });
    EXPECT_FALSE(p().live);
    ASSERT_EQ(p().chat.turns.size(), 1u);
    EXPECT_EQ(p().chat.turns[0].answer.text, "Partial answer");
    EXPECT_EQ(p().chat.turns[0].answer.ending.kind, conv::Ending::Kind::Stopped);
    ASSERT_TRUE(settle([&] {
        auto saved = conv::read_chat(store().chat_file("nintendo-ds-0000000f", id));
        return saved && saved->turns[0].answer.text == "Partial answer";
    }));
}

TEST_F(Panel, CopiedMarkAndHistory) {
    set_game(game("nintendo-ds-00000010"));
    script->answer("Copy me");
    send(std::string("Q"));
    ASSERT_TRUE(settle([&] { return answered(); }));
    update([](GuidePanel& p, GuidePanel::Cx& cx) {
        p.copy("Copy me", {kivrel::guide::CopyTarget::Kind::Answer, 0, 0}, cx);
    });
    EXPECT_TRUE(p().copied);
    t.advance_clock(std::chrono::milliseconds(1000));
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.copy("x", {kivrel::guide::CopyTarget::Kind::Code, 0, 0}, cx); });
    // The first copy's timer clears the second mark early.
    t.advance_clock(std::chrono::milliseconds(600));
    t.run_until_parked();
    EXPECT_FALSE(p().copied);

    // History lists the game's chats; opening one loads it; a new chat keeps the field's text.
    ASSERT_TRUE(settle([&] { return !store().list("nintendo-ds-00000010").empty(); }));
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.toggle_history(cx); });
    ASSERT_TRUE(p().history);
    EXPECT_EQ(p().history->size(), 1u);
    const std::string id = p().chat.id;
    type("kept");
    update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.new_chat(&win(), cx); });
    EXPECT_FALSE(p().history);
    EXPECT_TRUE(p().chat.turns.empty());
    EXPECT_EQ(p().composer.read(t.app()).buffer.text, "kept");
    EXPECT_TRUE(p().composer_focused(win(), t.app()));
    update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.open_chat(id, cx); });
    EXPECT_EQ(p().chat.id, id);
    EXPECT_EQ(p().chat.turns.size(), 1u);
}


// The desktop's animation switch, read through the real gsettings (its key-file store in a
// folder of the test's own): off means reduced motion.
TEST(ReduceMotion, FollowsTheDesktopsAnimationSwitch) {
    KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/gsettings"), "gsettings");
    kivrel_test::TempDir dir;
    kivrel_test::ScopedEnv backend{"GSETTINGS_BACKEND", "keyfile"};
    kivrel_test::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    auto set = [](const char* value) {
        std::string cmd = std::string("gsettings set org.gnome.desktop.interface enable-animations ") + value;
        return std::system(cmd.c_str()) == 0;
    };
    KIVREL_NEEDS_TOOL(set("false"), "the desktop interface settings (gsettings-desktop-schemas)");
    EXPECT_TRUE(kivrel::guide::probe_reduce_motion());
    ASSERT_TRUE(set("true"));
    EXPECT_FALSE(kivrel::guide::probe_reduce_motion());
}
