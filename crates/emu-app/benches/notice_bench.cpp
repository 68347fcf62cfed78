// The notice line under a flood: a game that fails 1,000 times a frame (each a failure of its own) for a
// minute at 60 frames a second, with the window looking at the shown notice once a frame as a drawing does.
// The line keeps a few ids and counts per notice, so a frame costs the same at the minute's end as at its
// start.

#include <benchmark/benchmark.h>

#include <string>

#include "ui/notice.hpp"

namespace {

using kivrel::ui::Notice;
using kivrel::ui::NoticeKeep;
using kivrel::ui::NoticeKind;
using kivrel::ui::NoticeLine;
using kivrel::ui::NoticeSource;

void BM_AMinuteOfFailuresEveryFrame(benchmark::State& state) {
    const int per_frame = static_cast<int>(state.range(0));
    size_t folded = 0;
    for (auto _ : state) {
        NoticeLine line;
        for (int frame = 0; frame < 60 * 60; ++frame) {
            for (int i = 0; i < per_frame; ++i)
                (void)line.post({"Could not write " + std::to_string(frame * per_frame + i) + ".png: disk full",
                                 NoticeKind::Failure, NoticeKeep::Timed, false, NoticeSource::Game});
            // A drawing: the shown notice's text and whether it carries the slot's picture.
            if (const auto* shown = line.shown()) benchmark::DoNotOptimize(shown->display().size() + shown->has(7));
            benchmark::DoNotOptimize(line.holds(7));
            (void)line.presented();
        }
        folded = line.waiting().empty() ? 0 : line.waiting().back().folded;
    }
    state.counters["folded"] = static_cast<double>(folded);
    state.SetItemsProcessed(state.iterations() * 60 * 60 * per_frame);
}
BENCHMARK(BM_AMinuteOfFailuresEveryFrame)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
