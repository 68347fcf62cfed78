#pragma once
// Drives a notice line and follows every notice posted to it from the posts alone: where each went (an
// entry of its own, the notice of the action it named, or a fold of failures), and what each entry tells.
// It records the first broken promise: a failure lost, or gone before its whole time was shown; a notice
// joined to another action's; a notice that holds replaced; a source's notices shown out of order; more
// than the line's bound waiting. Shared by the randomized test and the fuzz target.

#include <algorithm>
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
    NoticeLine line;
    std::string fault;  // the first broken promise, or empty

    uint64_t post(Notice n) {
        const Before before = snapshot();
        const bool failure = n.kind == NoticeKind::Failure;
        const bool start = !failure && n.keep == NoticeKeep::Hold;
        const Said said{n.source, n.text};
        // A failure of its source with this text already shown or waiting need not be told again.
        const bool told = failure && std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
                              return std::find(e.second.failures.begin(), e.second.failures.end(), said) !=
                                     e.second.failures.end();
                          });
        const uint64_t id = line.post(n);
        source_of_[id] = n.source;
        follow(before, 0);
        const NoticeEntry* at = entry_with_last(id);
        if (at && at->first != id) {
            // Taken into an entry that was there: only the notice its action named, or a fold of failures.
            Entry& e = entries_[at->first];
            const bool named = (n.continues != 0 && e.has(n.continues)) || (n.completes != 0 && e.has(n.completes));
            const bool fold = failure && at->folded > before.folded_of(at->first);
            if (!named && !fold) note("a notice joined another action's notice: " + n.text);
            if (n.continues != 0 && named) continuing_.insert(id);
        }
        if (at) {
            Entry& e = entries_[at->first];
            e.ids.push_back(id);
            if (failure) {
                e.failures.push_back(said);
                ++owed_;
            }
        } else if (failure && !told) {
            note("a failure was lost: " + n.text);
        }
        if (before.held) {
            const NoticeEntry* now = line.shown();
            const bool kept = now && now->first == *before.held;
            if (!kept && !(start && now && now->first == id)) note("a notice that holds was replaced by " + n.text);
        }
        if (line.waiting().size() > NoticeLine::MAX_WAITING) note("more notices wait than the bound");
        check_shown();
        return id;
    }

    void frame() { (void)line.presented(); }

    // The time of the notice shown at `generation` is over.
    bool elapsed(uint64_t generation) {
        const Before before = snapshot();
        const NoticeEntry* s = line.shown();
        const uint64_t first = s ? s->first : 0;
        if (!line.elapsed(generation)) return false;
        // What it told was seen its whole time.
        if (auto it = entries_.find(first); it != entries_.end()) {
            shown_whole_ += it->second.failures.size();
            entries_.erase(it);
        }
        follow(before, first);
        check_shown();
        return true;
    }

    void withdraw(uint64_t id) {
        const Before before = snapshot();
        line.withdraw(id);
        follow(before, 0);
        check_shown();
    }

    // Every failure owed was shown its whole time, and nothing is left.
    void check_drained() {
        if (line.shown() || !line.waiting().empty()) note("notices are left");
        if (shown_whole_ != owed_)
            note(std::to_string(owed_ - shown_whole_) + " failures never shown their whole time");
    }

    uint64_t newest() const { return source_of_.empty() ? 0 : source_of_.rbegin()->first; }

private:
    using Said = std::pair<NoticeSource, std::string>;
    struct Entry {
        std::vector<uint64_t> ids;  // the notices it tells
        std::vector<Said> failures;
        bool has(uint64_t id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
    };
    struct Before {
        std::optional<uint64_t> shown;
        std::optional<uint64_t> held;  // the shown entry's first, when it holds
        std::vector<uint64_t> waiting;
        std::map<uint64_t, size_t> folded;
        size_t folded_of(uint64_t first) const {
            auto it = folded.find(first);
            return it == folded.end() ? 0 : it->second;
        }
    };

    void note(std::string what) {
        if (fault.empty()) fault = std::move(what);
    }

    Before snapshot() const {
        Before b;
        if (const auto* s = line.shown()) {
            b.shown = s->first;
            if (s->blocks()) b.held = s->first;
            b.folded[s->first] = s->folded;
        }
        for (const auto& e : line.waiting()) {
            b.waiting.push_back(e.first);
            b.folded[e.first] = e.folded;
        }
        return b;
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

    // Entries gone from the line since `before`, but the one whose time ended: a waiting failure folded
    // into the one before it, or a notice that tells no failure dropped.
    void follow(const Before& before, uint64_t ended) {
        auto gone = [&](uint64_t first, std::optional<uint64_t> into) {
            auto it = entries_.find(first);
            if (it == entries_.end()) return;
            if (!it->second.failures.empty()) {
                if (!into || !present(*into)) {
                    note("a failure went before its whole time was shown");
                } else {
                    Entry& to = entries_[*into];
                    to.ids.insert(to.ids.end(), it->second.ids.begin(), it->second.ids.end());
                    to.failures.insert(to.failures.end(), it->second.failures.begin(), it->second.failures.end());
                }
            }
            entries_.erase(it);
        };
        if (before.shown && *before.shown != ended && !present(*before.shown)) gone(*before.shown, std::nullopt);
        for (size_t i = 0; i < before.waiting.size(); ++i)
            if (!present(before.waiting[i]))
                gone(before.waiting[i], i > 0 ? std::optional(before.waiting[i - 1]) : std::nullopt);
    }

    // Each source's notices are shown in the order they came; one that says more of another is shown in
    // that one's place.
    void check_shown() {
        const auto* e = line.shown();
        if (!e) return;
        auto it = entries_.find(e->first);
        if (it == entries_.end()) return;
        for (uint64_t id : it->second.ids) {
            if (!seen_.insert(id).second || continuing_.contains(id)) continue;
            const NoticeSource source = source_of_.at(id);
            if (id < newest_shown_[source]) note("a notice shown after a newer one of its source");
            newest_shown_[source] = id;
        }
    }

    std::map<uint64_t, Entry> entries_;  // by the entry's first notice
    std::map<uint64_t, NoticeSource> source_of_;
    std::set<uint64_t> continuing_;
    std::map<NoticeSource, uint64_t> newest_shown_;
    std::set<uint64_t> seen_;
    size_t owed_ = 0;
    size_t shown_whole_ = 0;
};

}  // namespace kivrel::ui::ledger
