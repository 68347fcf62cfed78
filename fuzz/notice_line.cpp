// The main window's notice line driven by arbitrary notices (some saying more of an earlier notice's action
// or completing it, some only reading like another's continuation, runs of one source's failures), frames, a
// clock, a window hidden and seen again, and withdrawals, checked against a model built from the posts and the
// clock alone: it stays bounded within each source's share, keeps each source's order, joins no notice to
// another action's, shows the words the model says (the text and "· and N more failures" as the player reads
// them), gives each notice the model's time, tells the player's answer ahead of the failures (a failure on the
// screen giving way to it), has a failing source take turns with the others, drops no answer and shows every
// failure its whole time before it runs dry.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz.hpp"
#include "support/notice_ledger.hpp"

using namespace kivrel::ui;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ledger::NoticeLedger l;
    std::chrono::milliseconds now{0};
    bool visible = true;
    auto check = [&] {
        if (l.fault.empty()) return;
        std::fprintf(stderr, "notice line: %s\n", l.fault.c_str());
        std::abort();
    };
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t op = data[i], arg = data[i + 1];
        switch (op % 8) {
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
                if (op % 8 == 1) {
                    // Names the shown notice, or one of the last that came.
                    const NoticeEntry* shown = l.line.shown();
                    const uint64_t id = (arg >> 7) && shown ? shown->says : l.newest() - back;
                    if (n.kind == NoticeKind::Failure && (op >> 3) & 1)
                        n.completes = id;
                    else
                        n.continues = id;
                } else if (op % 8 == 2 && l.line.shown()) {
                    // Reads like the shown one's continuation, naming nothing.
                    n.text = l.line.shown()->text + " · " + n.text;
                }
                (void)l.post(std::move(n));
                check();
                break;
            }
            case 3:
                if (visible) l.frame(now);
                check();
                break;
            case 4:
                now += std::chrono::milliseconds(250 * (1 + arg % 64));
                l.advance(now);
                check();
                break;
            case 5:
                // A frame's run of one source's failures, a few texts again and again.
                for (int t = 0; t <= (op >> 4) % 10; ++t)
                    (void)l.post({"failing " + std::to_string(t), NoticeKind::Failure, NoticeKeep::Timed,
                                  ((arg >> 4) & 1) != 0, static_cast<NoticeSource>(arg % 4)});
                if (visible) l.frame(now);
                now += 16ms;
                l.advance(now);
                check();
                break;
            case 6:
                visible = !visible;
                if (visible)
                    l.frame(now);
                else
                    l.hide(now);
                check();
                break;
            default:
                // Withdraws one of the last notices that came.
                if (l.newest() != 0) l.withdraw(l.newest() - arg % 4);
                check();
                break;
        }
    }
    visible = true;
    for (int k = 0; k < 10000 && (l.line.shown() || !l.line.waiting().empty()); ++k) {
        if (l.line.shown() && l.line.shown()->keep == NoticeKeep::UntilReplaced && l.line.waiting().empty())
            (void)l.post({"end", NoticeKind::Answer, NoticeKeep::Timed, false, NoticeSource::Window});
        l.frame(now);
        now += 500ms;
        l.advance(now);
        check();
    }
    l.check_drained();
    check();  // a failure never shown whole, or notices left
    return 0;
}
