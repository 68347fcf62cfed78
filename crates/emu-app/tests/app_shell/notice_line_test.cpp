// The notice line alone, on a clock of its own: which notice shows, for how long, and which wait.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/notice_ledger.hpp"
#include "ui/notice.hpp"

using namespace std::chrono_literals;
using kivrel::ui::Notice;
using kivrel::ui::NoticeEntry;
using kivrel::ui::NoticeKeep;
using kivrel::ui::NoticeKind;
using kivrel::ui::NoticeLine;
using kivrel::ui::NoticeSource;
using ms = std::chrono::milliseconds;

namespace {

// Each helper builds a Notice in the aggregate order text, kind, keep, long_notice, source; an
// answer is a short timed Answer that comes from the Window by default.
Notice answer(std::string t, NoticeSource s = NoticeSource::Window) {
    return {std::move(t), NoticeKind::Answer, NoticeKeep::Timed, false, s};
}
// When long_notice is set, the failure gets a long time in the cases below: 12000 ms in all, shown
// in parts of 3000 ms.
Notice failure(std::string t, bool long_notice = false, NoticeSource s = NoticeSource::Window) {
    return {std::move(t), NoticeKind::Failure, NoticeKeep::Timed, long_notice, s};
}
// A long failure that holds the line, which later notices cannot push aside.
Notice held_failure(std::string t) { return {std::move(t), NoticeKind::Failure, NoticeKeep::Hold, true, NoticeSource::Window}; }
// A start notice is an Answer that holds; in the cases below it keeps its whole time and drops the
// answers and news that wait behind it.
Notice start(std::string t) { return {std::move(t), NoticeKind::Answer, NoticeKeep::Hold, false, NoticeSource::Window}; }
// News always comes from the Library source.
Notice news(std::string t) { return {std::move(t), NoticeKind::News, NoticeKeep::Timed, false, NoticeSource::Library}; }
Notice game(std::string t, NoticeKind k = NoticeKind::Answer) {
    return {std::move(t), k, NoticeKeep::Timed, false, NoticeSource::Game};
}
Notice library(std::string t, NoticeKind k = NoticeKind::Answer, bool long_notice = false) {
    return {std::move(t), k, NoticeKeep::Timed, long_notice, NoticeSource::Library};
}
// The notice says more of notice `id`'s action.
Notice continuing(uint64_t id, Notice n) {
    // Links the notice to id by the continues field only; its text does not have to begin with
    // that notice's text.
    n.continues = id;
    return n;
}
// The failure of the action whose answer notice `id` is.
Notice completing(uint64_t id, Notice n) {
    // Marks the notice as the failure of id's action through the completes field; this can join
    // the failure onto that answer's text.
    n.completes = id;
    return n;
}

// A window drawing the line: a frame reaches the screen after every change while it can be seen, and
// the shown notice's time ends when due. Records what was shown and for how long.
struct Screen {
    // The NoticeLine under test; its generation changes whenever a different notice must be drawn.
    NoticeLine line;
    // Simulated clock, moved only by advance().
    ms now{0};
    // While this is false, frame() presents nothing, so the shown notice's time has not started;
    // the text is still recorded.
    bool visible = true;
    std::optional<std::pair<ms, uint64_t>> due;  // when, and the generation it ends
    // Text currently on the line and the time it first appeared there.
    std::optional<std::pair<std::string, ms>> showing;
    // Closed spans of text and duration; this is the timeline each case compares against.
    std::vector<std::pair<std::string, ms>> shown;

