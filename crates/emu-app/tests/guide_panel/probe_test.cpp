// What the panel records for the UI probe in "main.tsv" and shows in its element tree, state by
// state: every part where it is drawn, and none of the parts of the states it is not in.

#include <fstream>
#include <set>
#include <sstream>

#include "../common/probe_file.hpp"
#include "fake_server.hpp"
#include "fixture.hpp"

using namespace guide_panel_test;
namespace probe = kivrel::probe;
using kivrel::guide::Enlarged;

namespace {

const std::set<std::string> HEADER = {"panel:guide", "button:history", "button:new-chat", "button:close-guide"};
const std::set<std::string> QUESTION = {"field:guide", "button:add-picture", "button:screenshot", "button:send"};

std::set<std::string> with(std::set<std::string> a, std::initializer_list<std::set<std::string>> more) {
    for (const auto& m : more) a.insert(m.begin(), m.end());
    return a;
}

std::set<std::string> without(std::set<std::string> a, const std::set<std::string>& gone) {
    for (const auto& g : gone) a.erase(g);
    return a;
}

uifw::Image picture() { return *uifw::Image::from_rgba(4, 2, std::vector<uint8_t>(4 * 2 * 4, 200)); }

class Probed : public Panel {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "probe");
        probe::detail::set_folder((dir / "probe").string());
        Panel::SetUp();
    }
    void TearDown() override {
        Panel::TearDown();
        probe::detail::set_folder(std::nullopt);
    }
    probe::Parts parts() {
        t.draw();
        return kivrel_test::read_probe_parts(dir / "probe" / "main.tsv");
    }
    // The recorded parts are exactly `expected`, each inside the panel, which fills its column
    // inside its 1 px left border.
    probe::Parts expect_parts(const std::set<std::string>& expected) {
        auto got = parts();
        std::set<std::string> names;
        for (const auto& [name, b] : got) names.insert(name);
        EXPECT_EQ(names, expected) << tree();
        const probe::PartBounds panel{41, 0, 379, 700};
        EXPECT_EQ(got["panel:guide"], panel);
        for (const auto& [name, b] : got) {
            EXPECT_GE(b.x, panel.x) << name;
            EXPECT_GE(b.y, panel.y) << name;
            EXPECT_LE(b.x + b.width, panel.x + panel.width + 0.01f) << name;
            EXPECT_LE(b.y + b.height, panel.y + panel.height + 0.01f) << name;
        }
        return got;
    }
    // Each text is shown, as a text of its own in the tree.
    void expect_texts(std::initializer_list<std::string> texts) {
        const std::string dump = tree();
        for (const auto& text : texts) EXPECT_NE(dump.find("\"" + text + "\""), std::string::npos) << text << "\n" << dump;
    }
    void expect_ids(std::initializer_list<std::string> ids, bool shown = true) {
        const std::string dump = tree();
        for (const auto& id : ids)
            EXPECT_EQ(dump.find("/" + id + " ") != std::string::npos, shown) << id << "\n" << dump;
    }
};

}  // namespace

TEST_F(Probed, EmptyAndShots) {
    // No game: the heading and no chips.
    auto got = expect_parts(with(HEADER, {QUESTION}));
    expect_texts({"Guide", "What are you stuck on?", "Screenshot", "Guide can make mistakes. Answers cite fan wikis."});
    expect_ids({"guide-title", "guide-new", "guide-close", "guide-add-picture", "guide-screenshot", "guide-send"});
    // The header's buttons lie in its 40 px; the question area's controls are 32 px circles.
    for (const char* b : {"button:new-chat", "button:close-guide"}) {
        EXPECT_EQ(got[b].width, 28) << b;
        EXPECT_EQ(got[b].height, 28) << b;
        EXPECT_LE(got[b].y + got[b].height, 40) << b;
    }
    EXPECT_LE(got["button:history"].y + got["button:history"].height, 40);
    for (const char* b : {"button:add-picture", "button:send"}) {
        EXPECT_EQ(got[b].width, 32) << b;
        EXPECT_EQ(got[b].height, 32) << b;
    }
    EXPECT_EQ(got["button:send"].x + 32, 420 - 12 - 1 - 8);  // the area's padding, the box's border and padding

    // A Pokémon game: three starter chips.
    set_game(game("nintendo-ds-00000031"));
    expect_parts(with(HEADER, {QUESTION, {"chip:starter.0", "chip:starter.1", "chip:starter.2"}}));
    expect_texts({"Platinum", "Where am I?", "What should I do next?", "What's good against this gym?"});
    expect_ids({"guide-starter#0", "guide-starter#1", "guide-starter#2"});

    // Pending shots: one tile each with its remove control.
    for (int i = 0; i < 2; ++i)
        update([](GuidePanel& p, GuidePanel::Cx& cx) { p.add_shot({emu_core::video::Frame(160, 144)}, 1, cx); });
    got = expect_parts(with(HEADER, {QUESTION, {"chip:starter.0", "chip:starter.1", "chip:starter.2", "thumb:shot.0",
                                                "thumb:shot.1"}}));
    EXPECT_EQ(got["thumb:shot.0"].width, 52 - 3);  // inside its border
    EXPECT_EQ(got["thumb:shot.1"].x - got["thumb:shot.0"].x, 52 + 8 + 0.0f);  // each tile in a holder, gap 8
    expect_ids({"guide-shot#0", "guide-shot-remove#0", "guide-shot#1", "guide-shot-remove#1"});

    // A shot shown large: the overlay covers the panel, without a caption.
    update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.enlarge(Enlarged{Enlarged::Shot{p.shots[0].image}}, cx); });
    got = expect_parts(with(HEADER, {QUESTION, {"chip:starter.0", "chip:starter.1", "chip:starter.2", "thumb:shot.0",
                                                "thumb:shot.1", "sheet:enlarged"}}));
    EXPECT_EQ(got["sheet:enlarged"], got["panel:guide"]);
    expect_ids({"guide-enlarged"});
    expect_ids({"guide-enlarged-page"}, false);
}

