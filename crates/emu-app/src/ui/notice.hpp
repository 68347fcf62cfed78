#pragma once
// The main window's notice line: the notices that arrive, which one shows and for how long, and
// which wait. It knows nothing of windows or timers: the window posts notices, tells it when a frame
// that shows the current one reached the screen, and when that one's time is over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

namespace kivrel::ui {

// What a notice tells, which decides what may take its place: an answer to what the player asked
// for, news nobody asked for, a line a running script wrote (or what it did), or a failure.
enum class NoticeKind : uint8_t { Answer, News, Output, Failure };

// News and a script's lines come unasked: they never take the place of an answer or a failure.
constexpr bool unasked(NoticeKind k) { return k == NoticeKind::News || k == NoticeKind::Output; }

// How long a notice stays: its time (3 s, or 12 s when long); its whole time, with later notices
// waiting behind it (a game's start notice); or until another notice comes (no time at all).
enum class NoticeKeep : uint8_t { Timed, Hold, UntilReplaced };

// Who tells a notice. Each source's notices are shown in the order they came: the game's session
// (its events, a script's lines among them), the window's own answers, the library and the Guide.
enum class NoticeSource : uint8_t { Window, Game, Library, Guide };

// A notice tells one action's outcome. One that says more of an earlier notice's action names it:
// `continues` when its text is the whole of what that action tells now ("State slot 2", then "State slot 2 ·
// empty"), `completes` when it is the failure of the action that answer told ("Fast-forward on", then the
// settings' save failed). Notices of other actions are never joined, whatever their texts.
struct Notice {
    std::string text;
    NoticeKind kind = NoticeKind::Answer;
    NoticeKeep keep = NoticeKeep::Timed;
    bool long_notice = false;
    NoticeSource source = NoticeSource::Window;
    uint64_t continues = 0;  // the id of the notice this one says more of, or 0
    uint64_t completes = 0;  // a failure's: the id of the answer of the action that failed, or 0
};

// A notice shown or waiting: one that came, with what its action told after it, or several failures
// folded into one. It keeps a few ids and counts, however many notices it tells.
struct NoticeEntry {
    std::string text;  // the words of notice `says`
    NoticeKind kind = NoticeKind::Answer;
    NoticeKeep keep = NoticeKeep::Timed;
    bool long_notice = false;
    NoticeSource source = NoticeSource::Window;  // who says its words
    NoticeSource owner = NoticeSource::Window;   // whose share it takes: who began it, or the one it replaced
    uint64_t first = 0;  // the notice it began with
    uint64_t says = 0;   // the notice whose words `text` is (the first, or one that said more of it)
    uint64_t last = 0;   // the newest notice it tells
    size_t count = 0;    // the notices it tells
    uint8_t sources = 0;  // theirs, a bit each
    size_t folded = 0;    // failures folded into it after the first
    // A failure that gave way to the player's answer: the time it had left (none: its whole time).
    std::optional<std::chrono::milliseconds> rest;

    // What the player reads: the text, and how many more failures it stands for.
    std::string display() const;
    bool blocks() const { return keep == NoticeKeep::Hold || kind == NoticeKind::Failure; }
    bool tells_of(NoticeSource s) const { return (sources >> static_cast<unsigned>(s)) & 1u; }
    // Whether it holds the notice: the one it began with, whose words it says, or the newest it took in (a
    // failure folded among others is counted, not held).
    bool has(uint64_t id) const { return id != 0 && (id == first || id == says || id == last); }
};

class NoticeLine {
public:
    static constexpr std::chrono::milliseconds SHORT{3000};
    static constexpr std::chrono::milliseconds LONG{12000};
    // Each source's share of the line: at most this many of the entries it began wait, and this many of
    // its failures before a further one folds into its newest. All sources together: MAX_WAITING.
    static constexpr size_t SHARE = 5;
    static constexpr size_t MAX_FAILURES = 3;
    static constexpr size_t SOURCES = 4;
    static constexpr size_t MAX_WAITING = SHARE * SOURCES;

