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

#include "ui/notice.hpp"

using namespace std::chrono_literals;
using kivrel::ui::Notice;
using kivrel::ui::NoticeKeep;
using kivrel::ui::NoticeKind;
using kivrel::ui::NoticeLine;
using kivrel::ui::NoticeSource;
using ms = std::chrono::milliseconds;

namespace {

Notice answer(std::string t, NoticeSource s = NoticeSource::Window) {
    return {std::move(t), NoticeKind::Answer, NoticeKeep::Timed, false, s};
}
Notice failure(std::string t, bool long_notice = false, NoticeSource s = NoticeSource::Window) {
    return {std::move(t), NoticeKind::Failure, NoticeKeep::Timed, long_notice, s};
}
Notice held_failure(std::string t) { return {std::move(t), NoticeKind::Failure, NoticeKeep::Hold, true, NoticeSource::Window}; }
Notice start(std::string t) { return {std::move(t), NoticeKind::Answer, NoticeKeep::Hold, false, NoticeSource::Window}; }
Notice news(std::string t) { return {std::move(t), NoticeKind::News, NoticeKeep::Timed, false, NoticeSource::Library}; }
Notice game(std::string t, NoticeKind k = NoticeKind::Answer) {
    return {std::move(t), k, NoticeKeep::Timed, false, NoticeSource::Game};
}

// A window drawing the line: a frame reaches the screen after every change while it can be seen, and
// the shown notice's time ends when due. Records what was shown and for how long.
struct Screen {
    NoticeLine line;
    ms now{0};
    bool visible = true;
    std::optional<std::pair<ms, uint64_t>> due;  // when, and the generation it ends
    std::optional<std::pair<std::string, ms>> showing;
    std::vector<std::pair<std::string, ms>> shown;

