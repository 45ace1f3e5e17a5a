// The summary pane with long summaries, offscreen, in the application's style:
// - one render of a stored summary of 500 to 4,000 lines, laid out and painted as the pane
//   shows it: until the first screen is painted, the longest turn of the event loop, and
//   until every row is laid out, with the heap the rows hold once shown;
// - the same for a looping model's answer: 249,000 lines of "- a" (a million characters);
// - one piece that extends the last line of a long summary, rendered and painted;
// - a 300-line answer of the local server streamed through the real LLMService and
//   MeetingManager into a shown pane, 8 pieces a line, 5 ms apart (200 pieces a second, on
//   the server's own schedule: pieces the pane was too busy to take arrive together): the
//   longest stall of the GUI thread on the way, and how long after its last piece the
//   whole summary is shown.

#include "BenchmarkMain.h"
#include "BenchmarkMeeting.h"
#include "LLMService.h"
#include "MarkdownView.h"
#include "SummaryFakes.h"
#include "SummaryView.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <qcorotimer.h>

#include <malloc.h>

namespace {

// A summary as the providers write them: sections of headings, bullets, tasks, numbered
// items and paragraphs with inline styles, `lines` lines in all.
QString longSummary(int lines)
{
    const QStringList pattern{
        QStringLiteral("## Section %1"),
        QStringLiteral("- Anna presents the **plan** for the quarter, item %1"),
        QStringLiteral("- [ ] Send the *revised* budget to finance by Friday (%1)"),
        QStringLiteral("- [x] Book the room for the review, done %1"),
        QStringLiteral("%1. Decide on the `release` branch and tag it"),
        QStringLiteral("Discussion went long: see [the notes](https://example.org/notes/%1) for details, "
                       "including the ~~old~~ new schedule and who owns which part."),
        QString(),
        QStringLiteral("---"),
    };
    QStringList out;
    out.reserve(lines);
    for (int i = 0; out.size() < lines; ++i) {
        const QString &line = pattern.at(i % pattern.size());
        out.append(line.contains(QLatin1String("%1")) ? line.arg(i / pattern.size() + 1) : line);
    }
    return out.join(u'\n');
}

void settle(QWidget &window)
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
    window.repaint();
}

// The view padded as the pane holds it.
struct ShownView
{
    QWidget window;
    MarkdownView *view = new MarkdownView;

    ShownView()
    {
        view->setPadding(16);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        window.resize(720, 560);
        window.show();
        settle(window);
    }
};

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// One render of a stored summary, laid out and painted as the pane shows it: until the first
// screen is painted, the longest turn of the event loop after it while the rest is measured, and the
// heap the rows hold once shown (scrolled to the end, as a person jumps there).
void renderStored(benchmark::State &state, const QString &text)
{
    ShownView shown;
    double heapMiB = 0;
    double firstScreenMs = 0;
    double longestTurnMs = 0;
    double allMeasuredMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        shown.view->setText(QString());
        settle(shown.window);
        malloc_trim(0);
        const size_t before = heapInUse();
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        shown.view->setText(text);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        shown.window.repaint();
        firstScreenMs = double(clock.nsecsElapsed()) / 1e6;
        // The turns after the first screen, while the rest is measured.
        longestTurnMs = 0;
        while (!shown.view->isLaidOut()) {
            const qint64 turn = clock.nsecsElapsed();
            QCoreApplication::processEvents();
            longestTurnMs = std::max(longestTurnMs, double(clock.nsecsElapsed() - turn) / 1e6);
        }
        allMeasuredMs = double(clock.nsecsElapsed()) / 1e6;
        shown.view->verticalScrollBar()->setValue(shown.view->verticalScrollBar()->maximum());
        settle(shown.window);
        state.PauseTiming();
        heapMiB = double(heapInUse() - before) / (1024.0 * 1024.0);
        state.ResumeTiming();
    }
    state.counters["heapMiB"] = heapMiB;
    state.counters["firstScreenMs"] = firstScreenMs;
    state.counters["longestTurnMs"] = longestTurnMs;
    state.counters["allMeasuredMs"] = allMeasuredMs;
    state.counters["laidOutTexts"] = shown.view->laidOutTextCount();
}

void BM_RenderStoredSummary(benchmark::State &state)
{
    renderStored(state, longSummary(int(state.range(0))));
}

// A local model that loops: "- a" on every line up to the client's cap of a million
// characters.
void BM_LoopingAnswer(benchmark::State &state)
{
    QStringList lines;
    for (int i = 0; i < int(state.range(0)); ++i)
        lines.append(QStringLiteral("- a"));
    renderStored(state, lines.join(u'\n'));
}

void BM_ExtendLastLine(benchmark::State &state)
{
    QString text = longSummary(int(state.range(0))) + QStringLiteral("\n- The last point grows");
    ShownView shown;
    shown.view->setText(text);
    while (!shown.view->isLaidOut())
        QCoreApplication::processEvents();
    settle(shown.window);
    for (auto _ : state) {
        text += QStringLiteral(" word");
        shown.view->setText(text);
        settle(shown.window);
    }
}

