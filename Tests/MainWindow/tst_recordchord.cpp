// Ctrl+R typed into the main window through a real X server (a private Xvfb): the chord
// reaches the window's record command and does what the record button says, start, pause
// and resume, and never stops the recording.
#include "MainWindowFixture.h"
#include "TestEnvironment.h"
#include "XvfbDisplay.h"

#include <QAction>

class TestRecordChord : public QObject
{
    Q_OBJECT

public:
    explicit TestRecordChord(XvfbDisplay &x) : m_x(x) {}

private Q_SLOTS:
    void controlRStartsPausesAndResumes()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        MainWindowFixture f;
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
        std::optional<xcb_window_t> window;
        QTRY_VERIFY_WITH_TIMEOUT((window = m_x.findWindow(f.window->windowTitle())).has_value(), 20000);
        QAction *record = f.window->command(QStringLiteral("record"));
        QCOMPARE(record->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));

        const QStringList labels{QStringLiteral("Pause"), QStringLiteral("Resume"), QStringLiteral("Pause")};
        for (qsizetype step = 0; step < labels.size(); ++step) {
            m_x.sendControlChord(*window, 'r');
            QTRY_COMPARE_WITH_TIMEOUT(f.bar().recordButtonLabel(), labels[step], 20000);
            QVERIFY(f.manager().isRecording());
            QCOMPARE(f.manager().isPaused(), step == 1);
            QCOMPARE(record->text(), labels[step]);
        }
    }

private:
    XvfbDisplay &m_x;
};

int main(int argc, char *argv[])
{
    TestEnvironment environment;
    XvfbDisplay x;
    if (!x.startForThisProcess(QStringLiteral(CORVEL_XVFB)))
        return 1;
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRecordChord test(x);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recordchord.moc"
