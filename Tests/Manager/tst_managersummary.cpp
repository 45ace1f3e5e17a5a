/*
 * Checks how the manager turns notes and transcript into text for the summary service, what it
 * does with the answer, and what it passes to the exporter. The fake summary service records its
 * requests and can stream pieces, hold its answer until release() or give none, so a test can act
 * while a request is open. A held task has to be released before it is awaited, or the wait would
 * not end. Whatever the outcome, it belongs to the meeting that asked, even if the manager has
 * moved on.
 */
#include "ManagerFixture.h"
#include "TestEnvironment.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QtTest>

using namespace std::chrono_literals;

class TestManagerSummary : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Times are cut to whole seconds, and hours appear once there are any: 30.7 s gives [00:30],
    // 30.7 + 89.3 = 120 s gives [02:00], and 3605 s more make 3725 s, shown as [1:02:05].
    void timestampedTexts()
    {
        ManagerFixture f;
        f.startParakeet();
        f.clock.advance(30.7s);
        f.manager->setUserNotes(QStringLiteral("first\nsecond\n"));
        f.deliver(QStringLiteral("opening words"), true);
        f.clock.advance(89.3s);
        // The notes are set as a whole each time. Only the added line takes the present time;
        // "first" and "second" keep [00:30].
        f.manager->setUserNotes(QStringLiteral("first\nsecond\nthird\n"));
        f.clock.advance(3605s);
        f.manager->setUserNotes(QStringLiteral("first\nsecond\nthird\nlate\n"));
        f.deliver(QStringLiteral("closing remarks"), true);
        QCOMPARE(f.manager->getTimestampedNotesForLLM(),
                 QStringLiteral("[00:30] first\n[00:30] second\n[02:00] third\n[1:02:05] late\n"));
        QCOMPARE(f.manager->getTimestampedTranscriptForLLM(),
                 QStringLiteral("[00:30] opening words\n[1:02:05] closing remarks\n"));
    }

    // A stored meeting has no times within the recording. Its transcript is therefore given
    // without stamps, and the timestamped notes are empty even though there are notes.
    void reopenedMeetingGivesPlainTexts()
    {
        ManagerFixture f;
        MeetingSession stored(QStringLiteral("Weekly"), QStringLiteral("the stored transcript"),
                              QStringLiteral("notes"), std::nullopt, 60.0);
        f.manager->loadMeeting(&stored);
        QCOMPARE(f.manager->getTimestampedTranscriptForLLM(), QStringLiteral("the stored transcript"));
        QCOMPARE(f.manager->getTimestampedNotesForLLM(), QString());
    }

    // The service gets both the plain and the timestamped form of each text, so a request carries
    // everything it needs.
    void generateSummaryHandsTheTextsOver()
    {
        ManagerFixture f;
        f.startParakeet();
        f.clock.advance(5s);
        f.manager->setUserNotes(QStringLiteral("decide budget\n"));
        f.deliver(QStringLiteral("we decided the budget"), true);
        f.manager->stopRecording();
        // Created after the stop, so it counts the two changes of one generation: busy and idle
        // again.
        QSignalSpy busy(f.manager.get(), &MeetingManager::isGeneratingSummaryChanged);

        QCoro::waitFor(f.manager->generateSummary());
        QCOMPARE(f.summary.requests.size(), 1);
        const auto &request = f.summary.requests.first();
        QCOMPARE(request.transcript, QStringLiteral("we decided the budget"));
        QCOMPARE(request.timestampedTranscript, QStringLiteral("[00:05] we decided the budget\n"));
        // Nothing was loaded, so a default title is used; the stored meeting further down supplies
        // its own.
        QCOMPARE(request.title, QStringLiteral("Untitled Meeting"));
        QCOMPARE(request.notes, QStringLiteral("decide budget\n"));
        QCOMPARE(request.timestampedNotes, QStringLiteral("[00:05] decide budget\n"));
        QCOMPARE(f.manager->finalSummary(), QStringLiteral("# Summary"));
        QCOMPARE(busy.count(), 2);
        QVERIFY(!f.manager->isGeneratingSummary());

        MeetingSession stored(QStringLiteral("Weekly"), QStringLiteral("t"), QString(), std::nullopt, 1.0);
        f.manager->loadMeeting(&stored);
        QCoro::waitFor(f.manager->generateSummary());
        QCOMPARE(f.summary.requests.last().title, QStringLiteral("Weekly"));
    }

    // Streamed pieces are joined as they come and shown as a preview. The final answer replaces
    // the preview instead of being appended to it.
    void streamedTextShowsThenTheResultReplacesIt()
    {
        ManagerFixture f;
        f.manager->setUserNotes(QStringLiteral("notes only"));
        f.summary.streamedPieces = {QStringLiteral("# Dr"), QStringLiteral("aft")};
        f.summary.holdUntilReleased = true;
        // The coroutine runs up to the held answer before it returns the task, so both pieces are
        // already visible on the next line without running the event loop.
        auto task = f.manager->generateSummary();
        QCOMPARE(f.manager->finalSummary(), QStringLiteral("# Draft"));
        QVERIFY(f.manager->isGeneratingSummary());

        // A second request while one runs does nothing.
        QCoro::waitFor(f.manager->generateSummary());
        QCOMPARE(f.summary.requests.size(), 1);

        f.summary.release();
        QCoro::waitFor(std::move(task));
        QCOMPARE(f.manager->finalSummary(), QStringLiteral("# Summary"));
        QVERIFY(!f.manager->isGeneratingSummary());
    }

    // With neither notes nor transcript there is nothing to summarize. The service is not asked,
    // and the existing summary is not overwritten by the fallback text.
    void emptyMeetingIsNotSent()
    {
        ManagerFixture f;
        f.manager->setFinalSummary(QStringLiteral("kept"));
        QCoro::waitFor(f.manager->generateSummary());
        QVERIFY(f.summary.requests.isEmpty());
        QCOMPARE(f.manager->finalSummary(), QStringLiteral("kept"));
    }

    // When no answer comes, the user gets the raw notes and transcript under headings. An empty
    // part is replaced by its own sentence, and the closing hint is the same in each row.
    void fallbackText_data()
    {
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QString>("summary");
        const QString tail = QStringLiteral("\n\n---\n*Summary could not be generated. Please load a model.*");
        QTest::newRow("both") << "my notes" << "spoken words"
                              << "# Meeting Summary\n\n## Notes\nmy notes\n\n## Transcript\nspoken words" + tail;
        QTest::newRow("no notes") << "" << "spoken words"
                                  << "# Meeting Summary\n\n## Notes\nNo notes taken.\n\n## Transcript\nspoken words" +
                                         tail;
        QTest::newRow("no transcript")
            << "my notes" << ""
            << "# Meeting Summary\n\n## Notes\nmy notes\n\n## Transcript\nNo transcript available." + tail;
    }

    void fallbackText()
    {
        QFETCH(QString, notes);
        QFETCH(QString, transcript);
        ManagerFixture f;
        // A transcript comes from a recording, so the row without one skips recording altogether.
        if (!transcript.isEmpty()) {
            f.startParakeet();
            f.deliver(transcript, true);
            f.manager->stopRecording();
        }
        // Set after the recording has ended, so each row puts its notes in place right before the
        // request.
        f.manager->setUserNotes(notes);
        f.summary.result = std::nullopt;
        QCoro::waitFor(f.manager->generateSummary());
        QTEST(f.manager->finalSummary(), "summary");
    }

    // A summary asked for one meeting must not land in another opened or started meanwhile;
    // the meeting that asked ends with the answer, or with the fallback when none came.
    void summaryStaysWithTheMeetingThatAsked_data()
    {
        QTest::addColumn<QString>("switchTo");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QString>("summaryAfter");
        QTest::addColumn<QString>("askingGets");
        // Built from A's notes and words, although A is no longer the open meeting when the
        // missing answer is noticed.
        const QString fallbackOfA = QStringLiteral("# Meeting Summary\n\n## Notes\nnotes of A\n\n## Transcript\nwords of A"
                                                   "\n\n---\n*Summary could not be generated. Please load a model.*");
        // Two outcomes times three ways to leave the meeting make six rows. A new recording
        // expects an empty summary, although a start otherwise takes the open meeting's summary
        // along: here that summary is still being made for A.
        for (const bool answered : {true, false}) {
            const QString gets = answered ? QStringLiteral("# Summary") : fallbackOfA;
            const char *how = answered ? "answered" : "no answer";
            QTest::addRow("another meeting opened, %s", how) << "load" << answered << "# B's own summary" << gets;
            QTest::addRow("reset for a new meeting, %s", how) << "reset" << answered << "" << gets;
            QTest::addRow("a new recording started, %s", how) << "start" << answered << "" << gets;
        }
    }

    // The request is held open while the manager moves to another meeting, and is answered
    // afterwards. The outcome must go to A and leave the shown summary alone.
    void summaryStaysWithTheMeetingThatAsked()
    {
        QFETCH(QString, switchTo);
        QFETCH(bool, answered);
        ManagerFixture f;
        MeetingSession meetingA(QStringLiteral("A"), QStringLiteral("words of A"), QStringLiteral("notes of A"),
                                QStringLiteral("# A's earlier summary"), 1.0);
        MeetingSession meetingB(QStringLiteral("B"), QStringLiteral("words of B"), QString(),
                                QStringLiteral("# B's own summary"), 1.0);
        f.manager->loadMeeting(&meetingA);
        f.summary.holdUntilReleased = true;
        // Gives the stream something to deliver for A, which must not appear in the meeting that
        // is open by then.
        f.summary.lateStreamedPieces = {QStringLiteral("streamed for A")};
        if (!answered)
            f.summary.result = std::nullopt;
        auto task = f.manager->generateSummary();

        if (switchTo == u"load")
            f.manager->loadMeeting(&meetingB);
        else if (switchTo == u"reset")
            f.manager->resetForNewMeeting();
        else
            f.startParakeet();

        f.summary.release();
        QCoro::waitFor(std::move(task));
        QTEST(f.manager->finalSummary(), "summaryAfter");
        // The busy state must end even though the result went to a meeting that is no longer open.
        QVERIFY(!f.manager->isGeneratingSummary());
        QCOMPARE(meetingB.finalSummary(), std::optional(QStringLiteral("# B's own summary")));
        // The stored meeting that asked keeps the outcome, not what was streamed for it.
        QTEST(meetingA.finalSummary().value_or(QStringLiteral("(none)")), "askingGets");
    }

    // Without content both exports return false and the exporter is not called. Otherwise its own
    // answer is passed on.
    void exports()
    {
        ManagerFixture f;
        QVERIFY(!QCoro::waitFor(f.manager->exportToAppleNotes()));
        QVERIFY(!QCoro::waitFor(f.manager->draftFollowUpEmail()));
        QVERIFY(f.exporter.calls.isEmpty());

        f.startParakeet();
        f.deliver(QStringLiteral("spoken"), true);
        f.manager->stopRecording();
        f.manager->setFinalSummary(QStringLiteral("# S"));
        QVERIFY(QCoro::waitFor(f.manager->exportToAppleNotes()));
        QVERIFY(QCoro::waitFor(f.manager->draftFollowUpEmail()));
        MeetingSession stored(QStringLiteral("Weekly"), QString(), QString(), QStringLiteral("# T"), 1.0);
        f.manager->loadMeeting(&stored);
        f.exporter.answer = false;
        QVERIFY(!QCoro::waitFor(f.manager->draftFollowUpEmail()));
        // Notes get the summary and the transcript, mail gets the summary and the title. The title
        // is empty for the unsaved recording and "Weekly" for the stored meeting. The last entry
        // is there although that export returned false: the exporter was asked and declined.
        QCOMPARE(f.exporter.calls, (QStringList{"notes:# S|spoken", "mail:# S|", "mail:# T|Weekly"}));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestManagerSummary)
#include "tst_managersummary.moc"
