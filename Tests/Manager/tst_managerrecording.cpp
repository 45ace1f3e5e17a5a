/*
 * Runs a MeetingManager through whole recordings against fake audio and recognition components,
 * and checks which calls they get and what the manager then reports. Each test builds its own
 * ManagerFixture: the factory writes component calls into one ordered log, and the clock moves by
 * explicit steps, so durations compare exactly. Starting a recording sets the callbacks on the
 * fakes, so a test starts first and then plays the component by invoking them, often from another
 * thread. Such results are queued for the GUI thread, so settle() or a QTRY macro has to run
 * before they are read. Slots ending in _data supply the rows for the slot of the same name.
 */
#include "ManagerFixture.h"
#include "TestEnvironment.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QtTest>

#include <thread>

using namespace std::chrono_literals;

// QtTest keeps table cells as QVariant, so a type used in addColumn and QFETCH has to be declared
// as a metatype first.
Q_DECLARE_METATYPE(TranscriptionEngine)
Q_DECLARE_METATYPE(AudioSource)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestManagerRecording : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Covers the nine pairs of engine and source. Each column holds the exact call order of one
    // phase, so a swapped, repeated or missing call fails the row.
    void wiring_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<AudioSource>("source");
        QTest::addColumn<QStringList>("startCalls");
        QTest::addColumn<QStringList>("pauseCalls");
        QTest::addColumn<QStringList>("resumeCalls");
        QTest::addColumn<QStringList>("stopCalls");

        using E = TranscriptionEngine;
        using S = AudioSource;
        // With Apple speech a single component both captures and recognizes, so each phase is one
        // call. The "released" entry after the stop records that the recording let go of the
        // component.
        QTest::newRow("apple, mic") << E::appleSpeechPro << S::microphone << QStringList{"apple.start"}
                                    << QStringList{"apple.pause"} << QStringList{"apple.resume"}
                                    << QStringList{"apple.stop", "apple.released"};
        // System audio moves Apple speech to the hybrid component. Its start entry carries the
        // source and, after the slash, the language; the hybridCapture entries further down carry
        // the source alone.
        QTest::newRow("apple, system") << E::appleSpeechPro << S::systemAudio
                                       << QStringList{"hybridSpeech.start:System Audio Only/German"}
                                       << QStringList{"hybridSpeech.pause"} << QStringList{"hybridSpeech.resume"}
                                       << QStringList{"hybridSpeech.stop", "hybridSpeech.released"};
        QTest::newRow("apple, both") << E::appleSpeechPro << S::both
                                     << QStringList{"hybridSpeech.start:Mic + System/German"}
                                     << QStringList{"hybridSpeech.pause"} << QStringList{"hybridSpeech.resume"}
                                     << QStringList{"hybridSpeech.stop", "hybridSpeech.released"};
        // Here capture and recognition are separate, so their order counts. The recognizer starts
        // before the microphone delivers audio, and on pause and stop the microphone goes first,
        // so nothing new is captured for a recognizer that has already halted. There is no
        // "parakeet.released", because the recording does not own that service.
        QTest::newRow("parakeet, mic") << E::parakeetV3 << S::microphone << QStringList{"parakeet.start", "mic.start"}
                                       << QStringList{"mic.pause", "parakeet.pause"}
                                       << QStringList{"mic.resume", "parakeet.resume"}
                                       << QStringList{"mic.stop", "mic.released", "parakeet.stop"};
        QTest::newRow("parakeet, system")
            << E::parakeetV3 << S::systemAudio
            << QStringList{"parakeet.start", "hybridCapture.start:System Audio Only"}
            << QStringList{"hybridCapture.pause", "parakeet.pause"}
            << QStringList{"hybridCapture.resume", "parakeet.resume"}
            << QStringList{"hybridCapture.stop", "hybridCapture.released", "parakeet.stop"};
        QTest::newRow("parakeet, both") << E::parakeetV3 << S::both
                                        << QStringList{"parakeet.start", "hybridCapture.start:Mic + System"}
                                        << QStringList{"hybridCapture.pause", "parakeet.pause"}
                                        << QStringList{"hybridCapture.resume", "parakeet.resume"}
                                        << QStringList{"hybridCapture.stop", "hybridCapture.released", "parakeet.stop"};
        // The capture starts first; recognition follows in its own task.
        QTest::newRow("vad, mic") << E::parakeetVad << S::microphone << QStringList{"mic.start", "vad.start"}
                                  << QStringList{"mic.pause", "vad.pause"} << QStringList{"mic.resume", "vad.resume"}
                                  << QStringList{"mic.stop", "mic.released", "vad.stop"};
        // The gated engine keeps the capture-first order with the hybrid capture as well; pause,
        // resume and stop match the parakeetV3 rows except for the recognizer's name.
        QTest::newRow("vad, system") << E::parakeetVad << S::systemAudio
                                     << QStringList{"hybridCapture.start:System Audio Only", "vad.start"}
                                     << QStringList{"hybridCapture.pause", "vad.pause"}
                                     << QStringList{"hybridCapture.resume", "vad.resume"}
                                     << QStringList{"hybridCapture.stop", "hybridCapture.released", "vad.stop"};
        QTest::newRow("vad, both") << E::parakeetVad << S::both
                                   << QStringList{"hybridCapture.start:Mic + System", "vad.start"}
                                   << QStringList{"hybridCapture.pause", "vad.pause"}
                                   << QStringList{"hybridCapture.resume", "vad.resume"}
                                   << QStringList{"hybridCapture.stop", "hybridCapture.released", "vad.stop"};
    }

    // Which components exist, callbacks set before each start ("-unwired" otherwise),
    // pause and resume, stop order, nothing left after stop, a second start does nothing.
    void wiring()
    {
        // Only startCalls is fetched by name, since it is compared twice; the other columns are
        // read by QTEST where they are needed.
        QFETCH(TranscriptionEngine, engine);
        QFETCH(AudioSource, source);
        QFETCH(QStringList, startCalls);
        ManagerFixture f;
        // A reference to the factory's own list: clear() empties the real log, and later calls
        // show up here without fetching it again.
        auto &log = f.factory.log.calls;

        f.start(engine, source);
        QCOMPARE(log, startCalls);
        QVERIFY(f.manager->isRecording());

        // Time passes before the second start so that a restart would show twice: as extra calls
        // in the log, and as a duration back at 0 instead of 3.0.
        f.clock.advance(3s);
        f.manager->startRecording();
        ManagerFixture::settle();
        QCOMPARE(log, startCalls);
        QCOMPARE(f.manager->currentRecordingDuration(), 3.0);

        // The log is cleared so that it holds this phase alone. Pause is called twice while the
        // row lists its calls once, for example "mic.pause", "parakeet.pause", so a repeated pause
        // must not reach the components. Resume is checked the same way.
        log.clear();
        f.manager->pauseRecording();
        f.manager->pauseRecording();
        QTEST(log, "pauseCalls");
        log.clear();
        f.manager->resumeRecording();
        f.manager->resumeRecording();
        QTEST(log, "resumeCalls");

        log.clear();
        f.manager->stopRecording();
        QTEST(log, "stopCalls");
        // Counts the components that still exist. A capture kept alive after the stop would leave
        // this above zero even if the call order was right.
        QCOMPARE(f.factory.log.liveComponents, 0);
        QVERIFY(!f.manager->isRecording());

        // Without a recording, stop, pause and resume must return without touching a component;
        // the services that outlive the recording would log such a call.
        log.clear();
        f.manager->stopRecording();
        f.manager->pauseRecording();
        f.manager->resumeRecording();
        QVERIFY(log.isEmpty());
    }

    // Pause and resume look at the engine selected now, not at the one the recording began with.
    // After the switch from parakeetV3 to parakeetVad the microphone is still paused, but parakeet
    // gets no call, and neither does the gated service.
    void pauseAndResumeFollowTheCurrentChoice()
    {
        ManagerFixture f;
        f.start(TranscriptionEngine::parakeetV3, AudioSource::microphone);
        f.factory.log.calls.clear();
        f.manager->setSelectedEngine(TranscriptionEngine::parakeetVad);
        f.manager->pauseRecording();
        f.manager->resumeRecording();
        // No gated service was referenced by this recording.
        QCOMPARE(f.factory.log.calls, (QStringList{"mic.pause", "mic.resume"}));
    }

    // An empty optional means the load succeeds; a value is the message it fails with. Both rows
    // lead to the same expected calls.
    void vadStartsAfterItsModelsLoad_data()
    {
        QTest::addColumn<std::optional<QString>>("loadFailure");
        QTest::newRow("loads") << std::optional<QString>();
        QTest::newRow("fails") << std::optional<QString>(QStringLiteral("no network"));
    }

    // The microphone starts at once while recognition waits for the models. A failed load does not
    // end the attempt: "vad.start" still follows, and no error is shown to the user.
    void vadStartsAfterItsModelsLoad()
    {
        QFETCH(std::optional<QString>, loadFailure);
        ManagerFixture f;
        // Must be set before the start, because that is when the manager finds the models missing
        // and asks for them.
        f.factory.vad.modelLoaded = false;
        f.factory.vad.loadFailure = loadFailure;
        f.start(TranscriptionEngine::parakeetVad, AudioSource::microphone);
        QCOMPARE(f.factory.log.calls, (QStringList{"mic.start", "vad.loadModels"}));

        // The load ends only when the test says so, which proves that "vad.start" was really
        // waiting. The waiting task then continues through the event loop, hence the polling
        // comparison.
        f.factory.vad.finishLoading();
        QTRY_COMPARE(f.factory.log.calls, (QStringList{"mic.start", "vad.loadModels", "vad.loaded", "vad.start"}));
        QCOMPARE(f.manager->transcriptionError(), std::nullopt);
    }

    // Recorded time is the sum of the running stretches: 10 s, then a pause of 2 + 3 s that does
    // not count, then 5 s, which gives 15 s out of 20 s on the clock.
    void clock()
    {
        ManagerFixture f;
        QCOMPARE(f.manager->currentRecordingDuration(), 0.0);
        f.startParakeet();
        f.clock.advance(10s);
        f.manager->pauseRecording();
        f.clock.advance(2s);
        // Read in the middle of the pause: 12 s have passed since the start, but the value stands
        // still at 10.
        QCOMPARE(f.manager->currentRecordingDuration(), 10.0);
        f.clock.advance(3s);
        f.manager->resumeRecording();
        f.clock.advance(5s);
        QCOMPARE(f.manager->currentRecordingDuration(), 15.0);
        f.manager->stopRecording();
        QCOMPARE(f.manager->recordingDuration(), 15.0);
        // After the stop the current duration no longer depends on the clock. The start time is
        // gone too, so a minute later the result is still 15.
        f.clock.advance(60s);
        QCOMPARE(f.manager->currentRecordingDuration(), 15.0);
        QCOMPARE(f.manager->recordingStartTime(), std::nullopt);
    }

    // Stopping without a resume has to close the open pause itself: 13 s after the start the
    // stored duration is 10, and the paused state is over.
    void stopWhilePausedLeavesThePauseOut()
    {
        ManagerFixture f;
        f.startParakeet();
        f.clock.advance(10s);
        f.manager->pauseRecording();
        f.clock.advance(3s);
        f.manager->stopRecording();
        QCOMPARE(f.manager->recordingDuration(), 10.0);
        QVERIFY(!f.manager->isPaused());
    }

    // The wall clock can be set back during a recording. Here it goes from 100 s to 40 s, which
    // would give -60; the manager reports 0 instead.
    void clockIsNeverNegative()
    {
        ManagerFixture f;
        f.clock.jumpTo(100s);
        f.startParakeet();
        f.clock.jumpTo(40s);
        QCOMPARE(f.manager->currentRecordingDuration(), 0.0);
    }

    // The text in front of the message depends on the engine. For Apple speech it also depends on
    // the source, since "both" uses the hybrid component; the gated engine reads the same with
    // system audio as the capture.
    void errors_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<AudioSource>("source");
        QTest::addColumn<QString>("message");
        using E = TranscriptionEngine;
        using S = AudioSource;
        QTest::newRow("apple") << E::appleSpeechPro << S::microphone << "Apple Speech: boom";
        QTest::newRow("apple hybrid") << E::appleSpeechPro << S::both << "Apple Speech (Hybrid): boom";
        QTest::newRow("parakeet") << E::parakeetV3 << S::microphone << "Parakeet v3: boom";
        QTest::newRow("vad") << E::parakeetVad << S::systemAudio << "Parakeet + VAD: boom";
    }

    // A recognizer error raised off the GUI thread must reach the user with its engine prefix, be
    // logged, be signalled once and leave the recording running.
    void errors()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(AudioSource, source);
        QFETCH(QString, message);
        ManagerFixture f;
        f.start(engine, source);
        // Finds the fake that this row's recording listens to. It runs after the start, as the
        // recording decides which component is created. The cast gives both arms of the
        // conditional the shared callback base as their type.
        RecognizerCallbacks *recognizer = nullptr;
        if (engine == TranscriptionEngine::appleSpeechPro)
            recognizer = source == AudioSource::microphone ? static_cast<RecognizerCallbacks *>(f.factory.apple)
                                                           : f.factory.hybridSpeech;
        else if (engine == TranscriptionEngine::parakeetV3)
            recognizer = &f.factory.parakeet;
        else
            recognizer = &f.factory.vad;

        QSignalSpy spy(f.manager.get(), &MeetingManager::transcriptionErrorChanged);
        // Has to be announced before the message is logged. It also works as a check: QtTest fails
        // the test if the announced message never arrives.
        QTest::ignoreMessage(QtCriticalMsg, qUtf8Printable(QStringLiteral("Transcription error — ") + message));
        // join() makes sure the callback has finished, so an unchanged error afterwards means it
        // is waiting in the event queue, not that the thread was slow.
        std::thread([recognizer] { recognizer->onError(QStringLiteral("boom")); }).join();
        QCOMPARE(f.manager->transcriptionError(), std::nullopt); // not before it reaches the GUI thread
        ManagerFixture::settle();
        QCOMPARE(f.manager->transcriptionError(), std::optional(message));
        QCOMPARE(spy.count(), 1);
        // The recording goes on.
        QVERIFY(f.manager->isRecording());
    }

    // The capture's return takes its own banner away; a message that came after it stays,
    // even one that reads the same.
    void captureRegainedClearsOnlyItsBanner_data()
    {
        // "later" is a message that arrives between the loss and the return of the capture, empty
        // for none; "after" is what must remain at the end. The row with the same words rules out
        // clearing by comparing texts.
        QTest::addColumn<QString>("later");
        QTest::addColumn<std::optional<QString>>("after");
        QTest::newRow("no later message") << QString() << std::optional<QString>();
        QTest::newRow("another message") << QStringLiteral("No microphone input available")
                                         << std::optional(QStringLiteral("No microphone input available"));
        QTest::newRow("a message in the same words")
            << MeetingManager::kCaptureLostSentence << std::optional(MeetingManager::kCaptureLostSentence);
    }
    // Plays loss, an optional second message and return, settling after each, so that the manager
    // handles them one by one in this order.
    void captureRegainedClearsOnlyItsBanner()
    {
        QFETCH(QString, later);
        QFETCH(std::optional<QString>, after);
        ManagerFixture f;
        f.start(TranscriptionEngine::parakeetV3, AudioSource::microphone);
        // The log line carries the prefix, while the banner checked below is the bare sentence.
        const QByteArray lostLine = (QStringLiteral("Capture error — ") + MeetingManager::kCaptureLostSentence).toUtf8();
        QTest::ignoreMessage(QtCriticalMsg, lostLine.constData());
        f.factory.mic->onCaptureLost(true);
        ManagerFixture::settle();
        QVERIFY(f.manager->isCaptureInterrupted());
        QCOMPARE(f.manager->transcriptionError(), std::optional(MeetingManager::kCaptureLostSentence));
        // Replaces the banner while the capture is still lost, so what is shown no longer belongs
        // to the loss.
        if (!later.isEmpty()) {
            QTest::ignoreMessage(QtCriticalMsg, (QStringLiteral("Capture error — ") + later).toUtf8().constData());
            f.factory.mic->onCaptureError(later);
            ManagerFixture::settle();
        }
        // The return ends the interrupted state in every row, even where the banner has to stay.
        f.factory.mic->onCaptureLost(false);
        ManagerFixture::settle();
        QVERIFY(!f.manager->isCaptureInterrupted());
        QCOMPARE(f.manager->transcriptionError(), after);
    }

    // Unlike a recognizer error, a capture error is shown word for word, without an engine name;
    // "Capture error — " goes to the log only.
    void captureErrorShowsTheSentence()
    {
        ManagerFixture f;
        f.start(TranscriptionEngine::parakeetV3, AudioSource::microphone);
        QTest::ignoreMessage(QtCriticalMsg, "Capture error — No microphone input available");
        f.factory.mic->onCaptureError(QStringLiteral("No microphone input available"));
        ManagerFixture::settle();
        QCOMPARE(f.manager->transcriptionError(), std::optional(QStringLiteral("No microphone input available")));

        // Stop, load and reset keep it; the next start clears it.
        f.manager->stopRecording();
        f.manager->resetForNewMeeting();
        QVERIFY(f.manager->transcriptionError().has_value());
        f.startParakeet();
        QCOMPARE(f.manager->transcriptionError(), std::nullopt);
    }

    // Microphone buffers arrive on the capture thread and must reach the service on the GUI
    // thread, in arrival order.
    void microphoneBuffersReachTheServiceInOrderOnTheGuiThread()
    {
        // Buffer i holds the single value i, so its content gives its place in the sequence. All
        // values below 2000 are exact as float, which makes the comparison by equality valid.
        ManagerFixture f;
        f.start(TranscriptionEngine::parakeetVad, AudioSource::microphone);
        // Copied out so that the thread works on its own callback and does not touch the fixture
        // while the GUI thread uses it.
        auto onBuffer = f.factory.mic->onAudioBuffer;
        constexpr int count = 2000;
        std::thread tap([onBuffer] {
            for (int i = 0; i < count; ++i)
                onBuffer(AudioBuffer{float(i)});
        });
        // All buffers have been handed over before the event loop runs again; the polling check
        // then waits until the queue has been worked off.
        tap.join();
        QTRY_COMPARE(f.factory.vad.buffers.size(), count);
        // Order alone would not show a direct call from the capture thread, so the fake also
        // counts the buffers it received outside the GUI thread.
        QCOMPARE(f.factory.vad.offGuiThreadBuffers, 0);
        for (int i = 0; i < count; ++i)
            QCOMPARE(f.factory.vad.buffers.at(i).constFirst(), float(i));
    }

    // No settle() stands between the callback and the check: the hybrid capture's buffer must
    // already be with the recognizer when the callback returns, not wait in the event queue.
    void combinedCaptureBuffersPassAtOnce()
    {
        ManagerFixture f;
        f.start(TranscriptionEngine::parakeetV3, AudioSource::both);
        f.factory.hybridCapture->onAudioBuffer(AudioBuffer{1.0f, 2.0f});
        QCOMPARE(f.factory.parakeet.buffers.size(), 1);
    }

    // A buffer still on its way to the GUI thread at the stop reaches the recognizer while it
    // still takes audio (the recognizer is no longer reachable once stopped); one handed over
    // after the stop is dropped.
    void stopDeliversBuffersOnTheirWay()
    {
        ManagerFixture f;
        f.start(TranscriptionEngine::parakeetV3, AudioSource::microphone);
        // The copy stays callable after the stop has released the microphone, which the second
        // half of the test needs.
        auto onBuffer = f.factory.mic->onAudioBuffer;
        // The thread has ended, so the buffer is queued for certain, yet the event loop has not
        // run and the recognizer has not seen it.
        std::thread([onBuffer] { onBuffer(AudioBuffer{1.0f}); }).join();
        f.manager->stopRecording(); // before the queued buffer reaches the GUI thread
        QCOMPARE(f.factory.parakeet.buffers, QList<AudioBuffer>{AudioBuffer{1.0f}});
        // Even after settling, the recognizer still holds just the first buffer: the stop has cut
        // the path from the old callback.
        std::thread([onBuffer] { onBuffer(AudioBuffer{2.0f}); }).join();
        ManagerFixture::settle();
        QCOMPARE(f.factory.parakeet.buffers, QList<AudioBuffer>{AudioBuffer{1.0f}});
    }

    // Components may still hold callbacks when the manager is destroyed. This covers both ways in:
    // calls queued before the destruction and delivered afterwards, and calls made when the
    // manager no longer exists. A callback that used the manager unchecked would access freed
    // memory.
    void callbacksAfterTheManagerIsGoneDoNothing()
    {
        ManagerFixture f;
        f.startParakeet();
        // Taken while the manager lives, because the microphone goes away with the recording.
        auto onSegment = f.factory.parakeet.onTranscriptUpdate;
        auto onError = f.factory.parakeet.onError;
        auto onBuffer = f.factory.mic->onAudioBuffer;
        auto onCaptureError = f.factory.mic->onCaptureError;
        // Queued from another thread, and deliberately not settled before the manager is reset.
        std::thread([onSegment, onError] {
            onSegment(TranscriptSegment::make(QStringLiteral("queued before destruction"), true));
            onError(QStringLiteral("late"));
        }).join();
        f.manager.reset();
        onSegment(TranscriptSegment::make(QStringLiteral("after destruction"), true));
        onBuffer(AudioBuffer{1.0f});
        onCaptureError(QStringLiteral("gone"));
        ManagerFixture::settle();
        // The service belongs to the factory and not to the manager, so it can still be read here.
        QCOMPARE(f.factory.parakeet.buffers.size(), 0);
    }

    // waitFor() keeps the event loop running until the check has finished. The second check gets
    // the same answer, so the change signal must not fire again.
    void systemAudioPermission()
    {
        ManagerFixture f;
        QSignalSpy spy(f.manager.get(), &MeetingManager::hasSystemAudioPermissionChanged);
        QCoro::waitFor(f.manager->checkSystemAudioPermission());
        QVERIFY(f.manager->hasSystemAudioPermission());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(f.factory.log.liveComponents, 0); // the probe is released
        QCoro::waitFor(f.manager->checkSystemAudioPermission());
        QCOMPARE(spy.count(), 1);
    }

    // Starting a recording lets go of the stored meeting, so new words cannot end up in it. Its
    // transcript and its 42 s are dropped from the manager.
    void startDetachesTheOpenMeeting()
    {
        ManagerFixture f;
        // The arguments are title, transcript, notes, summary and duration in seconds.
        MeetingSession stored(QStringLiteral("Weekly"), QStringLiteral("old words"), QStringLiteral("notes\n"),
                              QStringLiteral("# Old summary"), 42.0);
        f.manager->loadMeeting(&stored);
        f.startParakeet();
        QCOMPARE(f.manager->currentMeeting(), nullptr);
        // The new meeting takes the notes and the summary along.
        QCOMPARE(f.manager->userNotes(), QStringLiteral("notes\n"));
        QCOMPARE(f.manager->finalSummary(), QStringLiteral("# Old summary"));
        QCOMPARE(f.manager->currentTranscript(), QString());
        QCOMPARE(f.manager->recordingDuration(), 0.0);
    }

    void loadMeeting_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::newRow("empty transcript") << QString();
        QTest::newRow("with transcript") << QStringLiteral("we agreed on the plan");
    }

    // Opening a stored meeting fills the manager from it. Stored notes are plain text without
    // times, so the list of timestamped notes stays empty, and a missing summary reads as an empty
    // string.
    void loadMeeting()
    {
        QFETCH(QString, transcript);
        ManagerFixture f;
        MeetingSession stored(QStringLiteral("Weekly"), transcript, QStringLiteral("a\nb"), std::nullopt, 42.0);
        f.manager->loadMeeting(&stored);
        QCOMPARE(f.manager->currentMeeting(), &stored);
        QCOMPARE(f.manager->currentTranscript(), transcript);
        QCOMPARE(f.manager->userNotes(), QStringLiteral("a\nb"));
        QCOMPARE(f.manager->finalSummary(), QString());
        QCOMPARE(f.manager->recordingDuration(), 42.0);
        QVERIFY(f.manager->timestampedNotes().isEmpty());
        const auto segments = f.manager->transcriptSegments();
        if (transcript.isEmpty()) {
            QVERIFY(segments.isEmpty());
        } else {
            // The stored transcript has no segments of its own, so it comes back as one final
            // segment, dated at the meeting's creation and without a speaker. An empty transcript
            // gives no segment rather than an empty one.
            QCOMPARE(segments.size(), 1);
            QCOMPARE(segments.first().text, transcript);
            QVERIFY(segments.first().isFinal);
            QCOMPARE(segments.first().timestamp, stored.createdAt());
            QCOMPARE(segments.first().speaker, std::nullopt);
        }
        // Half a second later the delayed save is due. It goes into the open meeting, whose update
        // time equals the clock's present time, and therefore leaves no notes backup.
        f.clock.advance(0.5s);
        QCOMPARE(stored.updatedAt(), f.clock.currentDateTime());
        QVERIFY(!f.defaults->contains(MeetingManager::kNotesBackupKey));
    }

    // Reset works in the middle of a recording: it stops it, releases the components, and clears
    // the texts, the duration and the backups.
    void resetWhileRecording()
    {
        ManagerFixture f;
        f.startParakeet();
        f.manager->setUserNotes(QStringLiteral("line\n"));
        f.deliver(QStringLiteral("some words"), true);
        // Six seconds of recording are enough for a transcript backup to exist. Without one, the
        // later check that reset removes it would prove nothing.
        f.clock.advance(6s);
        QVERIFY(f.defaults->contains(MeetingManager::kTranscriptBackupKey));

        f.manager->resetForNewMeeting();
        QVERIFY(!f.manager->isRecording());
        QCOMPARE(f.factory.log.liveComponents, 0);
        QCOMPARE(f.manager->currentTranscript(), QString());
        QCOMPARE(f.manager->userNotes(), QString());
        QVERIFY(f.manager->finalizedBlocks().isEmpty());
        QVERIFY(f.manager->transcriptSegments().isEmpty());
        QVERIFY(f.manager->timestampedNotes().isEmpty());
        QCOMPARE(f.manager->recordingDuration(), 0.0);
        for (const QString &key : {MeetingManager::kNotesBackupKey, MeetingManager::kTranscriptBackupKey,
                                   MeetingManager::kDurationBackupKey})
            QVERIFY(!f.defaults->contains(key));
        // The reset has also scheduled a save of the notes. With no meeting open it goes to the
        // backup, so the key returns holding an empty text.
        f.clock.advance(0.5s);
        QCOMPARE(f.defaults->stringValue(MeetingManager::kNotesBackupKey), std::optional(QString()));
    }

    // Observers of a multi-field operation see every field already set.
    void stopEmitsAfterAllFieldsAreSet()
    {
        ManagerFixture f;
        f.startParakeet();
        // Not final yet, so it is the stop that has to turn these words into a finished block.
        f.deliver(QStringLiteral("pending words"), false);
        f.clock.advance(7s);
        // No duration can be negative, so this value would survive only if the signal never came.
        double seenDuration = -1;
        QString seenTranscript;
        QStringList seenBlocks;
        // Sender and receiver share a thread, so this runs inside stopRecording() and sees exactly
        // the state at the moment of the signal.
        connect(f.manager.get(), &MeetingManager::isRecordingChanged, this, [&] {
            seenDuration = f.manager->recordingDuration();
            seenTranscript = f.manager->currentTranscript();
            seenBlocks = f.manager->finalizedBlocks();
        });
        f.manager->stopRecording();
        QCOMPARE(seenDuration, 7.0);
        QCOMPARE(seenTranscript, QStringLiteral("pending words"));
        QCOMPARE(seenBlocks, QStringList{"pending words"});
    }

    // Late segments: the drain of the audio a service held at stop arrives after another
    // meeting was started or opened. They belong to the stopped recording only.
    void lateSegmentsStayOutOfOtherMeetings_data()
    {
        QTest::addColumn<QString>("next");
        QTest::newRow("start a new recording") << "start";
        QTest::newRow("open a stored meeting") << "load";
        QTest::newRow("reset for a new meeting") << "reset";
    }

    // Stops meeting A, moves on in one of three ways, then lets a late segment of A arrive.
    // Neither the manager's text nor the stored meeting may change.
    void lateSegmentsStayOutOfOtherMeetings()
    {
        QFETCH(QString, next);
        ManagerFixture f;
        MeetingSession stored(QStringLiteral("B"), QStringLiteral("stored words of meeting B"), QString(),
                              std::nullopt, 5.0);
        f.startParakeet();
        f.deliver(QStringLiteral("words of meeting A"), true);
        f.manager->stopRecording();

        if (next == u"start")
            f.startParakeet();
        else if (next == u"load")
            f.manager->loadMeeting(&stored);
        else
            f.manager->resetForNewMeeting();
        // Holds B's stored words when B was opened and is empty otherwise. Opening a meeting fills
        // the transcript but not the finalized blocks, so the next check holds for each row.
        const QString before = f.manager->currentTranscript();
        QVERIFY(f.manager->finalizedBlocks().isEmpty());

        // Delivered as the stopped recording's leftover, unlike f.deliver() below, which speaks
        // for the running one.
        f.factory.parakeet.deliverDrained(TranscriptSegment::make(QStringLiteral("late words of meeting A"), true));
        ManagerFixture::settle();
        QCOMPARE(f.manager->currentTranscript(), before);
        QVERIFY(f.manager->finalizedBlocks().isEmpty());
        QCOMPARE(stored.transcript(), QStringLiteral("stored words of meeting B"));

        if (next == u"start") {
            // The new recording's own segments still arrive.
            f.deliver(QStringLiteral("words of the new meeting"), true);
            QCOMPARE(f.manager->currentTranscript(), QStringLiteral("words of the new meeting"));
        }
    }

    // With no other meeting in between, late words are added to the stopped recording, separated
    // by a space. The segment arrives 18 s after the start but gets 8.0 as its elapsed time,
    // because the recording ended there; the wait for the drain must not count.
    void lateSegmentsJoinTheStoppedRecording()
    {
        ManagerFixture f;
        f.startParakeet();
        f.clock.advance(4s);
        f.deliver(QStringLiteral("first part"), true);
        f.clock.advance(4s);
        f.manager->stopRecording();
        f.clock.advance(10s);
        f.factory.parakeet.deliverDrained(TranscriptSegment::make(QStringLiteral("held audio"), true));
        ManagerFixture::settle();
        QCOMPARE(f.manager->currentTranscript(), QStringLiteral("first part held audio"));
        const auto segments = f.manager->transcriptSegments();
        QCOMPARE(f.manager->segmentElapsedTimes().value(segments.last().id), 8.0);
    }
};

// The moc include after this is needed because a Q_OBJECT class defined in a .cpp file has its
// generated code compiled in the same file.
CORVEL_TEST_GUILESS_MAIN(TestManagerRecording)
#include "tst_managerrecording.moc"