TEST_F(Probed, AskingAnsweringAndTheOverlays) {
    set_game(game("nintendo-ds-00000032"));
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.add_shot({emu_core::video::Frame(160, 144)}, 1, cx); });
    auto before = parts();
    send(std::string("Where is the gym?"));

    // Asking: the question, its picture, the working thought line and the stop control where the
    // send control was.
    auto got = expect_parts(with(without(HEADER, {}), {without(QUESTION, {"button:send"}),
                                                       {"button:stop", "pill:question.0", "line:thought.0"}}));
    EXPECT_EQ(got["button:stop"], before["button:send"]);
    expect_texts({"Where is the gym?", "Thinking"});
    expect_ids({"guide-sent#0", "guide-thought#0"});
    expect_ids({"guide-copy#0"}, false);

    // Streaming text: the thought line goes (no time, no sources yet) and the answer shows.
    script->feed(chat::Event::text_piece("Go to **Veilstone**.\n\n"));
    ASSERT_TRUE(settle([&] { return !p().documents[0].blocks.empty(); }));
    expect_parts(with(HEADER, {without(QUESTION, {"button:send"}), {"button:stop", "pill:question.0"}}));

    // Done with sources: the thought line, the copy and ask-again buttons and the Sources control.
    script->feed(chat::Event::cited({"https://bulbapedia.bulbagarden.net/wiki/Veilstone", "Veilstone City", "A city."}));
    script->feed(chat::Event::cited({"https://www.serebii.net/x", "", ""}));
    script->feed(chat::Event::finished(chat::Finish{}));
    ASSERT_TRUE(settle([&] { return answered(); }));
    const auto done = with(HEADER, {QUESTION, {"pill:question.0", "line:thought.0", "button:sources.0"}});
    got = expect_parts(done);
    expect_texts({"Thought for 1s", "Sources", "B", "S", "0s"});
    expect_ids({"guide-copy#0", "guide-again#0", "guide-sources#0", "guide-thought#0"});
    EXPECT_EQ(got["button:sources.0"].height, 28);

    // History: its card under the header.
    ASSERT_TRUE(settle([&] { return !store().list("nintendo-ds-00000032").empty(); }));
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.toggle_history(cx); });
    got = expect_parts(with(done, {{"menu:history"}}));
    EXPECT_EQ(got["menu:history"].x, 41 + 10 + 1);  // inside the card's border
    EXPECT_EQ(got["menu:history"].y, 40 + 1);
    EXPECT_EQ(got["menu:history"].width, 379 - 20 - 2);
    const std::string id = p().chat.id;
    expect_ids({"guide-history-scrim", "guide-history", "guide-chat-" + id, "guide-chat-" + id + "/guide-delete-" + id});
    expect_texts({"Where is the gym?"});

    // The sources sheet at the bottom, over the history.
    update([](GuidePanel& p, GuidePanel::Cx& cx) {
        p.sources = 0;
        cx.notify();
    });
    got = expect_parts(with(done, {{"menu:history", "sheet:sources", "chip:source.0", "chip:source.1"}}));
    EXPECT_EQ(got["sheet:sources"].y + got["sheet:sources"].height, 700);
    EXPECT_EQ(got["sheet:sources"].width, 379);
    expect_texts({"Veilstone City", "A city.", "https://www.serebii.net/x", "Bulbapedia"});
    expect_ids({"guide-sheet-scrim", "guide-sheet", "guide-sheet-close", "guide-source#0", "guide-source#1"});

    // A sources index past the turns draws no sheet.
    update([](GuidePanel& p, GuidePanel::Cx& cx) {
        p.sources = 1;
        p.history.reset();
        cx.notify();
    });
    expect_parts(done);

    // A wiki picture shown large: its caption and page link over everything.
    update([](GuidePanel& p, GuidePanel::Cx& cx) {
        p.enlarge(Enlarged{Enlarged::Picture{"Veilstone City.png", "Bulbapedia", "https://bulbapedia.example/V", picture()}},
                  cx);
    });
    got = expect_parts(with(done, {{"sheet:enlarged"}}));
    expect_texts({"Veilstone City.png", "On Bulbapedia"});
    expect_ids({"guide-enlarged", "guide-enlarged/guide-enlarged-page"});
    update([](GuidePanel& p, GuidePanel::Cx& cx) {
        p.enlarge(Enlarged{Enlarged::Picture{"Map.png", "", "https://bulbapedia.example/M", picture()}}, cx);
    });
    expect_texts({"Map.png", "Open page"});
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.enlarge(Enlarged{Enlarged::Picture{"Map.png", "W", "", picture()}}, cx); });
    expect_ids({"guide-enlarged/guide-enlarged-page"}, false);

    // A failed second answer: its chip with Retry; the first turn keeps its sources and loses ask-again.
    update([](GuidePanel& p, GuidePanel::Cx& cx) {
        p.enlarged.reset();
        p.sources.reset();
        cx.notify();
    });
    send(std::string("And then?"));
    script->feed(chat::Event::finished(chat::Finish{chat::Finish::Kind::ContentFilter, {}}));
    ASSERT_TRUE(settle([&] { return answered(); }));
    expect_parts(with(done, {{"pill:question.1", "chip:error.1", "button:retry"}}));
    expect_texts({"The model's provider stopped this answer", "Retry"});
    expect_ids({"guide-retry"});
    expect_ids({"guide-again#0"}, false);
}

