// The panel under the headless driver: what each state draws, the rows of a conversation, the
// send control's looks, the clicks, and the texts the rows are made of.

#include <cstdlib>
#include <ctime>

#include "fixture.hpp"
#include "guide/render.hpp"
#include "guide/shots.hpp"

using namespace guide_panel_test;
namespace render = kivrel::guide::render;

namespace {

// Counts overlapping matches too, because each search resumes one character past the last hit
// rather than past its end; for example, "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(Panel, StatesDraw) {
    // Connected without a game: the empty state without chips; the question area.
    EXPECT_TRUE(has("\"What are you stuck on?\""));
    EXPECT_FALSE(has("guide-starter"));
    EXPECT_TRUE(has("\"Guide\""));
    EXPECT_TRUE(has("guide-send"));

    set_game(game("nintendo-ds-00000020"));
    auto text = tree();
    // The dump has exactly three occurrences of the starter id prefix for this game, and the chip
    // texts below are matched quoted, so each must be a whole text of its own.
    EXPECT_EQ(count(text, "guide-starter#"), 3u);
    EXPECT_NE(text.find("\"What's good against this gym?\""), std::string::npos);
    EXPECT_NE(text.find("\"Platinum\""), std::string::npos);
    // A second game with a title swaps the chip set; this checks that set's question, not the
    // count.
    set_game(game("nintendo-ds-00000021", "Golden Sun"));
    EXPECT_TRUE(has("\"How do I beat this?\""));

    // Not connected: the connect view and no question area.
    ASSERT_TRUE(keys.forget());
    // Forgetting the key changes only what is stored; reloading the global OpenRouter and
    // notifying is what brings the disconnected status to the panel before the redraw below.
    kivrel::openrouter::OpenRouter::global(t.app()).update(t.app(), [](auto& o, auto& cx) {
        o.reload();
        cx.notify();
    });
    t.draw();
    text = tree();
    EXPECT_NE(text.find("\"Connect OpenRouter\""), std::string::npos);
    EXPECT_NE(text.find("\"Your questions, and any screenshots you add, go to OpenRouter.\""), std::string::npos);
    EXPECT_EQ(text.find("guide-send"), std::string::npos);
}

TEST_F(Panel, ConversationRowsAndSendLooks) {
    set_game(game("nintendo-ds-00000022"));
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.add_shot({emu_core::video::Frame(160, 144)}, 1, cx); });
    t.draw();
    EXPECT_TRUE(has("guide-shot#0"));
    EXPECT_TRUE(has("guide-shot-remove#0"));
    send(std::string("Where is the gym?"));
    t.draw();
    auto text = tree();
    EXPECT_NE(text.find("\"Where is the gym?\""), std::string::npos);
    EXPECT_NE(text.find("guide-sent#0"), std::string::npos);  // the shot, from memory
    EXPECT_NE(text.find("\"Thinking\""), std::string::npos);  // the working label
    EXPECT_EQ(text.find("guide-shot#0"), std::string::npos);  // the strip went with the question

    script->feed(chat::Event::text_piece("Go to **Veilstone**.\n\n"));
    // The first citation has a blank title, so its unfolded Read line must fall back to the URL,
    // as checked below.
    script->feed(chat::Event::cited({"https://bulbapedia.bulbagarden.net/wiki/Veilstone", "", ""}));
    script->feed(chat::Event::cited({"https://bulbapedia.bulbagarden.net/wiki/Gym", "Gym", ""}));
    script->feed(chat::Event::cited({"https://www.serebii.net/x", "Serebii page", ""}));
    script->feed(chat::Event::finished(chat::Finish{}));
    ASSERT_TRUE(settle([&] { return answered(); }));
    t.draw();
    text = tree();
    EXPECT_NE(text.find("Veilstone"), std::string::npos);
    EXPECT_NE(text.find("guide-copy#0"), std::string::npos);
    EXPECT_NE(text.find("guide-again#0"), std::string::npos);
    EXPECT_NE(text.find("guide-sources#0"), std::string::npos);
    EXPECT_NE(text.find("\"Thought for 1s\""), std::string::npos);  // citations keep the thought row

    // Unfold the thinking: "Searched" and one "Read" line per citation, the URL for a blank title.
    auto line = t.bounds_of(win(), "guide-panel/guide-thought#0");
    ASSERT_TRUE(line) << text;
    // The thought row must exist before it is toggled; passing true opens turn 0's thought body.
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.toggle_thought(0, true, cx); });
    t.draw();
    text = tree();
    EXPECT_NE(text.find("Read https://bulbapedia.bulbagarden.net/wiki/Veilstone"), std::string::npos) << text;
    // Three citations give three Read lines, one each.
    EXPECT_EQ(count(text, "guide-read#"), 3u);

    // Sources sheet; the scrim closes it.
    update([](GuidePanel& p, GuidePanel::Cx& cx) {
        p.sources = 0;
        cx.notify();
    });
    t.draw();
    EXPECT_EQ(count(tree(), "guide-source#"), 3u);
    auto scrim = t.bounds_of(win(), "guide-panel/guide-sheet-scrim");
    ASSERT_TRUE(scrim);
    // A point 10 px inside the scrim's top-left corner lies on the scrim, not on the sheet, so the
    // click must clear the panel's sources index.
    t.click(win(), {scrim->origin.x + 10, scrim->origin.y + 10});
    t.draw();
    EXPECT_FALSE(p().sources);

    // The send control: white and half-transparent with nothing to send, light with text.
    EXPECT_TRUE(has("guide-send"));
    // Text must be typed before the send control is measured, since its look depends on having
    // something to send.
    type("More?");
    t.draw();
    auto send = t.bounds_of(win(), "guide-panel/guide-send");
    ASSERT_TRUE(send);
    // The reply is queued before the click so the second turn can finish without further feeding.
    script->answer("Yes.");
    // Adding 16 to the origin hits the centre of the 32 px circular control.
    t.click(win(), {send->origin.x + 16, send->origin.y + 16});
    ASSERT_TRUE(settle([&] { return answered(); }));
    EXPECT_EQ(p().chat.turns.size(), 2u);
    t.draw();
    // The earlier turn loses its ask-again button.
    text = tree();
    // Only the newest answered turn keeps ask-again: index 0 loses it once index 1 exists.
    EXPECT_EQ(text.find("guide-again#0"), std::string::npos);
    EXPECT_NE(text.find("guide-again#1"), std::string::npos);
}

