#include "AppNotifications.h"
#include "CorvelMeetingApp.h"
#include "Feedback/FeedbackSheet.h"
#include "MainView.h"
#include "ManagerFixture.h"
#include "MenuBarView.h"
#include "SettingsView.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QMenu>
#include <QtTest>

// The entry builds the tray menu and the settings window, and opens the feedback sheet over
// the main window when the application-wide command asks for it.
class TestEntryScenes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void scenesAndFeedbackCommand()
    {
        FakeFactory recording;
        FakeSummaryService summary;
        FakeExporter exporter;
        QString error;
        auto app = CorvelMeetingApp::create({recording, summary, exporter}, &error);
        QVERIFY2(app, qPrintable(error));
        QVERIFY(app->menuBarExtra());
        QVERIFY(app->menuBarExtra()->menu());
        QVERIFY(app->settingsWindow());
        app->showSettings();
        QVERIFY(app->settingsWindow()->isVisible());

        // The tray's Open Window finds the main window by its title.
        app->mainWindow()->hide();
        app->menuBarExtra()->openWindowAction()->trigger();
        QVERIFY(app->mainWindow()->isVisible());

        Q_EMIT AppNotifications::instance().showFeedbackSheet();
        QList<FeedbackSheet *> sheets = app->mainWindow()->findChildren<FeedbackSheet *>();
        QCOMPARE(sheets.size(), 1);
        QCOMPARE(sheets[0]->origin(), QStringLiteral("Main Window"));
        Q_EMIT AppNotifications::instance().showFeedbackSheet();
        QCOMPARE(app->mainWindow()->findChildren<FeedbackSheet *>().size(), 1); // no second sheet

        // The diagnostics read the settings store's access states through the entry.
        const QString report = FeedbackService::sammeleDiagnose();
        QVERIFY(report.contains(QStringLiteral("\nMicrophone: ")));
        QVERIFY(report.contains(QStringLiteral("LLM provider: not started")));
        sheets[0]->reject();
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestEntryScenes)
#include "tst_entryscenes.moc"