    // A changed generation means a different notice is now shown, so the old due time is dropped
    // and a frame starts the new notice's time. The same generation only re-records the text,
    // which splits the span if a count was added to it.
    uint64_t post(Notice n) {
        const uint64_t g = line.generation();
        const uint64_t id = line.post(std::move(n));
        // What is shown may read otherwise (a failure counted into it) with its time running on.
        if (line.generation() != g)
            changed();
        else
            record();
        return id;
    }
    // The due time belongs to the old generation, so it is cleared before a frame sets a new one.
    // When hidden, no due is set until show_window().
    void changed() {
        due.reset();
        record();
        frame();
    }
    // Closes the open span when the text changes or nothing is shown, pushing now minus its start.
    // Consecutive notices with the same text therefore form one span: two Guide and Library
    // failures of 3000 ms each read as one 6000 ms entry.
    void record() {
        const auto* s = line.shown();
        std::optional<std::string> text = s ? std::optional(s->display()) : std::nullopt;
        if (showing && (!text || showing->first != *text)) {
            shown.emplace_back(showing->first, now - showing->second);
            showing.reset();
        }
        if (text && !showing) showing = {{*text, now}};
    }
    void frame() {
        if (visible) count();
    }
    void count() {
        // presented() gives the shown notice's time left, or nothing for a notice that stays until
        // replaced. That notice gets no due and ends only when something replaces it. The due is
        // tagged with the generation, so elapsed() can turn down an end that is out of date.
        if (auto t = line.presented()) due = {{now + *t, line.generation()}};
    }
    // Handles every due time up to end, in order, so several notices can end within one call.
    void advance(ms d) {
        const ms end = now + d;
        while (due && due->first <= end) {
            now = due->first;
            const uint64_t g = due->second;
            due.reset();
            // If the line refuses the end, for example because it is out of date, the clock has
            // still moved to it and the loop goes on.
            if (!line.elapsed(g)) continue;
            // The same notice on the screen goes on with its next part at once, as the window does.
            if (line.goes_on()) {
                record();
                count();
            } else {
                // A different notice, or none, follows: its span opens and a frame starts its time
                // if the window is seen.
                changed();
            }
        }
        // The clock always lands on end, even when nothing was due.
        now = end;
    }
    void show_window() {
        // A frame presents the shown notice, starting its time, or resuming it after hide().
        visible = true;
        frame();
    }
    // The window is no longer seen: the shown notice's time stops with what it has left.
    void hide() {
        // In the last case, a 3000 ms start notice hidden at 1000 ms keeps 2000 ms. Seen again at
        // 11000 ms, it would end at 13000 ms.
        visible = false;
        if (!due) return;
        line.pause(due->first - now);
        due.reset();
    }
    // Everything shown to the end.
    std::vector<std::pair<std::string, ms>> drain() {
        // 600 s covers every timed notice in the cases. A notice that stays until replaced and is
        // never replaced keeps an open span and is not returned.
        advance(600s);
        return shown;
    }
};

using Timeline = std::vector<std::pair<std::string, ms>>;

// One scenario: a name used in the failure message, steps run on a fresh Screen, and the timeline
// they must produce.
struct Case {
    const char* name;
    std::function<void(Screen&)> run;
    Timeline expected;
};

TEST(NoticeLine, ShowsEachNoticeAsItsRulesSay) {
    const std::vector<Case> cases = {
        {"a failure is shown its whole time, what comes meanwhile waits",
         [](Screen& s) {
             // The failure runs from 0 to 3000 ms; the answer at 1000 ms and the failure at 1500
             // ms wait, then take 3000 ms each in order.
             s.post(failure("Cannot read s.lua: No such file or directory"));
             s.advance(1000ms);
             s.post(game("Saved state 1"));
             s.advance(500ms);
             s.post(failure("Could not save state: disk full"));
         },
         {{"Cannot read s.lua: No such file or directory", 3000ms},
          {"Saved state 1", 3000ms},
          {"Could not save state: disk full", 3000ms}}},
        {"a newer answer takes the place of a waiting one of its source; the answers go ahead of the failure on "
         "the screen once it has been seen 3 s, and it has the rest of its time after them",
         [](Screen& s) {
             // Resumed replaces Paused, its waiting answer from the Game source, and Fast-forward
             // off replaces on. Both go at 3000 ms, the end of the failure's first part, and the
             // failure then has 12000 − 3000 = 9000 ms left.
             s.post(failure("Save failed", true));
             s.post(game("Paused"));
             s.post(game("Resumed"));
             s.post(answer("Fast-forward on"));
             s.post(answer("Fast-forward off"));
         },
         {{"Save failed", 3000ms}, {"Resumed", 3000ms}, {"Fast-forward off", 3000ms}, {"Save failed", 9000ms}}},
        {"a failure of the action a shown answer tells, before any frame showed it, is told with it",
         [](Screen& s) {
             // Hidden, the answer is on the line but no frame has shown it, so its failure is
             // joined onto it with " · ".
             s.visible = false;
             const uint64_t on = s.post(answer("Fast-forward on"));
             s.post(completing(on, failure("Cannot save settings: Permission denied", true)));
             s.show_window();
             // This answer waits behind the joined failure, so the failure of its action is not
             // joined and is told later, alone, with its whole 12000 ms.
             const uint64_t smooth = s.post(answer("Picture: Smooth"));
             s.post(completing(smooth, failure("Cannot save settings: Permission denied", true)));
         },
         {{"Fast-forward on", 0ms},
          {"Fast-forward on · Cannot save settings: Permission denied", 3000ms},
          {"Picture: Smooth", 3000ms},
          {"Fast-forward on · Cannot save settings: Permission denied", 9000ms},
          {"Cannot save settings: Permission denied", 12000ms}}},
        {"an answer replaces a shown answer at once, news waits behind it",
         [](Screen& s) {
             // The first answer is cut at 1000 ms; the news waits until the second has had its
             // 3000 ms.
             s.post(answer("Saved state 1"));
             s.advance(1000ms);
             s.post(news("No box art: offline"));
             s.post(answer("Picture: Smooth"));
         },
         {{"Saved state 1", 1000ms}, {"Picture: Smooth", 3000ms}, {"No box art: offline", 3000ms}}},
        {"a script's lines come between its start and its end",
         [](Screen& s) {
             s.post(start("Running Game"));
             s.post(game("Running hello.lua"));
             s.post(game("hello.lua: hello from the script", NoticeKind::Output));
             s.post(game("hello.lua finished"));
         },
         {{"Running Game", 3000ms},
          {"Running hello.lua", 3000ms},
          {"hello.lua: hello from the script", 3000ms},
          {"hello.lua finished", 3000ms}}},
        {"a script that ended before it was shown running shows its end in its place",
         [](Screen& s) {
             s.post(start("Running Game"));
             s.post(game("Running quick.lua"));
             // The end replaces the waiting "Running quick.lua" of the same source, so the start
             // of the run is never seen.
             s.post(game("quick.lua finished"));
         },
         {{"Running Game", 3000ms}, {"quick.lua finished", 3000ms}}},
        {"a failure already told is not told twice",
         [](Screen& s) {
             s.post(failure("Save failed"));
             // A repeat of the same text from the same source is dropped, so each text shows once,
             // for 3000 ms.
             s.post(failure("Save failed"));
             s.post(failure("Other"));
             s.post(failure("Other"));
         },
         {{"Save failed", 3000ms}, {"Other", 3000ms}}},
        {"a start notice drops the answers and news that waited, never a failure",
         [](Screen& s) {
             s.post(failure("First failure"));
             s.post(answer("Loading Game…"));
             s.post(news("No box art: offline"));
             s.post(failure("Second failure"));
             // The start notice drops the waiting answer and news, but both failures stay ahead of
             // it.
             s.post(start("Running Game"));
         },
         {{"First failure", 3000ms}, {"Second failure", 3000ms}, {"Running Game", 3000ms}}},
        {"a start notice takes an earlier one's place at once",
         [](Screen& s) {
             s.post(start("Running A"));
             s.post(answer("Saved state 2"));
             s.advance(1000ms);
             // Running B takes the screen at 1000 ms, and the answer waiting behind Running A is
             // dropped.
             s.post(start("Running B"));
         },
         {{"Running A", 1000ms}, {"Running B", 3000ms}}},
        {"a text that continues the shown notice replaces it, and its time starts again",
         [](Screen& s) {
             const uint64_t started = s.post(start("Running GAME"));
             s.advance(2000ms);
             // The continuation replaces the start notice after 2000 ms and gets a fresh 3000 ms.
             s.post(continuing(started, answer("Running GAME · Picked up where you left off")));
         },
         {{"Running GAME", 2000ms}, {"Running GAME · Picked up where you left off", 3000ms}}},
        {"a text that continues a waiting notice replaces it where it waits",
         [](Screen& s) {
             s.post(failure("Cannot read bindings.toml"));
             const uint64_t started = s.post(start("Running GAME"));
             // The continuation takes the start notice's place behind the failure, with its own
             // Game source and time.
             s.post(continuing(started, game("Running GAME · Picked up where you left off")));
         },
         {{"Cannot read bindings.toml", 3000ms}, {"Running GAME · Picked up where you left off", 3000ms}}},
        {"a notice withdrawn before it was on the screen is never seen; one on the screen stays its time",
         [](Screen& s) {
             s.post(failure("Cannot read bindings.toml"));
             const uint64_t loading = s.post(answer("Loading Game.gb…"));
             // Withdrawn while waiting, so it never reaches the timeline.
             s.line.withdraw(loading);
             s.post(failure("cannot read Game.gb: No such file or directory"));
             // Both failures are over by 6000 ms, so the line is empty at 7000 ms.
             s.advance(7000ms);
             // Shown but not yet on the screen, it goes at once; on the screen, it stays its time.
             s.visible = false;
             // The line is empty and hidden, so this answer is on the line at once but never
             // framed. Withdrawing it removes it at once, giving a 0 ms entry.
             s.line.withdraw(s.post(answer("Loading Other.gb…")));
             s.post(failure("cannot read Other.gb: Is a directory"));
             s.show_window();
             // The failure ran from 7000 to 10000 ms, so the next answer is shown at once and
             // framed. Withdrawing it then leaves it its 3000 ms.
             s.advance(4000ms);
             s.line.withdraw(s.post(answer("Loading Third.gb…")));
         },
         {{"Cannot read bindings.toml", 3000ms},
          {"cannot read Game.gb: No such file or directory", 3000ms},
          {"Loading Other.gb…", 0ms},
          {"cannot read Other.gb: Is a directory", 3000ms},
          {"Loading Third.gb…", 3000ms}}},
        {"time counts from the first frame on the screen",
         [](Screen& s) {
             s.visible = false;
             s.post(answer("Reset"));
             s.advance(5000ms);
             // Time starts at 5000 ms, so the span is 5000 + 3000 = 8000 ms.
             s.show_window();
         },
         {{"Reset", 8000ms}}},
        {"a notice that stays until replaced has no time",
         [](Screen& s) {
             s.post(game("The game ended", NoticeKind::Answer));
             // The first answer is replaced at once (0 ms). This notice has no due, so it stays
             // the whole 60 s, until the news replaces it.
             s.post({"Game over", NoticeKind::Answer, NoticeKeep::UntilReplaced, false, NoticeSource::Game});
             s.advance(60s);
             s.post(news("No box art: offline"));
         },
         {{"The game ended", 0ms}, {"Game over", 60000ms}, {"No box art: offline", 3000ms}}},
        {"a failure asked to stay until replaced still keeps its time, and then goes",
         [](Screen& s) {
             // For a failure, the wish to stay until replaced does not stop its 3000 ms, and the
             // answer after it waits.
             s.post({"The game stopped: bad opcode", NoticeKind::Failure, NoticeKeep::UntilReplaced, false,
                     NoticeSource::Game});
             s.post(answer("Picture: Smooth"));
         },
         {{"The game stopped: bad opcode", 3000ms}, {"Picture: Smooth", 3000ms}}},
        {"a text that begins with another notice's is not its continuation: an earlier Add Games' answer "
         "leaves the next one's refusal a failure, shown its whole long time",
         [](Screen& s) {
             s.post(library("Added 2 games to the library"));
             s.advance(1000ms);
             // The text only begins with the earlier answer's text. Nothing sets continues, so it
             // replaces that answer as a long failure of its own, shown from 1000 ms.
             s.post(library("Added 2 games to the library · Cannot unpack Alpha.zip: Unrecognized archive format",
                            NoticeKind::Failure, true));
             // At 4000 ms the first part ends with nothing waiting, so the failure goes on.
             s.advance(3000ms);
             s.post(answer("Fast-forward on"));
             s.advance(1000ms);
             // Off replaces the waiting on. At 7000 ms the part ends and the answer shows, leaving
             // the failure 12000 − 6000 = 6000 ms.
             s.post(answer("Fast-forward off"));
         },
         {{"Added 2 games to the library", 1000ms},
          {"Added 2 games to the library · Cannot unpack Alpha.zip: Unrecognized archive format", 6000ms},
          {"Fast-forward off", 3000ms},
          {"Added 2 games to the library · Cannot unpack Alpha.zip: Unrecognized archive format", 6000ms}}},
        {"a failure joins only the answer of its own action: a script's failure in the slot change's frame "
         "is told alone",
         [](Screen& s) {
             s.visible = false;
             const uint64_t slot = s.post(answer("State slot 2"));
             // The slot answer is replaced at once by its continuation, in the same unseen frame.
             s.post(continuing(slot, answer("State slot 2 · empty")));
             // This failure has no completes link, so it does not join the slot answer and
             // replaces it alone.
             s.post(failure("Cannot read /g/missing.lua: No such file or directory"));
             s.show_window();
         },
         {{"State slot 2", 0ms},
          {"State slot 2 · empty", 0ms},
          {"Cannot read /g/missing.lua: No such file or directory", 3000ms}}},
        {"a failure that says more of an answer makes it a failure, with a failure's time from then",
         [](Screen& s) {
             const uint64_t added = s.post(library("Adding 3 games…"));
             s.advance(2000ms);
             // Shown 2000 ms as an answer, it becomes a failure with a long time from 2000 ms. The
             // answers posted at 3000 ms go at the end of its first part, at 5000 ms, and it gets
             // its 9000 ms left after them.
             s.post(continuing(added, library("Adding 3 games… · Cannot read c.gb", NoticeKind::Failure, true)));
             s.advance(1000ms);
             s.post(library("Added 2 games to the library"));
             s.post(answer("Picture: Smooth"));
         },
         {{"Adding 3 games…", 2000ms},
          {"Adding 3 games… · Cannot read c.gb", 3000ms},
          {"Added 2 games to the library", 3000ms},
          {"Picture: Smooth", 3000ms},
          {"Adding 3 games… · Cannot read c.gb", 9000ms}}},
        {"what says more of an action never takes a failure's words; one whose notice is gone is told alone",
         [](Screen& s) {
             s.visible = false;
             const uint64_t slot = s.post(answer("State slot 2"));
             s.post(completing(slot, failure("Cannot save settings: Permission denied", true)));
             // The continuation does not take the joined failure's words. It waits and is shown
             // after the failure's first part.
             s.post(continuing(slot, answer("State slot 2 · empty")));
             s.show_window();
             // 3000 + 3000 + 9000 ms have passed, so the line is empty at 15000 ms.
             s.advance(15000ms);
             const uint64_t gap = s.post(answer("Screen gap: 8"));
             s.advance(4000ms);
             // The gap answer ended at 18000 ms, so this continuation has nothing to replace and
             // is told alone.
             s.post(continuing(gap, answer("Screen gap: 8 · saved")));
         },
         {{"State slot 2", 0ms},
          {"State slot 2 · Cannot save settings: Permission denied", 3000ms},
          {"State slot 2 · empty", 3000ms},
          {"State slot 2 · Cannot save settings: Permission denied", 9000ms},
          {"Screen gap: 8", 3000ms},
          {"Screen gap: 8 · saved", 3000ms}}},
        {"a continuation waiting behind a failure takes its notice's place there",
         [](Screen& s) {
             s.post(failure("Cannot read bindings.toml"));
             const uint64_t slot = s.post(answer("State slot 2"));
             // A Guide answer waits behind the failure between the slot answer and its
             // continuation.
             s.post(answer("Picture: Smooth", NoticeSource::Guide));
             // The continuation replaces the slot answer where it waits, so it stays ahead of the
             // Guide answer.
             s.post(continuing(slot, answer("State slot 2 · empty")));
         },
         {{"Cannot read bindings.toml", 3000ms}, {"State slot 2 · empty", 3000ms}, {"Picture: Smooth", 3000ms}}},
        {"a failure's answer already seen, or another action's, is not joined",
         [](Screen& s) {
             const uint64_t on = s.post(answer("Fast-forward on"));
             s.advance(500ms);
             // A frame has already shown the answer, so the failure is not joined; it replaces the
             // answer after 500 ms and keeps its long time.
             s.post(completing(on, failure("Cannot save settings: Permission denied", true)));
             // This sets the field instead of calling hide(), so the due stays set and later parts
             // still count. The failure therefore ends at 12500 ms, during the hidden stretch.
             s.visible = false;
             s.advance(12000ms);
             s.post(answer("Paused", NoticeSource::Game));
             // This completes an action whose answer is gone, and comes from another source, so it
             // is not joined. It replaces the unseen Paused at once.
             s.post(completing(on, failure("Could not save state: disk full", false, NoticeSource::Game)));
             s.show_window();
         },
         {{"Fast-forward on", 500ms},
          {"Cannot save settings: Permission denied", 12000ms},
          {"Paused", 0ms},
          {"Could not save state: disk full", 3000ms}}},
        {"the same failure from another source is told again (two of 3 s, one after the other)",
         [](Screen& s) {
             s.post(failure("Cannot reach the server", false, NoticeSource::Guide));
             // The second Guide copy is dropped. The Library copy is kept, and its text matches,
             // so record() merges the two 3000 ms spans.
             s.post(failure("Cannot reach the server", false, NoticeSource::Guide));
             s.post(failure("Cannot reach the server", false, NoticeSource::Library));
         },
         {{"Cannot reach the server", 6000ms}}},
        {"failures beyond a few fold into one that tells how many more",
         [](Screen& s) {
             s.visible = false;
             s.post(held_failure("Cannot save settings"));
             // Hidden, so nothing ends while all 2000 are posted, and the waiting list must stay
             // within MAX_WAITING. The folded notice counts 1997 more, which with failures 1 to 3
             // make 2000, and it is shown for the long 12000 ms.
             for (int i = 1; i <= 2000; ++i) s.post(failure("failure " + std::to_string(i)));
             EXPECT_LE(s.line.waiting().size(), NoticeLine::MAX_WAITING);
             s.show_window();
         },
         {{"Cannot save settings", 12000ms},
          {"failure 1", 3000ms},
          {"failure 2", 3000ms},
          {"failure 3 · and 1997 more failures", 12000ms}}},
        {"a source failing many times a frame takes turns with the others, counts what it told again, and "
         "drops none of the answers, the script's end or the news; the answers come right after the failure on "
         "the screen",
         [](Screen& s) {
             // Nine failures of the Game source per call, one flood every 40 ms for 50 frames.
             auto flood = [&] {
                 for (int slot = 1; slot <= 9; ++slot)
                     s.post(game("Could not load state " + std::to_string(slot), NoticeKind::Failure));
             };
             flood();
             s.post(answer("State slot 2"));
             s.post(game("Saved state 2"));
             for (int frame = 0; frame < 50; ++frame) {
                 s.advance(40ms);
                 flood();
             }
             s.post(game("flood.lua finished"));
             s.post(news("No box art: offline"));
         },
         {{"Could not load state 1", 3000ms},
          {"State slot 2", 3000ms},
          {"Saved state 2", 3000ms},
          {"flood.lua finished", 3000ms},
          {"Could not load state 2", 3000ms},
          {"No box art: offline", 3000ms},
          {"Could not load state 3", 3000ms},
          {"Could not load state 4 · and 255 more failures", 12000ms}}},
        {"a failure its source told again while it still fails is counted into its newest failure, not queued "
         "again",
         [](Screen& s) {
             // State 1 runs from 0 to 3000 ms, then state 2 starts.
             s.post(game("Could not load state 1", NoticeKind::Failure));
             s.post(game("Could not load state 2", NoticeKind::Failure));
             s.advance(3500ms);
             // State 1 is told again while state 2 is on the screen, so it is counted into state 2
             // at 3500 ms. The span splits after 500 ms, but the time does not restart, so state 2
             // still ends at 6000 ms.
             s.post(game("Could not load state 1", NoticeKind::Failure));
             s.advance(500ms);
             s.post(game("Could not load state 1", NoticeKind::Failure));
         },
         {{"Could not load state 1", 3000ms},
          {"Could not load state 2", 500ms},
          {"Could not load state 2 · and 1 more failure", 500ms},
          {"Could not load state 2 · and 2 more failures", 2000ms}}},
        {"the player's answer no longer waits behind its source's failures: a long failure on the screen gives way "
         "at the end of its part, and it and the failures that waited follow with all their time",
         [](Screen& s) {
             // A long Game failure, followed by five short ones from the same source.
             s.post({"Could not load state 1", NoticeKind::Failure, NoticeKeep::Timed, true, NoticeSource::Game});
             for (int slot = 2; slot <= 6; ++slot)
                 s.post(game("Could not load state " + std::to_string(slot), NoticeKind::Failure));
             s.advance(5000ms);
             // Posted at 5000 ms, the answer waits for the part to end at 6000 ms. After it, the
             // first failure gets its 6000 ms left, and the waiting failures follow in order.
             s.post(game("Saved state 2"));
         },
         {{"Could not load state 1", 6000ms},
          {"Saved state 2", 3000ms},
          {"Could not load state 1", 6000ms},
          {"Could not load state 2", 3000ms},
          {"Could not load state 3", 3000ms},
          {"Could not load state 4 · and 2 more failures", 12000ms}}},
        {"a start notice keeps its whole time; the answer then follows its source's run of a script, which it "
         "does not replace, ahead of the script's failures; a hidden window stops a failure's part where it is",
         [](Screen& s) {
             s.post(start("Running GAME"));
             s.post(game("Running flood.lua"));
             for (int slot = 1; slot <= 9; ++slot)
                 s.post(game("Could not load state " + std::to_string(slot), NoticeKind::Failure));
             s.advance(1000ms);
             // Posted at 1000 ms, the answer waits behind "Running flood.lua" without replacing
             // it, and is shown from 6000 to 9000 ms, ahead of the failures.
             s.post(game("Saved state 2"));
             s.advance(10000ms);
             // At 11000 ms state 1, shown from 9000 ms, has 1000 ms left. Seen again at 41000 ms,
             // it ends at 42000 ms, so its span is 33000 ms.
             s.hide();
             s.advance(30s);
             s.show_window();
         },
         {{"Running GAME", 3000ms},
          {"Running flood.lua", 3000ms},
          {"Saved state 2", 3000ms},
          {"Could not load state 1", 33000ms},
          {"Could not load state 2", 3000ms},
          {"Could not load state 3 · and 6 more failures", 12000ms}}},
        {"a notice's time runs only while the window is seen: one on the screen as it is hidden gets what it "
         "had left once it is seen again",
         [](Screen& s) {
             // 1000 ms run, hiding keeps 2000 ms, and at 11000 ms the notice resumes to end at
             // 13000 ms. Hidden again at 12500 ms with 500 ms left, it resumes at 17500 ms and
             // ends at 18000 ms.
             s.post(start("Running GAME"));
             s.advance(1000ms);
             s.hide();
             s.advance(10s);
             // The start notice holds the line, so this failure waits until the start notice ends.
             s.post(game("Could not load state 1", NoticeKind::Failure));
             s.show_window();
             s.advance(1500ms);
             s.hide();
             s.advance(5s);
             s.show_window();
         },
         {{"Running GAME", 18000ms}, {"Could not load state 1", 3000ms}}},
    };
    // Each case gets a fresh Screen, and its name is printed when the timelines differ.
    for (const auto& c : cases) {
        Screen s;
        c.run(s);
        EXPECT_EQ(s.drain(), c.expected) << c.name;
    }
}

// A game failing nine times a frame, the same nine texts or a new text each time, the Guide failing every second
// or not, and the player's save at a moment of the flood: its answer shows within a part of the failure on the
// screen (SHORT), while every promise of the line holds and every failure is still shown its whole time.
TEST(NoticeLine, ThePlayersAnswerShowsWithinAPartOfTheFailureOnTheScreenWhateverFails) {
    // Frames are 16 ms apart, and the ledger's fault string must stay empty after every frame.
    constexpr ms frame = 16ms;
    for (const bool new_texts : {false, true})
        for (const bool guide : {false, true})
            for (const ms pressed : {1000ms, 2500ms, 7000ms, 20000ms}) {
                kivrel::ui::ledger::NoticeLedger l;
                ms now{0};
                int told = 0;
                std::optional<ms> answered;
                // Runs for at most 60 s and stops at the first frame that shows the answer.
                for (; now < 60s && !answered; now += frame) {
                    // told counts every failure posted, so with new_texts each failure has a text
                    // never seen before. Without it, the same nine texts come back every frame.
                    for (int slot = 1; slot <= 9; ++slot, ++told)
                        (void)l.post(game("Could not load state " + std::to_string(new_texts ? told : slot),
                                          NoticeKind::Failure));
                    // True in the one frame of each second whose start falls in its first 16 ms:
                    // with now at 992 and then 1008 ms, only 1008 qualifies, since 1008 % 1000 =
                    // 8.
                    if (guide && now.count() % 1000 < frame.count())
                        (void)l.post(failure("Cannot reach the Guide: " + std::to_string(now.count()), false,
                                             NoticeSource::Guide));
                    // The save goes into the single frame whose span [now, now + 16 ms) contains
                    // pressed; for 1000 ms that is the frame at 992 ms.
                    if (now <= pressed && pressed < now + frame) (void)l.post(game("Saved state 2"));
                    l.frame(now);
                    l.advance(now + frame);
                    // The answer counts as answered at the end of the frame that shows it.
                    if (l.line.shown() && l.line.shown()->display() == "Saved state 2") answered = now + frame;
                    ASSERT_EQ(l.fault, "") << new_texts << guide << pressed.count();
                }
                const std::string name = std::string(new_texts ? "new texts" : "nine texts") +
                                         (guide ? ", the Guide failing" : "") + ", saved at " +
                                         std::to_string(pressed.count()) + " ms";
                ASSERT_TRUE(answered) << name;
                // One extra frame of slack allows for the answer being posted at the start of its
                // frame and counted at the end of the frame that shows it.
                EXPECT_LE(*answered - pressed, NoticeLine::SHORT + frame) << name;
                // Drains in 500 ms steps, at most 1000 of them, while anything is shown or
                // waiting; check_drained then reports whatever is left.
                for (int k = 0; k < 1000 && (l.line.shown() || !l.line.waiting().empty()); ++k) {
                    l.frame(now);
                    now += 500ms;
                    l.advance(now);
                }
                l.check_drained();
                EXPECT_EQ(l.fault, "") << name;
            }
}

// Random runs of every kind of notice from every source, some saying more of an earlier notice's action or
// completing it, some whose texts only look like another's continuation, floods of one source's failures,
// withdrawals, a window hidden and shown again, and time in small steps, checked against a model of the line
// built from the posts and the clock alone (the ledger): the words each entry shows the player and how many
// failures it counts, each shown notice's time, no failure lost or shown less than its time, no answer dropped,
// nothing joined to another action's notice or replacing a notice that holds, each source's order and share
// kept, the player's answer waiting behind nothing it goes ahead of and a failure on the screen giving way to it,
// and a source that keeps failing taking turns with the others.
TEST(NoticeLine, RandomRunsKeepEveryPromise) {
    constexpr NoticeSource sources[] = {NoticeSource::Window, NoticeSource::Game, NoticeSource::Library,
                                        NoticeSource::Guide};
    // Fixed seeds make every run repeatable, and a failure message names its seed and step.
    for (uint32_t seed : {1u, 2u, 3u, 20261216u}) {
        std::mt19937 random(seed);
        // Draws a value in 0 to n − 1 by taking the generator's output modulo n.
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
        kivrel::ui::ledger::NoticeLedger l;
        ms now{0};
        bool visible = true;
        for (int step = 0; step < 4000; ++step) {
            // Busy stretches, with failures a third of all notices, and calm ones with few.
            const bool calm = (step / 250) % 2 == 1;
            int what = pick(12);
            // In calm stretches, five of six draws that would have made a failure or a start
            // become one of the eight other kinds.
            if (calm && what < 4 && pick(6) != 0) what = 4 + pick(8);
            // Failures and starts draw from 40 texts, so repeats are common; other kinds draw from
            // 100000 texts.
            const std::string text = "notice " + std::to_string(pick(what < 4 ? 40 : 100000));
            Notice n;
            n.source = sources[pick(4)];
            n.text = text;
            n.long_notice = pick(3) == 0;
            switch (what) {
                // start() rebuilds the whole notice, so the source and long flag picked above are
                // reset to Window and short.
                case 0: n = start(text); break;
                case 1: n.keep = NoticeKeep::Hold; [[fallthrough]];
                case 2:
                case 3: n.kind = NoticeKind::Failure; break;
                case 4:
                case 5:
                case 6: n.kind = NoticeKind::Answer; break;
                case 7:
                case 8: n.kind = NoticeKind::Output; break;
                case 9: n.kind = NoticeKind::Answer; n.keep = NoticeKeep::UntilReplaced; break;
                default: n.kind = NoticeKind::News; break;
            }
            // Some name an earlier notice of their action (one shown or waiting, or one of the last few);
            // some only read like another's continuation.
            const NoticeEntry* named = nullptr;
            // Three ways in eight name an earlier notice: a draw of 0 names the shown one, and any
            // other draw names a waiting entry.
            if (const int way = pick(8); way < 3) {
                const auto& waiting = l.line.waiting();
                const int at = pick(static_cast<int>(waiting.size()) + 1);
                named = at == 0 ? l.line.shown() : &waiting[static_cast<size_t>(at - 1)];
                // With nothing shown, the id is the newest minus 0 to 2, which may name a notice
                // that is already gone.
                const uint64_t id = named ? named->says : l.newest() - static_cast<uint64_t>(pick(3));
                if (n.kind == NoticeKind::Failure && way == 0) {
                    n.completes = id;
                } else {
                    n.continues = id;
                    if (named) {
                        // A real continuation copies the named notice's text and source, so it
                        // reads exactly like one.
                        n.text = named->text + " · " + text;
                        n.source = named->source;
                    }
                }
            } else if (way == 3 && l.line.shown()) {
                // This text only looks like a continuation of the shown notice: it carries no id.
                n.text = l.line.shown()->text + " · " + text;
            }
            (void)l.post(std::move(n));
            // Now and then, with the line calm, an action's answer shown at once, and its failure or another
            // action's, with a frame between or not.
            const NoticeSource source = sources[pick(4)];
            // The answer and failure pair is posted only when nothing blocking is shown and no
            // waiting entry tells of the chosen source.
            const bool calm_line = !l.line.shown() || !l.line.shown()->blocks();
            const bool source_waits = std::any_of(l.line.waiting().begin(), l.line.waiting().end(),
                                                  [&](const NoticeEntry& e) { return e.tells_of(source); });
            if (calm_line && !source_waits && pick(2) == 0) {
                const uint64_t before = l.newest();
                const uint64_t told = l.post({"answer " + std::to_string(pick(100)), NoticeKind::Answer,
                                              NoticeKeep::Timed, pick(3) == 0, source});
                if (visible && pick(2) == 0) l.frame(now);
                Notice f{"failure " + std::to_string(pick(40)), NoticeKind::Failure, NoticeKeep::Timed, pick(3) == 0,
                         pick(3) == 0 ? sources[pick(4)] : source};
                // One time in three the failure completes before or before − 1, another action's
                // notice, so it must not be joined onto this answer.
                f.completes = pick(3) == 0 ? before - static_cast<uint64_t>(pick(2)) : told;
                (void)l.post(std::move(f));
            }
            // Now and then a source fails over and over, a few texts again and again, for a few frames.
            if (pick(40) == 0) {
                const NoticeSource failing = sources[pick(4)];
                const int texts = 1 + pick(9);
                for (int f = pick(30); f > 0; --f) {
                    for (int t = 0; t < texts; ++t)
                        (void)l.post({"failing " + std::to_string(t), NoticeKind::Failure, NoticeKeep::Timed,
                                      pick(4) == 0, failing});
                    if (visible) l.frame(now);
                    now += 16ms;
                    l.advance(now);
                }
            }
            // Withdraws one of the four newest ids, whether or not it is still on the line.
            if (pick(16) == 0) l.withdraw(l.newest() - static_cast<uint64_t>(pick(4)));
            // Now and then a quiet while, for the line to run dry.
            if (calm && pick(20) == 0) {
                for (int k = 0; k < 40; ++k) {
                    if (visible) l.frame(now);
                    now += 1s;
                    l.advance(now);
                }
            }
            ASSERT_EQ(l.fault, "") << "seed " << seed << ", step " << step;
            // Often several notices come before the next frame.
            if (pick(3) == 0) continue;
            if (pick(10) == 0) {
                visible = !visible;
                // Only hiding calls the ledger. Becoming seen again is just the frame below.
                if (!visible) l.hide(now);
            }
            if (visible) l.frame(now);
            // Zero to five clock steps of 100 to 1000 ms each.
            for (int k = pick(6); k > 0; --k) {
                now += ms(100 * (1 + pick(10)));
                l.advance(now);
            }
            ASSERT_EQ(l.fault, "") << "seed " << seed << ", step " << step;
        }
        // The run ends with the window seen and the line drained in 500 ms steps, at most 10000 of
        // them.
        visible = true;
        l.frame(now);
        for (int k = 0; k < 10000 && (l.line.shown() || !l.line.waiting().empty()); ++k) {
            // A notice that stays until replaced, with nothing behind it, would never end. An
            // answer is posted to replace it so that the drain can finish.
            if (l.line.shown() && l.line.shown()->keep == NoticeKeep::UntilReplaced && l.line.waiting().empty())
                (void)l.post(answer("end " + std::to_string(k)));
            l.frame(now);
            now += 500ms;
            l.advance(now);
        }
        l.check_drained();
        EXPECT_EQ(l.fault, "") << "seed " << seed;
    }
}

}  // namespace