TEST_F(Panel, FailureChips) {
    set_game(game("nintendo-ds-00000023"));
    send(std::string("A"));
    script->feed(chat::Event::finished(chat::Finish{chat::Finish::Kind::ContentFilter, {}}));
    ASSERT_TRUE(settle([&] { return answered(); }));
    t.draw();
    EXPECT_TRUE(has("\"The model's provider stopped this answer\""));
    EXPECT_TRUE(has("guide-retry"));
    // A second failure follows, so the first failure's Retry must now be gone.
    send(std::string("B"));
    script->feed(chat::Event::failed(chat::ChatError::of(chat::ChatError::Kind::KeyRejected)));
    ASSERT_TRUE(settle([&] { return answered(); }));
    t.draw();
    auto text = tree();
    // Retry belongs to the last turn only; a reason asking to connect gets Connect instead.
    EXPECT_EQ(text.find("guide-retry"), std::string::npos);
    EXPECT_NE(text.find("guide-reconnect"), std::string::npos);
    send(std::string("C"));
    // Stopping mid-answer ends the turn with the Stopped word.
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.stop_answer(cx); });
    t.draw();
    EXPECT_TRUE(has("\"Stopped\""));
}

TEST_F(Panel, ShotsStripLimitAndRemoval) {
    set_game(game("nintendo-ds-00000024"));
    size_t n = 0;
    for (int i = 0; i < 5; ++i)
        update([&](GuidePanel& p, GuidePanel::Cx& cx) { n = p.add_shot({emu_core::video::Frame(160, 144)}, 1, cx); });
    EXPECT_EQ(n, 4u);
    t.draw();
    // The tip for a full strip is fixed; otherwise it is a text with a prefix and a suffix that
    // this test does not pin.
    EXPECT_EQ(render::screenshot_tip(true), "Four screenshots at most");
    EXPECT_TRUE(render::screenshot_tip(false).starts_with("Screenshot the game  "));
    // The highlight ends without input 900 ms later.
    EXPECT_TRUE(has("guide-shot#3"));
    const auto frames = t.frames_presented(win());
    // Advancing the clock by exactly 900 ms must present at least one more frame, the one that
    // ends the newest tile's highlight.
    t.advance_clock(std::chrono::milliseconds(900));
    t.draw();
    EXPECT_GT(t.frames_presented(win()), frames);
    // A stale index does nothing; removing the second keeps the first and the third in order.
    auto first = p().shots[0].image, third = p().shots[2].image;
    // Index 7 is past the four shots and is ignored: the count stays at 4.
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.remove_shot(7, cx); });
    EXPECT_EQ(p().shots.size(), 4u);
    update([](GuidePanel& p, GuidePanel::Cx& cx) { p.remove_shot(1, cx); });
    ASSERT_EQ(p().shots.size(), 3u);
    EXPECT_EQ(p().shots[0].image, first);
    EXPECT_EQ(p().shots[1].image, third);
    // The removed shot's image is queued in to_release rather than dropped silently.
    EXPECT_EQ(p().to_release.size(), 1u);
}