namespace {

// The connect view against the HTTPS fake, starting without a key.
class ProbedConnect : public Probed {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "probe");
        probe::detail::set_folder((dir / "probe").string());
        kivrel::openrouter::OpenRouter::install(t.app(), keys, emu_guide::api::Endpoints{fake.base()});
        kivrel::guide::Options o;
        o.reduce_motion = [] { return false; };
        t.app().set_global(std::move(o));
        open();
    }
    void TearDown() override { probe::detail::set_folder(std::nullopt); }
    std::vector<std::string> opened() {
        std::vector<std::string> out;
        for (const auto& c : t.recorded_calls())
            if (c.rfind("open_url ", 0) == 0) out.push_back(c.substr(9));
        return out;
    }
    void click(const std::string& part) {
        auto b = parts()[part];
        t.click(win(), {b.x + b.width / 2, b.y + b.height / 2});
        t.run_until_parked();
    }
    kivrel::openrouter::Status::Kind status() { return p().connection(t.app()).kind; }
    guide_test::FakeOpenRouter fake;
};

}  // namespace

TEST_F(ProbedConnect, ConnectViewStates) {
    using Kind = kivrel::openrouter::Status::Kind;
    set_game(game("nintendo-ds-00000033"));
    const auto connect_view = with(HEADER, {{"button:connect"}});
    auto got = expect_parts(connect_view);
    EXPECT_EQ(got["button:connect"].height, 36);
    expect_texts({"Ask about the game you're playing",
                  "Guide answers questions about the game you're playing, with sources from the wikis players trust.",
                  "Connect OpenRouter", "Your questions, and any screenshots you add, go to OpenRouter."});
    expect_ids({"guide-connect"});

    // Connecting: the browser message and Cancel, which goes back.
    click("button:connect");
    ASSERT_EQ(status(), Kind::Connecting);
    expect_parts(connect_view);
    expect_texts({"Finish connecting in your browser.", "Cancel"});
    ASSERT_TRUE(settle([&] { return !opened().empty(); }));
    click("button:connect");
    EXPECT_EQ(status(), Kind::NotConnected);
    expect_texts({"Connect OpenRouter"});

    // Declined in the browser: the message and Try Again, still no question area.
    fake.queue("auth", {{"decline", true}});
    click("button:connect");
    ASSERT_TRUE(settle([&] { return opened().size() == 2; }));
    guide_test::browse(opened().back());
    ASSERT_TRUE(settle([&] { return status() == Kind::Failed; }, std::chrono::seconds(30)));
    expect_parts(connect_view);
    expect_texts({"Access was declined on OpenRouter.", "Try Again"});

    // Connected: the conversation's parts come, the connect button goes.
    ASSERT_TRUE(keys.save("sk-or-v1-later"));
    kivrel::openrouter::OpenRouter::global(t.app()).update(t.app(), [](auto& o, auto& cx) {
        o.reload();
        cx.notify();
    });
    expect_parts(with(HEADER, {QUESTION, {"chip:starter.0", "chip:starter.1", "chip:starter.2"}}));
}
