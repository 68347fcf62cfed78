#pragma once
// Drives a notice line as a window does (frames while it is seen, the shown notice's time on a clock, the
// time stopped while it is not seen) and keeps a model of every entry from the posts and the clock alone:
// its words, kind, keep, whether it is long, and how many failures it counts. Where each post went is taken
// from the line; whether it could go there, and what the entry then says and for how long, from the model.
// It records the first broken promise: a failure lost, or gone before its whole time was shown; an answer
// dropped; a notice joined to another action's, or a continuation or join missed; words other than the
// model's (NoticeEntry::display(), what the player reads); a time other than the model's; a notice that holds
// replaced; a source's notices shown out of order; more of a source waiting than its share; the player's answer
// waiting behind what it goes ahead of, or a failure on the screen not giving way to it; a source that keeps
// failing not taking turns with the others. Shared by the randomized test and the fuzz target.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ui/notice.hpp"

namespace kivrel::ui::ledger {

class NoticeLedger {
public:
    using ms = std::chrono::milliseconds;

    NoticeLine line;
    std::string fault;  // the first broken promise, or empty

    uint64_t post(Notice n) {
        const bool failure = n.kind == NoticeKind::Failure;
        const bool start = !failure && n.keep == NoticeKeep::Hold;
        if (failure && n.keep == NoticeKeep::UntilReplaced) n.keep = NoticeKeep::Timed;
        const Before before = snapshot();
        const uint64_t generation = line.generation();

        // What the model says must happen to it.
        Entry* named = nullptr;  // the entry it continues
        if (n.continues != 0)
            for (uint64_t first : before.all()) {
                Entry& e = entries_.at(first);
                if (e.says == n.continues && e.folded == 0 && (e.kind != NoticeKind::Failure || failure)) {
                    named = &e;
                    break;
                }
            }
        Entry* joined = nullptr;  // the shown answer it completes
        if (!named && failure && n.completes != 0 && before.shown) {
            Entry& s = entries_.at(*before.shown);
            if (!seen_ && s.kind == NoticeKind::Answer && s.keep == NoticeKeep::Timed && s.folded == 0 &&
                (s.first == n.completes || s.says == n.completes) && !model_waits(n.source))
                joined = &s;
        }
        const bool said = failure && std::any_of(before.all().begin(), before.all().end(), [&](uint64_t f) {
                              const Entry& e = entries_.at(f);
                              return e.kind == NoticeKind::Failure && e.source == n.source && e.text == n.text;
                          });
        const Entry* last_of_source = nullptr;
        for (uint64_t f : before.waiting)
            if (entries_.at(f).tells_of(n.source)) last_of_source = &entries_.at(f);
        const bool same_text_waits =
            last_of_source && last_of_source->kind != NoticeKind::Failure && last_of_source->text == n.text;
        Share share;
        size_t waiting_of_source = 0;
        for (uint64_t f : before.waiting) {
            const Entry& e = entries_.at(f);
            if (e.owner != n.source) continue;
            ++waiting_of_source;
            if (unasked(e.kind) && e.keep != NoticeKeep::Hold) ++share.plain;
            if (e.kind == NoticeKind::Failure) ++share.failures;
            if (e.kind != NoticeKind::Failure && e.keep == NoticeKeep::UntilReplaced) ++share.until;
        }
        share.full = waiting_of_source >= NoticeLine::SHARE;
        // The player's answer waits behind a notice on the screen that holds or fails, or what its own source
        // told that is no failure; nothing else.
        const bool player = asked(n.kind, n.keep);
        bool may_wait = false;
        for (uint64_t f : before.waiting) {
            const Entry& e = entries_.at(f);
            if (e.tells_of(n.source) && e.kind != NoticeKind::Failure) may_wait = true;
        }
        if (before.held) may_wait = true;

        const uint64_t id = line.post(n);
        newest_ = id;
        if (line.generation() != generation) restart_time();
        const NoticeEntry* at = entry_with_last(id);

        if (named || joined) {
            Entry* e = named ? named : joined;
            if (!at || at->first != e->first) {
                note(std::string(named ? "a continuation" : "a failure of the shown answer's action") +
                     " was not told in its notice's place: " + n.text);
            } else {
                e->text = named ? n.text : e->text + " · " + n.text;
                if (failure) {
                    e->kind = NoticeKind::Failure;
                    if (e->keep == NoticeKeep::UntilReplaced) e->keep = NoticeKeep::Timed;
                }
                e->long_notice = e->long_notice || n.long_notice;
                e->source = n.source;
                e->sources |= bit(n.source);
                e->says = e->last = id;
                ++e->count;
                if (named) e->restart();  // its time starts again
                if (failure) take_failure(*e);
            }
        } else if (at && at->first != id) {
            // Taken into an entry that was there, not named: only a failure counted with its source's failures.
            Entry& e = entries_.at(at->first);
            if (!failure || e.kind != NoticeKind::Failure || !e.tells_of(n.source)) {
                note("a notice joined another action's notice: " + n.text);
            } else {
                ++e.folded;
                e.long_notice = true;
                e.last = id;
                ++e.count;
                take_failure(e);
            }
        } else if (at) {
            if (said) note("a failure told twice: " + n.text);
            if (player && !named && !joined) placed(*at, n.source, may_wait);
            Entry e;
            e.text = n.text;
            e.kind = n.kind;
            e.keep = n.keep;
            e.long_notice = n.long_notice;
            e.source = e.owner = e.teller = n.source;
            e.sources = bit(n.source);
            e.first = e.says = e.last = id;
            e.count = 1;
            e.player = player;
            if (failure) take_failure(e);
            entries_[id] = std::move(e);
        } else if (failure ? !said : !(unasked(n.kind) || same_text_waits)) {
            note(std::string(failure ? "a failure was lost: " : "an answer was dropped: ") + n.text);
        }

        follow(before, Op{Op::Post, id, n, start, share});
        if (before.held) {
            const NoticeEntry* now = line.shown();
            const bool kept = now && now->first == *before.held;
            if (!kept && !(start && now && now->first == id)) note("a notice that holds was replaced by " + n.text);
        }
        check();
        return id;
    }