TEST_F(Panel, IdlePanelIsNotRedrawn) {
    set_game(game("nintendo-ds-00000025"));
    script->answer("Done.");
    send(std::string("Q"));
    ASSERT_TRUE(settle([&] { return answered(); }));
    // Two seconds pass so that any timed redraw after the answer is over before the counters are
    // read.
    t.advance_clock(std::chrono::seconds(2));
    t.draw();
    // Redrawing the host (as game frames do) reuses the panel's tree, its rows included.
    const auto renders = p().renders;
    const auto rows = p().rows_built;
    const auto frames = t.frames_presented(win());
    for (int i = 0; i < 3; ++i) {
        // Each host notify presents a frame but must reuse the panel's cached tree.
        h.root().update(t.app(), [](Host&, uifw::Context<Host>& cx) { cx.notify(); });
        t.draw();
    }
    // Three host redraws give three frames, while the panel's renders and rows_built stay fixed.
    EXPECT_EQ(t.frames_presented(win()), frames + 3);
    EXPECT_EQ(p().renders, renders);
    EXPECT_EQ(p().rows_built, rows);
    // A change in the panel draws it again.
    update([](GuidePanel&, GuidePanel::Cx& cx) { cx.notify(); });
    t.draw();
    // One notify on the panel gives exactly one more render.
    EXPECT_EQ(p().renders, renders + 1);
}

TEST(GuideTexts, RowTexts) {
    // None and 0.4 both give 1 and 2.5 gives 3, while meta_text below shows 2.5 as "2s" and 3.5 as
    // "4s", so the two round differently.
    EXPECT_EQ(render::thought_seconds(std::nullopt), 1);
    EXPECT_EQ(render::thought_seconds(0.4f), 1);
    EXPECT_EQ(render::thought_seconds(2.5f), 3);
    conv::Answer a;
    EXPECT_EQ(render::meta_text(a), "0s");
    a.thought_for = 2.5f;
    a.usage = chat::Usage{};
    a.usage->cost = 0.0123;
    // The cost 0.0123 is shown with three decimals, as $0.012, after a middle dot.
    EXPECT_EQ(render::meta_text(a), "2s \u00b7 $0.012");
    a.thought_for = 3.5f;
    a.usage->cost.reset();
    // Without a cost, only the seconds are shown.
    EXPECT_EQ(render::meta_text(a), "4s");

    std::string lines;
    // The 24 lines are joined by CRLF, with no separator after the last one.
    for (int i = 1; i <= 24; ++i) lines += "line " + std::to_string(i) + (i < 24 ? "\r\n" : "");
    EXPECT_EQ(render::thinking_text(lines).find("more lines"), std::string::npos);
    // A leading blank line and a trailing newline are dropped, and the first 24 lines are kept;
    // the 25th becomes a note counting one hidden line.
    EXPECT_EQ(render::thinking_text("  \n" + lines + "\nline 25\n"),
              render::thinking_text(lines) + "\n\u2026 1 more lines");

    // The badge is the first letter upper-cased, so ß becomes "SS" and lowercase b becomes "B"; an
    // empty name gives a middle dot.
    EXPECT_EQ(render::badge_text("\u00dfeta"), "SS");
    EXPECT_EQ(render::badge_text(""), "\u00b7");
    EXPECT_EQ(render::badge_text("bulbapedia"), "B");

    // With the second flag false the label stays "Thinking" even when a site is given; with it
    // set, the label names at most the first two sites.
    EXPECT_EQ(render::working_label(true, false, {"A"}), "Thinking");
    EXPECT_EQ(render::working_label(true, true, {}), "Searching");
    EXPECT_EQ(render::working_label(true, true, {"A", "B", "C", "D"}), "Searching A, B");

    std::vector<chat::Citation> cites;
    for (const char* site : {"https://a.org/1", "https://a.org/2", "https://b.org/", "https://a.org/3", "https://c.org/"})
        cites.push_back({site, "", ""});
    // Five URLs from three hosts give four entries whose first and third are equal, which fits
    // merging only adjacent repeats: a, b, a, c.
    auto sites = render::distinct_sites(cites);
    ASSERT_EQ(sites.size(), 4u);
    EXPECT_EQ(sites[0], sites[2]);
}

TEST(GuideTexts, DatesUnderTwoZones) {
    // TZ is process-wide, so its old value is saved and restored at the end.
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The Unix epoch in UTC reads "1 Jan, 00:00"; no year is shown.
    EXPECT_EQ(render::date_text(0), "1 Jan, 00:00");
    EXPECT_EQ(render::date_text(1709647620), "5 Mar, 14:07");
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    // EST5 is five hours behind UTC, so the epoch falls at 19:00 on the previous day.
    EXPECT_EQ(render::date_text(0), "31 Dec, 19:00");
    // A time too large to convert gives an empty text.
    EXPECT_EQ(render::date_text(UINT64_MAX), "");
    // TZ is unset again when it was unset before, so later tests see the original zone.
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}
