#include "ui/notice.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kivrel::ui {

namespace {

// Folded failures remembered to tell each text once; beyond, a repeated one is counted again.
constexpr size_t FOLDED_TEXTS = 4096;

uint8_t bit(NoticeSource s) { return static_cast<uint8_t>(1u << static_cast<unsigned>(s)); }

// A folded failure as remembered: who told it, and its text.
std::string fold_key(NoticeSource s, const std::string& text) {
    return static_cast<char>('0' + static_cast<int>(s)) + text;
}

NoticeEntry entry_of(Notice n, uint64_t id) {
    NoticeEntry e;
    e.text = std::move(n.text);
    e.kind = n.kind;
    e.keep = n.keep;
    e.long_notice = n.long_notice;
    e.source = n.source;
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
    e.says = e.last = id;
    ++e.count;
    e.sources |= bit(n.source);
    return true;
}

uint64_t NoticeLine::post(Notice n) {
    const uint64_t id = next_id_++;
    const bool failure = n.kind == NoticeKind::Failure;
    // A failure is seen its whole time, so it has one.
    if (failure && n.keep == NoticeKeep::UntilReplaced) n.keep = NoticeKeep::Timed;
    // Says more of a notice still in its own words: in its place, the shown one's time from the next frame.
    if (n.continues != 0) {
        if (shown_ && go_on(*shown_, n, id)) {
            counting_ = false;
            ++generation_;
            return id;
        }
        for (auto& e : waiting_)
            if (go_on(e, n, id)) return id;
    }
    const bool start = n.keep == NoticeKeep::Hold && !failure;
    // The failure of the action the shown answer tells, before any frame has shown that answer, is told
    // with it.
    if (failure && n.completes != 0 && shown_ && !counting_ && shown_->kind == NoticeKind::Answer &&
        shown_->keep == NoticeKeep::Timed && shown_->folded == 0 &&
        (shown_->first == n.completes || shown_->says == n.completes) && !source_waits(n.source)) {
        shown_->text += " · " + n.text;
        shown_->kind = NoticeKind::Failure;
        shown_->long_notice = shown_->long_notice || n.long_notice;
        shown_->source = n.source;
        shown_->says = shown_->last = id;
        ++shown_->count;
        shown_->sources |= bit(n.source);
        ++generation_;
        return id;
    }
    if (start) {
        std::erase_if(waiting_, [](const NoticeEntry& e) { return e.kind != NoticeKind::Failure; });
        if (waiting_.empty()) folded_texts_.clear();
    }

    bool waits = source_waits(n.source);
    if (shown_ && shown_->keep != NoticeKeep::UntilReplaced) {
        // A start notice takes the place of an earlier one at once.
        if (shown_->blocks() && !(start && shown_->kind != NoticeKind::Failure)) waits = true;
        if (unasked(n.kind) && !unasked(shown_->kind)) waits = true;
    }
    if (!waits) {
        show(entry_of(std::move(n), id));
        return id;
    }

    // It waits. A failure its source already told, or a text already last of its source, is not told twice.
    if (failure && ((shown_ && told(*shown_, n)) ||
                    std::any_of(waiting_.begin(), waiting_.end(), [&](const NoticeEntry& e) { return told(e, n); })))
        return id;
    auto last_of_source = std::find_if(waiting_.rbegin(), waiting_.rend(),
                                       [&](const NoticeEntry& e) { return e.tells_of(n.source); });
    if (!failure && last_of_source != waiting_.rend() && last_of_source->folded == 0) {
        if (last_of_source->text == n.text) return id;
        if (last_of_source->kind == n.kind && last_of_source->keep == n.keep) {
            if (&*last_of_source == &waiting_.back()) folded_texts_.clear();
            *last_of_source = entry_of(std::move(n), id);
            return id;
        }
    }
    // Beyond a few waiting failures, or in a full line, a failure folds into a last one.
    const bool full = waiting_.size() >= MAX_WAITING;
    if (failure && !waiting_.empty() && waiting_.back().kind == NoticeKind::Failure &&
        (full || std::count_if(waiting_.begin(), waiting_.end(), [](const NoticeEntry& e) {
                     return e.kind == NoticeKind::Failure;
                 }) >= static_cast<std::ptrdiff_t>(MAX_FAILURES))) {
        fold(waiting_.back(), entry_of(std::move(n), id));
        return id;
    }
    if (full) {
        // A failure or a start notice gets a place made; anything else is dropped.
        if (!failure && !start) return id;
        make_room();
    }
    append(entry_of(std::move(n), id));
    return id;
}

void NoticeLine::fold(NoticeEntry& into, NoticeEntry e) {
    if (&into == &waiting_.back() && folded_texts_.size() < FOLDED_TEXTS)
        folded_texts_.insert(fold_key(e.source, e.text));
    into.count += e.count;
    into.last = std::max(into.last, e.last);
    into.sources |= e.sources;
    into.folded += 1 + e.folded;
    into.long_notice = true;
}

void NoticeLine::make_room() {
    auto plain = std::find_if(waiting_.rbegin(), waiting_.rend(), [](const NoticeEntry& e) {
        return e.kind != NoticeKind::Failure && e.keep != NoticeKeep::Hold;
    });
    if (plain != waiting_.rend()) {
        waiting_.erase(std::next(plain).base());
        return;
    }
    for (size_t i = waiting_.size(); i-- > 1;) {
        if (waiting_[i].kind != NoticeKind::Failure || waiting_[i - 1].kind != NoticeKind::Failure) continue;
        fold(waiting_[i - 1], std::move(waiting_[i]));
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

void NoticeLine::append(NoticeEntry e) {
    folded_texts_.clear();
    waiting_.push_back(std::move(e));
}

bool NoticeLine::told(const NoticeEntry& e, const Notice& n) const {
    if (e.kind != NoticeKind::Failure) return false;
    if (e.text == n.text && e.source == n.source) return true;
    return e.folded > 0 && &e == &waiting_.back() && folded_texts_.contains(fold_key(n.source, n.text));
}

bool NoticeLine::source_waits(NoticeSource s) const {
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const NoticeEntry& e) { return e.tells_of(s); });
}

std::optional<std::chrono::milliseconds> NoticeLine::presented() {
    // One that stays until replaced has no time, but for a notice waiting behind it.
    if (!shown_ || counting_ || (shown_->keep == NoticeKeep::UntilReplaced && waiting_.empty())) return std::nullopt;
    counting_ = true;
    return shown_->long_notice ? LONG : SHORT;
}

bool NoticeLine::elapsed(uint64_t generation) {
    if (generation != generation_ || !shown_ || !counting_) return false;
    shown_.reset();
    show_next();
    return true;
}

void NoticeLine::clear() {
    shown_.reset();
    waiting_.clear();
    folded_texts_.clear();
    counting_ = false;
    ++generation_;
}

void NoticeLine::withdraw(uint64_t id) {
    auto alone = [&](const NoticeEntry& e) {
        return e.kind != NoticeKind::Failure && e.count == 1 && e.first == id;
    };
    std::erase_if(waiting_, alone);
    if (shown_ && !counting_ && alone(*shown_)) {
        shown_.reset();
        show_next();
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
    counting_ = false;
    ++generation_;
}

void NoticeLine::show_next() {
    if (waiting_.empty()) {
        ++generation_;
        counting_ = false;
        return;
    }
    NoticeEntry next = std::move(waiting_.front());
    waiting_.pop_front();
    if (waiting_.empty()) folded_texts_.clear();
    show(std::move(next));
}

}  // namespace kivrel::ui
