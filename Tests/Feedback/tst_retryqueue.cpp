/*
 * Checks the retry queue in two layers. The first class runs PersistentRetryQueue against a
 * scripted executor and looks at the order of attempts, the waits between them, the dead letter
 * and the JSON file. The second runs FeedbackRetryQueue against a local HTTPS server, where the
 * status code decides whether a record is tried again. Waits pass either on a ManualClock that the
 * test advances or through RecordedSleeps, which note the seconds and end at once. Objects that a
 * running coroutine points to, such as the executor, the sleeps and the clock, have to live until
 * the drain has ended.
 */
#include "FeedbackRetryQueue.h"
#include "ManagerFixture.h"
#include "PersistentRetryQueue.h"
#include "TestEnvironment.h"
#include "FeedbackServerStandIn.h"

#include <QCoro/QCoroSignal>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <deque>

#include <sys/stat.h>

namespace {

// Scripted outcomes, one per attempt; when the script runs out every attempt succeeds.
// An outcome may hold the attempt open until release() so a test can act meanwhile.
struct ScriptedExecutor : QObject
{
    Q_OBJECT

public:
    // Without a failure the attempt succeeds, so Outcome{} is a success that does not wait.
    struct Outcome
    {
        std::optional<RetryFailure> failure;
        bool holdOpen = false;
    };
    std::deque<Outcome> script;
    QList<QJsonObject> calls;
    QList<QUuid> entryIds;
    // True while an attempt is held open. A test waits for it before calling release(), because a
    // signal sent when nobody awaits it is lost.
    bool waiting = false;

    PersistentRetryQueue::Executor executor()
    {
        ScriptedExecutor *self = this;
        return [self](QJsonObject operation, QUuid entryId) { return run(self, std::move(operation), entryId); };
    }
    void release() { Q_EMIT released(); }

    // A static coroutine with its arguments by value: they are kept in the coroutine's own frame
    // across the co_await. A lambda coroutine would find its captures in the lambda object, which
    // may be gone by the time it resumes.
    static QCoro::Task<std::optional<RetryFailure>> run(ScriptedExecutor *self, QJsonObject operation, QUuid entryId)
    {
        self->calls.append(operation);
        self->entryIds.append(entryId);
        Outcome outcome = self->script.empty() ? Outcome{} : self->script.front();
        if (!self->script.empty())
            self->script.pop_front();
        if (outcome.holdOpen) {
            self->waiting = true;
            co_await qCoro(self, &ScriptedExecutor::released);
            self->waiting = false;
        }
        co_return outcome.failure;
    }

Q_SIGNALS:
    void released();
};

// The false marks the failure as not permanent, so the queue waits and tries again.
RetryFailure transient()
{
    return RetryFailure{false, QStringLiteral("HTTP 500: down")};
}

QJsonObject op(const QString &name)
{
    return QJsonObject{{QStringLiteral("name"), name}};
}

QStringList names(const QList<QJsonObject> &operations)
{
    QStringList result;
    for (const QJsonObject &o : operations)
        result.append(o.value(QStringLiteral("name")).toString());
    return result;
}

QStringList names(const QList<RetryQueueEntry> &entries)
{
    QStringList result;
    for (const RetryQueueEntry &e : entries)
        result.append(e.operation.value(QStringLiteral("name")).toString());
    return result;
}

// Waits of the queue, recorded and finished at once.
struct RecordedSleeps
{
    QList<double> seconds;

    PersistentRetryQueue::Sleep sleep()
    {
        RecordedSleeps *self = this;
        return [self](double s) { return record(self, s); };
    }
    // Finishes without suspending, so a drain with hours of waits runs through in moments while
    // the list keeps the seconds asked for.
    static QCoro::Task<> record(RecordedSleeps *self, double s)
    {
        self->seconds.append(s);
        co_return;
    }
};

// Returns at once when the queue is not draining. The tests therefore rely on isDraining() being
// true as soon as enqueue() or resume() has started a drain. A false result means the drain was
// still running after 10 s.
bool waitForIdle(PersistentRetryQueue &queue)
{
    return QTest::qWaitFor([&] { return !queue.isDraining(); }, 10000);
}

int fileMode(const QString &path)
{
    struct stat info {};
    // Keeps the nine permission bits. A failed stat gives -1, which no masked mode can equal.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so comparing with "[]" also proves that the
    // queue wrote its empty list and did not just delete the file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // The tests call this before they build the queue, so the folder may not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Builds one entry as the queue stores it, with an upper-case id without braces. The name is
// inserted as it is, so it must not need JSON escaping.
QByteArray storedEntry(const QString &name, int attempts)
{
    return QStringLiteral(R"({"id":"%1","operation":{"name":"%2"},"attempts":%3})")
        .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), name)
        .arg(attempts)
        .toUtf8();
}

