#include "ManagerStoreFixture.h"
#include "MeetingPersister.h"
#include "MeetingSaveHooks.h"
#include "TestEnvironment.h"

#include <QFile>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <functional>

using namespace std::chrono_literals;

namespace {
struct Stored
{
    QString transcript, notes;
    std::optional<QString> summary;
    double duration = 0;
};
} // namespace

class TestSaveHooks : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<ManagerStoreFixture> m_f;
    std::unique_ptr<MeetingSaveHooks> m_hooks;

    MeetingManager &manager() { return m_f->manager(); }
    ModelContext &context() { return m_f->context(); }

    // What the file holds, read through a second opening of it.
    QHash<QUuid, Stored> storedRows()
    {
        QHash<QUuid, Stored> rows;
        auto reader = openMeetingStore(m_f->path);
        for (MeetingSession *m : reader->mainContext()->fetch<MeetingSession>())
            rows.insert(m->id(), {m->transcript(), m->userNotes(), m->finalSummary(), m->duration()});
        return rows;
    }

    MeetingSession *storedMeeting(const QString &name)
    {
        auto *m = new MeetingSession(name, name + QStringLiteral(" transcript"), name + QStringLiteral(" notes"),
                                     name + QStringLiteral(" summary"), 60);
        context().insert(m);
        return m;
    }

    void makeHooks()
    {
        m_hooks = std::make_unique<MeetingSaveHooks>(manager(), context(), m_f->fixture.clock);
        m_hooks->setEmergencyFolders({emergencyFolder()});
    }

    QString emergencyFolder() const
    {
        return m_dir.filePath(QStringLiteral("emergency-%1-%2").arg(QTest::currentTestFunction(), QTest::currentDataTag()));
    }

    QStringList emergencyFiles() const
    {
        return QDir(emergencyFolder()).entryList({MeetingSaveHooks::kEmergencyFilePrefix + QStringLiteral("*")}, QDir::Files);
    }

    // A run that ends without saving (killed): hooks, manager and the store's working set
    // in memory are gone; the file and the defaults stay. Then the next start.
    void crashAndStartAgain(const std::function<void()> &whileStopped = {})
    {
        m_hooks.reset();
        m_f->fixture.manager.reset();
        m_f->store.reset();
        if (whileStopped)
            whileStopped();
        m_f->store = openMeetingStore(m_f->path);
        QVERIFY(m_f->store);
        m_f->fixture.makeManager();
        makeHooks();
        ManagerFixture::settle();
    }

    void quit() { QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection)); }

    // The coalesced write, due at most kWriteMaxWait after the first change.
    void runDueWrite() { m_f->fixture.clock.advance(MeetingSaveHooks::kWriteMaxWait); }

    // The state a killed run leaves: the backup keys written, no meeting stored.
    void leaveCrashBackup(const QString &notes, const QString &transcript, double duration)
    {
        m_hooks.reset();
        UserDefaults &defaults = *m_f->fixture.defaults;
        QVERIFY(defaults.setString(MeetingManager::kNotesBackupKey, notes));
        QVERIFY(defaults.setString(MeetingManager::kTranscriptBackupKey, transcript));
        QVERIFY(defaults.setDouble(MeetingManager::kDurationBackupKey, duration));
        m_f->fixture.makeManager();
        makeHooks();
    }

    QString markdownPath() const
    {
        return m_dir.filePath(QStringLiteral("%1-%2.md").arg(QTest::currentTestFunction(), QTest::currentDataTag()));
    }