// The local server on its own schedule: piece i is sent at start + i * interval, and what
// was sent while the GUI thread was busy is read in one go, as from a socket.
class TimedOllamaClient final : public OllamaClient
{
public:
    QStringList pieces;
    std::chrono::milliseconds interval{5};
    QElapsedTimer *clock = nullptr;
    qint64 lastPieceAt = -1; // on `clock`, in microseconds

    QCoro::Task<OllamaModelList> listModels(QUrl) override
    {
        co_return OllamaModelList{OllamaModelList::Status::models, {QStringLiteral("llama3.1:8b")}};
    }
    QCoro::Task<OllamaReply> generate(QUrl, QString, QString, std::function<void(const QString &)> onPiece) override
    {
        const QStringList streamed = pieces;
        const qint64 start = clock->nsecsElapsed() / 1000;
        const qint64 step = std::chrono::microseconds(interval).count();
        QString text;
        qsizetype next = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        while (next < streamed.size()) {
            const qint64 due = start + next * step;
            const qint64 now = clock->nsecsElapsed() / 1000;
            if (due > now) {
                tick.start(int((due - now + 999) / 1000));
                co_await qCoro(tick).waitForTimeout();
            }
            const qint64 sent = clock->nsecsElapsed() / 1000;
            while (next < streamed.size() && start + next * step <= sent) {
                text += streamed.at(next);
                if (onPiece)
                    onPiece(streamed.at(next));
                ++next;
            }
        }
        lastPieceAt = clock->nsecsElapsed() / 1000;
        co_return OllamaReply{OllamaReply::Status::finished, text, {}};
    }
};

// Each line cut into 8 pieces, its line break at the end of the last.
QStringList piecesOf(const QString &text)
{
    QStringList pieces;
    for (const QString &line : text.split(u'\n')) {
        const QString withBreak = line + u'\n';
        const qsizetype size = withBreak.size();
        for (int i = 0; i < 8; ++i) {
            const qsizetype from = size * i / 8;
            const qsizetype to = size * (i + 1) / 8;
            if (to > from)
                pieces.append(withBreak.mid(from, to - from));
        }
    }
    return pieces;
}

void BM_StreamedAnswer(benchmark::State &state)
{
    const QString answer = longSummary(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        QElapsedTimer clock;
        clock.start();
        auto server = std::make_shared<TimedOllamaClient>();
        server->pieces = piecesOf(answer);
        server->clock = &clock;
        ServiceFixture service;
        LLMServiceDependencies deps;
        deps.defaults = service.defaults.get();
        deps.secrets = service.secrets;
        deps.claude = service.claude;
        deps.gemini = service.gemini;
        deps.ollama = server;
        deps.onDevice = service.onDevice;
        LLMService llm(std::move(deps));
        BenchmarkMeeting::StillClock still;
        BenchmarkMeeting::Components components;
        UnavailableSummaryService exporter;
        MeetingManager manager(components, llm, exporter, *service.defaults, still);
        while (!llm.isProviderChoiceMade())
            QCoreApplication::processEvents();
        llm.setSelectedProvider(LLMProvider::ollama);
        manager.setUserNotes(QStringLiteral("Plan, budget and the review."));
        SummaryView pane(manager, llm);
        pane.resize(900, 650);
        pane.show();
        settle(pane);
        const auto *rendered = pane.findChild<MarkdownView *>(QStringLiteral("renderedSummary"));

        // The GUI thread's longest gap between two turns of its event loop.
        qint64 lastTurn = clock.nsecsElapsed() / 1000;
        qint64 longestStall = 0;
        QTimer turns;
        turns.setTimerType(Qt::PreciseTimer);
        QObject::connect(&turns, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed() / 1000;
            longestStall = std::max(longestStall, now - lastTurn);
            lastTurn = now;
        });
        turns.start(1);
        state.ResumeTiming();

        manager.generateSummary();
        qint64 shownAt = -1;
        while (shownAt < 0) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            if (pane.state() == SummaryView::State::summary && rendered->text() == manager.finalSummary()
                && manager.finalSummary().size() >= answer.size() && rendered->isLaidOut()) {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                pane.repaint();
                shownAt = clock.nsecsElapsed() / 1000;
            }
        }
        state.PauseTiming();
        turns.stop();
        state.counters["longestStallMs"] = double(longestStall) / 1000.0;
        state.counters["shownAfterLastPieceMs"] = double(shownAt - server->lastPieceAt) / 1000.0;
        state.counters["pieces"] = double(server->pieces.size());
        state.counters["loadingRowsAfter"] =
            double(pane.findChild<MarkdownView *>(QStringLiteral("streamedSummary"))->rowCount());
        state.ResumeTiming();
    }
}

BENCHMARK(BM_RenderStoredSummary)
    ->ArgNames({"lines"})
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopingAnswer)->ArgNames({"lines"})->Arg(249000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtendLastLine)
    ->ArgNames({"lines"})
    ->Arg(300)
    ->Arg(4000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedAnswer)->ArgNames({"lines"})->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

CORVEL_WIDGETS_BENCHMARK_MAIN()