FeedbackService::Payload payloadNamed(const QString &text)
{
    FeedbackService::Payload payload;
    payload.text = text;
    payload.userName = QStringLiteral("tovin");
    payload.appVersion = QStringLiteral("1.0 (0)");
    payload.osVersion = QStringLiteral("Linux 6.1.0");
    payload.appModule = QStringLiteral("CorvelMeeting");
    payload.diagnose = QStringLiteral("report");
    return payload;
}

} // namespace

class TestRetryQueue : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The tests of the class share one temporary folder, so each needs a name of its own or it
    // would load another's leftovers.
    QString storePath(const char *name) const { return m_dir.filePath(QStringLiteral("CorvelMeeting/%1.json").arg(name)); }

private Q_SLOTS:
    void waitsGrowOnTheInjectedClock()
    {
        ManualClock clock;
        ScriptedExecutor executor;
        for (int i = 0; i < 20; ++i)
            executor.script.push_back({transient()});
        PersistentRetryQueue queue(storePath("growing"), FeedbackRetryQueue::kBackoff, FeedbackRetryQueue::kMaxAttempts,
                                   PersistentRetryQueue::clockSleep(clock));
        queue.setExecutor(executor.executor());
        queue.enqueue(op("a"));
        QTRY_COMPARE(executor.calls.size(), 1); // the first attempt is immediate

        // Eleven waits lie between twelve attempts, and from the sixth on they stay at 3600 s.
        const QList<double> waits{1, 5, 30, 120, 600, 3600, 3600, 3600, 3600, 3600, 3600};
        double total = 0;
        for (int i = 0; i < waits.size(); ++i) {
            // Stops a hundredth of a second short of each wait, to show that the attempt is not
            // made early; the rest is added below. For the 5 s wait that is 4.99 and then 0.01.
            clock.advance(std::chrono::duration<double>(waits[i] - 0.01));
            QCoreApplication::processEvents();
            QCOMPARE(executor.calls.size(), i + 1);
            // The failure is counted before the wait ends, not when the next attempt starts.
            QCOMPARE(queue.entries().value(0).attempts, i + 1);
            clock.advance(std::chrono::duration<double>(0.01));
            QTRY_COMPARE(executor.calls.size(), i + 2);
            total += waits[i];
        }
        // The first five waits add up to 756, and six waits of 3600 make 21600.
        QCOMPARE(total, 22356.0);
        // The twelfth failure gives the record up: out of the file, into the dead letter.
        QTRY_VERIFY(!queue.isDraining());
        QCOMPARE(queue.pendingCount(), 0);
        QCOMPARE(queue.deadLetterCount(), 1);
        QCOMPARE(queue.deadLetter().value(0).attempts, 12);
        QCOMPARE(readFile(storePath("growing")), QByteArray("[]"));
        QCOMPARE(clock.pendingTimers(), 0);
    }

    void limits_data()
    {
        QTest::addColumn<QList<double>>("backoff");
        QTest::addColumn<int>("maxAttempts");
        QTest::addColumn<int>("failures");
        QTest::addColumn<QList<double>>("expectedWaits");
        QTest::addColumn<int>("expectedCalls");
        QTest::addColumn<int>("expectedDead");

        // Four attempts are allowed and three fail: three waits, then the fourth call succeeds and
        // nothing is given up.
        QTest::newRow("empty backoff waits 1 s") << QList<double>{} << 4 << 3 << QList<double>{1, 1, 1} << 4 << 0;
        // With one attempt allowed, the first failure is also the last, so there is no wait.
        QTest::newRow("max attempts 0 acts as 1") << QList<double>{2} << 0 << 5 << QList<double>{} << 1 << 1;
        QTest::newRow("negative max attempts") << QList<double>{2} << -3 << 5 << QList<double>{} << 1 << 1;
        // Waits follow failures one to four, as 1, 2, 2, 2. The fifth failure reaches the limit
        // and is not followed by a wait.
        QTest::newRow("last wait repeats") << QList<double>{1, 2} << 5 << 9 << QList<double>{1, 2, 2, 2} << 5 << 1;
    }

    void limits()
    {
        QFETCH(QList<double>, backoff);
        QFETCH(int, maxAttempts);
        QFETCH(int, failures);
        QFETCH(QList<double>, expectedWaits);
        QFETCH(int, expectedCalls);
        QFETCH(int, expectedDead);
        RecordedSleeps sleeps;
        ScriptedExecutor executor;
        for (int i = 0; i < failures; ++i)
            executor.script.push_back({transient()});
        PersistentRetryQueue queue(std::nullopt, backoff, maxAttempts, sleeps.sleep());
        queue.setExecutor(executor.executor());
        queue.enqueue(op("a"));
        QVERIFY(waitForIdle(queue));
        QCOMPARE(sleeps.seconds, expectedWaits);
        QCOMPARE(executor.calls.size(), expectedCalls);
        QCOMPARE(queue.deadLetterCount(), expectedDead);
    }

    void permanentFailureIsGivenUpAtOnce()
    {
        RecordedSleeps sleeps;
        ScriptedExecutor executor;
        executor.script.push_back({RetryFailure{true, QStringLiteral("HTTP 422: bad")}});
        PersistentRetryQueue queue(storePath("permanent"), {1}, 12, sleeps.sleep());
        queue.setExecutor(executor.executor());
        queue.enqueue(op("bad"));
        queue.enqueue(op("good"));
        QVERIFY(waitForIdle(queue));
        // A permanent failure at the head neither waits nor holds up the entry behind it.
        QCOMPARE(names(executor.calls), QStringList({"bad", "good"}));
        QCOMPARE(sleeps.seconds, QList<double>{});
        QCOMPARE(names(queue.deadLetter()), QStringList{"bad"});
        QCOMPARE(readFile(storePath("permanent")), QByteArray("[]"));
    }

    void storeFileFormatAndMode()
    {
        const QString path = storePath("format");
        // No executor is set, so the entries stay in the file with zero attempts.
        PersistentRetryQueue queue(path, {1}, 3);
        queue.enqueue(op("one"));
        queue.enqueue(op("two"), QStringLiteral("key"));
        const QJsonArray stored = QJsonDocument::fromJson(readFile(path)).array();
        QCOMPARE(stored.size(), 2);
        const QJsonObject first = stored.at(0).toObject();
        // QJsonObject returns its keys sorted. An entry without a dedup key has no dedupKey field
        // at all, not an empty one.
        QCOMPARE(first.keys(), QStringList({"attempts", "id", "operation"}));
        QCOMPARE(first.value("id").toString(), queue.entries()[0].id.toString(QUuid::WithoutBraces).toUpper());
        // The default of -1 keeps a missing number from passing as 0.
        QCOMPARE(first.value("attempts").toInt(-1), 0);
        QCOMPARE(stored.at(1).toObject().value("dedupKey").toString(), QStringLiteral("key"));
        QCOMPARE(fileMode(path), 0600);

        PersistentRetryQueue reloaded(path, {1}, 3);
        QCOMPARE(reloaded.entries(), queue.entries());
        QVERIFY(!reloaded.isDraining()); // loading starts nothing
    }

    void unreadableFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("contents");
        // The entries around the damaged one are valid, yet none is loaded: one bad entry sets the
        // whole file aside, so nothing is dropped unnoticed.
        QTest::newRow("one entry lacks attempts")
            << "[" + storedEntry("a", 0) + "," + R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","operation":{}})" + ","
                   + storedEntry("c", 1) + "]";
        QTest::newRow("not json") << QByteArray("{{{ not json");
        QTest::newRow("object instead of array") << QByteArray(R"({"id":"x"})");
        QTest::newRow("bad id") << QByteArray(R"([{"id":"nope","operation":{},"attempts":0}])");
        // Attempts have to be a whole number; 0.5 is refused, not cut to 0.
        QTest::newRow("fractional attempts") << "[" + storedEntry("a", 0).replace("\"attempts\":0", "\"attempts\":0.5") + "]";
    }

    void unreadableFileIsKeptAside()
    {
        QFETCH(QByteArray, contents);
        // The row's name is part of the path, so no row meets the file another one left.
        const QString path = m_dir.filePath(QStringLiteral("aside-%1/feedback_queue.json").arg(QTest::currentDataTag()));
        writeFile(path, contents);

        PersistentRetryQueue queue(path, {1}, 3);
        QCOMPARE(queue.pendingCount(), 0);
        QVERIFY(queue.setAsidePath());
        // Kept byte for byte under another name, which frees the path for a new store.
        QCOMPARE(readFile(*queue.setAsidePath()), contents);
        QCOMPARE(fileMode(*queue.setAsidePath()), 0600);
        QVERIFY(!QFile::exists(path));

        queue.enqueue(op("new"));
        QCOMPARE(readFile(*queue.setAsidePath()), contents);
        QCOMPARE(QJsonDocument::fromJson(readFile(path)).array().size(), 1);
    }

    void unopenableStoreIsKeptAside()
    {
        // A folder where the file should be: it exists and cannot be read as a file.
        const QString path = m_dir.filePath(QStringLiteral("folder/feedback_queue.json"));
        // mkpath() makes feedback_queue.json itself a folder, with one entry in it by which the
        // moved folder can be recognised.
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        PersistentRetryQueue queue(path, {1}, 3);
        QCOMPARE(queue.pendingCount(), 0);
        QVERIFY(queue.setAsidePath());
        QVERIFY(QFileInfo(*queue.setAsidePath() + QStringLiteral("/inside")).isDir());
        queue.enqueue(op("new"));
        QCOMPARE(QJsonDocument::fromJson(readFile(path)).array().size(), 1);
    }

    void withoutStoreNothingIsWritten()
    {
        const QString before = qEnvironmentVariable("XDG_DATA_HOME");
        RecordedSleeps sleeps;
        ScriptedExecutor executor;
        executor.script.push_back({transient()});
        PersistentRetryQueue queue(std::nullopt, {1}, 3, sleeps.sleep());
        queue.setExecutor(executor.executor());
        queue.enqueue(op("a"));
        QVERIFY(waitForIdle(queue));
        QCOMPARE(executor.calls.size(), 2);
        // The attempt, the wait and the retry have passed by now, and none of them may have left a
        // file in the data folder.
        QCOMPARE(QDir(before).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    void resumeNeedsAnExecutor()
    {
        const QString path = storePath("resume");
        writeFile(path, "[" + storedEntry("old1", 0) + "," + storedEntry("old2", 2) + "]");
        RecordedSleeps sleeps;
        PersistentRetryQueue queue(path, {1}, 12, sleeps.sleep());
        QCOMPARE(names(queue.entries()), QStringList({"old1", "old2"}));
        QCOMPARE(queue.entries()[1].attempts, 2);
        // With no executor there is nothing to run an entry with, so resume() leaves the queue
        // idle and the entries in place.
        queue.resume();
        QCoreApplication::processEvents();
        QVERIFY(!queue.isDraining());

        ScriptedExecutor executor;
        queue.setExecutor(executor.executor());
        QCoreApplication::processEvents();
        QCOMPARE(executor.calls.size(), 0); // setting the executor starts nothing
        queue.resume();
        QVERIFY(waitForIdle(queue));
        QCOMPARE(names(executor.calls), QStringList({"old1", "old2"}));
        QCOMPARE(readFile(path), QByteArray("[]"));
    }

    void enqueuedDuringBackoffWaitsBehindTheHead()
    {
        ManualClock clock;
        ScriptedExecutor executor;
        executor.script.push_back({transient()});
        PersistentRetryQueue queue(std::nullopt, {10}, 5, PersistentRetryQueue::clockSleep(clock));
        queue.setExecutor(executor.executor());
        queue.enqueue(op("head"));
        QTRY_COMPARE(executor.calls.size(), 1);
        // Arrives while the drain sleeps. It must neither cut the wait short nor run ahead of the
        // entry that is waiting.
        queue.enqueue(op("behind"));
        QCoreApplication::processEvents();
        QCOMPARE(executor.calls.size(), 1);
        QCOMPARE(names(queue.entries()), QStringList({"head", "behind"}));
        clock.advance(std::chrono::seconds(10));
        QVERIFY(waitForIdle(queue));
        QCOMPARE(names(executor.calls), QStringList({"head", "head", "behind"}));
    }

    void keyedReplacementSparesTheRunningEntry_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("success") << false;
        QTest::newRow("failure") << true;
    }

    void keyedReplacementSparesTheRunningEntry()
    {
        QFETCH(bool, fails);
        RecordedSleeps sleeps;
        ScriptedExecutor executor;
        // The true holds the first attempt open, so the replacement arrives in the middle of it.
        executor.script.push_back({fails ? std::optional(transient()) : std::nullopt, true});
        PersistentRetryQueue queue(std::nullopt, {1}, 5, sleeps.sleep());
        queue.setExecutor(executor.executor());
        queue.enqueue(op("running"), QStringLiteral("k"));
        QTRY_VERIFY(executor.waiting);
        // The key is the same, but the first entry is being sent at this moment, so it stays and
        // the new one is added behind it.
        queue.enqueue(op("replacement"), QStringLiteral("k"));
        QCOMPARE(names(queue.entries()), QStringList({"running", "replacement"}));
        executor.release();
        QVERIFY(waitForIdle(queue));
        // A running entry that fails is still tried again before its replacement; the script is
        // empty by then, so that second attempt succeeds.
        if (fails)
            QCOMPARE(names(executor.calls), QStringList({"running", "running", "replacement"}));
        else
            QCOMPARE(names(executor.calls), QStringList({"running", "replacement"}));
        QCOMPARE(queue.deadLetterCount(), 0);
    }

    void headRemovedMeanwhileIsLeftAlone_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("success") << false;
        QTest::newRow("failure") << true;
    }

    void headRemovedMeanwhileIsLeftAlone()
    {
        // A keyed entry replaced while it waits to run is gone when its (older) run ends.
        QFETCH(bool, fails);
        RecordedSleeps sleeps;
        ScriptedExecutor executor;
        executor.script.push_back({std::nullopt, true}); // "blocker" held open
        executor.script.push_back({fails ? std::optional(transient()) : std::nullopt});
        PersistentRetryQueue queue(std::nullopt, {1}, 5, sleeps.sleep());
        queue.setExecutor(executor.executor());
        // The unkeyed blocker occupies the drain, so the keyed entry behind it has not started
        // when it is cancelled.
        queue.enqueue(op("blocker"));
        queue.enqueue(op("keyed"), QStringLiteral("k"));
        QTRY_VERIFY(executor.waiting);
        QCOMPARE(queue.cancel(QStringLiteral("k")), 1);
        QCOMPARE(names(queue.entries()), QStringList{"blocker"});
        executor.release();
        QVERIFY(waitForIdle(queue));
        // The drain has to go on from the entries left at that moment and must not run the
        // cancelled one.
        QCOMPARE(names(executor.calls), QStringList{"blocker"});
        QCOMPARE(queue.pendingCount(), 0);
    }

    void storedAttemptsCount()
    {
        // Eleven failures in an earlier run: the first failure of this run is the twelfth.
        const QString path = storePath("eleven");
        writeFile(path, "[" + storedEntry("tired", 11) + "]");
        RecordedSleeps sleeps;
        ScriptedExecutor executor;
        executor.script.push_back({transient()});
        PersistentRetryQueue queue(path, FeedbackRetryQueue::kBackoff, FeedbackRetryQueue::kMaxAttempts, sleeps.sleep());
        queue.setExecutor(executor.executor());
        queue.resume();
        QVERIFY(waitForIdle(queue));
        QCOMPARE(executor.calls.size(), 1);
        QCOMPARE(queue.deadLetterCount(), 1);
        QCOMPARE(sleeps.seconds, QList<double>{});
        QCOMPARE(readFile(path), QByteArray("[]"));
    }

    // The executor is told the entry's stored id at every attempt, in a later run too.
    void executorSeesTheStoredEntryId()
    {
        const QString path = storePath("entry-id");
        const QUuid stored = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
        writeFile(path, R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","operation":{"name":"kept"},"attempts":2}])");
        RecordedSleeps sleeps;
        ScriptedExecutor executor;
        // Two failures and a success make three calls. The stored count goes from 2 to 4, well
        // below the limit of 12.
        executor.script.push_back({transient()});
        executor.script.push_back({transient()});
        PersistentRetryQueue queue(path, FeedbackRetryQueue::kBackoff, FeedbackRetryQueue::kMaxAttempts, sleeps.sleep());
        queue.setExecutor(executor.executor());
        queue.resume();
        QVERIFY(waitForIdle(queue));
        QCOMPARE(executor.entryIds, QList<QUuid>({stored, stored, stored}));
        QCOMPARE(queue.pendingCount(), 0);
    }
};