private Q_SLOTS:
    void init()
    {
        m_f = std::make_unique<ManagerStoreFixture>(m_dir, QTest::currentTestFunction());
        QVERIFY(m_f->store);
        makeHooks();
    }

    void cleanup()
    {
        m_hooks.reset();
        m_f.reset();
    }

    void recordingEndSavesAfterTheStop()
    {
        m_f->fixture.startParakeet();
        m_f->fixture.deliver(QStringLiteral("decided to ship"), true);
        manager().stopRecording();
        QVERIFY(context().fetchAll().isEmpty()); // not inside the manager's operation
        ManagerFixture::settle();
        const auto rows = storedRows();
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows.begin()->transcript.contains(QStringLiteral("decided to ship")));
        QVERIFY(manager().currentMeeting());
    }

    void burstOfChangesGivesOneSave()
    {
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        QVERIFY(context().save());
        manager().loadMeeting(a);
        ManagerFixture::settle();
        runDueWrite();
        QSignalSpy saves(&context(), &ModelContext::didSave);
        for (int i = 0; i < 5; ++i)
            manager().setUserNotes(QStringLiteral("typing %1").arg(i));
        manager().setFinalSummary(QStringLiteral("new summary"));
        ManagerFixture::settle();
        QCOMPARE(saves.size(), 0);
        runDueWrite();
        QCOMPARE(saves.size(), 1);
        const Stored stored = storedRows().value(a->id());
        QCOMPARE(stored.notes, QStringLiteral("typing 4"));
        QCOMPARE(stored.summary, std::optional<QString>(QStringLiteral("new summary")));
    }

    void switchingMeetingsNeverCrossesTexts_data()
    {
        QTest::addColumn<bool>("sidebarSavesFirst");
        QTest::newRow("sidebar saves, then opens B") << true;
        QTest::newRow("B opened directly, in the same turn") << false;
    }

    void switchingMeetingsNeverCrossesTexts()
    {
        QFETCH(bool, sidebarSavesFirst);
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        MeetingSession *b = storedMeeting(QStringLiteral("B"));
        QVERIFY(context().save());
        manager().loadMeeting(a);
        ManagerFixture::settle();

        // An edit of A, then B opened in the same turn, before the queued sync runs.
        manager().setUserNotes(QStringLiteral("A edited"));
        if (sidebarSavesFirst)
            MeetingPersister::saveOrCreate(manager(), context());
        manager().loadMeeting(b);
        ManagerFixture::settle();
        runDueWrite();

        // The edit went into A the moment it was made, whether or not anyone saved first.
        const auto rows = storedRows();
        QCOMPARE(rows.value(a->id()).notes, QStringLiteral("A edited"));
        QCOMPARE(rows.value(a->id()).transcript, QStringLiteral("A transcript"));
        QCOMPARE(rows.value(a->id()).summary, std::optional<QString>(QStringLiteral("A summary")));
        QCOMPARE(rows.value(b->id()).notes, QStringLiteral("B notes"));
        QCOMPARE(rows.value(b->id()).transcript, QStringLiteral("B transcript"));
        QCOMPARE(rows.value(b->id()).summary, std::optional<QString>(QStringLiteral("B summary")));
        QCOMPARE(b->userNotes(), QStringLiteral("B notes"));
    }

    void resetForNewMeetingLeavesTheOldOneAlone()
    {
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        QVERIFY(context().save());
        manager().loadMeeting(a);
        ManagerFixture::settle();
        manager().setFinalSummary(QStringLiteral("A summary, edited"));
        MeetingPersister::saveOrCreate(manager(), context()); // the sidebar's new-meeting action
        manager().resetForNewMeeting();
        ManagerFixture::settle();
        const Stored stored = storedRows().value(a->id());
        QCOMPARE(stored.notes, QStringLiteral("A notes"));
        QCOMPARE(stored.transcript, QStringLiteral("A transcript"));
        QCOMPARE(stored.summary, std::optional<QString>(QStringLiteral("A summary, edited")));
        QCOMPARE(a->userNotes(), QStringLiteral("A notes"));
        QCOMPARE(storedRows().size(), 1); // the empty new meeting is not stored
    }

    void quitStopsAndSavesTheRecording()
    {
        m_f->fixture.startParakeet();
        m_f->fixture.deliver(QStringLiteral("last words"), true);
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
        QVERIFY(!manager().isRecording());
        const auto rows = storedRows(); // saved at once, not queued: the loop is ending
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows.begin()->transcript.contains(QStringLiteral("last words")));
    }

    // Typing and streaming write at most once a second, and at least every kWriteMaxWait.
    void steadyChangesAreCoalesced()
    {
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        QVERIFY(context().save());
        manager().loadMeeting(a);
        ManagerFixture::settle();
        runDueWrite();
        QSignalSpy saves(&context(), &ModelContext::didSave);
        QList<double> writeTimes;
        connect(&context(), &ModelContext::didSave, this, [&] { writeTimes.append(m_f->fixture.clock.seconds()); });
        const double start = m_f->fixture.clock.seconds();
        QString notes;
        for (int key = 0; key < 100; ++key) { // ten keys a second for ten seconds
            notes += u'x';
            manager().setUserNotes(notes);
            m_f->fixture.clock.advance(100ms);
        }
        QVERIFY2(saves.size() >= 2 && saves.size() <= 3, qPrintable(QString::number(saves.size())));
        for (qsizetype i = 1; i < writeTimes.size(); ++i)
            QVERIFY(writeTimes[i] - writeTimes[i - 1] >= 1.0);
        QVERIFY(writeTimes.first() - start <= 5.0);
        runDueWrite();
        QCOMPARE(storedRows().value(a->id()).notes, notes);
    }

    // A backup left by a killed run becomes a stored, opened meeting at start, and nothing
    // done next (a new recording, its stop, quitting) loses it.
    void crashBackupBecomesAStoredMeeting()
    {
        leaveCrashBackup(QStringLiteral("agree on the launch date\n"), QStringLiteral("we ship in May"), 42.0);
        ManagerFixture::settle();
        auto rows = storedRows();
        QCOMPARE(rows.size(), 1);
        const Stored recovered = rows.begin().value();
        QCOMPARE(recovered.transcript, QStringLiteral("we ship in May"));
        QCOMPARE(recovered.notes, QStringLiteral("agree on the launch date\n"));
        QCOMPARE(recovered.duration, 42.0);
        QVERIFY(manager().currentMeeting());
        QCOMPARE(manager().currentMeeting()->id(), rows.begin().key());
        QCOMPARE(manager().transcriptSegments().size(), 1); // shown as text
        const UserDefaults &defaults = *m_f->fixture.defaults;
        QVERIFY(!defaults.contains(MeetingManager::kTranscriptBackupKey));
        QVERIFY(!defaults.contains(MeetingManager::kNotesBackupKey));

        m_f->fixture.startParakeet();
        m_f->fixture.deliver(QStringLiteral("a new recording"), true);
        m_f->fixture.clock.advance(10s);
        manager().stopRecording();
        ManagerFixture::settle();
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
        rows = storedRows();
        QCOMPARE(rows.size(), 2);
        bool recoveredKept = false, newStored = false;
        for (const Stored &row : std::as_const(rows)) {
            recoveredKept |= row.transcript == QStringLiteral("we ship in May") && row.duration == 42.0;
            newStored |= row.transcript.contains(QStringLiteral("a new recording"))
                && row.notes == QStringLiteral("agree on the launch date\n");
        }
        QVERIFY(recoveredKept);
        QVERIFY(newStored);
    }

    void crashBackupStaysWhileTheStoreRefusesIt()
    {
        QVERIFY(refuseWrites(m_f->path));
        leaveCrashBackup(QStringLiteral("typed before the crash"), QStringLiteral("heard before the crash"), 7.0);
        ManagerFixture::settle();
        QVERIFY(m_hooks->saveError().has_value());
        QCOMPARE(manager().recordBackups().value(0).transcript,
                 QStringLiteral("heard before the crash"));
        // Every write pending now runs and fails, so only the retry can store it later.
        runDueWrite();
        QVERIFY(m_hooks->saveError().has_value());
        QVERIFY(allowWrites(m_f->path));
        QCOMPARE(storedRows().size(), 0);
        m_f->fixture.clock.advance(MeetingSaveHooks::kRetryInterval);
        QVERIFY(!m_hooks->saveError().has_value());
        QCOMPARE(storedRows().size(), 1);
        QVERIFY(!m_f->fixture.defaults->contains(MeetingManager::kTranscriptBackupKey));
        QVERIFY(!m_f->fixture.defaults->contains(MeetingManager::kRecordBackupKey));
    }

    // A refused write is reported with the store's reason, the meeting stays in memory and
    // pending, and the timer's retry stores it once the store takes writes again.
    void failedWriteIsReportedAndRetried()
    {
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        QVERIFY(context().save());
        manager().loadMeeting(a);
        ManagerFixture::settle();
        runDueWrite();
        QVERIFY(refuseWrites(m_f->path));
        QSignalSpy reported(m_hooks.get(), &MeetingSaveHooks::saveErrorChanged);
        manager().setUserNotes(QStringLiteral("typed while the disk refused"));
        runDueWrite();
        QCOMPARE(reported.size(), 1);
        QVERIFY2(m_hooks->saveError().value_or(QString()).contains(QStringLiteral("refused by test")),
                 qPrintable(m_hooks->saveError().value_or(QString())));
        QVERIFY(context().hasChanges());
        QCOMPARE(a->userNotes(), QStringLiteral("typed while the disk refused"));
        QCOMPARE(storedRows().value(a->id()).notes, QStringLiteral("A notes"));

        m_f->fixture.clock.advance(MeetingSaveHooks::kRetryInterval); // still refused: retried again later
        QVERIFY(m_hooks->saveError().has_value());
        QVERIFY(allowWrites(m_f->path));
        m_f->fixture.clock.advance(MeetingSaveHooks::kRetryInterval);
        QVERIFY(!m_hooks->saveError().has_value());
        QCOMPARE(reported.size(), 2);
        QCOMPARE(storedRows().value(a->id()).notes, QStringLiteral("typed while the disk refused"));
    }

    void quitWithAStoreThatRefuses_data()
    {
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<bool>("storedAfterRetry");
        QTest::addColumn<bool>("markdownWritten");
        using C = MeetingSaveHooks::QuitChoice;
        QTest::newRow("try again, then quit anyway") << QList<int>{int(C::retry), int(C::quitAnyway)} << false << false;
        QTest::newRow("save as Markdown") << QList<int>{int(C::saveAsMarkdown)} << false << true;
        QTest::newRow("try again once the store works") << QList<int>{int(C::retry)} << true << false;
    }

    void quitWithAStoreThatRefuses()
    {
        QFETCH(QList<int>, answers);
        QFETCH(bool, storedAfterRetry);
        QFETCH(bool, markdownWritten);
        QVERIFY(refuseWrites(m_f->path));
        m_f->fixture.startParakeet();
        manager().setUserNotes(QStringLiteral("the note that must not vanish\n"));
        m_f->fixture.deliver(QStringLiteral("words held in memory"), true);

        QStringList errors;
        m_hooks->setQuitQuestion([&](const QString &error) {
            errors.append(error);
            const auto answer = MeetingSaveHooks::QuitChoice(answers.value(errors.size() - 1, int(MeetingSaveHooks::QuitChoice::quitAnyway)));
            if (storedAfterRetry && answer == MeetingSaveHooks::QuitChoice::retry)
                allowWrites(m_f->path);
            return answer;
        });
        m_hooks->setMarkdownFileChooser([this] { return markdownPath(); });
        m_hooks->setQuitAskedByPerson();
        quit();

        QVERIFY(!errors.isEmpty());
        QVERIFY2(errors.first().contains(QStringLiteral("refused by test")), qPrintable(errors.first()));
        QCOMPARE(errors.size(), storedAfterRetry ? 1 : answers.size());
        if (!storedAfterRetry)
            QVERIFY(allowWrites(m_f->path));
        QCOMPARE(storedRows().size(), storedAfterRetry ? 1 : 0);
        QFile markdown(markdownPath());
        QCOMPARE(markdown.exists(), markdownWritten);
        if (markdownWritten) {
            QCOMPARE(markdown.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
            QVERIFY(markdown.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(markdown.readAll());
            QVERIFY(text.contains(QStringLiteral("the note that must not vanish")));
            QVERIFY(text.contains(QStringLiteral("words held in memory")));
        }
    }

    // A quit nobody can answer (a signal, the session's end, a lost display) asks nothing:
    // the store's refusal sends the meeting into an emergency file, which the next start
    // stores and removes only once that save succeeded.
    void unattendedQuitKeepsWhatTheStoreRefused()
    {
        QVERIFY(refuseWrites(m_f->path));
        m_f->fixture.startParakeet();
        manager().setUserNotes(QStringLiteral("the note of a quit nobody answers\n"));
        m_f->fixture.deliver(QStringLiteral("words the store refused"), true);
        int asked = 0;
        m_hooks->setQuitQuestion([&](const QString &) {
            ++asked;
            return MeetingSaveHooks::QuitChoice::quitAnyway;
        });
        quit();
        QCOMPARE(asked, 0);
        const QStringList files = emergencyFiles();
        QCOMPARE(files.size(), 1);
        const QString file = QDir(emergencyFolder()).filePath(files.first());
        QCOMPARE(QFile::permissions(file) & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                               | QFileDevice::WriteUser),
                 QFileDevice::Permissions());
        // The file holds the meeting whole: no crash backup would bring it back a second time.
        QVERIFY(!m_f->fixture.defaults->contains(MeetingManager::kNotesBackupKey));
        QVERIFY(!m_f->fixture.defaults->contains(MeetingManager::kRecordBackupKey));

        // Still refused at the next start: the file stays.
        crashAndStartAgain();
        QCOMPARE(storedRows().size(), 0);
        QCOMPARE(emergencyFiles(), files);
        QVERIFY(allowWrites(m_f->path));
        m_f->fixture.clock.advance(MeetingSaveHooks::kRetryInterval);
        const auto rows = storedRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.begin()->notes, QStringLiteral("the note of a quit nobody answers\n"));
        QCOMPARE(rows.begin()->transcript, QStringLiteral("words the store refused"));
        QVERIFY(emergencyFiles().isEmpty());

        // Stored once: a later start finds nothing more to recover.
        crashAndStartAgain();
        QCOMPARE(storedRows().size(), 1);
    }

    // Run 1 quits unattended while the store refuses; run 2 starts with the store still
    // refusing, recovers the meeting, fails to store it and quits unattended too; run 3, with
    // a working store, recovers both files: the meeting is stored once, with its own id and
    // the date it was made.
    void meetingRecoveredWhileTheStoreRefusesIsStoredOnce()
    {
        QVERIFY(refuseWrites(m_f->path));
        m_f->fixture.startParakeet();
        manager().setUserNotes(QStringLiteral("made in the first run\n"));
        m_f->fixture.deliver(QStringLiteral("heard in the first run"), true);
        quit();
        MeetingSession *made = manager().currentMeeting();
        QVERIFY(made);
        const QUuid id = made->id();
        const QDateTime createdAt = made->createdAt();
        QCOMPARE(emergencyFiles().size(), 1);

        QTest::qWait(20); // a later start is a later time
        crashAndStartAgain();
        QCOMPARE(storedRows().size(), 0);
        quit();
        QCOMPARE(emergencyFiles().size(), 2);

        crashAndStartAgain([&] { QVERIFY(allowWrites(m_f->path)); });
        QVERIFY(emergencyFiles().isEmpty());
        auto reader = openMeetingStore(m_f->path);
        const auto rows = reader->mainContext()->fetch<MeetingSession>();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]->id(), id);
        QCOMPARE(rows[0]->createdAt(), createdAt);
        QCOMPARE(rows[0]->userNotes(), QStringLiteral("made in the first run\n"));
        QCOMPARE(rows[0]->transcript(), QStringLiteral("heard in the first run"));
    }

    // Run 1 quits unattended while the store refuses an edit of A: the emergency file holds
    // it. Run 2, still refused, recovers the file, the user edits A again and the run is
    // killed: the crash backup holds the later edit. Run 3 stores the later edit, and
    // neither the backup nor the file is left.
    void laterCrashBackupWinsOverAnEarlierEmergencyFile()
    {
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        QVERIFY(context().save());
        const QUuid id = a->id();
        QVERIFY(refuseWrites(m_f->path));
        manager().loadMeeting(a);
        manager().setUserNotes(QStringLiteral("typed in the first run"));
        runDueWrite();
        quit();
        QCOMPARE(emergencyFiles().size(), 1);
        QVERIFY(!m_f->fixture.defaults->contains(MeetingManager::kRecordBackupKey));

        crashAndStartAgain();
        MeetingSession *recovered = nullptr;
        for (MeetingSession *meeting : context().fetch<MeetingSession>())
            recovered = meeting->id() == id ? meeting : recovered;
        QVERIFY(recovered);
        QCOMPARE(recovered->userNotes(), QStringLiteral("typed in the first run"));
        manager().loadMeeting(recovered);
        manager().setUserNotes(QStringLiteral("typed in the second run"));
        runDueWrite();
        QCOMPARE(manager().recordBackups().value(0).notes, QStringLiteral("typed in the second run"));

        crashAndStartAgain([&] { QVERIFY(allowWrites(m_f->path)); });
        const auto rows = storedRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.value(id).notes, QStringLiteral("typed in the second run"));
        QVERIFY(!m_f->fixture.defaults->contains(MeetingManager::kRecordBackupKey));
        QVERIFY(emergencyFiles().isEmpty());
    }

    // While the store refuses, the user edits A, opens B and edits it: the crash backup holds
    // both, and a crash loses neither. Each goes from the backup once it is stored.
    void crashAfterSwitchingMeetingsWhileTheStoreRefusesKeepsBothEdits()
    {
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        MeetingSession *b = storedMeeting(QStringLiteral("B"));
        QVERIFY(context().save());
        const QUuid idA = a->id(), idB = b->id();
        QVERIFY(refuseWrites(m_f->path));
        manager().loadMeeting(a);
        manager().setUserNotes(QStringLiteral("A, edited while refused"));
        runDueWrite();
        manager().loadMeeting(b);
        manager().setUserNotes(QStringLiteral("B, edited while refused"));
        runDueWrite();
        QVERIFY(m_hooks->saveError().has_value());
        QHash<QUuid, QString> backedUp;
        for (const MeetingManager::RecordBackup &backup : manager().recordBackups())
            backedUp.insert(backup.id, backup.notes);
        QCOMPARE(backedUp.value(idA), QStringLiteral("A, edited while refused"));
        QCOMPARE(backedUp.value(idB), QStringLiteral("B, edited while refused"));

        crashAndStartAgain([&] { QVERIFY(allowWrites(m_f->path)); });
        const auto rows = storedRows();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.value(idA).notes, QStringLiteral("A, edited while refused"));
        QCOMPARE(rows.value(idA).transcript, QStringLiteral("A transcript"));
        QCOMPARE(rows.value(idB).notes, QStringLiteral("B, edited while refused"));
        QCOMPARE(rows.value(idB).transcript, QStringLiteral("B transcript"));
        QVERIFY(!m_f->fixture.defaults->contains(MeetingManager::kRecordBackupKey));
        // The meeting open at the crash is open again.
        QVERIFY(manager().currentMeeting());
        QCOMPARE(manager().currentMeeting()->id(), idB);
    }

    // A defaults file written by an earlier version holds the backup of the open meeting
    // alone, as one entry: it is restored into its record like a list's.
    void singleBackupOfAnEarlierVersionIsRestored()
    {
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        QVERIFY(context().save());
        const QUuid id = a->id();
        crashAndStartAgain([&] {
            QVERIFY(m_f->fixture.defaults->setString(MeetingManager::kRecordBackupKey,
                                       QStringLiteral("{\"id\":\"%1\",\"notes\":\"typed before the update\","
                                                      "\"transcript\":\"A transcript\",\"duration\":61}")
                                           .arg(id.toString(QUuid::WithoutBraces))));
        });
        const auto rows = storedRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.value(id).notes, QStringLiteral("typed before the update"));
        QCOMPARE(rows.value(id).duration, 61.0);
        QVERIFY(!m_f->fixture.defaults->contains(MeetingManager::kRecordBackupKey));
        QVERIFY(manager().currentMeeting());
        QCOMPARE(manager().currentMeeting()->id(), id);
    }

    // The display goes away while the quit question is up, and the lost-display save calls
    // the quit again from inside it: that call returns at once, after the emergency write,
    // and the first ends without asking again.
    void quitCalledAgainFromItsDialogReturnsAtOnce()
    {
        QVERIFY(refuseWrites(m_f->path));
        manager().setUserNotes(QStringLiteral("typed before the display went away\n"));
        int asked = 0;
        bool nestedReturned = false;
        qsizetype filesAfterNested = 0;
        m_hooks->setQuitQuestion([&](const QString &) {
            ++asked;
            m_hooks->saveAtQuit();
            nestedReturned = m_hooks->isQuitting();
            filesAfterNested = emergencyFiles().size();
            return MeetingSaveHooks::QuitChoice::retry;
        });
        m_hooks->setQuitAskedByPerson();
        quit();
        QVERIFY(nestedReturned);
        QCOMPARE(filesAfterNested, 1);
        QCOMPARE(asked, 1);
        QVERIFY(!m_hooks->isQuitting());
        QCOMPARE(emergencyFiles().size(), 1);
    }

    // While the last save of the open meeting failed, the crash backup holds what was typed
    // since, with the record it belongs to; a crash then loses none of it.
    void crashWhileTheStoreRefusesKeepsWhatWasTyped_data()
    {
        QTest::addColumn<bool>("recordKept");
        QTest::newRow("into its record") << true;
        QTest::newRow("into its record made again, its own is gone") << false;
    }

    void crashWhileTheStoreRefusesKeepsWhatWasTyped()
    {
        QFETCH(bool, recordKept);
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        QVERIFY(context().save());
        const QUuid id = a->id();
        const QDateTime createdAt = a->createdAt();
        manager().loadMeeting(a);
        ManagerFixture::settle();
        runDueWrite();
        QVERIFY(refuseWrites(m_f->path));
        manager().setUserNotes(QStringLiteral("typed after the store began failing"));
        runDueWrite();
        QVERIFY(m_hooks->saveError().has_value());
        QCOMPARE(manager().recordBackups().value(0).notes,
                 QStringLiteral("typed after the store began failing"));

        crashAndStartAgain([&] {
            QVERIFY(allowWrites(m_f->path));
            if (!recordKept)
                QVERIFY(runOnStore(m_f->path, {QStringLiteral("DELETE FROM MeetingSession")}));
        });
        const auto rows = storedRows();
        QCOMPARE(rows.size(), 1);
        // Made again when it is gone, with its own id and date: it is still the same meeting.
        QVERIFY(rows.contains(id));
        QCOMPARE(manager().currentMeeting() ? manager().currentMeeting()->createdAt() : QDateTime(), createdAt);
        QCOMPARE(rows.begin()->notes, QStringLiteral("typed after the store began failing"));
        QCOMPARE(rows.begin()->transcript, QStringLiteral("A transcript"));
        QCOMPARE(rows.begin()->duration, 60.0);
        QVERIFY(!m_f->fixture.defaults->contains(MeetingManager::kRecordBackupKey));
        QVERIFY(manager().currentMeeting());
        QCOMPARE(manager().userNotes(), QStringLiteral("typed after the store began failing"));
    }

    // A backup tool holds the store's write lock while the user types: every save fails
    // soon and is retried, and the GUI thread's timers keep ticking meanwhile.
    void lockedStoreNeverStallsTheGuiThread()
    {
        MeetingSession *a = storedMeeting(QStringLiteral("A"));
        QVERIFY(context().save());
        manager().loadMeeting(a);
        ManagerFixture::settle();
        m_hooks = std::make_unique<MeetingSaveHooks>(manager(), context(), Clock::system());
        m_hooks->setEmergencyFolders({emergencyFolder()});
        QSignalSpy failures(&context(), &ModelContext::saveFailed);
        {
            QSqlDatabase locker = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
            locker.setDatabaseName(m_f->path);
            QVERIFY(locker.open());
            QVERIFY(QSqlQuery(locker).exec(QStringLiteral("BEGIN IMMEDIATE")));

            QElapsedTimer sinceTick;
            qint64 longestGap = 0;
            QTimer ticker;
            connect(&ticker, &QTimer::timeout, this, [&] {
                longestGap = std::max(longestGap, sinceTick.restart());
            });
            QString notes;
            QTimer typist;
            connect(&typist, &QTimer::timeout, this, [&] { manager().setUserNotes(notes += u'a'); });
            QEventLoop loop;
            // Typing without a pause: the coalesced write comes at its longest wait.
            QTimer::singleShot(MeetingSaveHooks::kWriteMaxWait + std::chrono::milliseconds(1500), &loop, &QEventLoop::quit);
            sinceTick.start();
            ticker.start(20);
            typist.start(200);
            loop.exec();
            QVERIFY(failures.size() >= 1);
            // A save waits 50 ms on the lock; SQLite's own default would stall 5 s per try. The
            // bound sits well between, so a busy machine's scheduling gaps do not count.
            QVERIFY2(longestGap < 1000, qPrintable(QStringLiteral("the GUI thread stood still for %1 ms").arg(longestGap)));
            QSqlQuery(locker).exec(QStringLiteral("ROLLBACK"));
            locker.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("locker"));
        QVERIFY(MeetingPersister::saveChanges(manager(), context()));
        QVERIFY(storedRows().value(a->id()).notes.startsWith(QStringLiteral("aaaa")));
    }

    // A recognizer that never finishes: the quit waits its bound, no longer, and stores the
    // meeting with what arrived. No retry of an earlier failure runs during the wait.
    void quitEndsWhenTheLastWordsNeverCome()
    {
        m_f->fixture.startParakeet();
        m_f->fixture.deliver(QStringLiteral("the words before the end"), true);
        QVERIFY(refuseWrites(m_f->path));
        MeetingPersister::saveOrCreate(manager(), context()); // fails: a retry is due
        QVERIFY(m_hooks->saveError().has_value());
        m_f->fixture.factory.parakeet.finishing = true;
        const auto bound = MeetingSaveHooks::kRetryInterval + std::chrono::milliseconds(1000);
        m_hooks->setQuitWaitBound(bound);
        QSignalSpy failures(&context(), &ModelContext::saveFailed);
        bool boundIgnored = false;
        connect(m_hooks.get(), &MeetingSaveHooks::waitingForLastWordsChanged, this, [&] {
            if (!m_hooks->isWaitingForLastWords())
                return;
            QTimer::singleShot(0, this, [&] {
                // Past the retry's time, short of the bound: nothing is tried yet.
                m_f->fixture.clock.advance(MeetingSaveHooks::kRetryInterval + std::chrono::milliseconds(500));
                QCOMPARE(failures.size(), 0);
                QVERIFY(m_hooks->isWaitingForLastWords());
                QVERIFY(allowWrites(m_f->path));
                m_f->fixture.clock.advance(std::chrono::milliseconds(500));
            });
            // Should the wait ignore its bound, this ends it, and the test fails.
            QTimer::singleShot(20000, this, [&] {
                boundIgnored = m_hooks->isWaitingForLastWords();
                m_f->fixture.factory.parakeet.finishing = false;
            });
        });
        quit();
        QVERIFY(!boundIgnored);
        QVERIFY(!m_hooks->isWaitingForLastWords());
        QCOMPARE(failures.size(), 0);
        const auto rows = storedRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.begin()->transcript, QStringLiteral("the words before the end"));
        QVERIFY(!context().hasChanges());
    }

    // A meeting saved while it records (opening another one, New Meeting, the row's save
    // action) stores the running length, and every later sync keeps it current.
    void savedWhileRecordingKeepsTheRunningLength_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("row save action") << QStringLiteral("save");
        QTest::newRow("another meeting opened") << QStringLiteral("open");
        QTest::newRow("new meeting") << QStringLiteral("new");
    }

    void savedWhileRecordingKeepsTheRunningLength()
    {
        QFETCH(QString, action);
        MeetingSession *other = storedMeeting(QStringLiteral("Other"));
        QVERIFY(context().save());
        m_f->fixture.startParakeet();
        m_f->fixture.deliver(QStringLiteral("first words"), true);
        m_f->fixture.clock.advance(30s);
        MeetingPersister::saveOrCreate(manager(), context()); // what each of the three does first
        MeetingSession *recording = manager().currentMeeting();
        QVERIFY(recording);
        QCOMPARE(storedRows().value(recording->id()).duration, 30.0);
        if (action == QStringLiteral("save")) {
            m_f->fixture.clock.advance(10s);
            m_f->fixture.deliver(QStringLiteral("more words"), true);
            runDueWrite();
            // Written a second after the change, with the length of that moment.
            QCOMPARE(storedRows().value(recording->id()).duration, 41.0);
            m_f->fixture.clock.advance(5s);
            manager().stopRecording();
            ManagerFixture::settle();
            QCOMPARE(storedRows().value(recording->id()).duration, manager().recordingDuration());
            QCOMPARE(manager().recordingDuration(), 50.0);
        } else {
            // The switch stops the recording: the record keeps the length it ran to.
            m_f->fixture.clock.advance(12s);
            if (action == QStringLiteral("open"))
                manager().loadMeeting(other);
            else
                manager().resetForNewMeeting();
            runDueWrite();
            QCOMPARE(storedRows().value(recording->id()).duration, 42.0);
        }
        QCOMPARE(storedRows().value(other->id()).duration, 60.0);
    }

    // The summary of A arrives after the user moved on; it is stored into A.
    void lateSummaryIsStoredIntoTheMeetingThatAsked_data()
    {
        QTest::addColumn<QString>("moveOn");
        QTest::addColumn<bool>("storedBefore");
        QTest::newRow("open B") << QStringLiteral("open") << true;
        QTest::newRow("New Meeting") << QStringLiteral("new") << true;
        QTest::newRow("new meeting not yet stored, then open B") << QStringLiteral("open") << false;
        QTest::newRow("start a recording") << QStringLiteral("record") << true;
    }

    void lateSummaryIsStoredIntoTheMeetingThatAsked()
    {
        QFETCH(QString, moveOn);
        QFETCH(bool, storedBefore);
        MeetingSession *b = storedMeeting(QStringLiteral("B"));
        QVERIFY(context().save());
        if (storedBefore) {
            manager().loadMeeting(storedMeeting(QStringLiteral("A")));
            runDueWrite();
        } else {
            manager().setUserNotes(QStringLiteral("A, typed and never saved"));
        }
        m_f->fixture.summary.holdUntilReleased = true;
        m_f->fixture.summary.result = QStringLiteral("# A's summary");
        auto task = manager().generateSummary();
        ManagerFixture::settle();
        // What the sidebar and the menu do before they move on.
        MeetingPersister::saveOrCreate(manager(), context());
        MeetingSession *a = manager().currentMeeting();
        QVERIFY(a);
        if (moveOn == QStringLiteral("open"))
            manager().loadMeeting(b);
        else if (moveOn == QStringLiteral("new"))
            manager().resetForNewMeeting();
        else
            m_f->fixture.startParakeet();
        ManagerFixture::settle();
        m_f->fixture.summary.release();
        QTRY_VERIFY_WITH_TIMEOUT(!manager().isGeneratingSummary(), 10000);
        QCOMPARE(a->finalSummary(), std::optional<QString>(QStringLiteral("# A's summary")));
        if (moveOn == QStringLiteral("record"))
            QCOMPARE(manager().finalSummary(), QString()); // streamed nothing into the new recording
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
        QCOMPARE(storedRows().value(a->id()).summary, std::optional<QString>(QStringLiteral("# A's summary")));
        QCOMPARE(storedRows().value(b->id()).summary, std::optional<QString>(QStringLiteral("B summary")));
    }

    // The recognizer's last chunk lands after the meeting was left; it joins that meeting.
    void lastWordsJoinTheMeetingTheyCameFrom_data()
    {
        QTest::addColumn<QString>("moveOn");
        QTest::newRow("open B") << QStringLiteral("open");
        QTest::newRow("New Meeting") << QStringLiteral("new");
        QTest::newRow("a new recording") << QStringLiteral("record");
    }

    void lastWordsJoinTheMeetingTheyCameFrom()
    {
        QFETCH(QString, moveOn);
        MeetingSession *b = storedMeeting(QStringLiteral("B"));
        QVERIFY(context().save());
        m_f->fixture.startParakeet();
        m_f->fixture.deliver(QStringLiteral("we agreed on"), true);
        m_f->fixture.deliver(QStringLiteral("the launch"), false); // still being recognized
        MeetingPersister::saveOrCreate(manager(), context());
        MeetingSession *a = manager().currentMeeting();
        QVERIFY(a);
        if (moveOn == QStringLiteral("open"))
            manager().loadMeeting(b);
        else if (moveOn == QStringLiteral("new"))
            manager().resetForNewMeeting();
        else {
            manager().stopRecording();
            ManagerFixture::settle();
            m_f->fixture.startParakeet();
        }
        ManagerFixture::settle();
        m_f->fixture.factory.parakeet.deliverDrained(TranscriptSegment::make(QStringLiteral("the launch date in May"), true));
        ManagerFixture::settle();
        runDueWrite();
        const QString stored = storedRows().value(a->id()).transcript;
        QVERIFY2(stored == QStringLiteral("we agreed on the launch date in May"), qPrintable(stored));
        QCOMPARE(storedRows().value(b->id()).transcript, QStringLiteral("B transcript"));
        QVERIFY(!manager().currentTranscript().contains(QStringLiteral("May")));
    }

    // Quit during a recording whose last chunk is still being recognized: the quit waits
    // for it, and the stored meeting ends with those words.
    void quitWaitsForTheLastWords()
    {
        m_f->fixture.startParakeet();
        m_f->fixture.deliver(QStringLiteral("before the end"), true);
        FakeParakeet &parakeet = m_f->fixture.factory.parakeet;
        parakeet.finishing = true;
        // The wait is said while it lasts, and only then.
        std::vector<bool> waitShown;
        connect(m_hooks.get(), &MeetingSaveHooks::waitingForLastWordsChanged, this,
                [&] { waitShown.push_back(m_hooks->isWaitingForLastWords()); });
        // The last words come once the quit says it waits for them.
        connect(m_hooks.get(), &MeetingSaveHooks::waitingForLastWordsChanged, this, [&] {
            if (!m_hooks->isWaitingForLastWords())
                return;
            QCOMPARE(waitShown, std::vector<bool>{true});
            parakeet.deliverDrained(TranscriptSegment::make(QStringLiteral("and the last words"), true));
            parakeet.finishing = false;
        });
        quit();
        QCOMPARE(waitShown, (std::vector<bool>{true, false}));
        const auto rows = storedRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.begin()->transcript, QStringLiteral("before the end and the last words"));
    }

    // Defaults that cannot be written (their folder is a file): the typed note of a new
    // recording goes into the store instead of living in memory only.
    void unwritableBackupStoresTheMeeting()
    {
        m_hooks.reset();
        const QString blocker = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("blocker"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        m_f->fixture.manager.reset(); // it holds the defaults
        m_f->fixture.defaults = std::make_unique<UserDefaults>(blocker + QStringLiteral("/defaults.json"));
        m_f->fixture.makeManager();
        makeHooks();
        m_f->fixture.startParakeet();
        manager().setUserNotes(QStringLiteral("typed with no backup\n"));
        m_f->fixture.clock.advance(MeetingManager::kNotesAutosaveDelay);
        const auto rows = storedRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.begin()->notes, QStringLiteral("typed with no backup\n"));
        QVERIFY(manager().currentMeeting());
        QVERIFY(manager().isRecording());
    }
};

CORVEL_TEST_GUILESS_MAIN(TestSaveHooks)
#include "tst_savehooks.moc"
