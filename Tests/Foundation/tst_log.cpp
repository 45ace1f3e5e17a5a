/*
 * Checks what the logging functions hand to Qt's message handler: init() swaps in a handler that
 * records type, category and text, the tests log and compare that record, and cleanup() puts the
 * former handler back.
 */
#include "Log.h"
#include "TestEnvironment.h"

#include <QtTest>

namespace {
QStringList captured;
QtMessageHandler previous = nullptr;
void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The two-string arg() fills both places in one pass, so a marker such as %1 inside the
    // category is not replaced by the message.
    captured << QStringLiteral("%1|%2|%3").arg(int(type)).arg(QString::fromUtf8(context.category), message);
}
} // namespace

class TestLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        captured.clear();
        previous = qInstallMessageHandler(capture);
    }
    void cleanup() { qInstallMessageHandler(previous); }

    void messagesAreVerbatim_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("percent signs") << "100% done %s %d %n %{public}s";
        QTest::newRow("unicode") << "Capture error — Mikrofon nicht verfügbar";
        QTest::newRow("empty") << "";
    }
    void messagesAreVerbatim()
    {
        QFETCH(QString, message);
        Log::error(message);
        QCOMPARE(captured, QStringList{QStringLiteral("%1|com.studiocorvel.CorvelMeeting.app|%2").arg(int(QtCriticalMsg)).arg(message)});
    }

    void debugIsOffUnlessEnabled()
    {
        Log::debug(QStringLiteral("hidden"));
        QVERIFY(captured.isEmpty());
        QLoggingCategory::setFilterRules(QStringLiteral("com.studiocorvel.CorvelMeeting.app.debug=true"));
        Log::debug(QStringLiteral("shown 50%"));
        // Reset before the comparison: a failing QCOMPARE returns at once and would leave debug
        // output on for later tests.
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(captured, QStringList{QStringLiteral("%1|com.studiocorvel.CorvelMeeting.app|shown 50%").arg(int(QtDebugMsg))});
    }
};

CORVEL_TEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
