// The main window's notice line driven by arbitrary notices, frames, elapsed times and withdrawals: it
// stays bounded, keeps each source's order, and shows every failure its whole time before it runs dry.
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "fuzz.hpp"
#include "ui/notice.hpp"

using namespace kivrel::ui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NoticeLine line;
    std::map<uint64_t, NoticeSource> source_of;
    std::map<uint64_t, std::string> failure_text;
    std::multiset<std::string> owed;
    std::map<NoticeSource, uint64_t> newest;
    std::set<uint64_t> seen;
    std::optional<uint64_t> due;  // the generation whose time runs
    auto check_shown = [&] {
        const auto* e = line.shown();
        if (!e) return;
        for (uint64_t id : e->ids) {
            if (!seen.insert(id).second) continue;
            if (id < newest[source_of[id]]) std::abort();  // out of its source's order
            newest[source_of[id]] = id;
        }
    };
    auto end_time = [&] {
        if (!due) return;
        if (*due == line.generation())
            if (const auto* e = line.shown())
                for (uint64_t id : e->ids)
                    if (auto f = failure_text.find(id); f != failure_text.end()) owed.erase(f->second);
        line.elapsed(*due);
        due.reset();
        check_shown();
    };
    auto frame = [&] {
        if (auto t = line.presented()) due = line.generation();
    };
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t op = data[i], arg = data[i + 1];
        switch (op % 5) {
            case 0:
            case 1: {
                Notice n;
                n.kind = static_cast<NoticeKind>(arg % 4);
                n.keep = static_cast<NoticeKeep>((arg >> 2) % 3);
                n.long_notice = (arg >> 4) & 1;
                n.source = static_cast<NoticeSource>((arg >> 5) % 4);
                n.text = "notice " + std::to_string(op >> 2);
                const auto* before = line.shown();
                const bool held = before && before->blocks();
                const uint64_t first = before ? before->ids.front() : 0;
                const uint64_t g = line.generation();
                const uint64_t id = line.post(n);
                source_of[id] = n.source;
                if (n.kind == NoticeKind::Failure) {
                    failure_text[id] = n.text;
                    if (line.holds(id)) owed.insert(n.text);
                }
                const auto* after = line.shown();
                const bool start = n.kind != NoticeKind::Failure && n.keep == NoticeKeep::Hold;
                if (held && !(after && after->ids.front() == first) && !(start && after && after->ids.front() == id))
                    std::abort();  // a notice that holds was replaced
                if (line.waiting().size() > NoticeLine::MAX_WAITING) std::abort();
                if (line.generation() != g) due.reset();
                check_shown();
                break;
            }
            case 2: frame(); break;
            case 3: end_time(); break;
            default: {
                // Withdraws one of the last notices that came.
                const uint64_t g = line.generation();
                if (!source_of.empty()) line.withdraw(source_of.rbegin()->first - arg % 4);
                if (line.generation() != g) due.reset();
                check_shown();
                break;
            }
        }
    }
    for (int k = 0; k < 10000 && (line.shown() || !line.waiting().empty()); ++k) {
        if (line.shown() && line.shown()->keep == NoticeKeep::UntilReplaced && line.waiting().empty()) {
            source_of[line.post({"end", NoticeKind::Answer, NoticeKeep::Timed, false, NoticeSource::Window})] =
                NoticeSource::Window;
            due.reset();
            check_shown();
        }
        frame();
        end_time();
    }
    if (line.shown() || !line.waiting().empty() || !owed.empty()) std::abort();  // a failure never shown whole
    return 0;
}