    void withdraw(uint64_t id) {
        const Before before = snapshot();
        const bool on_screen = before.shown && *before.shown == id && seen_;
        const uint64_t generation = line.generation();
        line.withdraw(id);
        if (line.generation() != generation) restart_time();
        if (on_screen && !present(id)) note("a notice on the screen was withdrawn");
        follow(before, Op{Op::Withdraw, id, {}, false, {}});
        check();
    }

    // A frame reaches the screen (the window is seen): the shown notice's time starts, or goes on.
    void frame(ms now) {
        visible_ = true;
        now_ = std::max(now_, now);
        const uint64_t generation = line.generation();
        const auto time = line.presented();
        const NoticeEntry* s = line.shown();
        if (!time) {
            if (s && !due_ && !(s->keep == NoticeKeep::UntilReplaced && line.waiting().empty()))
                note("a shown notice was given no time: " + s->display());
            return;
        }
        if (!s || due_) {
            note("a time given twice");
            return;
        }
        Entry& e = entries_.at(s->first);
        if (!e.full) e.full = e.long_notice ? NoticeLine::LONG : NoticeLine::SHORT;
        // A failure's time runs SHORT at a time; a part stopped by a hidden window goes on where it stopped.
        if (!e.part_end || e.run >= *e.part_end) {
            const ms left = *e.full - e.run;
            e.part_end = e.run + (e.kind == NoticeKind::Failure ? std::min(left, NoticeLine::SHORT) : left);
        }
        if (*time != *e.part_end - e.run)
            note("\"" + e.display() + "\" was given " + std::to_string(time->count()) + " ms, not " +
                 std::to_string((*e.part_end - e.run).count()));
        seen_ = true;
        since_ = now_;
        due_ = {now_ + *time, generation};
    }

    // The window is no longer seen: the shown notice's time stops with what it has left.
    void hide(ms now) {
        visible_ = false;
        now_ = std::max(now_, now);
        if (!due_) return;
        if (const auto* s = line.shown()) entries_.at(s->first).run += now_ - since_;
        const ms left = due_->first - now_;
        due_.reset();
        line.pause(left);
    }

