/*
 * Each case fills a MeetingManager through its setters or a scripted recording, calls
 * MeetingPersister with the store's context, and then opens the same store file a second time to
 * compare what it holds. That second reading shows that values reached the file and not just the
 * context in memory. The fixture and the reader are shared by the helpers and test slots; init()
 * builds a new fixture before each run and cleanup() drops both. Failure cases switch the store to
 * refusing writes and back around the same calls.
 */
#include "ManagerStoreFixture.h"
#include "MeetingPersister.h"
#include "TestEnvironment.h"

#include <QRegularExpression>

namespace {
// Of the parts of this time, only the minute contains 41, so finding "41" in a date title shows
// that the minute was printed.
const QDateTime kNow(QDate(2026, 3, 2), QTime(9, 41));

QString repeated(const QString &unit, int count) { return unit.repeated(count); }

// Call it before the save that fails, once for each expected failure: one call covers one message,
// and Qt Test fails the test if that message never comes.
void expectSaveFailureLog()
{
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^MeetingPersister save failed: .*refused by test")));
}
} // namespace

class TestMeetingPersister : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared after m_dir, so it is destroyed before the directory that holds its store file.
    std::unique_ptr<ManagerStoreFixture> m_f;

    MeetingManager &manager() { return m_f->manager(); }
    ModelContext &context() { return m_f->context(); }
    UserDefaults &defaults() { return *m_f->fixture.defaults; }

    // A recording whose transcript is text, stopped, with the crash backup written.
    void record(const QString &text)
    {
        m_f->fixture.startParakeet();
        m_f->fixture.deliver(text, true);
        m_f->fixture.clock.advance(std::chrono::seconds(6)); // lets the transcript backup run
        manager().stopRecording();
        ManagerFixture::settle();
    }

    // The rows are raw pointers fetched from m_reader's context, so the reader is a member that
    // outlives this call. Use the rows before the next call or reset replaces it. A store that
    // can't be opened gives an empty list.
    QList<MeetingSession *> reopenedRows()
    {
        m_reader = openMeetingStore(m_f->path);
        return m_reader ? m_reader->mainContext()->fetch<MeetingSession>() : QList<MeetingSession *>{};
    }
    std::unique_ptr<ModelContainer> m_reader;

