// One keystroke in a 50,000-character Markdown note: the key event through the text view,
// the binding's write of the whole text, and the restyle of the whole text that follows a
// pause in typing. Measured on the bare editor and on the notes panel bound to a meeting
// manager, in the middle of the note, with the visible part painted.
//
// Keystrokes alternate between typing a letter and erasing it, so the note keeps its size.

#include "Clock.h"
#include "MeetingManager.h"
#include "NelvoMarkdownEditor.h"
#include "NelvoMarkdownStyling.h"
#include "NelvoTextView.h"
#include "NotesView.h"
#include "UnavailableComponents.h"
#include "UserDefaults.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTextCursor>

#include <benchmark/benchmark.h>

namespace {

constexpr qsizetype kNoteLength = 50000;

// Meeting notes as people write them: headings, bullets, numbered steps, emphasis, code.
QString sampleNote()
{
    const QStringList pieces{
        QStringLiteral("# Weekly planning %1\n"),
        QStringLiteral("## Decisions\n"),
        QStringLiteral("- Ship the **beta** to the pilot group on Friday\n"),
        QStringLiteral("- Keep the *old* importer until `v2.3` is out\n"),
        QStringLiteral("  * ask Dana about the __migration__ window\n"),
        QStringLiteral("1. Draft the release notes\n"),
        QStringLiteral("2. Review the `config.yaml` defaults with ops\n"),
        QStringLiteral("We talked about latency again; the p95 is fine but the tail is not, and nobody "
                       "wants another *quick fix* that stays for a year.\n"),
        QStringLiteral("### Follow-ups\n"),
        QStringLiteral("\n"),
    };
    QString note;
    for (int i = 0; note.size() < kNoteLength; ++i)
        note += pieces[i % pieces.size()].contains(u'%') ? pieces[i % pieces.size()].arg(i) : pieces[i % pieces.size()];
    note.truncate(kNoteLength);
    return note;
}

// Time stands still; the editor's own delay never fires, each iteration restyles itself.
class StillClock final : public Clock
{
public:
    TimePoint now() const override { return {}; }
    QDateTime currentDateTime() const override { return QDateTime::currentDateTime(); }
    std::unique_ptr<Timer> schedule(Duration, std::function<void()>) override { return std::make_unique<Timer>(); }
};

void placeCaretInTheMiddle(NelvoTextView *view)
{
    QTextCursor cursor = view->textCursor();
    cursor.setPosition(int(kNoteLength / 2));
    cursor.movePosition(QTextCursor::EndOfBlock);
    view->setTextCursor(cursor);
    view->ensureCursorVisible();
}

void keystroke(NelvoTextView *view, bool erase)
{
    QKeyEvent press(QEvent::KeyPress, erase ? Qt::Key_Backspace : Qt::Key_X, Qt::NoModifier,
                    erase ? QString() : QStringLiteral("x"));
    QApplication::sendEvent(view, &press);
}

enum class Work { keyOnly, keyAndStyling, keyStylingAndPaint };

void runKeystrokes(benchmark::State &state, NelvoMarkdownEditor &editor, Work work)
{
    NelvoTextView *view = editor.textView();
    placeCaretInTheMiddle(view);
    QApplication::processEvents();
    bool erase = false;
    for (auto _ : state) {
        keystroke(view, erase);
        erase = !erase;
        if (work != Work::keyOnly)
            editor.applyMarkdownStyling();
        if (work == Work::keyStylingAndPaint)
            view->viewport()->repaint();
    }
    state.counters["characters"] = double(editor.text().size());
}

void BM_EditorKeystroke(benchmark::State &state)
{
    StillClock clock;
    NelvoMarkdownEditor editor(clock);
    editor.resize(420, 800);
    editor.show();
    editor.setText(sampleNote());
    QString bound; // what a binding does with every edit: keep the whole text
    QObject::connect(&editor, &NelvoMarkdownEditor::textEdited, [&bound](const QString &text) { bound = text; });
    runKeystrokes(state, editor, Work(state.range(0)));
}
BENCHMARK(BM_EditorKeystroke)
    ->ArgName("work")
    ->Arg(int(Work::keyOnly))
    ->Arg(int(Work::keyAndStyling))
    ->Arg(int(Work::keyStylingAndPaint))
    ->Unit(benchmark::kMillisecond);

// The notes panel over a meeting manager: the edit reaches userNotes (autosave scheduled),
// the panel echoes it back to the editor and recounts the words.
void BM_NotesPanelKeystroke(benchmark::State &state)
{
    QTemporaryDir dir;
    StillClock clock;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    UnavailableRecordingComponents components;
    UnavailableSummaryService summary;
    MeetingManager manager(components, summary, summary, defaults, clock);
    manager.setUserNotes(sampleNote());
    NotesView panel(manager, clock);
    panel.resize(420, 800);
    panel.show();
    runKeystrokes(state, *panel.editor(), Work(state.range(0)));
}
BENCHMARK(BM_NotesPanelKeystroke)
    ->ArgName("work")
    ->Arg(int(Work::keyOnly))
    ->Arg(int(Work::keyStylingAndPaint))
    ->Unit(benchmark::kMillisecond);

// The styling computation alone (patterns over the whole text, runs).
void BM_StyleRuns(benchmark::State &state)
{
    const QString note = sampleNote();
    for (auto _ : state)
        benchmark::DoNotOptimize(NelvoMarkdownStyling::styleRuns(note));
}
BENCHMARK(BM_StyleRuns)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CorvelDesignKit::applyApplicationStyle(app);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