    // The clock moves on to `now`: each shown notice whose time is over goes, and the next one's time
    // starts at once while the window is seen.
    void advance(ms now) {
        while (due_ && due_->first <= now) {
            now_ = due_->first;
            const uint64_t generation = due_->second;
            due_.reset();
            const Before before = snapshot();
            const NoticeEntry* s = line.shown();
            const uint64_t first = s ? s->first : 0;
            auto it = entries_.find(first);
            if (it == entries_.end()) {
                (void)line.elapsed(generation);
                note("an entry the posts never made was timed");
                continue;
            }
            Entry& e = it->second;
            e.run += now_ - since_;
            if (!e.part_end || e.run != *e.part_end)
                note("\"" + e.display() + "\" was shown " + std::to_string(e.run.count()) + " ms of a part");
            const bool part = e.full && e.run < *e.full;
            const Turn turn = turn_after(e, before);
            const bool answer_waits = std::any_of(before.waiting.begin(), before.waiting.end(), [&](uint64_t f) {
                const Entry& w = entries_.at(f);
                return asked(w.kind, w.keep);
            });
            Share owner_share;
            size_t share = 0;
            for (uint64_t f : before.waiting) {
                const Entry& w = entries_.at(f);
                if (w.owner != e.owner) continue;
                ++share;
                if (unasked(w.kind) && w.keep != NoticeKeep::Hold) ++owner_share.plain;
                if (w.kind == NoticeKind::Failure) ++owner_share.failures;
                if (w.kind != NoticeKind::Failure && w.keep == NoticeKeep::UntilReplaced) ++owner_share.until;
            }
            owner_share.full = share >= NoticeLine::SHARE;
            const NoticeSource owner = e.owner;
            if (!line.elapsed(generation)) {
                note("a notice's time ended nothing");
                continue;
            }
            const NoticeEntry* next = line.shown();
            bool gave_way = false;
            if (part && next && next->first == first) {
                // Its next part, at once, unless an answer waits.
                if (answer_waits && share < NoticeLine::SHARE)
                    note("\"" + e.display() + "\" did not give way to the player's answer");
                if (!line.goes_on()) note("a notice's next part does not go on at once");
            } else if (part) {
                gave_way = true;
                if (!answer_waits) note("\"" + e.display() + "\" gave way to no answer");
                if (!present(first)) note("a notice that gave way is gone: " + e.display());
                // The first that waited and is still there (room may have been made for it).
                auto kept = std::find_if(before.waiting.begin(), before.waiting.end(),
                                         [&](uint64_t f) { return present(f); });
                if (kept != before.waiting.end() && (!next || next->first != *kept))
                    note("what shows after a notice that gave way is not the first that waits");
            } else {
                shown_whole_ += e.failures;
                entries_.erase(it);
                check_turn(turn, next);
            }
            restart_time();
            Notice of_owner;
            of_owner.source = owner;
            follow(before, Op{Op::Elapsed, first, of_owner, false, owner_share, gave_way});
            check();
            if (visible_) frame(now_);
        }
        now_ = std::max(now_, now);
    }

    // Every failure owed was shown its whole time, and nothing is left.
    void check_drained() {
        if (line.shown() || !line.waiting().empty()) note("notices are left");
        if (shown_whole_ != owed_)
            note(std::to_string(owed_ - shown_whole_) + " failures never shown their whole time");
    }

    uint64_t newest() const { return newest_; }
    bool visible() const { return visible_; }
    bool timing() const { return due_.has_value(); }

private:
    struct Entry {
        size_t count = 0;     // the notices it tells
        size_t failures = 0;  // the failures among them
        std::string text;
        NoticeKind kind = NoticeKind::Answer;
        NoticeKeep keep = NoticeKeep::Timed;
        bool long_notice = false;
        NoticeSource source = NoticeSource::Window;
        NoticeSource owner = NoticeSource::Window;  // whose share it takes: who began it, or the one it replaced
        NoticeSource teller = NoticeSource::Window;  // who told its first notice
        uint8_t sources = 0;
        uint64_t first = 0, says = 0, last = 0;
        size_t folded = 0;  // the failures it counts besides its words
        bool player = false;  // it began as the player's answer
        // Its time: all of it (fixed by its first frame), how much has run, where the running part ends.
        std::optional<ms> full;
        ms run{0};
        std::optional<ms> part_end;