// The feedback queue against a loopback HTTPS stand-in for the records endpoint.
class TestFeedbackRetryQueue : public QObject
{
    Q_OBJECT

    FeedbackServerStandIn m_standIn;
    // Refers into m_standIn, which has to be declared first because members are initialised in
    // order of declaration.
    LoopbackHttpServer &m_server = m_standIn.server;
    QTemporaryDir m_dir;

    FeedbackRetryQueue::ServiceFactory factory() const
    {
        // The service is copied into the lambda, and each call returns a copy of it, so the
        // factory does not refer back to the test object.
        const FeedbackService service = m_standIn.trustedService();
        return [service] { return service; };
    }
    QStringList sentTexts() const
    {
        QStringList texts;
        for (const LoopbackHttpServer::Request &r : m_server.requests())
            texts.append(QJsonDocument::fromJson(r.body).object().value("text").toString());
        return texts;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // When this fails, QtTest skips the tests of the class instead of letting them run into
        // their timeouts.
        QVERIFY2(m_standIn.start(&error), qPrintable(error));
    }

    // Runs before each test and each data row. Requests are cleared but routes stay, so a test
    // that sends sets its own route first.
    void init() { m_server.clearRequests(); }

    void defaultStoreFile()
    {
        QCOMPARE(FeedbackRetryQueue::defaultStorePath(),
                 qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/CorvelMeeting/feedback_queue.json"));
    }

    void statusDecidesRetry_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("attempts");
        QTest::newRow("422 is permanent") << 422 << 1;
        QTest::newRow("404 is permanent") << 404 << 1;
        QTest::newRow("500 is retried") << 500 << 12;
        // Unlike the other 4xx rows, 401 counts as passing, and all twelve attempts are made
        // before the record is given up.
        QTest::newRow("401 is retried") << 401 << 12;
    }

