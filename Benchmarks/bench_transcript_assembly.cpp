// Transcript assembly over a three-hour meeting: ~2,000 final segments from the chunked
// recognizer, each overlapping the one before by a few words, with partial guesses between
// them. Measures one delivered segment (partial or final, alternately) through the
// manager's own callback path, at the start of the meeting and with 1,000 and 2,000
// finals already assembled.

#include "BenchmarkMeeting.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

using BenchmarkMeeting::Meeting;
using BenchmarkMeeting::SpeechScript;

void BM_DeliverSegment(benchmark::State &state)
{
    Meeting meeting;
    SpeechScript script;
    for (int64_t i = 0; i < state.range(0); ++i) {
        const QString final = script.nextFinal();
        meeting.deliver(script.partialOf(final), false);
        meeting.deliver(final, true);
    }
    QString pendingFinal = script.nextFinal();
    bool partialNext = true;
    for (auto _ : state) {
        if (partialNext) {
            meeting.deliver(script.partialOf(pendingFinal), false);
        } else {
            meeting.deliver(pendingFinal, true);
            pendingFinal = script.nextFinal();
        }
        partialNext = !partialNext;
    }
    state.counters["transcriptChars"] = double(meeting.manager.currentTranscript().size());
    state.counters["blocks"] = double(meeting.manager.finalizedBlocks().size());
}

} // namespace

// A few hundred segments per run, so the meeting does not grow noticeably while measured.
BENCHMARK(BM_DeliverSegment)->Arg(0)->Arg(1000)->Arg(2000)->Iterations(400)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