        void restart() {
            full.reset();
            run = ms{0};
            part_end.reset();
        }

        bool tells_of(NoticeSource s) const { return (sources >> static_cast<unsigned>(s)) & 1u; }
        std::string display() const {
            if (folded == 0) return text;
            return text + " · and " + std::to_string(folded) + (folded == 1 ? " more failure" : " more failures");
        }
    };
    struct Before {
        std::optional<uint64_t> shown;
        std::optional<uint64_t> held;  // the shown entry's first, when it holds
        std::vector<uint64_t> waiting;
        std::vector<uint64_t> everything;  // the shown one, then the waiting ones
        std::vector<size_t> counts;  // the notices each tells, in the same order
        std::optional<size_t> count_of(uint64_t first) const {
            for (size_t i = 0; i < everything.size(); ++i)
                if (everything[i] == first) return counts[i];
            return std::nullopt;
        }
        const std::vector<uint64_t>& all() const { return everything; }
    };
    // What the posting source had waiting before a post: whether its share was full, and what room it had.
    struct Share {
        bool full = false;
        size_t plain = 0, failures = 0, until = 0;  // news and lines (not holding), failures, until replaced
    };
    struct Op {
        enum Kind { Post, Withdraw, Elapsed } kind;
        uint64_t id;  // the notice posted or withdrawn, or the first of the entry whose time ended
        Notice notice;
        bool start;
        Share share;     // of the posting source, or of the owner of the failure that gave way
        bool gave_way = false;
    };

    static uint8_t bit(NoticeSource s) { return static_cast<uint8_t>(1u << static_cast<unsigned>(s)); }

    void note(std::string what) {
        if (fault.empty()) fault = std::move(what);
    }

    void take_failure(Entry& e) {
        ++e.failures;
        ++owed_;
    }

    void restart_time() {
        seen_ = false;
        due_.reset();
    }

    static bool asked(NoticeKind kind, NoticeKeep keep) {
        return kind == NoticeKind::Answer && keep == NoticeKeep::Timed;
    }

    // Where the player's answer waits, if it does: only when it may, right behind the answers and what its own
    // source told that is no failure, ahead of everything else.
    void placed(const NoticeEntry& at, NoticeSource source, bool may_wait) {
        const auto& waiting = line.waiting();
        auto it = std::find_if(waiting.begin(), waiting.end(), [&](const NoticeEntry& e) { return &e == &at; });
        if (it == waiting.end()) return;  // shown at once
        if (!may_wait) note("the player's answer waits behind what it goes ahead of: " + at.text);
        auto holds_it = [&](const NoticeEntry& e) {
            const Entry& m = entries_.at(e.first);
            return m.kind == NoticeKind::Answer || (m.tells_of(source) && m.kind != NoticeKind::Failure);
        };
        if (it != waiting.begin() && !holds_it(*std::prev(it)))
            note("the player's answer waits behind \"" + std::prev(it)->display() + "\": " + at.text);
        if (std::any_of(std::next(it), waiting.end(), holds_it))
            note("the player's answer went ahead of an answer or its own source's notice: " + at.text);
    }

    // When a failure's time ends and its sources keep failing (their first waiting notice is a failure that
    // counts others, or one of several they have waiting), the first notice that waits (before any that
    // holds) of sources none of the earlier ones tells of is shown next: a failing source takes turns.
    struct Turn {
        bool due = false;         // the failing sources give way
        uint64_t expected = 0;    // the first of the waiting entries, or the one whose turn it is
        uint8_t failing = 0;
    };
    Turn turn_after(const Entry& ended, const Before& before) const {
        Turn t;
        if (before.waiting.empty()) return t;
        t.expected = before.waiting.front();
        if (ended.kind != NoticeKind::Failure) return t;
        t.failing = ended.sources;
        const Entry& front = entries_.at(before.waiting.front());
        size_t failures = 0;
        for (uint64_t f : before.waiting) {
            const Entry& e = entries_.at(f);
            if (e.kind == NoticeKind::Failure && (e.sources & t.failing) != 0) ++failures;
        }
        if ((front.sources & t.failing) == 0 || front.kind != NoticeKind::Failure || (front.folded == 0 && failures < 2))
            return t;
        uint8_t earlier = t.failing;
        for (uint64_t f : before.waiting) {
            const Entry& e = entries_.at(f);
            if ((e.sources & earlier) == 0) {
                t.due = true;
                t.expected = f;
                break;
            }
            if (e.keep == NoticeKeep::Hold) break;
            earlier |= e.sources;
        }
        return t;
    }
    void check_turn(const Turn& t, const NoticeEntry* next) {
        if (t.expected == 0) return;
        if (!next || next->first != t.expected)
            note(t.due ? std::string("a failing source did not take turns with the others")
                       : std::string("what shows next is not the first that waits"));
    }

