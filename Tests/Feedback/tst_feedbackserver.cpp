/*
 * Sends feedback through the real retry queue and service, over TLS, into a live PocketBase, then
 * reads the stored records back and compares them with what was sent. The sending side goes
 * through m_front, a relay that can drop answers or stop listening, while m_admin talks to
 * PocketBase directly and so still works when the relay is down. initTestCase() sets up both, and
 * cleanup() puts the relay back in order after each test. Every test marks its texts with a unique
 * marker and uses its own queue file, so records and entries do not mix.
 */
#include "Feedback/FeedbackSheet.h"
#include "FeedbackRetryQueue.h"
#include "ManagerFixture.h"
#include "PocketBaseAdmin.h"
#include "TestEnvironment.h"
#include "TlsRelay.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

// The feedback as the maker's server keeps it: a real PocketBase (started by the test
// command) behind a TLS front on loopback, whose certificate authority this process trusts.
// Each record is read back through PocketBase's own API.

namespace {

// windowPng() and the sheet test both paint with this colour, and the sheet test looks for it in
// the stored screenshot.
const QColor kWindowColour(0x12, 0xab, 0x34);

// The sleep given to queues that should retry at once: it ignores the delay and is finished as
// soon as it is called.
QCoro::Task<> noWait(double)
{
    // Without a co_return this would not be a coroutine, and there would be no task to return.
    co_return;
}

// A text no other test's record holds, so a test finds exactly its own records.
QString uniqueMarker()
{
    // Id128 gives 32 hex digits without braces or dashes, so the marker fits unescaped into the
    // filter of recordsWithText() and serves as a file name.
    return QUuid::createUuid().toString(QUuid::Id128);
}

// The reply address and the screenshot stay unset; tests that want them add them. The dash and the
// line breaks are there to be compared exactly after the trip.
FeedbackService::Payload payloadWithText(const QString &text)
{
    FeedbackService::Payload payload;
    payload.text = text;
    payload.userName = QStringLiteral("tovin");
    payload.appVersion = QStringLiteral("2.1 (57)");
    payload.osVersion = QStringLiteral("Linux 6.1.0 (Debian GNU/Linux 12 (bookworm))");
    payload.appModule = QStringLiteral("CorvelMeeting – Settings");
    payload.diagnose = QStringLiteral("=== CorvelMeeting Diagnostics ===\n\nLLM provider: Ollama");
    return payload;
}

// A PNG of a window of our own, filled with one colour.
QByteArray windowPng(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(kWindowColour);
    QByteArray png;
    // The buffer writes straight into png, so the array is complete once save() returns.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

} // namespace

class TestFeedbackServer : public QObject
{
    Q_OBJECT

    std::optional<PocketBaseAdmin> m_admin;
    std::optional<TestAuthority> m_authority;
    std::unique_ptr<TlsRelay> m_front;
    QTemporaryDir m_dir;
    QString m_skip;

    // The origin is copied at the time of the call, so the returned function does not depend on
    // this object. Its services get no TLS settings of their own, which is why initTestCase()
    // makes the whole process trust the authority.
    FeedbackRetryQueue::ServiceFactory factory() const
    {
        const QString origin = m_front->origin();
        return [origin] { return FeedbackService(FeedbackService::recordsEndpoint(origin)); };
    }

    // Every field as the program was given it, the screenshot byte for byte.
    void compareRecord(const QJsonObject &record, const FeedbackService::Payload &payload)
    {
        // A failing QCOMPARE returns from this helper alone: the test is marked as failed, but its
        // remaining lines still run.
        QCOMPARE(record.value("text").toString(), payload.text);
        QCOMPARE(record.value("user_name").toString(), payload.userName);
        QCOMPARE(record.value("app_version").toString(), payload.appVersion);
        QCOMPARE(record.value("os_version").toString(), payload.osVersion);
        QCOMPARE(record.value("app_module").toString(), payload.appModule);
        QCOMPARE(record.value("diagnose").toString(), payload.diagnose);
        // toString() is empty for a missing field as well as for an empty one, so a payload
        // without an address matches either.
        QCOMPARE(record.value("submitter_email").toString(), payload.submitterEmail.value_or(QString()));
        if (payload.screenshotPNG)
            QCOMPARE(m_admin->file(record, QStringLiteral("screenshot")), *payload.screenshotPNG);
        else
            QCOMPARE(record.value("screenshot").toString(), QString());
    }

private Q_SLOTS:
    // A skip or failure here keeps QtTest from running the tests and cleanup(), so those may use
    // m_admin and m_front without checking them. A missing PocketBase and a refused login both
    // skip the whole class, whereas trouble with the certificate or relay fails it.
    void initTestCase()
    {
        QString why;
        m_admin = PocketBaseAdmin::fromEnvironment(&why);
        if (!m_admin)
            QSKIP(qPrintable(why));
        m_authority = TestAuthority::generate(&why);
        QVERIFY2(m_authority, qPrintable(why));
        m_authority->trustInThisProcess();
        m_front = std::make_unique<TlsRelay>(*m_authority, m_admin->port());
        QVERIFY(m_front->start());
    }

