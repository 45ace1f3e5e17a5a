// What typing into an open meeting costs the store: 200 keystrokes in the notes of a meeting
// whose transcript holds 200,000 characters, and 200 streamed summary pieces, against a real
// store file. Counted are the store's transactions and the bytes the process handed to
// write() meanwhile (the database, its write-ahead log and the checkpoints, from
// /proc/self/io), the figures that wear a disk and cost battery.
//
// "every change" is a store write per change, as the main window did before its writes were
// coalesced; "coalesced" is the save hooks of the application. Time is simulated: keys come
// at a steady typing pace, the hooks' delays run on a manual clock.
//
// Then, in real time, the longest the GUI thread stands still while another connection
// holds the store's write lock for 20 s and the user types 5 keys a second (the hooks'
// writes and retries all fail meanwhile); the aim is under 100 ms. Run by hand:
//   build/Benchmarks/bench_save_coalescing

#include "Clock.h"
#include "ManualClock.h"
#include "MeetingManager.h"
#include "MeetingPersister.h"
#include "MeetingSaveHooks.h"
#include "MeetingSession.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "UnavailableComponents.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kChanges = 200;
constexpr qsizetype kTranscriptLength = 200000;

qint64 bytesWritten()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

QString longTranscript()
{
    const QString sentence = QStringLiteral("We went through the release plan and agreed on the next steps. ");
    QString text;
    while (text.size() < kTranscriptLength)
        text += sentence;
    text.truncate(kTranscriptLength);
    return text;
}

enum class Writes { everyChange, coalesced };
enum class Changes { keystrokes, summaryPieces };

struct Figures
{
    int transactions = 0;
    qint64 bytes = 0;
};

// A manager over a store in a temporary folder, with a meeting of a long transcript open.
struct OpenMeeting
{
    explicit OpenMeeting(Clock &clock)
        : defaults(dir.filePath(QStringLiteral("defaults.json")))
        , manager(components, summary, summary, defaults, clock)
    {
        QString error;
        store = ModelContainer::open(MeetingSession::schema(), storePath(), &error);
        if (!store) {
            std::fprintf(stderr, "store: %s\n", qPrintable(error));
            std::exit(1);
        }
        meeting = new MeetingSession(QStringLiteral("Release planning"), longTranscript(),
                                     QStringLiteral("# Release planning\n"), std::nullopt, 3600);
        context().insert(meeting);
        context().save();
        manager.loadMeeting(meeting);
    }
    ModelContext &context() { return *store->mainContext(); }
    QString storePath() const { return dir.filePath(QStringLiteral("bench.store")); }

    QTemporaryDir dir;
    UserDefaults defaults;
    UnavailableRecordingComponents components;
    UnavailableSummaryService summary;
    MeetingManager manager;
    std::unique_ptr<ModelContainer> store;
    MeetingSession *meeting = nullptr;
};

Figures measure(Writes writes, Changes changes, std::chrono::milliseconds interval)
{
    ManualClock clock;
    OpenMeeting open(clock);
    MeetingManager &manager = open.manager;
    ModelContext &context = open.context();
    std::unique_ptr<MeetingSaveHooks> hooks;
    if (writes == Writes::coalesced)
        hooks = std::make_unique<MeetingSaveHooks>(manager, context, clock);
    MeetingPersister::syncLoadedMeeting(manager, context);
    clock.advance(std::chrono::seconds(10));

    Figures figures;
    QObject::connect(&context, &ModelContext::didSave, [&figures] { ++figures.transactions; });
    const qint64 before = bytesWritten();
    QString notes = manager.userNotes();
    QString text;
    for (int i = 0; i < kChanges; ++i) {
        if (changes == Changes::keystrokes) {
            notes += i % 20 == 19 ? QChar(u'\n') : QChar(u'a' + i % 26);
            manager.setUserNotes(notes);
        } else {
            text += QStringLiteral("piece %1 ").arg(i);
            manager.setFinalSummary(text);
        }
        if (writes == Writes::everyChange)
            MeetingPersister::syncLoadedMeeting(manager, context);
        QCoreApplication::processEvents();
        clock.advance(interval);
    }
    // The last change reaches the file too.
    clock.advance(MeetingSaveHooks::kWriteMaxWait);
    QCoreApplication::processEvents();
    figures.bytes = bytesWritten() - before;
    hooks.reset();
    return figures;
}

