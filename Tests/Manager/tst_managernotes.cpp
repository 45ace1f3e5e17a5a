#include "ManagerFixture.h"
#include "TestEnvironment.h"

#include <QtTest>

using namespace std::chrono_literals;

namespace {

QStringList describeNotes(const QList<TimestampedNote> &notes)
{
    QStringList out;
    for (const auto &note : notes)
        out.append(note.text + u'@' + QString::number(note.recordingTime));
    return out;
}

} // namespace

class TestManagerNotes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void completedLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("no line break") << "still typing" << QStringList{};
        QTest::newRow("one completed line") << "done\n" << QStringList{"done"};
        QTest::newRow("the line being typed is left out") << "done\nstill typ" << QStringList{"done"};
        QTest::newRow("carriage return and line feed") << "a\r\nb\r\n" << QStringList{"a", "b"};
        QTest::newRow("every newline character")
            << QStringLiteral("a\u2028b\u0085c\u2029d\u000Be\u000Cf\rg") << QStringList{"a", "b", "c", "d", "e", "f"};
        QTest::newRow("unicode spaces and tabs are trimmed")
            << QStringLiteral("\u00A0 a\u3000b \t\n") << QStringList{QStringLiteral("a\u3000b")};
        QTest::newRow("blank lines and bare markers") << "\n-\n*\n \t\n- item\n* \n" << QStringList{"- item"};
        QTest::newRow("duplicates kept") << "x\nx\n" << QStringList{"x", "x"};
    }

    void completedLines()
    {
        QFETCH(QString, text);
        QTEST(MeetingManager::completedLines(text), "lines");
    }

    // Each step is "seconds|notes", or "seconds|pause" / "seconds|resume".
    void stamping_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("notes");
        QTest::newRow("stamped at its line break") << QStringList{"1|hel", "2|hello", "3|hello\n"}
                                                   << QStringList{"hello@3"};
        QTest::newRow("an unfinished line is never stamped")
            << QStringList{"1|abc", "9|abc def ghi jkl"} << QStringList{};
        QTest::newRow("a pasted block") << QStringList{"4|a\nb\nc\n"} << QStringList{"a@4", "b@4", "c@4"};
        QTest::newRow("an edited line is stamped again")
            << QStringList{"1|first\n", "2|first edited\n"} << QStringList{"first@1", "first edited@2"};
        QTest::newRow("deleted and typed again") << QStringList{"1|x\n", "2|", "3|x\n"} << QStringList{"x@1", "x@3"};
        QTest::newRow("identical lines, each when completed")
            << QStringList{"1|same\n", "2|same\nsa", "3|same\nsame\n"} << QStringList{"same@1", "same@3"};
        QTest::newRow("a copy inserted above") << QStringList{"1|b\n", "2|a\nb\n", "3|b\na\nb\n"}
                                               << QStringList{"b@1", "a@2", "b@3"};
        QTest::newRow("blank lines and bare markers") << QStringList{"1|\n-\n*\n  \t\n"} << QStringList{};
        QTest::newRow("trimmed, list marker kept") << QStringList{"1|  \t- item \t\n"} << QStringList{"- item@1"};
        QTest::newRow("while paused: the time the pause began")
            << QStringList{"2|pause", "5|late\n", "6|resume", "8|late\nagain\n"} << QStringList{"late@2", "again@4"};
    }

    void stamping()
    {
        QFETCH(QStringList, steps);
        ManagerFixture f;
        f.startParakeet();
        double now = 0;
        for (const QString &step : steps) {
            const double at = step.section(u'|', 0, 0).toDouble();
            const QString what = step.section(u'|', 1);
            f.clock.advance(std::chrono::duration<double>(at - now));
            now = at;
            if (what == u"pause")
                f.manager->pauseRecording();
            else if (what == u"resume")
                f.manager->resumeRecording();
            else
                f.manager->setUserNotes(what);
        }
        QTEST(describeNotes(f.manager->timestampedNotes()), "notes");
    }

    void linesBeforeTheStartOrWhileIdleAreNotStamped()
    {
        ManagerFixture f;
        f.manager->setUserNotes(QStringLiteral("agenda\n"));
        QVERIFY(f.manager->timestampedNotes().isEmpty());
        f.startParakeet();
        f.clock.advance(7s);
        f.manager->setUserNotes(QStringLiteral("agenda\nfirst point\n"));
        QCOMPARE(describeNotes(f.manager->timestampedNotes()), QStringList{"first point@7"});
        f.manager->stopRecording();
        f.manager->setUserNotes(QStringLiteral("agenda\nfirst point\nafterwards\n"));
        QCOMPARE(f.manager->timestampedNotes().size(), 1);
        QCOMPARE(f.manager->timestampedNotes().first().timestamp, f.clock.currentDateTime());
    }

    void constructionWithoutBackup()
    {
        ManagerFixture f;
        QCOMPARE(f.manager->userNotes(), QString());
        QCOMPARE(f.manager->currentTranscript(), QString());
        QCOMPARE(f.manager->recordingDuration(), 0.0);
        QVERIFY(!f.defaults->contains(MeetingManager::kNotesBackupKey));
        f.clock.advance(0.5s);
        QCOMPARE(f.defaults->stringValue(MeetingManager::kNotesBackupKey), std::optional(QString()));
    }

    void notesWriteIsDebounced()
    {
        ManagerFixture f;
        for (int i = 1; i <= 10; ++i) {
            f.manager->setUserNotes(QStringLiteral("draft %1").arg(i));
            f.clock.advance(0.03s);
        }
        // The last edit was 0.03 s ago; its write is due 0.5 s after it.
        f.clock.advance(0.46s);
        QVERIFY(!f.defaults->contains(MeetingManager::kNotesBackupKey));
        f.clock.advance(0.02s);
        QCOMPARE(f.defaults->stringForKey(MeetingManager::kNotesBackupKey), QStringLiteral("draft 10"));
    }

    void notesGoToTheOpenMeeting()
    {
        ManagerFixture f;
        MeetingSession stored(QStringLiteral("Weekly"), QString(), QStringLiteral("old"), std::nullopt, 1.0);
        f.manager->loadMeeting(&stored);
        f.clock.advance(2s);
        f.manager->setUserNotes(QStringLiteral("new notes"));
        f.clock.advance(0.5s);
        QCOMPARE(stored.userNotes(), QStringLiteral("new notes"));
        QCOMPARE(stored.updatedAt(), f.clock.currentDateTime());
        QVERIFY(!f.defaults->contains(MeetingManager::kNotesBackupKey));
    }

    // The persister creates the record while a notes write aimed at the backup is pending:
    // that write must not bring the backup back, or the next launch restores a duplicate.
    void pendingNotesWriteDoesNotReviveAClearedBackup_data()
    {
        QTest::addColumn<bool>("clearBackup");
        QTest::newRow("record created and backup cleared") << true;
        QTest::newRow("record open by the time of the write") << false;
    }

    void pendingNotesWriteDoesNotReviveAClearedBackup()
    {
        QFETCH(bool, clearBackup);
        ManagerFixture f;
        f.clock.advance(1s);
        f.startParakeet();
        f.manager->setUserNotes(QStringLiteral("decisions\n"));
        f.manager->stopRecording();
        MeetingSession created(QStringLiteral("decisions"), QString(), f.manager->userNotes(), std::nullopt, 0.0);
        f.manager->setCurrentMeeting(&created);
        if (clearBackup)
            f.manager->clearSessionBackup();
        f.clock.advance(1s);
        QCOMPARE(f.defaults->stringForKey(MeetingManager::kNotesBackupKey), QString());

        f.makeManager(); // the next launch
        QCOMPARE(f.manager->userNotes(), QString());
    }

    // While the transcript keeps changing it is still backed up at least every 30 s; after
    // the last change it is written 5 s later with the duration of that moment.
    void transcriptBackupUnderSteadyChanges()
    {
        ManagerFixture f;
        f.startParakeet();
        f.deliver(QStringLiteral("steady"), true);
        for (int i = 0; i < 14; ++i) { // a partial every 2 s up to 28 s
            f.clock.advance(2s);
            f.deliver(QStringLiteral("words %1").arg(i), false);
        }
        QVERIFY(!f.defaults->contains(MeetingManager::kTranscriptBackupKey));
        f.clock.advance(2s); // 30 s: the longest wait is up
        QCOMPARE(f.defaults->stringForKey(MeetingManager::kTranscriptBackupKey), QStringLiteral("steady words 13"));
        QCOMPARE(f.defaults->doubleForKey(MeetingManager::kDurationBackupKey), 30.0);

        f.deliver(QStringLiteral("words last"), false);
        f.clock.advance(4.9s);
        QCOMPARE(f.defaults->stringForKey(MeetingManager::kTranscriptBackupKey), QStringLiteral("steady words 13"));
        f.clock.advance(0.1s);
        QCOMPARE(f.defaults->stringForKey(MeetingManager::kTranscriptBackupKey), QStringLiteral("steady words last"));
        QCOMPARE(f.defaults->doubleForKey(MeetingManager::kDurationBackupKey), 35.0);
    }

    void transcriptBackupOnlyForAnUnsavedRunningRecording()
    {
        ManagerFixture f;
        f.startParakeet();
        f.deliver(QStringLiteral("before stop"), true);
        f.manager->stopRecording();
        f.clock.advance(6s);
        QVERIFY(!f.defaults->contains(MeetingManager::kTranscriptBackupKey));

        f.startParakeet();
        MeetingSession created(QStringLiteral("t"), QString(), QString(), std::nullopt, 0.0);
        f.manager->setCurrentMeeting(&created);
        f.deliver(QStringLiteral("after the record exists"), true);
        f.clock.advance(6s);
        QVERIFY(!f.defaults->contains(MeetingManager::kTranscriptBackupKey));
    }

    // The store took some of the meetings the crash backup holds: their entries go, the
    // others stay exactly as written, and so does a single entry of an earlier version.
    void settledEntriesLeaveTheBackup_data()
    {
        const QString a = QStringLiteral("{\"duration\":1,\"id\":\"00000000-0000-4000-8000-00000000000a\",\"notes\":\"a\"}");
        const QString b = QStringLiteral("{\"duration\":2,\"id\":\"00000000-0000-4000-8000-00000000000b\","
                                         "\"notes\":\"b\",\"open\":true,\"title\":\"B\"}");
        const QString list = u'[' + a + u',' + b + u']';
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("settled");
        QTest::addColumn<QString>("left"); // empty: the key is gone
        QTest::newRow("one of two") << list << QStringList{"a"} << u'[' + b + u']';
        QTest::newRow("both") << list << QStringList{"b", "a"} << QString();
        QTest::newRow("another meeting") << list << QStringList{"c"} << list;
        QTest::newRow("earlier version, its meeting") << a << QStringList{"a"} << QString();
        QTest::newRow("earlier version, another meeting") << a << QStringList{"b"} << a;
    }

    void settledEntriesLeaveTheBackup()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, settled);
        QFETCH(QString, left);
        ManagerFixture f;
        QVERIFY(f.defaults->setString(MeetingManager::kRecordBackupKey, stored));
        QSet<QUuid> ids;
        for (const QString &last : settled)
            ids.insert(QUuid(QStringLiteral("00000000-0000-4000-8000-00000000000") + last));
        QVERIFY(f.manager->settleRecordBackups(ids));
        QCOMPARE(f.defaults->contains(MeetingManager::kRecordBackupKey), !left.isEmpty());
        QCOMPARE(f.defaults->stringForKey(MeetingManager::kRecordBackupKey), left);
    }

    void restartRestoresTheBackup()
    {
        ManagerFixture f;
        f.startParakeet();
        f.manager->setUserNotes(QStringLiteral("# Plan\nship it\n"));
        f.clock.advance(3s);
        f.deliver(QStringLiteral("we agreed to ship"), true);
        f.clock.advance(5s);
        f.manager.reset(); // the crash

        f.makeManager();
        QCOMPARE(f.manager->userNotes(), QStringLiteral("# Plan\nship it\n"));
        QCOMPARE(f.manager->currentTranscript(), QStringLiteral("we agreed to ship"));
        QCOMPARE(f.manager->recordingDuration(), 8.0);
        QCOMPARE(f.manager->currentMeeting(), nullptr);
        QVERIFY(f.manager->finalizedBlocks().isEmpty());
        QVERIFY(f.manager->transcriptSegments().isEmpty());
        QVERIFY(f.manager->timestampedNotes().isEmpty());

        // Writes nothing new but the same notes back.
        f.clock.advance(6s);
        QCOMPARE(f.defaults->stringForKey(MeetingManager::kNotesBackupKey), QStringLiteral("# Plan\nship it\n"));
        QCOMPARE(f.defaults->stringForKey(MeetingManager::kTranscriptBackupKey), QStringLiteral("we agreed to ship"));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestManagerNotes)
#include "tst_managernotes.moc"