    Before snapshot() const {
        Before b;
        if (const auto* s = line.shown()) {
            b.shown = s->first;
            if (s->blocks()) b.held = s->first;
            b.everything.push_back(s->first);
            b.counts.push_back(s->count);
        }
        for (const auto& e : line.waiting()) {
            b.waiting.push_back(e.first);
            b.everything.push_back(e.first);
            b.counts.push_back(e.count);
        }
        return b;
    }

    bool model_waits(NoticeSource s) const {
        return std::any_of(line.waiting().begin(), line.waiting().end(),
                           [&](const NoticeEntry& e) { return entries_.at(e.first).tells_of(s); });
    }

    bool present(uint64_t first) const {
        if (line.shown() && line.shown()->first == first) return true;
        return std::any_of(line.waiting().begin(), line.waiting().end(),
                           [&](const NoticeEntry& e) { return e.first == first; });
    }

    const NoticeEntry* entry_with_last(uint64_t id) const {
        if (line.shown() && line.shown()->last == id) return line.shown();
        for (const auto& e : line.waiting())
            if (e.last == id) return &e;
        return nullptr;
    }

    // Entries gone from the line since `before`, but the one whose time ended: failures folded into an
    // entry of their source, or a notice that tells no failure dropped as a rule allows.
    void follow(const Before& before, const Op& op) {
        const Before after = snapshot();
        for (uint64_t first : before.all()) {
            if (std::find(after.all().begin(), after.all().end(), first) != after.all().end() ||
                (op.kind == Op::Elapsed && first == op.id))
                continue;
            auto it = entries_.find(first);
            if (it == entries_.end()) continue;
            Entry gone = std::move(it->second);
            entries_.erase(it);
            const bool was_shown = before.shown && *before.shown == first;
            if (gone.failures != 0) {
                // Folded: the entry it went into tells its notices too.
                const NoticeEntry* into = nullptr;
                auto grew = [&](const NoticeEntry& e) {
                    const auto was = before.count_of(e.first);
                    return was && e.count == *was + gone.count;
                };
                if (line.shown() && grew(*line.shown())) into = line.shown();
                for (const auto& e : line.waiting())
                    if (!into && grew(e)) into = &e;
                auto target = into ? entries_.find(into->first) : entries_.end();
                if (was_shown || target == entries_.end() || target->second.kind != NoticeKind::Failure ||
                    (target->second.sources & gone.sources) == 0) {
                    note("a failure went before its whole time was shown: " + gone.display());
                    continue;
                }
                Entry& to = target->second;
                to.folded += 1 + gone.folded;
                to.long_notice = true;
                to.sources |= gone.sources;
                to.last = std::max(to.last, gone.last);
                to.count += gone.count;
                to.failures += gone.failures;
                continue;
            }
            if (replaced(gone, was_shown, op)) {
                entries_.at(op.id).owner = gone.owner;  // in the same share
                continue;
            }
            if (!dropped_by_rule(gone, was_shown, op)) note("a notice was dropped: " + gone.display());
        }
    }

    // A newer notice of its source and kind took its place where it waited.
    bool replaced(const Entry& gone, bool was_shown, const Op& op) const {
        if (op.kind != Op::Post || op.start || was_shown) return false;
        const Notice& n = op.notice;
        const NoticeEntry* at = entry_with_last(op.id);
        return gone.tells_of(n.source) && at && at->first == op.id && line.shown() != at &&
               n.kind != NoticeKind::Failure && gone.kind == n.kind && gone.keep == n.keep;
    }

