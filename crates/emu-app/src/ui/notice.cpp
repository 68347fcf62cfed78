#include "ui/notice.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kivrel::ui {

namespace {

// Failure texts remembered per source; beyond, a repeated one is told as a new one.
constexpr size_t TOLD_TEXTS = 4096;

uint8_t bit(NoticeSource s) { return static_cast<uint8_t>(1u << static_cast<unsigned>(s)); }

bool asked(const Notice& n) { return n.kind == NoticeKind::Answer && n.keep == NoticeKeep::Timed; }
bool asked_entry(const NoticeEntry& e) { return e.kind == NoticeKind::Answer && e.keep == NoticeKeep::Timed; }

NoticeEntry entry_of(Notice n, uint64_t id) {
    NoticeEntry e;
    e.text = std::move(n.text);
    e.kind = n.kind;
    e.keep = n.keep;
    e.long_notice = n.long_notice;
    e.source = e.owner = n.source;
    e.first = e.says = e.last = id;
    e.count = 1;
    e.sources = bit(n.source);
    return e;
}

}  // namespace

std::string NoticeEntry::display() const {
    if (folded == 0) return text;
    return fmt::format("{} · and {} more {}", text, folded, folded == 1 ? "failure" : "failures");
}

bool NoticeLine::go_on(NoticeEntry& e, Notice& n, uint64_t id) {
    const bool failure = n.kind == NoticeKind::Failure;
    // Only what still says the continued notice's words, and never a failure's words for other news.
    if (e.folded != 0 || e.says != n.continues || (e.kind == NoticeKind::Failure && !failure)) return false;
    e.text = std::move(n.text);
    if (failure) {
        e.kind = NoticeKind::Failure;
        if (e.keep == NoticeKeep::UntilReplaced) e.keep = NoticeKeep::Timed;
    }
    e.long_notice = e.long_notice || n.long_notice;
    e.source = n.source;
    e.rest.reset();  // its time starts again
    e.says = e.last = id;
    ++e.count;
    e.sources |= bit(n.source);
    return true;
}