    // Runs after failed tests too. A check that fails midway can leave answers still to be dropped
    // or the relay stopped, and the next test would suffer for it.
    void cleanup()
    {
        m_front->dropAnswers(0);
        if (!m_front->isListening())
            QVERIFY(m_front->restart());
    }

    // Crosses the two options, so the reply address is tried with both body forms that the row
    // names tell apart.
    void recordArrivesAsTyped_data()
    {
        QTest::addColumn<bool>("withAddress");
        QTest::addColumn<bool>("withScreenshot");
        QTest::newRow("json") << false << false;
        QTest::newRow("json with a reply address") << true << false;
        QTest::newRow("multipart") << false << true;
        QTest::newRow("multipart with a reply address") << true << true;
    }

    void recordArrivesAsTyped()
    {
        QFETCH(bool, withAddress);
        QFETCH(bool, withScreenshot);
        const QString marker = uniqueMarker();
        // Leading spaces, a tab, a final line break, quotes, a long dash and an emoji: trimming,
        // bad escaping or a wrong encoding anywhere on the way would make the comparison fail.
        FeedbackService::Payload payload =
            payloadWithText(QStringLiteral("  The clock stops — \"sometimes\" 🙂\n\t") + marker + QStringLiteral("\n"));
        if (withAddress)
            payload.submitterEmail = QStringLiteral("reply@example.org");
        if (withScreenshot)
            payload.screenshotPNG = windowPng(QSize(640, 400));
        FeedbackRetryQueue queue(m_dir.filePath(marker), factory(), noWait);
        queue.enqueue(payload);
        // QTRY keeps the event loop turning while it waits, which the sending needs. The
        // dead-letter check that follows rules out that the queue emptied by giving up.
        QTRY_COMPARE_WITH_TIMEOUT(queue.queue().pendingCount(), 0, 30000);
        QCOMPARE(queue.queue().deadLetterCount(), 0);
        const QList<QJsonObject> records = m_admin->recordsWithText(marker);
        QCOMPARE(records.size(), 1);
        compareRecord(records[0], payload);
    }

    // The sheet's own record, its screenshot a PNG of the window it was opened over.
    void screenshotOfTheWindowArrives()
    {
        QWidget window;
        // The window is filled from its palette, so the capture has one known colour, and the
        // fixed size makes the expected image size known as well.
        window.setAutoFillBackground(true);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, kWindowColour);
        window.setPalette(palette);
        window.setFixedSize(1200, 800);

        FeedbackRetryQueue queue(m_dir.filePath(QStringLiteral("sheet.json")), factory(), noWait);
        std::optional<FeedbackService::Payload> sent;
        ManualClock clock;
        // The callback keeps references to queue and sent, so both are declared before the sheet
        // and outlive it. It stores a copy of the payload, against which the record is compared
        // later.
        FeedbackSheet sheet(QStringLiteral("Main Window"), &window, nullptr,
                            [&queue, &sent](const FeedbackService::Payload &payload) {
                                sent = payload;
                                queue.enqueue(payload);
                                return queue.hasServer();
                            },
                            clock);
        sheet.show();
        const QString marker = uniqueMarker();
        sheet.textEditor()->setPlainText(QStringLiteral("It froze while recording. ") + marker);
        sheet.replyEmailField()->setText(QStringLiteral("reply@example.org"));
        QSignalSpy captured(&sheet, &FeedbackSheet::screenshotCaptured);
        sheet.screenshotToggle()->setChecked(true);
        // The capture may finish inside setChecked(), before wait() could see the signal, so the
        // spy is looked at first. Sending comes after it because the payload is expected to carry
        // the picture.
        QVERIFY(!captured.isEmpty() || captured.wait(30000));
        sheet.sendButton()->click();
        // No events are processed between the click and this check, so the callback has to run
        // within click() itself.
        QVERIFY(sent);
        QVERIFY(sent->screenshotPNG);

        QTRY_COMPARE_WITH_TIMEOUT(queue.queue().pendingCount(), 0, 30000);
        QCOMPARE(queue.queue().deadLetterCount(), 0);
        const QList<QJsonObject> records = m_admin->recordsWithText(marker);
        QCOMPARE(records.size(), 1);
        compareRecord(records[0], *sent);
        const QByteArray stored = m_admin->file(records[0], QStringLiteral("screenshot"));
        // The eight bytes that open every PNG file.
        QVERIFY(stored.startsWith("\x89PNG\r\n\x1a\n"));
        const QImage image = QImage::fromData(stored, "PNG");
        // The picture is in device pixels: at a ratio of 2 it must be 2400 by 1600.
        QCOMPARE(image.size(), QSize(1200, 800) * window.devicePixelRatioF());
        // Two points near opposite corners show that the picture covers the whole window; at a
        // ratio of 1 the second one is (1195, 795).
        QCOMPARE(image.pixelColor(20, 20).rgb(), kWindowColour.rgb());
        QCOMPARE(image.pixelColor(image.width() - 5, image.height() - 5).rgb(), kWindowColour.rgb());
        clock.advance(std::chrono::seconds(2)); // the thank-you pause ends, the sheet closes
    }

