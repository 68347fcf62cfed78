// The main window's notice line driven by arbitrary notices (some saying more of an earlier notice's action
// or completing it, some only reading like another's continuation), frames, elapsed times and withdrawals,
// followed from the posts alone: it stays bounded, keeps each source's order, joins no notice to another
// action's, and shows every failure its whole time before it runs dry.
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "support/notice_ledger.hpp"

using namespace kivrel::ui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ledger::NoticeLedger l;
    std::optional<uint64_t> due;  // the generation whose time runs
    auto check = [&] {
        if (!l.fault.empty()) std::abort();
    };
    auto end_time = [&] {
        if (!due) return;
        const uint64_t g = *due;
        due.reset();
        l.elapsed(g);
        check();
    };
    auto frame = [&] {
        if (l.line.presented()) due = l.line.generation();
    };
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t op = data[i], arg = data[i + 1];
        switch (op % 6) {
            case 0:
            case 1:
            case 2: {
                Notice n;
                n.kind = static_cast<NoticeKind>(arg % 4);
                n.keep = static_cast<NoticeKeep>((arg >> 2) % 3);
                n.long_notice = (arg >> 4) & 1;
                n.source = static_cast<NoticeSource>((arg >> 5) % 4);
                n.text = "notice " + std::to_string(op >> 4);
                const uint64_t back = (op >> 3) & 1;
                if (op % 6 == 1) {
                    // Names the shown notice, or one of the last that came.
                    const NoticeEntry* shown = l.line.shown();
                    const uint64_t id = (arg >> 7) && shown ? shown->says : l.newest() - back;
                    if (n.kind == NoticeKind::Failure && (op >> 3) & 1)
                        n.completes = id;
                    else
                        n.continues = id;
                } else if (op % 6 == 2 && l.line.shown()) {
                    // Reads like the shown one's continuation, naming nothing.
                    n.text = l.line.shown()->text + " · " + n.text;
                }
                const uint64_t g = l.line.generation();
                l.post(std::move(n));
                if (l.line.generation() != g) due.reset();
                check();
                break;
            }
            case 3: frame(); break;
            case 4: end_time(); break;
            default: {
                // Withdraws one of the last notices that came.
                const uint64_t g = l.line.generation();
                if (l.newest() != 0) l.withdraw(l.newest() - arg % 4);
                if (l.line.generation() != g) due.reset();
                check();
                break;
            }
        }
    }
    for (int k = 0; k < 10000 && (l.line.shown() || !l.line.waiting().empty()); ++k) {
        if (l.line.shown() && l.line.shown()->keep == NoticeKeep::UntilReplaced && l.line.waiting().empty()) {
            l.post({"end", NoticeKind::Answer, NoticeKeep::Timed, false, NoticeSource::Window});
            due.reset();
            check();
        }
        frame();
        end_time();
    }
    l.check_drained();
    check();  // a failure never shown whole, or notices left
    return 0;
}