    void statusDecidesRetry()
    {
        QFETCH(int, status);
        QFETCH(int, attempts);
        m_server.route("POST", "/api/collections/feedback/records",
                       LoopbackHttpServer::Response::json(R"({"message":"no"})", status));
        const QString path = m_dir.filePath(QStringLiteral("status-%1.json").arg(status));
        RecordedSleeps sleeps;
        FeedbackRetryQueue queue(path, factory(), sleeps.sleep());
        queue.enqueue(payloadNamed(QStringLiteral("hello")));
        // Both kinds of failure end in the dead letter; waiting for that first means the request
        // count below is final.
        QTRY_COMPARE_WITH_TIMEOUT(queue.queue().deadLetterCount(), 1, 20000);
        QCOMPARE(m_server.requests().size(), attempts);
        QCOMPARE(readFile(path), QByteArray("[]"));
    }

    // No server set: no attempt is made or counted, however often the drain runs, and the
    // records go out in order from the first enqueue after a server is set.
    void withoutServerRecordsWait()
    {
        m_server.route("POST", "/api/collections/feedback/records", LoopbackHttpServer::Response::json(R"({"id":"ok"})", 201));
        const QString path = m_dir.filePath(QStringLiteral("no-server.json"));
        // Shared with the factory, so that assigning a new service below changes what the queue
        // gets the next time it asks. The empty address makes an endpoint without a server.
        auto service = std::make_shared<FeedbackService>(FeedbackService::recordsEndpoint(QString()));
        RecordedSleeps sleeps;
        FeedbackRetryQueue queue(path, [service] { return *service; }, sleeps.sleep());
        QVERIFY(!queue.hasServer());
        QStringList texts;
        // Runs 13 times, one more than the limit of 12. If a drain without a server counted as an
        // attempt, the first record would have been given up by the end.
        for (int i = 0; i <= FeedbackRetryQueue::kMaxAttempts; ++i) {
            texts << QStringLiteral("waiting %1").arg(i);
            // Made before enqueue() so that the end of this drain cannot be missed.
            QSignalSpy finished(&queue.queue(), &PersistentRetryQueue::drainFinished);
            queue.enqueue(payloadNamed(texts.last()));
            QVERIFY(finished.wait(10000));
        }
        QCOMPARE(queue.queue().pendingCount(), texts.size());
        QCOMPARE(queue.queue().deadLetterCount(), 0);
        for (const RetryQueueEntry &entry : queue.queue().entries())
            QCOMPARE(entry.attempts, 0);
        QCOMPARE(sleeps.seconds, QList<double>{});
        QCOMPARE(m_server.requests().size(), 0);
        QCOMPARE(QJsonDocument::fromJson(readFile(path)).array().size(), texts.size());

        *service = m_standIn.trustedService();
        QVERIFY(queue.hasServer());
        texts << QStringLiteral("with a server");
        queue.enqueue(payloadNamed(texts.last()));
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requests().size(), texts.size(), 30000);
        QCOMPARE(sentTexts(), texts);
        QTRY_COMPARE(readFile(path), QByteArray("[]"));
    }

    void survivesARestart()
    {
        const QString path = m_dir.filePath(QStringLiteral("restart.json"));
        m_server.route("POST", "/api/collections/feedback/records", LoopbackHttpServer::Response::text("down", 503));
        {
            // The clock lies in the outer scope so that it outlives the queue and still holds its
            // wait.
            ManualClock clock;
            {
                // The first run ends during its wait.
                FeedbackRetryQueue first(path, factory(), PersistentRetryQueue::clockSleep(clock));
                first.enqueue(payloadNamed(QStringLiteral("from the first run")));
                QTRY_COMPARE(m_server.requests().size(), 1);
                // The first run may end once the failure has been counted, because the checks on
                // the file below expect one attempt.
                QTRY_COMPARE(first.queue().entries().value(0).attempts, 1);
            }
            // The wait outlives its queue, as a system timer does: it ends without sending again
            // and releases the drain, which a clock dropped with the wait pending would strand.
            QCOMPARE(clock.pendingTimers(), 1);
            clock.advance(std::chrono::hours(1));
            QCOMPARE(clock.pendingTimers(), 0);
            QCoreApplication::processEvents();
            QCOMPARE(m_server.requests().size(), 1);
        }
        const QJsonArray stored = QJsonDocument::fromJson(readFile(path)).array();
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0].toObject().value("attempts").toInt(), 1);
        QCOMPARE(stored[0].toObject().value("operation").toObject().value("text").toString(),
                 QStringLiteral("from the first run"));

        m_server.clearRequests();
        m_server.route("POST", "/api/collections/feedback/records", LoopbackHttpServer::Response::json(R"({"id":"ok"})", 201));
        RecordedSleeps sleeps;
        FeedbackRetryQueue second(path, factory(), sleeps.sleep());
        QCOMPARE(second.queue().pendingCount(), 1);
        QCoreApplication::processEvents();
        // Nothing is sent before this run's first feedback: no drain was started.
        QVERIFY(!second.queue().isDraining());
        QCOMPARE(m_server.requests().size(), 0);
        // One new record starts the drain, which takes the older one first.
        second.enqueue(payloadNamed(QStringLiteral("from the second run")));
        QTRY_COMPARE(m_server.requests().size(), 2);
        QCOMPARE(sentTexts(), QStringList({"from the first run", "from the second run"}));
        QTRY_COMPARE(readFile(path), QByteArray("[]"));
    }
};

int main(int argc, char *argv[])
{
    TestEnvironment environment;
    // No widgets are used, so a QCoreApplication is enough. The environment is made before it and
    // is destroyed after it.
    QCoreApplication app(argc, argv);
    TestRetryQueue queue;
    TestFeedbackRetryQueue feedback;
    // A single | runs both classes even when the first has failures; with || the second would be
    // skipped. The result is zero when both passed.
    return QTest::qExec(&queue, argc, argv) | QTest::qExec(&feedback, argc, argv);
}

#include "tst_retryqueue.moc"