uint64_t NoticeLine::post(Notice n) {
    const uint64_t id = next_id_++;
    const bool failure = n.kind == NoticeKind::Failure;
    const NoticeSource source = n.source;
    // A failure is seen its whole time, so it has one.
    if (failure && n.keep == NoticeKeep::UntilReplaced) n.keep = NoticeKeep::Timed;
    // What its source told is remembered only while it has a failure on the line.
    if (failure && !failure_on_line(source)) told_[static_cast<size_t>(source)].clear();
    // Says more of a notice still in its own words: in its place, the shown one's time from the next frame.
    if (n.continues != 0) {
        if (shown_ && go_on(*shown_, n, id)) {
            restart();
            ++generation_;
            return id;
        }
        for (auto& e : waiting_)
            if (go_on(e, n, id)) return id;
    }
    const bool start = n.keep == NoticeKeep::Hold && !failure;
    // The failure of the action the shown answer tells, before any frame has shown that answer, is told
    // with it.
    if (failure && n.completes != 0 && shown_ && !seen() && shown_->kind == NoticeKind::Answer &&
        shown_->keep == NoticeKeep::Timed && shown_->folded == 0 &&
        (shown_->first == n.completes || shown_->says == n.completes) && !source_waits(source)) {
        remember(source, n.text);
        shown_->text += " · " + n.text;
        shown_->kind = NoticeKind::Failure;
        shown_->long_notice = shown_->long_notice || n.long_notice;
        shown_->source = source;
        shown_->says = shown_->last = id;
        ++shown_->count;
        shown_->sources |= bit(source);
        ++generation_;
        return id;
    }
    if (start) std::erase_if(waiting_, [](const NoticeEntry& e) { return e.kind != NoticeKind::Failure; });

    // The player's answer waits only behind what its source told that is no failure.
    const bool player = asked(n);
    bool waits = player ? std::any_of(waiting_.begin(), waiting_.end(),
                                      [&](const NoticeEntry& e) {
                                          return e.tells_of(source) && e.kind != NoticeKind::Failure;
                                      })
                        : source_waits(source);
    if (shown_ && shown_->keep != NoticeKeep::UntilReplaced) {
        // A start notice takes the place of an earlier one at once.
        if (shown_->blocks() && !(start && shown_->kind != NoticeKind::Failure)) waits = true;
        if (unasked(n.kind) && !unasked(shown_->kind)) waits = true;
    }
    if (!waits) {
        if (failure) remember(source, n.text);
        show(entry_of(std::move(n), id));
        return id;
    }

    // It waits.
    if (failure) {
        // Already on the line in these words: not told twice.
        auto said = [&](const NoticeEntry& e) {
            return e.kind == NoticeKind::Failure && e.source == source && e.text == n.text;
        };
        if ((shown_ && said(*shown_)) || std::any_of(waiting_.begin(), waiting_.end(), said)) return id;
        NoticeEntry* newest = newest_of(source);
        const bool newest_fails = newest && newest->kind == NoticeKind::Failure;
        const bool newest_waits = newest && !(shown_ && newest == &*shown_);
        const bool again = !remember(source, n.text);
        const auto failing = std::count_if(waiting_.begin(), waiting_.end(), [&](const NoticeEntry& e) {
            return e.kind == NoticeKind::Failure && e.tells_of(source);
        });
        NoticeEntry* into = nullptr;
        if (newest_fails && (again || (newest_waits && failing >= static_cast<std::ptrdiff_t>(MAX_FAILURES))))
            into = newest;
        else if (waiting_of(source) >= SHARE) into = newest_waiting_failure(source);
        if (into) {
            fold(*into, entry_of(std::move(n), id));
            return id;
        }
        if (waiting_of(source) >= SHARE) make_room(source);
        waiting_.push_back(entry_of(std::move(n), id));
        return id;
    }
    // A text already last of its source is not told twice; a newer notice of its kind takes its place. A
    // failure's words are neither.
    auto last_of_source = std::find_if(waiting_.rbegin(), waiting_.rend(),
                                       [&](const NoticeEntry& e) { return e.tells_of(source); });
    std::optional<NoticeSource> replaced;  // the share of the notice it takes the place of
    if (last_of_source != waiting_.rend() && last_of_source->kind != NoticeKind::Failure) {
        if (last_of_source->text == n.text) return id;
        if (last_of_source->kind == n.kind && last_of_source->keep == n.keep) {
            replaced = last_of_source->owner;
            if (!player) {
                *last_of_source = entry_of(std::move(n), id);
                last_of_source->owner = *replaced;  // in the same share
                return id;
            }
            waiting_.erase(std::next(last_of_source).base());
        }
    }
    // Only news and a script's lines are ever dropped for want of room.
    if (!replaced && waiting_of(source) >= SHARE && !make_room(source) && unasked(n.kind)) return id;
    if (player) {
        // Ahead of every failure and of what other sources say unasked: behind the answers that wait, and
        // what its own source told.
        auto behind = std::find_if(waiting_.rbegin(), waiting_.rend(), [&](const NoticeEntry& e) {
            return e.kind == NoticeKind::Answer || (e.tells_of(source) && e.kind != NoticeKind::Failure);
        });
        auto at = waiting_.insert(behind.base(), entry_of(std::move(n), id));
        if (replaced) at->owner = *replaced;  // in the same share
        return id;
    }
    waiting_.push_back(entry_of(std::move(n), id));
    return id;
}

bool NoticeLine::give_way(std::chrono::milliseconds rest) {
    if (std::none_of(waiting_.begin(), waiting_.end(), asked_entry)) return false;
    // Back among its owner's share: room is made there as for a failure, never by dropping an answer.
    if (waiting_of(shown_->owner) >= SHARE && !make_room(shown_->owner, false)) return false;
    NoticeEntry e = std::move(*shown_);
    shown_.reset();
    e.rest = rest;
    // Right after the answers that wait.
    const auto last = std::find_if(waiting_.rbegin(), waiting_.rend(), asked_entry);
    waiting_.insert(last.base(), std::move(e));
    show_next(0);
    return true;
}

