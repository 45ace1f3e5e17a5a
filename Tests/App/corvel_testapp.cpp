// The application entry over fake recording components, driven by environment variables:
//   CORVEL_TEST_RECORD=<text>  start a recording whose transcript is <text>, then print "recording"
//   CORVEL_TEST_CLOSE=1        close the main window once launched
// It always prints "ready meetings=<stored count>" after launch, and "activated" when another
// start asks it to come forward.
#include "CorvelMeetingApp.h"
#include "ManagerFixture.h"
#include "MeetingManager.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "MainView.h"

#include <QApplication>

#include <cstdio>

namespace {
void say(const QString &line)
{
    std::printf("%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

class ShowWatcher final : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            say(QStringLiteral("activated"));
        return QObject::eventFilter(watched, event);
    }
};
} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    FakeFactory recording;
    FakeSummaryService summary;
    FakeExporter exporter;
    return CorvelMeetingApp::run({recording, summary, exporter}, [&recording](CorvelMeetingApp &app) {
        const int stored = int(app.modelContainer().mainContext()->fetchAll().size());
        say(QStringLiteral("ready meetings=%1").arg(stored));

        MainView *window = app.mainWindow();
        window->hide();
        window->installEventFilter(new ShowWatcher(window));

        const QString text = qEnvironmentVariable("CORVEL_TEST_RECORD");
        if (!text.isEmpty()) {
            MeetingManager &manager = app.meetingManager();
            manager.setSelectedEngine(TranscriptionEngine::parakeetV3);
            manager.setAudioSource(AudioSource::microphone);
            manager.startRecording();
            QTimer::singleShot(0, &manager, [&recording, &manager, text] {
                recording.parakeet.deliver(TranscriptSegment::make(text, true));
                QTimer::singleShot(50, &manager, [&manager] {
                    say(manager.isRecording() ? QStringLiteral("recording transcript=") + manager.currentTranscript()
                                              : QStringLiteral("not recording"));
                });
            });
        }
        if (qEnvironmentVariableIntValue("CORVEL_TEST_CLOSE") == 1) {
            window->show();
            QTimer::singleShot(0, window, [window] { window->close(); });
        }
    });
}
