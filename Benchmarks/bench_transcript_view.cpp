// The live transcript list during a long meeting, with the view shown: one revised partial
// and one appended final, each through the manager's callback path and the repaint that
// follows, at 10, 1,500 and 3,000 segments. The same deliveries without a view give the
// manager's own share.

#include "BenchmarkMain.h"
#include "BenchmarkMeeting.h"
#include "TranscriptView.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>

namespace {

using BenchmarkMeeting::Meeting;
using BenchmarkMeeting::SpeechScript;

enum class Step { partial, final };

void runDeliveries(benchmark::State &state, Step step)
{
    Meeting meeting;
    std::unique_ptr<TranscriptView> view;
    if (state.range(1)) {
        view = std::make_unique<TranscriptView>(meeting.manager);
        view->resize(560, 520);
        view->show();
    }
    SpeechScript script;
    for (int64_t i = 0; i < 2 * state.range(0) && meeting.manager.transcriptSegments().size() < state.range(0); ++i) {
        const QString final = script.nextFinal();
        meeting.deliver(script.partialOf(final), false);
        meeting.deliver(final, true);
    }
    QString pending = script.nextFinal();
    meeting.deliver(script.partialOf(pending), false);
    for (auto _ : state) {
        if (step == Step::partial) {
            // Each revision of the live partial grows by a word.
            pending = script.nextFinal();
            meeting.deliver(script.partialOf(pending), false);
        } else {
            meeting.deliver(pending, true);
            state.PauseTiming();
            pending = script.nextFinal();
            meeting.deliver(script.partialOf(pending), false);
            state.ResumeTiming();
        }
        if (view)
            view->repaint();
    }
    state.counters["segments"] = double(meeting.manager.transcriptSegments().size());
    if (view)
        state.counters["rowsBuilt"] = double(view->rows().size());
}

void BM_PartialUpdate(benchmark::State &state)
{
    runDeliveries(state, Step::partial);
}
void BM_AppendedFinal(benchmark::State &state)
{
    runDeliveries(state, Step::final);
}

void sizes(benchmark::internal::Benchmark *bench)
{
    bench->ArgNames({"segments", "view"});
    for (int view : {1, 0})
        for (int segments : {10, 1500, 3000})
            bench->Args({segments, view});
    bench->Iterations(200)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_PartialUpdate)->Apply(sizes);
BENCHMARK(BM_AppendedFinal)->Apply(sizes);

} // namespace

CORVEL_WIDGETS_BENCHMARK_MAIN()