void NoticeLine::fold(NoticeEntry& into, NoticeEntry e) {
    into.count += e.count;
    into.last = std::max(into.last, e.last);
    into.sources |= e.sources;
    into.folded += 1 + e.folded;
    into.long_notice = true;
}

bool NoticeLine::make_room(NoticeSource s, bool answers) {
    auto of = [&](const NoticeEntry& e) { return e.owner == s; };
    // Its oldest news or line.
    auto plain = std::find_if(waiting_.begin(), waiting_.end(), [&](const NoticeEntry& e) {
        return of(e) && unasked(e.kind) && e.keep != NoticeKeep::Hold;
    });
    if (plain != waiting_.end()) {
        waiting_.erase(plain);
        return true;
    }
    // Its last two failures, folded into one.
    std::optional<size_t> last;
    for (size_t i = waiting_.size(); i-- > 0;) {
        if (!of(waiting_[i]) || waiting_[i].kind != NoticeKind::Failure) continue;
        if (!last) {
            last = i;
            continue;
        }
        fold(waiting_[i], std::move(waiting_[*last]));
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(*last));
        return true;
    }
    // Its oldest notice that stays until replaced: newer ones of its source have come.
    auto until = std::find_if(waiting_.begin(), waiting_.end(), [&](const NoticeEntry& e) {
        return of(e) && e.keep == NoticeKeep::UntilReplaced && e.kind != NoticeKind::Failure;
    });
    if (until != waiting_.end()) {
        waiting_.erase(until);
        return true;
    }
    // Its oldest answer, as a newer one of its source would take its place: only when all it has waiting
    // is answers (no more than one failure among them).
    auto answer = std::find_if(waiting_.begin(), waiting_.end(), [&](const NoticeEntry& e) {
        return of(e) && e.kind == NoticeKind::Answer && e.keep == NoticeKeep::Timed;
    });
    if (answers && answer != waiting_.end()) {
        waiting_.erase(answer);
        return true;
    }
    return false;
}

size_t NoticeLine::waiting_of(NoticeSource s) const {
    return static_cast<size_t>(
        std::count_if(waiting_.begin(), waiting_.end(), [&](const NoticeEntry& e) { return e.owner == s; }));
}

bool NoticeLine::source_waits(NoticeSource s) const {
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const NoticeEntry& e) { return e.tells_of(s); });
}

NoticeEntry* NoticeLine::newest_of(NoticeSource s) {
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it)
        if (it->tells_of(s)) return &*it;
    return shown_ && shown_->tells_of(s) ? &*shown_ : nullptr;
}

NoticeEntry* NoticeLine::newest_waiting_failure(NoticeSource s) {
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it)
        if (it->tells_of(s) && it->kind == NoticeKind::Failure) return &*it;
    return nullptr;
}

bool NoticeLine::failure_on_line(NoticeSource s) const {
    auto fails = [&](const NoticeEntry& e) { return e.kind == NoticeKind::Failure && e.tells_of(s); };
    return (shown_ && fails(*shown_)) || std::any_of(waiting_.begin(), waiting_.end(), fails);
}

bool NoticeLine::remember(NoticeSource s, const std::string& text) {
    auto& told = told_[static_cast<size_t>(s)];
    if (told.size() < TOLD_TEXTS) return told.insert(text).second;
    return !told.contains(text);
}

std::optional<std::chrono::milliseconds> NoticeLine::presented() {
    // One that stays until replaced has no time, but for a notice waiting behind it.
    if (!shown_ || counting_ || (shown_->keep == NoticeKeep::UntilReplaced && waiting_.empty())) return std::nullopt;
    counting_ = true;
    going_on_ = false;
    if (left_) return *std::exchange(left_, std::nullopt);
    const std::chrono::milliseconds time = remaining_ ? *std::exchange(remaining_, std::nullopt)
                                                      : (shown_->long_notice ? LONG : SHORT);
    // A failure's time runs a SHORT part at a time: between two, it may give way to the player's answer.
    const std::chrono::milliseconds part = shown_->kind == NoticeKind::Failure ? std::min(time, SHORT) : time;
    after_ = time - part;
    return part;
}

