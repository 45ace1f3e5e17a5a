// The live transcript list during a long meeting, with the view shown and its motion on:
// one revised partial and one appended final, each through the manager's callback path and
// the repaint that follows, at 10, 1,500 and 3,000 segments; and one frame while a new row
// rises (a revised partial, a step of the rows' spring and the repaint). The same
// deliveries without a view give the manager's own share.

#include "BenchmarkMain.h"
#include "BenchmarkMeeting.h"
#include "TranscriptView.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>

namespace {

using BenchmarkMeeting::Meeting;
using BenchmarkMeeting::SpeechScript;

enum class Step { partial, final };

// A meeting of `segments` finals and a live partial, shown in a view when asked.
struct LongMeeting
{
    Meeting meeting;
    std::unique_ptr<TranscriptView> view;
    SpeechScript script;
    QString pending;

    LongMeeting(int64_t segments, bool shown)
    {
        if (shown) {
            view = std::make_unique<TranscriptView>(meeting.manager);
            view->resize(560, 520);
            view->show();
        }
        for (int64_t i = 0; i < 2 * segments && meeting.manager.transcriptSegments().size() < segments; ++i) {
            const QString final = script.nextFinal();
            deliver(script.partialOf(final), false);
            deliver(final, true);
        }
        pending = script.nextFinal();
        deliver(script.partialOf(pending), false);
    }

    // A delivery and the time after it: seconds pass between two, so the motion it starts
    // has ended, and its last frame has been painted, before the next.
    void deliver(const QString &text, bool isFinal)
    {
        meeting.deliver(text, isFinal);
        settle();
    }
    void settle()
    {
        if (!view)
            return;
        for (QVariantAnimation *motion : {&view->scrollMotion(), &view->list()->motion()})
            if (motion->state() != QAbstractAnimation::Stopped)
                motion->setCurrentTime(motion->duration());
        // The end of a motion moves rows; without this their repaint would be counted in
        // the next delivery.
        QCoreApplication::processEvents();
    }
};

void runDeliveries(benchmark::State &state, Step step)
{
    LongMeeting run(state.range(0), state.range(1) != 0);
    Meeting &meeting = run.meeting;
    std::unique_ptr<TranscriptView> &view = run.view;
    SpeechScript &script = run.script;
    QString &pending = run.pending;
    for (auto _ : state) {
        if (step == Step::partial) {
            // Each revision of the live partial grows by a word.
            pending = script.nextFinal();
            meeting.deliver(script.partialOf(pending), false);
        } else {
            meeting.deliver(pending, true);
        }
        if (view)
            view->repaint();
        state.PauseTiming();
        run.settle();
        if (step == Step::final) {
            pending = script.nextFinal();
            run.deliver(script.partialOf(pending), false);
        }
        state.ResumeTiming();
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
// One frame of a partial revised while the row before it still rises: the revision, a
// 16 ms step of the spring and the repaint.
void BM_PartialWhileARowMoves(benchmark::State &state)
{
    LongMeeting run(state.range(0), true);
    QVariantAnimation &motion = run.view->list()->motion();
    int frame = 0;
    int moving = 0; // frames timed while a row rose
    for (auto _ : state) {
        if (motion.state() == QAbstractAnimation::Stopped || frame * 16 >= motion.duration()) {
            // A new row: the partial's final, then the next partial, which rises.
            state.PauseTiming();
            run.deliver(run.pending, true);
            run.pending = run.script.nextFinal();
            run.meeting.deliver(run.script.partialOf(run.pending), false);
            if (motion.state() == QAbstractAnimation::Running)
                motion.pause();
            frame = 0;
            state.ResumeTiming();
        }
        moving += motion.state() == QAbstractAnimation::Paused;
        run.pending = run.script.nextFinal();
        run.meeting.deliver(run.script.partialOf(run.pending), false);
        motion.setCurrentTime(++frame * 16);
        run.view->repaint();
    }
    state.counters["segments"] = double(run.meeting.manager.transcriptSegments().size());
    state.counters["movingFrames"] = moving;
}

BENCHMARK(BM_PartialUpdate)->Apply(sizes);
BENCHMARK(BM_AppendedFinal)->Apply(sizes);
BENCHMARK(BM_PartialWhileARowMoves)
    ->ArgNames({"segments"})
    ->Args({10})
    ->Args({1500})
    ->Args({3000})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

} // namespace

CORVEL_WIDGETS_BENCHMARK_MAIN()
