/*
 * Tests the meeting store on real files in a temporary folder. A context hands out the objects it
 * already holds, so what reached the disk is checked by reopening the path or by opening a second
 * container on it. Small helpers open stores, run SQL beside an open container and read file
 * modes. Tests that need limits on the whole process, such as refused chmod calls or a read-only
 * mount, fork a child and pass its result back as an exit status, where 2 means the limit could
 * not be set up and the test is skipped.
 */
#include "StoreFixture.h"
#include "TestEnvironment.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <cstddef>
#include <ctime>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Returns null when the store is refused; the reason then goes to *error if the caller passed one.
std::unique_ptr<ModelContainer> openStore(const QString &path, QString *error = nullptr)
{
    return openMeetingStore(path, error);
}

// Plays the part of another program: the SQL reaches the file without going through a container or
// context of the test.
bool runOutside(const QString &path, const QStringList &statements) { return runOnStore(path, statements); }

// Permission bits with setuid, setgid and sticky, or 0xffff when stat() fails. A masked mode is at
// most 07777, so a missing file can never equal an expected mode, and it also fails a test for
// absent group bits, since 0xffff & 0077 is 0077.
unsigned modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0xffffu;
}

// From here on every chmod of this process fails, as on a file system that ignores modes:
// whatever mode a file has, it got when it was made.
bool refuseModeChanges()
{
#if defined(__x86_64__)
    // The filter loads the system call number and compares it three times. A jump counts the
    // instructions to skip after itself, so 3, 2 and 1 all land on the last line, which fails the
    // call with EPERM; without a match the ALLOW line before it is reached. Another comparison put
    // in between would change these distances.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chmod, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmod, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    // The length is a count of instructions, here 6, not of bytes.
    sock_fprog program{sizeof(filter) / sizeof(filter[0]), filter};
    // The order matters: without extra privileges the kernel accepts a filter only after
    // no_new_privs is set. Neither can be undone in a running process, so this belongs in a child
    // that is about to exit.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    // The system call numbers differ between architectures; elsewhere the caller is told that
    // nothing is blocked and skips the test.
    return false;
#endif
}

// Sets TZ for the lifetime of the object.
struct TimeZoneScope
{
    // The old value and whether there was one are both read before TZ is overwritten. tzset() then
    // makes the C library take up the new zone.
    explicit TimeZoneScope(const char *zone)
        : saved(qgetenv("TZ"))
        , hadZone(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        ::tzset();
    }
    ~TimeZoneScope()
    {
        if (hadZone)
            qputenv("TZ", saved);
        else
            qunsetenv("TZ");
        ::tzset();
    }
    QByteArray saved;
    // qgetenv() gives an empty array for an unset TZ as well as for an empty one. This flag tells
    // them apart, so the destructor can remove the variable instead of leaving it empty.
    bool hadZone;
};

// The title also goes into the transcript, so two meetings with different titles differ in both.
// Without a second argument the meeting has no summary, which is not the same as an empty one.
MeetingSession *newMeeting(const QString &title, std::optional<QString> summary = std::nullopt)
{
    return new MeetingSession(title, QStringLiteral("transcript of ") + title, QStringLiteral("# notes\n- a"),
                              std::move(summary), 125.5);
}
} // namespace

// QtTest runs the slots on one object, so m_dir and the files in it outlast a single test.
class TestMeetingStore : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Each test needs a file name of its own here, or it would open what an earlier one left
    // behind.
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // A store in a folder of its own, holding one saved meeting, *kept; null when it failed.
    static std::unique_ptr<ModelContainer> freshStore(const QString &file, MeetingSession **kept)
    {
        // Removes the whole folder that holds the file, not just the file. A path directly in
        // m_dir would take the files of the other tests with it, so callers pass a subfolder.
        QDir(QFileInfo(file).path()).removeRecursively();
        auto container = openStore(file);
        if (!container)
            return nullptr;
        *kept = newMeeting(QStringLiteral("kept"));
        container->mainContext()->insert(*kept);
        // When the save fails, *kept has been set all the same; use it only if the returned
        // container is not null.
        return container->mainContext()->save() ? std::move(container) : nullptr;
    }