    bool dropped_by_rule(const Entry& gone, bool was_shown, const Op& op) const {
        if (op.kind == Op::Withdraw) return gone.first == op.id && gone.count == 1;
        // Room made for a failure that gave way, in its owner's full share, as for a failure: never an answer.
        if (op.kind == Op::Elapsed)
            return op.gave_way && gone.owner == op.notice.source && op.share.full &&
                   ((unasked(gone.kind) && gone.keep != NoticeKeep::Hold) ||
                    (gone.keep == NoticeKeep::UntilReplaced && op.share.plain == 0));
        if (op.kind != Op::Post) return false;
        const Notice& n = op.notice;
        // Replaced on the screen by a notice shown at once (one that holds is checked apart).
        if (was_shown) return line.shown() && line.shown()->first == op.id;
        // A start notice drops what waited but failures.
        if (op.start) return true;
        if (gone.owner != n.source) return false;
        // Room made in its source's full share: news or a script's line first, then one that stays until
        // replaced, then, with answers alone waiting, an answer as a newer one takes its place.
        const Share& share = op.share;
        if (!share.full) return false;
        if (unasked(gone.kind) && gone.keep != NoticeKeep::Hold) return true;
        if (gone.keep == NoticeKeep::UntilReplaced) return share.plain == 0;
        return gone.kind == NoticeKind::Answer && gone.keep == NoticeKeep::Timed && share.plain == 0 &&
               share.until == 0 && share.failures <= 1;
    }

    // After every step: each entry says what the model says, the shares hold, and each source's notices are
    // shown in the order they came (one that says more of another in that one's place; counts aside).
    void check() {
        size_t share[NoticeLine::SOURCES] = {};
        auto compare = [&](const NoticeEntry& e) {
            auto it = entries_.find(e.first);
            if (it == entries_.end()) {
                note("an entry the posts never made: " + e.display());
                return;
            }
            // Its words and the count that follows them, as the player reads them (NoticeEntry::display).
            if (e.text != it->second.text || e.folded != it->second.folded || e.display() != it->second.display())
                note("an entry reads \"" + e.display() + "\", not \"" + it->second.display() + "\"");
        };
        if (const auto* s = line.shown()) compare(*s);
        for (const auto& e : line.waiting()) {
            compare(e);
            if (auto it = entries_.find(e.first); it != entries_.end()) ++share[static_cast<size_t>(it->second.owner)];
        }
        for (size_t count : share)
            if (count > NoticeLine::SHARE) note("a source waits beyond its share");
        if (line.waiting().size() > NoticeLine::MAX_WAITING) note("more notices wait than the bound");

        const auto* e = line.shown();
        if (!e) return;
        auto it = entries_.find(e->first);
        if (it == entries_.end()) return;
        // What said more of it, or was counted into it, is told in its place: its first notice keeps the order.
        // Only the player's answer goes ahead of its source's failures.
        const uint64_t first = it->first;
        if (!seen_firsts_.insert(first).second) return;
        const NoticeSource source = it->second.teller;
        const bool failure = it->second.kind == NoticeKind::Failure;
        if (first < (failure ? newest_shown_unasked_[source] : newest_shown_[source]))
            note("a notice shown after a newer one of its source");
        newest_shown_[source] = std::max(newest_shown_[source], first);
        if (!it->second.player) newest_shown_unasked_[source] = std::max(newest_shown_unasked_[source], first);
    }

    std::map<uint64_t, Entry> entries_;  // by the entry's first notice
    uint64_t newest_ = 0;
    std::map<NoticeSource, uint64_t> newest_shown_;
    std::map<NoticeSource, uint64_t> newest_shown_unasked_;  // of those but the player's answers
    std::set<uint64_t> seen_firsts_;
    size_t owed_ = 0;
    size_t shown_whole_ = 0;

    // The clock and the shown notice's time.
    ms now_{0};
    bool visible_ = true;
    bool seen_ = false;          // a frame showed the shown notice since it was shown (or said more)
    ms since_{0};                // since when its time runs
    std::optional<std::pair<ms, uint64_t>> due_;  // when its time ends, and the generation it ends
};

}  // namespace kivrel::ui::ledger