struct Stall
{
    qint64 longestMs = 0;
    int over100Ms = 0; // gaps a user would notice; on a loaded machine the scheduler adds some
    int failedSaves = 0;
};

Stall measureLockedStore(std::chrono::seconds lockedFor)
{
    OpenMeeting open(Clock::system());
    MeetingManager &manager = open.manager;
    ModelContext &context = open.context();
    const QString path = open.storePath();
    MeetingSaveHooks hooks(manager, context, Clock::system());
    hooks.setEmergencyFolders({open.dir.filePath(QStringLiteral("emergency"))});

    Stall stall;
    QObject::connect(&context, &ModelContext::saveFailed, [&stall] { ++stall.failedSaves; });
    {
        QSqlDatabase locker = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
        locker.setDatabaseName(path);
        if (!locker.open() || !QSqlQuery(locker).exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            std::fprintf(stderr, "could not lock the store\n");
            std::exit(1);
        }
        QElapsedTimer sinceTick;
        QTimer ticker;
        constexpr int kTickMs = 5;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 gap = sinceTick.restart() - kTickMs;
            stall.longestMs = std::max(stall.longestMs, gap);
            stall.over100Ms += gap > 100 ? 1 : 0;
        });
        QString notes = manager.userNotes();
        int typed = 0;
        QTimer typist;
        QObject::connect(&typist, &QTimer::timeout, [&] {
            notes += ++typed % 20 == 0 ? QChar(u'\n') : QChar(u'a' + typed % 26);
            manager.setUserNotes(notes);
        });
        QEventLoop loop;
        QTimer::singleShot(lockedFor, &loop, &QEventLoop::quit);
        sinceTick.start();
        ticker.start(kTickMs);
        typist.start(200);
        loop.exec();
        QSqlQuery(locker).exec(QStringLiteral("ROLLBACK"));
        locker.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("locker"));
    return stall;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    struct Case
    {
        const char *name;
        Changes changes;
        std::chrono::milliseconds interval;
    };
    const Case cases[] = {
        {"keystrokes, 5 a second", Changes::keystrokes, std::chrono::milliseconds(200)},
        {"keystrokes, 10 a second", Changes::keystrokes, std::chrono::milliseconds(100)},
        {"summary pieces, 20 a second", Changes::summaryPieces, std::chrono::milliseconds(50)},
    };
    std::printf("%d changes, transcript of %lld characters\n", kChanges, qint64(kTranscriptLength));
    std::printf("%-30s %14s %16s %14s %16s %8s %8s\n", "case", "every: txns", "every: bytes", "coalesced: txns",
                "coalesced: bytes", "txn x", "bytes x");
    for (const Case &c : cases) {
        const Figures every = measure(Writes::everyChange, c.changes, c.interval);
        const Figures coalesced = measure(Writes::coalesced, c.changes, c.interval);
        std::printf("%-30s %14d %16lld %14d %16lld %8.1f %8.1f\n", c.name, every.transactions, every.bytes,
                    coalesced.transactions, coalesced.bytes,
                    double(every.transactions) / std::max(1, coalesced.transactions),
                    double(every.bytes) / double(std::max<qint64>(1, coalesced.bytes)));
    }
    const Stall stall = measureLockedStore(std::chrono::seconds(20));
    std::printf("\nstore locked 20 s, 5 keys a second: longest GUI-thread stall %lld ms (target < 100), "
                "%d stalls over 100 ms, %d saves refused\n",
                stall.longestMs, stall.over100Ms, stall.failedSaves);
    return 0;
}
