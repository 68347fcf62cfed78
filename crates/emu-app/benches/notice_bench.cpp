// The notice line under a flood: a game that fails 1,000 times a frame for a minute at 60 frames a second, with
// the window looking at the shown notice once a frame as a drawing does and each notice's time running on the
// frames' clock. The failures are each of their own, or the same few texts again and again (a script loading
// empty state slots), while the player's answers and a library's news come now and then. The line keeps a few
// ids and counts per notice and a bounded share per source, so a frame costs the same at the minute's end as at
// its start.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "ui/notice.hpp"

namespace {

using kivrel::ui::Notice;
using kivrel::ui::NoticeKeep;
using kivrel::ui::NoticeKind;
using kivrel::ui::NoticeLine;
using kivrel::ui::NoticeSource;
using namespace std::chrono_literals;

void flood(benchmark::State& state, bool same_texts) {
    const int per_frame = static_cast<int>(state.range(0));
    size_t waiting = 0, counted = 0;
    for (auto _ : state) {
        NoticeLine line;
        std::chrono::microseconds now{0};
        std::optional<std::pair<std::chrono::microseconds, uint64_t>> due;
        for (int frame = 0; frame < 60 * 60; ++frame) {
            const uint64_t generation = line.generation();
            for (int i = 0; i < per_frame; ++i) {
                const int n = same_texts ? i % 9 : frame * per_frame + i;
                (void)line.post({"Could not load state: cannot read " + std::to_string(n) + ".ss: No such file",
                                 NoticeKind::Failure, NoticeKeep::Timed, false, NoticeSource::Game});
            }
            if (frame % 60 == 0) (void)line.post({"State slot 2", NoticeKind::Answer, NoticeKeep::Timed, false,
                                                  NoticeSource::Window});
            if (frame % 600 == 0) (void)line.post({"No box art: offline", NoticeKind::News, NoticeKeep::Timed, false,
                                                   NoticeSource::Library});
            // A drawing: the shown notice's text and whether it carries the slot's picture.
            if (const auto* shown = line.shown()) benchmark::DoNotOptimize(shown->display().size() + shown->has(7));
            benchmark::DoNotOptimize(line.holds(7));
            if (line.generation() != generation) due.reset();  // what it timed shows no more
            if (due && due->first <= now) {
                (void)line.elapsed(due->second);
                due.reset();
            }
            if (auto time = line.presented()) due = {{now + *time, line.generation()}};
            now += 16667us;
        }
        waiting = line.waiting().size();
        counted = 0;
        for (const auto& e : line.waiting()) counted += e.folded;
        if (const auto* shown = line.shown()) counted += shown->folded;
    }
    state.counters["waiting"] = static_cast<double>(waiting);
    state.counters["counted"] = static_cast<double>(counted);
    state.SetItemsProcessed(state.iterations() * 60 * 60 * per_frame);
}

void BM_AMinuteOfFailuresEveryFrame(benchmark::State& state) { flood(state, false); }
void BM_AMinuteOfTheSameFailuresEveryFrame(benchmark::State& state) { flood(state, true); }
BENCHMARK(BM_AMinuteOfFailuresEveryFrame)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AMinuteOfTheSameFailuresEveryFrame)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