private Q_SLOTS:
    void createsFolderAndPrivateFile()
    {
        // Neither "missing" nor "folder" exists yet, so opening has to create both levels.
        const QString file = m_dir.filePath(QStringLiteral("missing/folder/CorvelMeeting.store"));
        auto container = openStore(file);
        QVERIFY(container);
        QVERIFY(QFileInfo::exists(file));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
        QVERIFY(container->mainContext()->fetchAll().isEmpty());
    }

    void defaultPathIsInApplicationSupport()
    {
        // The expected path is built from XDG_DATA_HOME, so the variable must be set for the run.
        // Unset, it reads as an empty string and the expected path would begin at the root.
        QCOMPARE(ModelContainer::defaultStorePath(),
                 qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/CorvelMeeting/CorvelMeeting.store"));
    }

    void valuesSurviveReopen_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("summary");
        QTest::newRow("plain") << QStringLiteral("Weekly sync") << std::optional<QString>(QStringLiteral("## Summary"));
        QTest::newRow("quotes") << QStringLiteral("It's \"done\" `now`") << std::optional<QString>();
        QTest::newRow("sql") << QStringLiteral("x'); DROP TABLE MeetingSession; --") << std::optional<QString>(QStringLiteral("' OR 1=1 --"));
        // The text holds a letter with a separate combining accent, which must not be merged into
        // one character, and a NUL in the middle, after which "tail" must still come back. The
        // summary's "\\n" is a backslash and an n, not a line break.
        QTest::newRow("unicode") << QStringLiteral("Café 会议 🎙️ e\u0301\u0000tail") << std::optional<QString>(QStringLiteral("Zürich \\n ß"));
        // A summary that is present but empty must return as present; storing it like a missing
        // one would fail this row.
        QTest::newRow("empty summary present") << QStringLiteral("") << std::optional<QString>(QStringLiteral(""));
    }

    void valuesSurviveReopen()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, summary);
        const QString file = path(QTest::currentDataTag()) + QStringLiteral(".store");
        QUuid id;
        QDateTime created;
        {
            // The inner scope closes the first container before the second opens, so the values
            // compared below come from the file and not from objects in memory.
            auto container = openStore(file);
            QVERIFY(container);
            auto *meeting = new MeetingSession(text, text + QStringLiteral("\ntranscript"), text, summary, 3723.25);
            container->mainContext()->insert(meeting);
            QVERIFY(container->mainContext()->save());
            // Copied out because the comparison happens after this container, and with it the
            // context holding the meeting, is gone.
            id = meeting->id();
            created = meeting->createdAt();
        }
        auto container = openStore(file);
        QVERIFY(container);
        const auto meetings = container->mainContext()->fetch<MeetingSession>();
        QCOMPARE(meetings.size(), 1);
        MeetingSession *m = meetings.first();
        QCOMPARE(m->id(), id);
        QCOMPARE(m->title(), text);
        QCOMPARE(m->transcript(), text + QStringLiteral("\ntranscript"));
        QCOMPARE(m->userNotes(), text);
        QCOMPARE(m->finalSummary(), summary);
        QCOMPARE(m->createdAt(), created);
        // The meeting was not edited after it was made, so neither saving nor loading may move
        // updatedAt.
        QCOMPARE(m->updatedAt(), created);
        QCOMPARE(m->duration(), 3723.25);
        // The table is still there: the SQL-looking title was data.
        QVERIFY(runOutside(file, {QStringLiteral("SELECT COUNT(*) FROM MeetingSession")}));
    }

    void changesAndDeletionsSurviveReopen()
    {
        const QString file = path("changes.store");
        {
            auto container = openStore(file);
            ModelContext *context = container->mainContext();
            auto *a = newMeeting(QStringLiteral("A"), QStringLiteral("sum"));
            auto *b = newMeeting(QStringLiteral("B"));
            context->insert(a);
            context->insert(b);
            QVERIFY(context->save());
            a->setTitle(QStringLiteral("A renamed"));
            // Taking a summary away is a change like any other: the stored one has to be cleared,
            // not left as it was.
            a->setFinalSummary(std::nullopt);
            // One save now carries an update and a deletion. Until then the removed meeting is
            // only marked, and its object can still be read.
            context->remove(b);
            QVERIFY(b->isDeleted());
            QCOMPARE(b->title(), QStringLiteral("B")); // still a valid object
            QVERIFY(context->save());
        }
        auto container = openStore(file);
        const auto meetings = container->mainContext()->fetch<MeetingSession>();
        QCOMPARE(meetings.size(), 1);
        QCOMPARE(meetings.first()->title(), QStringLiteral("A renamed"));
        QCOMPARE(meetings.first()->finalSummary(), std::optional<QString>());
    }

    void identityAndEquality()
    {
        const QString file = path("identity.store");
        {
            auto container = openStore(file);
            container->mainContext()->insert(newMeeting(QStringLiteral("Same")));
            container->mainContext()->insert(newMeeting(QStringLiteral("Same")));
            QVERIFY(container->mainContext()->save());
        }
        auto container = openStore(file);
        const auto first = container->mainContext()->fetch<MeetingSession>();
        const auto second = container->mainContext()->fetch<MeetingSession>();
        QCOMPARE(first.size(), 2);
        // The lists hold pointers, so this compares addresses: one context has one object for a
        // row, and both fetches return them in the same order.
        QCOMPARE(first, second); // the same objects, not copies
        QVERIFY(*first[0] == *second[0]);
        // Equal values, different records.
        QCOMPARE(first[0]->title(), first[1]->title());
        // Equality follows the record and not its contents, otherwise two meetings with the same
        // title and text would be taken for one.
        QVERIFY(!(*first[0] == *first[1]));
        QVERIFY(qHash(*first[0]) != qHash(*first[1]));

        // Handles of the same row from two openings of the file are equal.
        auto other = openStore(file);
        QVERIFY(other);
        const auto third = other->mainContext()->fetch<MeetingSession>();
        QVERIFY(third[0] != first[0]);
        QVERIFY(*third[0] == *first[0]);

        // A record never inserted equals only itself.
        MeetingSession loose(QStringLiteral("x"), {}, {}, std::nullopt, 0);
        MeetingSession twin(QStringLiteral("x"), {}, {}, std::nullopt, 0);
        QVERIFY(loose == loose);
        QVERIFY(!(loose == twin));
    }

    void trackingAndSignals()
    {
        auto container = openStore(path("tracking.store"));
        ModelContext *context = container->mainContext();
        QSignalSpy inserted(context, &ModelContext::objectInserted);
        QSignalSpy changed(context, &ModelContext::objectChanged);
        QSignalSpy removed(context, &ModelContext::objectRemoved);
        auto *m = newMeeting(QStringLiteral("T"));
        QSignalSpy titleChanged(m, &MeetingSession::titleChanged);
        context->insert(m);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(context->insertedModels(), QList<PersistentModel *>{m});
        QVERIFY(context->save());
        QVERIFY(!context->hasChanges());

        // Setting the value it already has sends no signal and marks nothing, so such a call
        // causes no write.
        m->setTitle(QStringLiteral("T"));
        QCOMPARE(titleChanged.size(), 0);
        QVERIFY(!context->hasChanges());
        m->setTitle(QStringLiteral("T2"));
        QCOMPARE(titleChanged.size(), 1);
        // One in total, so neither the insertion nor the setting of an equal title was reported as
        // a change.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(context->changedModels(), QList<PersistentModel *>{m});
        QCOMPARE(context->fetchAll().size(), 1);

        context->remove(m);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(context->deletedModels(), QList<PersistentModel *>{m});
        // The removal takes the meeting off the changed list: a row about to be deleted needs no
        // update first. It also drops out of fetchAll() before anything is saved.
        QVERIFY(context->changedModels().isEmpty());
        QVERIFY(context->fetchAll().isEmpty());

        // An insertion removed before any save leaves nothing to write.
        auto *draft = newMeeting(QStringLiteral("draft"));
        context->insert(draft);
        context->remove(draft);
        QCOMPARE(context->insertedModels(), QList<PersistentModel *>{});
        // This save still has the earlier removal of m to write; the draft adds nothing to it.
        QVERIFY(context->save());
        QVERIFY(context->fetchAll().isEmpty());
    }

    void failedSaveKeepsChangesPending()
    {
        const QString file = path("failing.store");
        auto container = openStore(file);
        ModelContext *context = container->mainContext();
        auto *kept = newMeeting(QStringLiteral("kept"));
        context->insert(kept);
        QVERIFY(context->save());

        // Another writer makes the table refuse every write.
        QVERIFY(refuseWrites(file));
        // A new meeting and a renamed one are pending together, so the failed save has an
        // insertion and an update to keep.
        auto *fresh = newMeeting(QStringLiteral("fresh"));
        context->insert(fresh);
        kept->setTitle(QStringLiteral("kept, renamed"));
        const StoreResult refused = context->save();
        QVERIFY(!refused);
        QCOMPARE(refused.code, StoreError::writeFailed);
        QVERIFY2(refused.error.contains(QStringLiteral("refused by test")), qPrintable(refused.error));
        // Both lists are as they were before the attempt. Had the save cleared them, the retry
        // below would succeed and write nothing.
        QCOMPARE(context->insertedModels(), QList<PersistentModel *>{fresh});
        QCOMPARE(context->changedModels(), QList<PersistentModel *>{kept});

        // Nothing of the failed transaction reached the file.
        {
            // A second container is needed to look at the file, because the first one's object
            // already carries the new title.
            auto reader = openStore(file);
            const auto rows = reader->mainContext()->fetch<MeetingSession>();
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows.first()->title(), QStringLiteral("kept"));
        }

        QVERIFY(allowWrites(file));
        // The same save again, with no object touched in between: the pending changes alone are
        // enough for the retry.
        QVERIFY(context->save());
        QVERIFY(!context->hasChanges());
        auto reader = openStore(file);
        QStringList titles;
        for (MeetingSession *m : reader->mainContext()->fetch<MeetingSession>())
            titles.append(m->title());
        QCOMPARE(titles, (QStringList{QStringLiteral("kept, renamed"), QStringLiteral("fresh")}));
    }

    // Each row gets one step further than the one before: bytes that are no database, a database
    // without a schema version, one with another version, and one with the accepted version 1.0.0
    // whose table lacks columns. "reason" is a part of the expected message, compared without
    // regard to case.
    void damagedFileRefused_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QStringList>("statements");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not sqlite") << QByteArray("this is not a database, just some text\n").repeated(200)
                                    << QStringList() << QStringLiteral("not a database");
        QTest::newRow("foreign database") << QByteArray() << QStringList{QStringLiteral("CREATE TABLE notes (x TEXT)")}
                                          << QStringLiteral("no schema version");
        QTest::newRow("wrong version")
            << QByteArray()
            << QStringList{QStringLiteral("CREATE TABLE Z_METADATA (key TEXT PRIMARY KEY, value TEXT)"),
                           QStringLiteral("INSERT INTO Z_METADATA VALUES ('schemaVersion', '2.0.0'), ('storeIdentifier', 'x')")}
            << QStringLiteral("2.0.0");
        QTest::newRow("wrong columns")
            << QByteArray()
            << QStringList{QStringLiteral("CREATE TABLE Z_METADATA (key TEXT PRIMARY KEY, value TEXT)"),
                           QStringLiteral("INSERT INTO Z_METADATA VALUES ('schemaVersion', '1.0.0'), ('storeIdentifier', 'x')"),
                           QStringLiteral("CREATE TABLE MeetingSession (Z_PK INTEGER PRIMARY KEY, id TEXT, title TEXT)")}
            << QStringLiteral("does not hold");
    }

    void damagedFileRefused()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QStringList, statements);
        QFETCH(QString, reason);
        const QString file = path(QTest::currentDataTag()) + QStringLiteral(".store");
        // A row has either raw bytes for the file or statements that build a database; empty
        // contents select the statements.
        if (!contents.isEmpty()) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(contents);
        } else {
            QVERIFY(runOutside(file, statements));
        }
        // Taken after the file is finished and just before the attempt, so a difference later can
        // only come from openStore().
        const QByteArray before = [&] { QFile f(file); f.open(QIODevice::ReadOnly); return f.readAll(); }();
        // A mode the store would not give its own file, to see that refusing leaves it be.
        QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0640), 0);
        QString error;
        QVERIFY(!openStore(file, &error));
        QVERIFY2(error.contains(reason, Qt::CaseInsensitive), qPrintable(error));
        // Refusing must not repair, overwrite or even re-permission the user's file.
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        QCOMPARE(modeOf(file), 0640u);
    }

    // Made in a child process whose chmod calls all fail and whose umask takes nothing away:
    // the store's folders and file are private from the moment they exist.
    void storeAndFoldersArePrivateFromTheStart()
    {
        const QString folder = path("private") + QStringLiteral("/new/CorvelMeeting");
        const QString file = folder + QStringLiteral("/CorvelMeeting.store");
        // The umask and the system call filter hold for a whole process, and the filter for good,
        // so they are set in a child and the tests that follow keep their chmod.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::umask(0);
            if (!refuseModeChanges())
                ::_exit(2);
            // Stays open until the end of the child: _exit() runs no destructors, so the store is
            // not closed and its "-wal" file remains for the parent to inspect.
            auto container = openStore(file);
            // The comma operator inserts first and yields the result of the save; with a null
            // container neither is run and the child reports failure.
            const bool saved = container && (container->mainContext()->insert(newMeeting(QStringLiteral("m"))),
                                             container->mainContext()->save().ok());
            ::_exit(saved ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // The exit status means something only after a normal exit; a child killed by a signal
        // fails here.
        QVERIFY(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2)
            QSKIP("this kernel or architecture does not let a process refuse its own chmod calls");
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(modeOf(file), 0600u);
        // Only the bits of group and others are checked. The write-ahead log holds meeting data
        // too, so it must be as closed to them as the store.
        QCOMPARE(modeOf(file + QStringLiteral("-wal")) & 0077u, 0u);
        QCOMPARE(modeOf(folder), 0700u);
        QCOMPARE(modeOf(path("private") + QStringLiteral("/new")), 0700u);
    }

    // Two programs on one file (which the single-instance lock is there to prevent) each
    // insert a meeting: both saves succeed and neither row replaces the other. The second
    // may also try in the moment the first has chosen its keys: the first holds the write
    // lock from its start, so the second waits for its commit and then steers clear.
    void twoWritersNeverShareARowKey_data()
    {
        QTest::addColumn<bool>("secondInside");
        QTest::newRow("one after the other") << false;
        QTest::newRow("the second at the first's chosen keys") << true;
    }

    void twoWritersNeverShareARowKey()
    {
        QFETCH(bool, secondInside);
        const QString file = path(secondInside ? "two-writers-inside.store" : "two-writers.store");
        auto first = openStore(file);
        auto second = openStore(file);
        QVERIFY(first && second);
        auto *a = newMeeting(QStringLiteral("from the first"));
        auto *b = newMeeting(QStringLiteral("from the second"));
        // Both contexts take in a meeting before either has saved, so neither can know of the
        // other's row when it first picks a key.
        first->mainContext()->insert(a);
        second->mainContext()->insert(b);
        bool secondSavedInside = false;
        // The hook runs within the first's save, on this same thread. The first cannot commit
        // until the hook returns, so the second waits for a lock that is not released, gives up,
        // and must report failure instead of writing.
        if (secondInside)
            first->mainContext()->setKeysChosenHook([&] { secondSavedInside = second->mainContext()->save().ok(); });
        StoreResult saved = first->mainContext()->save();
        QVERIFY2(saved, qPrintable(saved.error));
        // Taken off before the first saves again below, or the second's save would be run inside
        // that one too.
        first->mainContext()->setKeysChosenHook({});
        QVERIFY(!secondSavedInside);
        // The meeting that could not be written inside the hook is still pending and goes in now,
        // under a key other than the first's.
        saved = second->mainContext()->save();
        QVERIFY2(saved, qPrintable(saved.error));
        QVERIFY(a->persistentModelID().primaryKey != b->persistentModelID().primaryKey);

        // The first writer's next meeting also steers clear of the second's row.
        auto *c = newMeeting(QStringLiteral("first again"));
        first->mainContext()->insert(c);
        saved = first->mainContext()->save();
        QVERIFY2(saved, qPrintable(saved.error));

        auto reader = openStore(file);
        QStringList titles;
        for (MeetingSession *m : reader->mainContext()->fetch<MeetingSession>())
            titles.append(m->title());
        // The order of the rows depends on the keys they got, so the titles are sorted before the
        // comparison.
        titles.sort();
        QCOMPARE(titles, (QStringList{QStringLiteral("first again"), QStringLiteral("from the first"),
                                      QStringLiteral("from the second")}));
        // A fetch by the first finds the second's row beside its own, each object once.
        QCOMPARE(first->mainContext()->fetch<MeetingSession>().size(), 3);
    }

    // A writer whose unsaved meeting holds a key that another program has just stored
    // reads that row and keeps its own meeting, under a new key.
    void fetchKeepsAnUnsavedMeetingWhoseKeyWasTaken()
    {
        const QString file = path("fetch-collision.store");
        auto first = openStore(file);
        auto second = openStore(file);
        QVERIFY(first && second);
        auto *pending = newMeeting(QStringLiteral("unsaved"));
        first->mainContext()->insert(pending);
        // Saved while the first's meeting is still unsaved, so this row takes the key that the
        // pending one was holding.
        second->mainContext()->insert(newMeeting(QStringLiteral("stored elsewhere")));
        QVERIFY(second->mainContext()->save());

        const auto seen = first->mainContext()->fetch<MeetingSession>();
        QCOMPARE(seen.size(), 2);
        // The list has to contain the very object inserted above, not one filled from the stored
        // row. Matching by key alone would have made one meeting out of two.
        QVERIFY(seen.contains(pending));
        QVERIFY(seen[0]->persistentModelID() != seen[1]->persistentModelID());
        QVERIFY(first->mainContext()->save());
        // Two rows in the file show that the save added the pending meeting and did not overwrite
        // the other program's.
        QCOMPARE(openStore(file)->mainContext()->fetchAll().size(), 2);
    }

    // Stored as UTC, read as local time: 20:30 UTC on 1 March is 10:30 on 2 March at UTC+14.
    void datesReadBackInLocalTime()
    {
        // Declared before the stores, so the old zone comes back only after they are closed, even
        // when a check fails and returns early.
        TimeZoneScope zone("Pacific/Kiritimati");
        const QString file = path("dates.store");
        {
            auto store = openStore(file);
            store->mainContext()->insert(newMeeting(QStringLiteral("late call")));
            QVERIFY(store->mainContext()->save());
        }
        // The times are written as text with SQL, so the test fixes the stored form and does not
        // depend on how the store writes it.
        QVERIFY(runOutside(file, {QStringLiteral("UPDATE MeetingSession SET createdAt = '2026-03-01T20:30:00.000Z', "
                                                 "updatedAt = '2026-03-01T21:00:00.000Z'")}));
        auto store = openStore(file);
        const auto meetings = store->mainContext()->fetch<MeetingSession>();
        QCOMPARE(meetings.size(), 1);
        const QDateTime created = meetings[0]->createdAt();
        QCOMPARE(created.timeSpec(), Qt::LocalTime);
        QCOMPARE(created.date(), QDate(2026, 3, 2));
        QCOMPARE(created.time(), QTime(10, 30));
        // QDateTime compares moments, so a local value equals the UTC one; the date and time
        // checks before this are what prove the conversion.
        QCOMPARE(created, QDateTime(QDate(2026, 3, 1), QTime(20, 30), Qt::UTC));
        QCOMPARE(meetings[0]->updatedAt().timeSpec(), Qt::LocalTime);
        // 21:00 UTC plus 14 hours is 35:00, so 11:00 on the next day.
        QCOMPARE(meetings[0]->updatedAt().time(), QTime(11, 0));
    }

    // A clean-up tool or the user takes the store away while it is open: SQLite would go on
    // writing into the unlinked file. The save says so, and the next one writes at the path.
    void storeTakenAwayIsWrittenAnewAtItsPath_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("folder removed") << QStringLiteral("remove");
        QTest::newRow("file replaced by an older copy") << QStringLiteral("copy");
        QTest::newRow("file replaced by another store") << QStringLiteral("other");
    }

    void storeTakenAwayIsWrittenAnewAtItsPath()
    {
        QFETCH(QString, how);
        const QString folder = path("taken-away-") + how;
        const QString file = folder + QStringLiteral("/CorvelMeeting.store");
        MeetingSession *kept = nullptr;
        auto container = freshStore(file, &kept);
        QVERIFY(container);
        ModelContext *context = container->mainContext();
        const QString copy = path("taken-away-copy.store");
        // The rows share this file name and QFile::copy() does not overwrite, so what an earlier
        // row left has to go first.
        QFile::remove(copy);
        QVERIFY(QFile::copy(file, copy));
        // Saved after the copy was made, so the copy is older and lacks this meeting.
        auto *later = newMeeting(QStringLiteral("saved later"));
        context->insert(later);
        QVERIFY(context->save());

        if (how == QStringLiteral("remove")) {
            QVERIFY(QDir(folder).removeRecursively());
        } else if (how == QStringLiteral("copy")) {
            // rename() puts the copy in place of the existing file in one step, which
            // QFile::rename() refuses to do. The open store keeps its handle on the old file,
            // which no longer has a name.
            QVERIFY(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(file).constData()) == 0);
        } else {
            const QString other = path("taken-away-other.store");
            QFile::remove(other);
            {
                // The scope closes this store before it is moved. SQLite then folds the log back
                // into the main file, so moving that one file takes the meeting along.
                auto foreign = openStore(other);
                QVERIFY(foreign);
                foreign->mainContext()->insert(newMeeting(QStringLiteral("of the other store")));
                QVERIFY(foreign->mainContext()->save());
            }
            QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(file).constData()) == 0);
        }
        // The only change pending from here on; "saved later" was already saved to the file that
        // has gone.
        kept->setTitle(QStringLiteral("kept, renamed"));
        // The first attempt reports the loss and writes nothing, but keeps the change, so the
        // caller learns of it before data goes to a different file.
        StoreResult saved = context->save();
        QVERIFY(!saved);
        QCOMPARE(saved.code, StoreError::fileReplaced);
        QVERIFY2(saved.error.contains(file), qPrintable(saved.error));
        QVERIFY(context->hasChanges());

        // This save opens the path anew and must bring back more than the pending change: without
        // "saved later", which is not marked as changed, the folder-removed and older-copy rows
        // would come up one title short.
        saved = context->save();
        QVERIFY2(saved, qPrintable(saved.error));
        QVERIFY(!context->hasChanges());
        auto reader = openStore(file);
        QVERIFY(reader);
        QStringList titles;
        for (MeetingSession *m : reader->mainContext()->fetch<MeetingSession>())
            titles.append(m->title());
        titles.sort();
        QStringList expected{QStringLiteral("kept, renamed"), QStringLiteral("saved later")};
        // The rows of a store found at the path are kept and ours are added, which makes three
        // titles. With the older copy it stays at two: the meeting it already holds is updated,
        // not added again.
        if (how == QStringLiteral("other"))
            expected.append(QStringLiteral("of the other store"));
        expected.sort();
        QVERIFY2(titles == expected, qPrintable(titles.join(u'|')));
        QCOMPARE(modeOf(file), 0600u);

        // From here on the reopened file is the store: a further change goes there as well.
        later->setTitle(QStringLiteral("saved later, renamed"));
        saved = context->save();
        QVERIFY2(saved, qPrintable(saved.error));
        bool found = false;
        auto again = openStore(file);
        for (MeetingSession *m : again->mainContext()->fetch<MeetingSession>())
            found |= m->title() == QStringLiteral("saved later, renamed");
        QVERIFY(found);
    }

    // A store replaced by a file that is no store: the first save says the file changed, the
    // next finds it cannot open what is there, and both keep every change.
    void replacedByForeignFileFailsToReopen()
    {
        // A folder of its own, because freshStore() empties the folder it is given.
        const QString folder = path("replaced-by-text");
        const QString file = folder + QStringLiteral("/CorvelMeeting.store");
        MeetingSession *kept = nullptr;
        auto container = freshStore(file, &kept);
        QVERIFY(container);
        ModelContext *context = container->mainContext();

        const QString text = folder + QStringLiteral("/notes.txt");
        {
            QFile f(text);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, 'x'));
        }
        // The text file lies in the same folder, so this stays within one file system, where
        // rename() can replace the store directly.
        QVERIFY(::rename(QFile::encodeName(text).constData(), QFile::encodeName(file).constData()) == 0);
        kept->setTitle(QStringLiteral("kept, renamed"));
        StoreResult saved = context->save();
        QCOMPARE(saved.code, StoreError::fileReplaced);
        saved = context->save();
        // A different code from the first attempt: that one noticed the exchange, this one tried
        // to open the new file and was refused.
        QCOMPARE(saved.code, StoreError::openFailed);
        QVERIFY(!saved.error.isEmpty());
        QVERIFY(context->hasChanges());
    }

    // Root writes into any folder whatever its mode: for root the folder is made read-only
    // by a bind mount in a mount namespace of a child's own.
    void unwritableFolderRefused()
    {
        const QString folder = path("readonly");
        QVERIFY(QDir().mkpath(folder));
        // Reading and entering stay allowed, writing does not; this is enough for a user other
        // than root.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        const QByteArray native = QFile::encodeName(folder);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Other users skip these calls. For root the order counts: a mount namespace of its
            // own, then "/" made private so that no mount spreads to the rest of the system, then
            // the folder bound onto itself so that it is a mount point, and last that mount made
            // read-only. If a step fails the child exits with 2.
            if (::geteuid() == 0
                && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                    || ::mount(native.constData(), native.constData(), nullptr, MS_BIND, nullptr) != 0
                    || ::mount(nullptr, native.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
                ::_exit(2);
            QString error;
            const bool opened = bool(openStore(folder + QStringLiteral("/CorvelMeeting.store"), &error));
            ::_exit(opened ? 1 : error.isEmpty() ? 3 : 0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // Restored before the checks, because a failing one returns at once and would leave the
        // folder read-only.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2)
            QSKIP("no mount namespace for root here: the folder cannot be made read-only");
        QCOMPARE(WEXITSTATUS(status), 0); // 1: opened anyway; 3: refused without a reason
        // A refused opening must not leave a half-made store or a log file behind.
        QVERIFY(QDir(folder).entryList(QDir::Files).isEmpty());
    }
};

CORVEL_TEST_GUILESS_MAIN(TestMeetingStore)
#include "tst_meetingstore.moc"