    // A notice arrives; its id (ids grow from 1). The rules:
    // - A notice that continues one still shown or waiting in its own words takes its place: the shown
    //   one's in place, its time starting again, a waiting one's where it waits. It keeps that one's kind
    //   and keep, but a failure makes it a failure, with a failure's time (long when either is). A notice
    //   that is not a failure never takes the place of a failure's words.
    // - A failure that completes the shown answer while no frame has shown that answer yet joins it, and
    //   the two are told as a failure ("{answer} · {failure}").
    // - A notice that holds, or a failure, keeps its whole time: what comes meanwhile waits. (A failure
    //   always has a time: one asked to stay until replaced has its usual one.)
    // - News and a script's lines never take the place of an answer or a failure: they wait.
    // - A source's notices keep their order: one waits while any of its source waits, but for the
    //   player's answer.
    // - The player's answer (an answer with a time: not a start notice, nor one that stays until
    //   replaced; what a script does is told as its lines) is told next: it waits only behind a notice
    //   that holds or a failure on the screen, the answers that wait, and what its own source told that
    //   is no failure (a script's run, lines and end keep their order); every failure and other sources'
    //   news and lines wait after it. A failure on the screen gives way to waiting answers once it has
    //   been seen SHORT (its time runs a SHORT part at a time, so an answer waits at most that long): it
    //   waits again right after those answers, with the time it had left, so each failure is still seen
    //   its whole time. A start notice keeps its time whole.
    // - Otherwise a notice replaces the shown one at once.
    // - A waiting notice gives its place to a newer one of its source and kind that comes right after
    //   it (nothing of its source between them), failures excepted (the player's answer then waits where
    //   its own rule puts it); a text already waiting, or a failure of its source shown or waiting in
    //   those words, is not told twice.
    // - A game's start notice (one that holds and tells no failure) drops the answers, news and lines
    //   that waited; failures still wait.
    // - A source that keeps failing is counted, not queued again: a failure whose text its source told
    //   while it has a failure on the line is counted into the source's newest notice when that is a
    //   failure ("… · and 4 more failures"), shown or waiting; beyond MAX_FAILURES of its failures
    //   waiting, a further one folds into its newest when that waits last of its source.
    // - Each source has its share: with SHARE of the entries it began waiting, its further failure folds
    //   into its newest waiting failure; otherwise room is made among its own: its oldest news or line
    //   goes, or its last two failures fold into one, or its oldest notice that stays until replaced goes,
    //   or, when it has nothing but answers waiting, its oldest answer gives its place as to a newer one.
    //   A further news or line is dropped when no room can be made. A start notice is never dropped, and
    //   no source's flood takes another's room.
    // - When a failure's time ends and its source keeps failing (its next is a failure that counts others,
    //   or one of several failures it has waiting), a notice of another source that waits (and comes
    //   before any notice that holds) is shown first: a failing source takes turns with the others.
    uint64_t post(Notice n);
    // A frame showing the shown notice reached the screen: the first time, its time from now (none when
    // it has none, or is counting already; a failure's, a SHORT part of it); after pause(), the time it
    // had left.
    std::optional<std::chrono::milliseconds> presented();
    // The window is no longer seen with `left` of the shown notice's time to go: its time stops until
    // the next presented frame. The generation changes, so the time that was running ends nothing.
    void pause(std::chrono::milliseconds left);
    // The time of the notice shown at `generation` is over: the next waiting one shows. False when
    // that notice was shown no more. At the end of a failure's part with time left, it gives way to a
    // waiting answer, or goes on (goes_on()).
    bool elapsed(uint64_t generation);
    // The shown notice is the one on the screen, whose next part may start at once (presented()) without
    // waiting for a frame.
    bool goes_on() const { return going_on_; }
    // Drops a notice that no longer holds true ("Loading…" once the load has ended) while nobody has seen
    // it: waiting, or shown with no frame on the screen yet. One on the screen stays its time, and a
    // failure is never withdrawn.
    void withdraw(uint64_t id);
    // Drops everything shown and waiting.
    void clear();

    const NoticeEntry* shown() const { return shown_ ? &*shown_ : nullptr; }
    const std::deque<NoticeEntry>& waiting() const { return waiting_; }
    // Changes whenever what is shown changes, or its time starts or stops.
    uint64_t generation() const { return generation_; }
    // Whether the notice is shown or waits (NoticeEntry::has).
    bool holds(uint64_t id) const;
    // The entry that says the notice's words (shown or waiting, with nothing said after it), or none.
    const NoticeEntry* saying(uint64_t id) const;

private:
    void show(NoticeEntry e);
    // Shows the next waiting notice; after a failure of `failed` (source bits), another source's first.
    void show_next(uint8_t failed);
    // Folds a failure (or failures) into an entry.
    void fold(NoticeEntry& into, NoticeEntry e);
    // Frees a place in source s's share, as post() tells (an answer only when `answers`); false when none
    // can be.
    bool make_room(NoticeSource s, bool answers = true);
    // At the end of a part of the shown failure, with `rest` left of its time: it waits again right after
    // the player's answers that wait, and the first waiting notice shows; false when no answer waits, or
    // no room is made.
    bool give_way(std::chrono::milliseconds rest);
    // The shown notice's time starts afresh.
    void restart();
    // The waiting entries in source s's share (those it began).
    size_t waiting_of(NoticeSource s) const;
    bool source_waits(NoticeSource s) const;
    // The newest entry of the source: its last waiting one, else the shown one when it tells of it.
    NoticeEntry* newest_of(NoticeSource s);
    NoticeEntry* newest_waiting_failure(NoticeSource s);
    bool failure_on_line(NoticeSource s) const;
    // Remembers a failure text its source told; false when it had told it already.
    bool remember(NoticeSource s, const std::string& text);
    // Says more of the entry in place; false when it cannot.
    bool go_on(NoticeEntry& e, Notice& n, uint64_t id);

    // Whether a frame has shown the shown notice on the screen.
    bool seen() const { return counting_ || left_.has_value() || remaining_.has_value(); }

    std::optional<NoticeEntry> shown_;
    bool counting_ = false;  // the shown notice's time runs
    std::optional<std::chrono::milliseconds> left_;  // the shown notice's part to go, while paused
    std::optional<std::chrono::milliseconds> remaining_;  // its time left when its next part starts, once it began
    std::chrono::milliseconds after_{0};  // its time after the running part
    bool going_on_ = false;  // a part ended, the next starts at once
    std::deque<NoticeEntry> waiting_;
    // Per source, the failure texts it told while it has had a failure on the line.
    std::unordered_set<std::string> told_[SOURCES];
    uint64_t next_id_ = 1;
    uint64_t generation_ = 0;
};

}  // namespace kivrel::ui