private Q_SLOTS:
    void init()
    {
        m_f = std::make_unique<ManagerStoreFixture>(m_dir, QTest::currentTestFunction());
        QVERIFY(m_f->store);
    }

    void cleanup()
    {
        // The second opening closes before the fixture's own. Qt Test also runs this after a
        // failed check, so a case that returns early leaves no reader behind.
        m_reader.reset();
        m_f.reset();
    }

    void titleRule_data()
    {
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("title"); // empty: the date title
        // One visible character made of two QChars, which tells a limit counted in graphemes from
        // one counted in QString length.
        const QString combining = QStringLiteral("e\u0301");
        QTest::newRow("heading and words") << QStringLiteral("# Weekly sync\n- item\n- more") << QStringLiteral("Weekly sync");
        QTest::newRow("marks glued to word") << QStringLiteral("###Budget") << QStringLiteral("Budget");
        QTest::newRow("blanks around") << QStringLiteral("  \n  ##   Plan  \t\nrest") << QStringLiteral("Plan");
        QTest::newRow("plain first line") << QStringLiteral("Call with Ana\nnotes") << QStringLiteral("Call with Ana");
        QTest::newRow("inner hash kept") << QStringLiteral("Issue #12 review") << QStringLiteral("Issue #12 review");
        // This title has a length of 100 QChars but counts as 50, so it is kept whole. One
        // grapheme more gives the date title, not a shortened text.
        QTest::newRow("50 graphemes with marks") << repeated(combining, 50) << repeated(combining, 50);
        QTest::newRow("51 graphemes with marks") << repeated(combining, 51) << QString();
        // The limit applies after the heading mark is removed: the line has 52 characters, the
        // title 50.
        QTest::newRow("50 ascii after heading") << QStringLiteral("# ") + repeated(QStringLiteral("a"), 50)
                                                << repeated(QStringLiteral("a"), 50);
        QTest::newRow("51 ascii") << repeated(QStringLiteral("a"), 51) << QString();
        QTest::newRow("only hashes") << QStringLiteral("####") << QString();
        QTest::newRow("only blanks") << QStringLiteral("   \n\t ") << QString();
        // The first line that isn't blank decides alone. Once its hashes are gone nothing is left,
        // and the search doesn't move on to line two.
        QTest::newRow("hashes then words on line two") << QStringLiteral("##\nReal title") << QString();
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("CR LF line break") << QStringLiteral("Title\r\nrest") << QStringLiteral("Title");
        QTest::newRow("line separator") << QStringLiteral("Title\u2028rest") << QStringLiteral("Title");
    }

    void titleRule()
    {
        QFETCH(QString, notes);
        QFETCH(QString, title);
        const QString expected = title.isEmpty() ? MeetingPersister::dateTitle(kNow) : title;
        QCOMPARE(MeetingPersister::titleForNotes(notes, kNow), expected);
        // The expected date title comes from the function under test, so these two checks are what
        // pin its wording.
        QVERIFY(MeetingPersister::dateTitle(kNow).startsWith(QStringLiteral("Meeting ")));
        QVERIFY(MeetingPersister::dateTitle(kNow).contains(QStringLiteral("41")));
    }

    void createThenSyncReachesTheFile()
    {
        record(QStringLiteral("hello world"));
        // The backup has to exist here, or finding it gone after the save would prove nothing.
        QVERIFY(defaults().contains(MeetingManager::kTranscriptBackupKey));
        const double duration = manager().recordingDuration();
        manager().setUserNotes(QStringLiteral("# Kickoff\n- budget"));
        manager().setFinalSummary(QStringLiteral("## Summary"));
        MeetingPersister::saveOrCreate(manager(), context());
        // The save made its new record the current meeting, which is what turns the second
        // saveOrCreate below into a sync.
        MeetingSession *meeting = manager().currentMeeting();
        QVERIFY(meeting);
        QVERIFY(!context().hasChanges());
        QVERIFY(!defaults().contains(MeetingManager::kTranscriptBackupKey));
        QVERIFY(!defaults().contains(MeetingManager::kNotesBackupKey));

        {
            const auto rows = reopenedRows();
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows[0]->id(), meeting->id());
            QCOMPARE(rows[0]->title(), QStringLiteral("Kickoff"));
            QCOMPARE(rows[0]->transcript(), manager().currentTranscript());
            QCOMPARE(rows[0]->userNotes(), QStringLiteral("# Kickoff\n- budget"));
            QCOMPARE(rows[0]->finalSummary(), std::optional<QString>(QStringLiteral("## Summary")));
            QCOMPARE(rows[0]->duration(), duration);
            m_reader.reset();
        }

        // The next save syncs the same record: no second one, title and duration unchanged,
        // an empty summary stored as absent.
        const QDateTime before = meeting->updatedAt();
        QTRY_VERIFY(QDateTime::currentDateTime() > before); // a later updatedAt is possible
        // Were the title derived again, it would become "Renamed in notes"; it is taken from the
        // notes at creation only.
        manager().setUserNotes(QStringLiteral("# Renamed in notes\n- budget"));
        manager().setFinalSummary(QString());
        MeetingPersister::saveOrCreate(manager(), context());
        QVERIFY(meeting->updatedAt() > before);
        const auto rows = reopenedRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]->title(), QStringLiteral("Kickoff"));
        QCOMPARE(rows[0]->userNotes(), QStringLiteral("# Renamed in notes\n- budget"));
        QCOMPARE(rows[0]->finalSummary(), std::optional<QString>());
        QCOMPARE(rows[0]->duration(), meeting->duration());
        QCOMPARE(rows[0]->createdAt(), meeting->createdAt());
    }

    void transcriptOnlyGetsDateTitle()
    {
        record(QStringLiteral("only spoken words"));
        MeetingPersister::saveOrCreate(manager(), context());
        QVERIFY(manager().currentMeeting());
        const auto rows = reopenedRows();
        QCOMPARE(rows.size(), 1);
        // saveOrCreate takes no time argument, so only the fixed prefix can be compared.
        QVERIFY(rows[0]->title().startsWith(QStringLiteral("Meeting ")));
        QCOMPARE(rows[0]->userNotes(), QString());
        QCOMPARE(rows[0]->finalSummary(), std::optional<QString>());
    }

    void nothingToSave_data()
    {
        QTest::addColumn<QString>("summary");
        QTest::newRow("all empty") << QString();
        // A summary without notes or transcript is not enough to create a record.
        QTest::newRow("summary alone") << QStringLiteral("# A summary");
    }

    void nothingToSave()
    {
        QFETCH(QString, summary);
        manager().setFinalSummary(summary);
        MeetingPersister::saveOrCreate(manager(), context());
        QVERIFY(!manager().currentMeeting());
        QVERIFY(context().fetchAll().isEmpty());
        // With no current meeting the sync must return without inserting anything.
        MeetingPersister::syncLoadedMeeting(manager(), context());
        QVERIFY(reopenedRows().isEmpty());
    }

    void blankNotesCountAsContent()
    {
        // Emptiness is judged on the untrimmed notes, so blanks create a record even though they
        // yield no title of their own.
        manager().setUserNotes(QStringLiteral("  \n "));
        MeetingPersister::saveOrCreate(manager(), context());
        QVERIFY(manager().currentMeeting());
        QCOMPARE(reopenedRows().size(), 1);
    }

    void saveFailureKeepsRecordAndBackup()
    {
        record(QStringLiteral("precious words"));
        // Copied before the save, because the failed save moves this text into the record backups,
        // where it is compared below.
        const QString backup = defaults().stringForKey(MeetingManager::kTranscriptBackupKey);
        QVERIFY(backup.contains(QStringLiteral("precious words")));
        QVERIFY(refuseWrites(m_f->path));

        expectSaveFailureLog();
        MeetingPersister::saveOrCreate(manager(), context());
        MeetingSession *meeting = manager().currentMeeting();
        QVERIFY(meeting); // the record exists in memory and is the open meeting
        // The insert stays pending in the context, so a later save can still write it.
        QCOMPARE(context().insertedModels(), QList<PersistentModel *>{meeting});
        // The backup now names the record it belongs to.
        const auto recordBackup = manager().recordBackups();
        QCOMPARE(recordBackup.size(), 1);
        QCOMPARE(recordBackup[0].id, meeting->id());
        QCOMPARE(recordBackup[0].transcript, backup);
        QVERIFY(reopenedRows().isEmpty());
        m_reader.reset();

        // Still failing: a sync keeps everything too.
        expectSaveFailureLog();
        MeetingPersister::saveOrCreate(manager(), context());
        // The second failure updates the entry of the same record instead of adding another.
        QCOMPARE(manager().recordBackups().size(), 1);

        // The first successful save writes the record and only then drops the backup.
        QVERIFY(allowWrites(m_f->path));
        // Nothing is edited in between: this writes the insert left pending by the first try.
        MeetingPersister::saveOrCreate(manager(), context());
        QVERIFY(!context().hasChanges());
        QVERIFY(!defaults().contains(MeetingManager::kTranscriptBackupKey));
        QVERIFY(!defaults().contains(MeetingManager::kRecordBackupKey));
        const auto rows = reopenedRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]->transcript(), manager().currentTranscript());
    }

    void rename_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored"); // empty: unchanged
        QTest::newRow("trimmed") << QStringLiteral("  New name \n") << QStringLiteral("New name");
        // The quotes and semicolon would break a statement built by pasting the title in; the row
        // expects the text back unchanged.
        QTest::newRow("quotes and sql") << QStringLiteral("O'Brien \"x\"; DROP TABLE MeetingSession")
                                        << QStringLiteral("O'Brien \"x\"; DROP TABLE MeetingSession");
        QTest::newRow("blank") << QStringLiteral(" \t\n") << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void rename()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        // Creation turns these notes into the title "Original", the value a blank name must leave
        // in place.
        manager().setUserNotes(QStringLiteral("Original"));
        MeetingPersister::saveOrCreate(manager(), context());
        MeetingSession *meeting = manager().currentMeeting();
        QVERIFY(meeting);
        const QDateTime before = meeting->updatedAt();
        QTRY_VERIFY(QDateTime::currentDateTime() > before); // a later updatedAt is possible
        MeetingPersister::rename(meeting, typed, context());
        // Holds for both outcomes: an accepted name is already saved by rename itself, and a blank
        // one leaves nothing pending.
        QVERIFY(!context().hasChanges());
        const auto rows = reopenedRows();
        QCOMPARE(rows.size(), 1);
        if (stored.isEmpty()) {
            QCOMPARE(rows[0]->title(), QStringLiteral("Original"));
            // A rejected name must not count as an edit, so the timestamp stays equal as well.
            QCOMPARE(meeting->updatedAt(), before);
        } else {
            QCOMPARE(rows[0]->title(), stored);
            QVERIFY(rows[0]->updatedAt() > before);
        }
    }
};

CORVEL_TEST_GUILESS_MAIN(TestMeetingPersister)
#include "tst_meetingpersister.moc"