void NoticeLine::pause(std::chrono::milliseconds left) {
    if (!shown_ || !counting_) return;
    counting_ = false;
    left_ = std::max(left, std::chrono::milliseconds{0});
    ++generation_;
}

bool NoticeLine::elapsed(uint64_t generation) {
    if (generation != generation_ || !shown_ || !counting_) return false;
    counting_ = false;
    if (after_ > std::chrono::milliseconds{0}) {
        const auto rest = std::exchange(after_, std::chrono::milliseconds{0});
        if (give_way(rest)) return true;
        // Its next part, at once: it is on the screen.
        remaining_ = rest;
        going_on_ = true;
        ++generation_;
        return true;
    }
    const uint8_t failed = shown_->kind == NoticeKind::Failure ? shown_->sources : 0;
    shown_.reset();
    show_next(failed);
    return true;
}

void NoticeLine::clear() {
    shown_.reset();
    waiting_.clear();
    for (auto& told : told_) told.clear();
    restart();
    ++generation_;
}

void NoticeLine::restart() {
    counting_ = false;
    left_.reset();
    remaining_.reset();
    after_ = std::chrono::milliseconds{0};
    going_on_ = false;
}

void NoticeLine::withdraw(uint64_t id) {
    auto alone = [&](const NoticeEntry& e) {
        return e.kind != NoticeKind::Failure && e.count == 1 && e.first == id;
    };
    std::erase_if(waiting_, alone);
    if (shown_ && !seen() && alone(*shown_)) {
        shown_.reset();
        show_next(0);
    }
}

bool NoticeLine::holds(uint64_t id) const {
    auto has = [&](const NoticeEntry& e) { return e.has(id); };
    return (shown_ && has(*shown_)) || std::any_of(waiting_.begin(), waiting_.end(), has);
}

const NoticeEntry* NoticeLine::saying(uint64_t id) const {
    auto says = [&](const NoticeEntry& e) { return id != 0 && e.folded == 0 && e.says == id; };
    if (shown_ && says(*shown_)) return &*shown_;
    auto it = std::find_if(waiting_.begin(), waiting_.end(), says);
    return it == waiting_.end() ? nullptr : &*it;
}

void NoticeLine::show(NoticeEntry e) {
    shown_ = std::move(e);
    restart();
    // One that gave way goes on with the time it had left.
    remaining_ = std::exchange(shown_->rest, std::nullopt);
    ++generation_;
}

void NoticeLine::show_next(uint8_t failed) {
    if (waiting_.empty()) {
        ++generation_;
        restart();
        return;
    }
    size_t next = 0;
    // A source that keeps failing (its next is a failure that counts others, or one of several) gives way
    // to the first notice of another source, one that holds never overtaken; each source's own order stays.
    const NoticeEntry& front = waiting_.front();
    const auto failures = std::count_if(waiting_.begin(), waiting_.end(), [&](const NoticeEntry& e) {
        return e.kind == NoticeKind::Failure && (e.sources & failed) != 0;
    });
    if ((front.sources & failed) != 0 && front.kind == NoticeKind::Failure && (front.folded > 0 || failures > 1)) {
        uint8_t before = failed;
        for (size_t i = 0; i < waiting_.size(); ++i) {
            if ((waiting_[i].sources & before) == 0) {
                next = i;
                break;
            }
            if (waiting_[i].keep == NoticeKeep::Hold) break;
            before |= waiting_[i].sources;
        }
    }
    NoticeEntry e = std::move(waiting_[next]);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(next));
    show(std::move(e));
}

}  // namespace kivrel::ui