    // The server creates the record but its answer is lost, twice: the queue tries again,
    // the server refuses the record id it already has, and that counts as delivered.
    void lostAnswerMakesOneRecord_data()
    {
        QTest::addColumn<bool>("withScreenshot");
        QTest::newRow("json") << false;
        QTest::newRow("multipart") << true;
    }

    void lostAnswerMakesOneRecord()
    {
        QFETCH(bool, withScreenshot);
        const QString marker = uniqueMarker();
        FeedbackService::Payload payload = payloadWithText(QStringLiteral("answer lost ") + marker);
        if (withScreenshot)
            payload.screenshotPNG = windowPng(QSize(320, 200));
        // The relay's counters run on across tests, so the differences are what counts.
        const int relayedBefore = m_front->relayedConnections();
        const int droppedBefore = m_front->droppedAnswers();
        // Set before enqueue(), so that the very first answer is already lost.
        m_front->dropAnswers(2);
        FeedbackRetryQueue queue(m_dir.filePath(marker), factory(), noWait);
        queue.enqueue(payload);
        // The id has to be read while the entry is still waiting, since a delivered entry leaves
        // the queue.
        const QUuid entry = queue.queue().entries().value(0).id;
        QTRY_COMPARE_WITH_TIMEOUT(queue.queue().pendingCount(), 0, 30000);
        QCOMPARE(queue.queue().deadLetterCount(), 0);
        QCOMPARE(m_front->droppedAnswers() - droppedBefore, 2);
        // Three connections: two whose answers were dropped and a third whose answer got through.
        QCOMPARE(m_front->relayedConnections() - relayedBefore, 3);

        const QList<QJsonObject> records = m_admin->recordsWithText(marker);
        QCOMPARE(records.size(), 1);
        // The record id is derived from the queue entry's id, so every try carries the same one
        // and PocketBase can refuse the repeat.
        QCOMPARE(records[0].value("id").toString(), FeedbackService::recordIdFor(entry));
        compareRecord(records[0], payload);
    }

    // Records written while the server is unreachable wait in the file through a restart of
    // the program and arrive once each, in order, when it is back.
    void outageAcrossARestart()
    {
        // Both queues use this path; the file is what carries the entries from the first to the
        // second.
        const QString path = m_dir.filePath(QStringLiteral("outage.json"));
        const QString marker = uniqueMarker();
        const QStringList texts{QStringLiteral("first during the outage ") + marker,
                                QStringLiteral("second during the outage ") + marker,
                                QStringLiteral("after the restart ") + marker};
        m_front->stop();
        {
            // Lives in the outer block because the first queue's wait still refers to it after
            // that queue is gone.
            ManualClock clock;
            {
                FeedbackRetryQueue first(path, factory(), PersistentRetryQueue::clockSleep(clock));
                first.enqueue(payloadWithText(texts[0]));
                first.enqueue(payloadWithText(texts[1]));
                // The manual clock stands still, so after one failed try the queue stays in its
                // wait and the count can be checked as exactly 1.
                QTRY_COMPARE_WITH_TIMEOUT(first.queue().entries().value(0).attempts, 1, 30000);
                QCOMPARE(first.queue().pendingCount(), 2);
            }
            clock.advance(std::chrono::hours(1)); // the wait outlives its queue and ends without sending
        }
        // Asked of PocketBase directly, so the stopped relay does not get in the way of this
        // check.
        QVERIFY(m_admin->recordsWithText(marker).isEmpty());

        // The relay must be back before the second queue starts: with noWait, failed tries would
        // follow each other without a pause.
        QVERIFY(m_front->restart());
        FeedbackRetryQueue second(path, factory(), noWait);
        // Checked before any event is processed, so this is what the constructor read from the
        // file.
        QCOMPARE(second.queue().pendingCount(), 2);
        second.enqueue(payloadWithText(texts[2]));
        QTRY_COMPARE_WITH_TIMEOUT(second.queue().pendingCount(), 0, 30000);
        QCOMPARE(second.queue().deadLetterCount(), 0);

        const QList<QJsonObject> records = m_admin->recordsWithText(marker);
        QStringList arrived;
        for (const QJsonObject &record : records)
            arrived.append(record.value("text").toString());
        // recordsWithText() returns records in the order they were created, so this one comparison
        // covers lost, doubled and reordered texts.
        QCOMPARE(arrived, texts);
    }
};

// The moc file is included below because the Q_OBJECT class is defined in this .cpp and not in a
// header.
CORVEL_TEST_WIDGETS_MAIN(TestFeedbackServer)
#include "tst_feedbackserver.moc"