    uint64_t post(Notice n) {
        const uint64_t g = line.generation();
        const uint64_t id = line.post(std::move(n));
        if (line.generation() != g) changed();
        return id;
    }
    void changed() {
        due.reset();
        const auto* s = line.shown();
        std::optional<std::string> text = s ? std::optional(s->display()) : std::nullopt;
        if (showing && (!text || showing->first != *text)) {
            shown.emplace_back(showing->first, now - showing->second);
            showing.reset();
        }
        if (text && !showing) showing = {{*text, now}};
        frame();
    }
    void frame() {
        if (!visible) return;
        if (auto t = line.presented()) due = {{now + *t, line.generation()}};
    }
    void advance(ms d) {
        const ms end = now + d;
        while (due && due->first <= end) {
            now = due->first;
            const uint64_t g = due->second;
            due.reset();
            if (line.elapsed(g)) changed();
        }
        now = end;
    }
    void show_window() {
        visible = true;
        frame();
    }
    // Everything shown to the end.
    std::vector<std::pair<std::string, ms>> drain() {
        advance(600s);
        return shown;
    }
};

using Timeline = std::vector<std::pair<std::string, ms>>;

struct Case {
    const char* name;
    std::function<void(Screen&)> run;
    Timeline expected;
};

TEST(NoticeLine, ShowsEachNoticeAsItsRulesSay) {
    const std::vector<Case> cases = {
        {"a failure is shown its whole time, what comes meanwhile waits",
         [](Screen& s) {
             s.post(failure("Cannot read s.lua: No such file or directory"));
             s.advance(1000ms);
             s.post(game("Saved state 1"));
             s.advance(500ms);
             s.post(failure("Could not save state: disk full"));
         },
         {{"Cannot read s.lua: No such file or directory", 3000ms},
          {"Saved state 1", 3000ms},
          {"Could not save state: disk full", 3000ms}}},
        {"a newer answer takes the place of a waiting one of its source",
         [](Screen& s) {
             s.post(failure("Save failed", true));
             s.post(game("Paused"));
             s.post(game("Resumed"));
             s.post(answer("Fast-forward on"));
             s.post(answer("Fast-forward off"));
         },
         {{"Save failed", 12000ms}, {"Resumed", 3000ms}, {"Fast-forward off", 3000ms}}},
        {"a failure of the action a shown answer tells, before any frame showed it, is told with it",
         [](Screen& s) {
             s.visible = false;
             s.post(answer("Fast-forward on"));
             s.post(failure("Cannot save settings: Permission denied", true));
             s.show_window();
             s.post(answer("Picture: Smooth"));
             s.post(failure("Cannot save settings: Permission denied", true));
         },
         {{"Fast-forward on", 0ms},
          {"Fast-forward on · Cannot save settings: Permission denied", 12000ms},
          {"Picture: Smooth", 3000ms},
          {"Cannot save settings: Permission denied", 12000ms}}},
        {"an answer replaces a shown answer at once, news waits behind it",
         [](Screen& s) {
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
             s.post(game("quick.lua finished"));
         },
         {{"Running Game", 3000ms}, {"quick.lua finished", 3000ms}}},
        {"a failure already told is not told twice",
         [](Screen& s) {
             s.post(failure("Save failed"));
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
             s.post(start("Running Game"));
         },
         {{"First failure", 3000ms}, {"Second failure", 3000ms}, {"Running Game", 3000ms}}},
        {"a start notice takes an earlier one's place at once",
         [](Screen& s) {
             s.post(start("Running A"));
             s.post(answer("Saved state 2"));
             s.advance(1000ms);
             s.post(start("Running B"));
         },
         {{"Running A", 1000ms}, {"Running B", 3000ms}}},
        {"a text that continues the shown notice replaces it, and its time starts again",
         [](Screen& s) {
             s.post(start("Running GAME"));
             s.advance(2000ms);
             s.post(answer("Running GAME · Picked up where you left off"));
         },
         {{"Running GAME", 2000ms}, {"Running GAME · Picked up where you left off", 3000ms}}},
        {"a text that continues a waiting notice replaces it where it waits",
         [](Screen& s) {
             s.post(failure("Cannot read bindings.toml"));
             s.post(start("Running GAME"));
             s.post(game("Running GAME · Picked up where you left off"));
         },
         {{"Cannot read bindings.toml", 3000ms}, {"Running GAME · Picked up where you left off", 3000ms}}},
        {"a notice withdrawn before it was on the screen is never seen; one on the screen stays its time",
         [](Screen& s) {
             s.post(failure("Cannot read bindings.toml"));
             const uint64_t loading = s.post(answer("Loading Game.gb…"));
             s.line.withdraw(loading);
             s.post(failure("cannot read Game.gb: No such file or directory"));
             s.advance(7000ms);
             // Shown but not yet on the screen, it goes at once; on the screen, it stays its time.
             s.visible = false;
             s.line.withdraw(s.post(answer("Loading Other.gb…")));
             s.post(failure("cannot read Other.gb: Is a directory"));
             s.show_window();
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
             s.show_window();
         },
         {{"Reset", 8000ms}}},
        {"a notice that stays until replaced has no time",
         [](Screen& s) {
             s.post(game("The game ended", NoticeKind::Answer));
             s.post({"Game over", NoticeKind::Answer, NoticeKeep::UntilReplaced, false, NoticeSource::Game});
             s.advance(60s);
             s.post(news("No box art: offline"));
         },
         {{"The game ended", 0ms}, {"Game over", 60000ms}, {"No box art: offline", 3000ms}}},
        {"a failure asked to stay until replaced still keeps its time, and then goes",
         [](Screen& s) {
             s.post({"The game stopped: bad opcode", NoticeKind::Failure, NoticeKeep::UntilReplaced, false,
                     NoticeSource::Game});
             s.post(answer("Picture: Smooth"));
         },
         {{"The game stopped: bad opcode", 3000ms}, {"Picture: Smooth", 3000ms}}},
        {"failures beyond a few fold into one that tells how many more",
         [](Screen& s) {
             s.visible = false;
             s.post(held_failure("Cannot save settings"));
             for (int i = 1; i <= 2000; ++i) s.post(failure("failure " + std::to_string(i)));
             EXPECT_LE(s.line.waiting().size(), NoticeLine::MAX_WAITING);
             s.show_window();
         },
         {{"Cannot save settings", 12000ms},
          {"failure 1", 3000ms},
          {"failure 2", 3000ms},
          {"failure 3 · and 1997 more failures", 12000ms}}},
    };
    for (const auto& c : cases) {
        Screen s;
        c.run(s);
        EXPECT_EQ(s.drain(), c.expected) << c.name;
    }
}

// Random runs of every kind of notice from every source, frames that reach the screen or not, and time
// in small steps, checked against the line's promises: no failure is lost or shown less than its time,
// nothing replaces a notice that holds, a source's notices keep their order, and few wait.
TEST(NoticeLine, RandomRunsKeepEveryPromise) {
    constexpr NoticeSource sources[] = {NoticeSource::Window, NoticeSource::Game, NoticeSource::Library,
                                        NoticeSource::Guide};
    for (uint32_t seed : {1u, 2u, 3u, 20261216u}) {
        std::mt19937 random(seed);
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
        Screen s;
        std::map<uint64_t, NoticeSource> source_of;
        std::map<uint64_t, std::string> failure_text;  // of every failure that came
        std::multiset<std::string> owed;               // failures not yet shown their whole time
        std::map<NoticeSource, uint64_t> last_shown;   // per source, the newest notice shown so far
        std::set<uint64_t> seen;
        std::optional<std::pair<uint64_t, bool>> held;  // the shown entry's first id, and whether it holds
        auto check_shown = [&](int step) {
            const auto* e = s.line.shown();
            if (!e) return;
            for (uint64_t id : e->ids) {
                if (!seen.insert(id).second) continue;
                auto src = source_of.at(id);
                ASSERT_GT(id, last_shown[src]) << "a notice of its source shown out of order, step " << step;
                last_shown[src] = id;
            }
        };
        // The time of the shown notice ends: what it told was seen whole.
        auto on_elapsed = [&] {
            if (const auto* e = s.line.shown())
                for (uint64_t id : e->ids)
                    if (auto f = failure_text.find(id); f != failure_text.end()) owed.erase(f->second);
        };
        for (int step = 0; step < 4000; ++step) {
            const int what = pick(12);
            const std::string text = "notice " + std::to_string(pick(what < 4 ? 40 : 100000));
            Notice n;
            n.source = sources[pick(4)];
            n.text = text;
            n.long_notice = pick(3) == 0;
            switch (what) {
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
            const bool is_failure = n.kind == NoticeKind::Failure;
            const auto* before = s.line.shown();
            if (before) held = {before->ids.front(), before->blocks()};
            else held.reset();
            const uint64_t id = s.post(n);
            source_of[id] = n.source;
            if (is_failure) {
                failure_text[id] = text;
                if (s.line.holds(id)) owed.insert(text);
            }
            if (held && held->second) {
                const auto* now = s.line.shown();
                const bool kept = now && now->ids.front() == held->first;
                // Only a start notice takes the place of another start notice.
                const bool start_replaced = !is_failure && n.keep == NoticeKeep::Hold && now &&
                                            now->ids.front() == id;
                ASSERT_TRUE(kept || start_replaced) << "a notice that holds was replaced, step " << step;
            }
            ASSERT_LE(s.line.waiting().size(), NoticeLine::MAX_WAITING) << "step " << step;
            check_shown(step);
            if (pick(10) == 0) s.visible = !s.visible;
            if (s.visible) s.frame();
            for (int k = pick(6); k > 0; --k) {
                const ms end = s.now + 500ms;
                while (s.due && s.due->first <= end) {
                    s.now = s.due->first;
                    const uint64_t g = s.due->second;
                    s.due.reset();
                    if (g == s.line.generation()) on_elapsed();
                    if (s.line.elapsed(g)) s.changed();
                    check_shown(step);
                }
                s.now = end;
            }
        }
        s.show_window();
        for (int k = 0; k < 1000 && (s.line.shown() || !s.line.waiting().empty()); ++k) {
            if (s.line.shown() && s.line.shown()->keep == NoticeKeep::UntilReplaced) s.post(answer("end " + std::to_string(k)));
            while (s.due) {
                s.now = s.due->first;
                const uint64_t g = s.due->second;
                s.due.reset();
                if (g == s.line.generation()) on_elapsed();
                if (s.line.elapsed(g)) s.changed();
                check_shown(-1);
            }
        }
        EXPECT_TRUE(s.line.waiting().empty()) << "seed " << seed;
        EXPECT_TRUE(owed.empty()) << "seed " << seed << ": " << owed.size() << " failures never shown their whole time, first "
                                  << *owed.begin();
    }
}

}  // namespace
