#include "CorvelMeetingApp.h"
#include "ManagerFixture.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "AppNotifications.h"
#include "CorvelDesignKit/CorvelSplitShell.h"
#include "MainView.h"
#include "MeetingSidebarView.h"
#include "NotesView.h"
#include "TemplateEditorView.h"
#include "SummaryView.h"
#include "StoreFixture.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QMenu>
#include <QSessionManager>

// The entry over fake recording components, summary service and exporter.
struct AppUnderTest
{
    FakeFactory recording;
    FakeSummaryService summary;
    FakeExporter exporter;
    QString error;
    std::unique_ptr<CorvelMeetingApp> app = CorvelMeetingApp::create({recording, summary, exporter}, &error);
};

class TestAppEntry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void closedWindowIsHiddenAndSavesGoOn()
    {
        FakeFactory recording;
        FakeSummaryService summary;
        FakeExporter exporter;
        QString error;
        auto app = CorvelMeetingApp::create({recording, summary, exporter}, &error);
        QVERIFY2(app, qPrintable(error));
        QCOMPARE(app->mainWindow()->size(), QSize(1100, 650));
        app->showMainWindow();
        QPointer<QWidget> window = app->mainWindow();
        window->close();
        QVERIFY(window);
        QVERIFY(!window->isVisible());

        // A recording stopped with no window showing is still saved.
        MeetingManager &manager = app->meetingManager();
        manager.setSelectedEngine(TranscriptionEngine::parakeetV3);
        manager.setAudioSource(AudioSource::microphone);
        manager.startRecording();
        QCoreApplication::processEvents();
        recording.parakeet.deliver(TranscriptSegment::make(QStringLiteral("from the tray"), true));
        QCoreApplication::processEvents();
        manager.stopRecording();
        QTRY_COMPARE(app->modelContainer().mainContext()->fetchAll().size(), 1);
        QVERIFY(!app->modelContainer().mainContext()->hasChanges());
    }

    // Before the desktop session ends the session manager asks every client to save. The
    // logout may still be cancelled, so the recording goes on; the meeting is on disk.
    // (Ahead of the cases that open the summary pane, whose model load runs in the background.)
    void sessionManagerCommitSavesWhileRecordingGoesOn()
    {
        AppUnderTest entry;
        QVERIFY2(entry.app, qPrintable(entry.error));
        MeetingManager &manager = entry.app->meetingManager();
        manager.setSelectedEngine(TranscriptionEngine::parakeetV3);
        manager.setAudioSource(AudioSource::microphone);
        manager.startRecording();
        const QString words = QStringLiteral("said just before logging out");
        entry.recording.parakeet.deliver(TranscriptSegment::make(words, true));
        QTRY_VERIFY_WITH_TIMEOUT(manager.currentTranscript().contains(words), 10000);
        manager.setUserNotes(QStringLiteral("logout notes\n"));

        auto *session = qApp->findChild<QSessionManager *>();
        if (!session)
            QSKIP("this Qt is built without session management");
        Q_EMIT qApp->commitDataRequest(*session);
        QVERIFY(manager.isRecording());

        // As another program reads the file.
        auto reader = openMeetingStore(entry.app->modelContainer().filePath());
        QVERIFY(reader);
        QList<MeetingSession *> saved;
        for (MeetingSession *meeting : reader->mainContext()->fetch<MeetingSession>())
            if (meeting->transcript().contains(words))
                saved.append(meeting);
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved[0]->userNotes(), QStringLiteral("logout notes\n"));
        manager.stopRecording();
    }

    // The main window's slots hold the real sidebar, notes panel and summary pane.
    void mainWindowSlotsAreFilled()
    {
        AppUnderTest entry;
        QVERIFY(entry.app);
        MainView *window = entry.app->mainWindow();
        QVERIFY(qobject_cast<MeetingSidebarView *>(window->shell()->sidebar()));
        QVERIFY(qobject_cast<NotesView *>(window->notesPanel()->content()));
        window->setSelectedTab(ContentTab::summary);
        QVERIFY(qobject_cast<SummaryView *>(window->contentColumn()->tabView()));
    }

    void commandsExist()
    {
        AppUnderTest entry;
        QVERIFY(entry.app);
        auto &app = entry.app;
        QStringList titles;
        QAction *feedback = nullptr;
        for (QAction *action : app->mainWindow()->commandMenu()->actions()) {
            titles.append(action->text());
            if (action->text() == QStringLiteral("Send Feedback…"))
                feedback = action;
        }
        QVERIFY(titles.contains(QStringLiteral("Check for Updates…")));
        QVERIFY(feedback);
        QCOMPARE(feedback->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Question));
        QSignalSpy shown(&AppNotifications::instance(), &AppNotifications::showFeedbackSheet);
        feedback->trigger();
        QCOMPARE(shown.size(), 1);
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestAppEntry)
#include "tst_appentry.moc"
