// The pocketsphinx recognizer layer on real speech: Debian's test recordings and espeak-ng.

#include "PocketSphinxRecognizer.h"
#include "SpeechModelLocator.h"
#include "SpeechTestAudio.h"
#include "TestEnvironment.h"

#include "AppPaths.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

namespace {

// Records what one task reports, on the GUI thread.
struct Reports
{
    // The recorder below puts each callback into exactly one of these three lists, so their sizes
    // tell how a task went.
    QList<SpeechRecognitionResult> partials;
    QList<SpeechRecognitionResult> finals;
    QList<SpeechRecognitionError> errors;
    // Partials do not count: a task is over at its first final or its first error, and the tests
    // wait on this before reading the lists.
    bool done() const { return !finals.isEmpty() || !errors.isEmpty(); }
};

// The handler holds its own reference to the reports, so a callback that comes late, after the
// test has stopped waiting, still writes to live memory.
SpeechRecognizer::ResultHandler recorder(std::shared_ptr<Reports> reports)
{
    // The error is looked at first, so a callback carrying both an error and a result counts as an
    // error. One carrying neither is ignored.
    return [reports](const std::optional<SpeechRecognitionResult> &result, const std::optional<SpeechRecognitionError> &error) {
        if (error)
            reports->errors << *error;
        else if (result && result->isFinal)
            reports->finals << *result;
        else if (result)
            reports->partials << *result;
    };
}

// Runs the audio through the recognizer the way the services do: a new request after each
// final, until the audio gives "no speech". Returns the finals' words, one list per final.
QList<QStringList> recognizeAll(SpeechRecognizer &recognizer, QObject *context, const QList<float> &audio,
                                int *partialCount = nullptr)
{
    // Only the first request carries audio. Speech left over after a final stays in the
    // recognizer, which hands it to the next task, so two recordings with a pause between them
    // give two finals and then a round ending in an error.
    QList<QStringList> finals;
    auto request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
    request->append(audio);
    request->endAudio();
    // The limit ends the loop even if the recognizer never reports an error. A round that times
    // out also ends it, and the caller gets the finals collected so far.
    for (int round = 0; round < 20; ++round) {
        auto reports = std::make_shared<Reports>();
        auto task = recognizer.recognitionTask(request, context, recorder(reports));
        if (!QTest::qWaitFor([&] { return reports->done(); }, 60000))
            break;
        // Counted before the error check, so partials of the last round, the one without a final,
        // are included.
        if (partialCount)
            *partialCount += int(reports->partials.size());
        // Any error ends the run, not only "no speech". Callers notice a real failure by missing
        // finals or a high word error rate.
        if (!reports->errors.isEmpty())
            break;
        finals << reports->finals.first().segments;
        // Empty and already ended: the next task can only work on carried audio, and finishes
        // instead of waiting for more.
        request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
        request->endAudio();
    }
    return finals;
}

// Flattens the finals into one word list, because the reference transcripts know nothing of
// utterance borders.
QStringList joined(const QList<QStringList> &lists)
{
    QStringList all;
    for (const auto &l : lists)
        all << l;
    return all;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and some depend on it: the recordings'
// totals must be gathered before they are judged, and the lookup test must have removed its German
// model before a task is expected to fail for lack of one.
class TestSpeechRecognizer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A skip here skips every test of the class, so the cases may use the English model and the
    // recordings without checking again.
    void initTestCase()
    {
        if (!SpeechModelLocator::find(QStringLiteral("en-US")))
            QSKIP("pocketsphinx-en-us is not installed");
        if (SpeechTestAudio::librivoxTranscripts().isEmpty() || SpeechTestAudio::silence(0.1).isEmpty())
            QSKIP("pocketsphinx-testdata is not installed");
        m_english = std::make_unique<PocketSphinxRecognizer>(QStringLiteral("en-US"));
    }

    void modelLookup()
    {
        const auto english = SpeechModelLocator::find(QStringLiteral("en-US"));
        QVERIFY(english);
        QVERIFY(english->acousticModelDirectory.endsWith(QStringLiteral("/en-us/en-us")));
        QVERIFY(english->languageModelFile.endsWith(QStringLiteral("en-us.lm.bin"))); // not the phonetic one
        QVERIFY(english->dictionaryFile.endsWith(QStringLiteral("cmudict-en-us.dict")));

        QVERIFY(!SpeechModelLocator::find(QStringLiteral("de-DE")));
        // A locale holding path steps must not lead to a model, and neither must an empty one.
        QVERIFY(!SpeechModelLocator::find(QStringLiteral("../model/en-us")));
        QVERIFY(!SpeechModelLocator::find(QString()));

        // A model the user installs for a locale is found in the application-support folder.
        const QString userDir = AppPaths::applicationSupportSubdirectory(QStringLiteral("SpeechModels/de-DE"));
        // Linking fails if the name already exists, so these checks also show that the folder held
        // no leftovers. The file names differ from the English ones, so the lookup cannot depend
        // on those.
        QVERIFY(QFile::link(english->acousticModelDirectory, userDir + QStringLiteral("/acoustic")));
        QVERIFY(QFile::link(english->languageModelFile, userDir + QStringLiteral("/de.lm.bin")));
        QVERIFY(QFile::link(english->dictionaryFile, userDir + QStringLiteral("/de.dict")));
        const auto german = SpeechModelLocator::find(QStringLiteral("de-DE"));
        QVERIFY(german);
        QCOMPARE(german->acousticModelDirectory, userDir + QStringLiteral("/acoustic"));
        QCOMPARE(german->languageModelFile, userDir + QStringLiteral("/de.lm.bin"));
        // Removes the links, not the English model files they point to. The locale must be without
        // a model again for the tests that follow.
        QVERIFY(QDir(userDir).removeRecursively());
        QVERIFY(!SpeechModelLocator::find(QStringLiteral("de-DE")));
    }

    // The two rows fail at different points: with no model the recognizer is unavailable from the
    // start, while with unusable files the failure only shows once a task tries to load them.
    void failedTaskReportsAndEndsItsRequest_data()
    {
        QTest::addColumn<bool>("withFiles");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        QTest::newRow("no model") << false << int(SpeechRecognitionError::Code::modelUnavailable)
                                  << QStringLiteral("No speech model is installed for de-DE");
        QTest::newRow("model that does not load") << true << int(SpeechRecognitionError::Code::decoderFailure)
                                                  << QStringLiteral("The speech model for de-DE could not be loaded");
    }

    void failedTaskReportsAndEndsItsRequest()
    {
        QFETCH(bool, withFiles);
        QFETCH(int, code);
        QFETCH(QString, description);
        // Nothing exists at this path. Files passed in explicitly are not checked on construction,
        // so the recognizer calls itself available until its first task.
        const QString missing = QDir::temp().filePath(QStringLiteral("corvel-no-such-model"));
        const auto recognizer = withFiles
            ? std::make_unique<PocketSphinxRecognizer>(
                  QStringLiteral("de-DE"), SpeechModelFiles{missing, missing + QStringLiteral("/de.lm.bin"),
                                                            missing + QStringLiteral("/de.dict")})
            : std::make_unique<PocketSphinxRecognizer>(QStringLiteral("de-DE"));
        PocketSphinxRecognizer &german = *recognizer;
        QCOMPARE(german.isAvailable(), withFiles);
        if (!withFiles)
            QCOMPARE(german.unavailableReason(), description);
        auto reports = std::make_shared<Reports>();
        auto request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
        auto task = german.recognitionTask(request, this, recorder(reports));
        QTRY_VERIFY(reports->done());
        QCOMPARE(reports->errors.size(), 1);
        QCOMPARE(int(reports->errors.first().code), code);
        QCOMPARE(reports->errors.first().localizedDescription, description);
        // Nothing reads the request any more: audio the capture keeps sending is dropped.
        QVERIFY(request->isEnded());
        request->append(SpeechTestAudio::silence(1.0));
        // Starts empty, so a single sample kept by the ended request would show up after the
        // drain.
        std::vector<float> held;
        request->drainInto(held);
        QVERIFY(held.empty());
    }

    void recordingsMatchTheirTranscripts_data()
    {
        QTest::addColumn<QString>("stem");
        QTest::addColumn<QStringList>("reference");
        // The last four characters of the stem name the row, for example "0880".
        for (const auto &[stem, reference] : SpeechTestAudio::librivoxTranscripts())
            QTest::newRow(qPrintable(stem.right(4))) << stem << reference;
    }

    void recordingsMatchTheirTranscripts()
    {
        QFETCH(QString, stem);
        QFETCH(QStringList, reference);
        const QList<float> audio = SpeechTestAudio::librivox(stem);
        QVERIFY(!audio.isEmpty());
        int partials = 0;
        const QStringList hypothesis = joined(recognizeAll(*m_english, this, audio, &partials));
        const double wer = SpeechTestAudio::wordErrorRate(reference, hypothesis);
        qInfo("%s: WER %.2f: %s", qPrintable(stem), wer, qPrintable(hypothesis.join(QLatin1Char(' '))));
        // Rate times length gives back the number of wrong words: 0.25 over 12 words is 3. Added
        // before the limit is checked, so a recording that fails its own limit still counts in the
        // overall rate.
        m_errors += wer * reference.size();
        m_referenceWords += reference.size();
        QVERIFY2(wer <= 0.6, qPrintable(hypothesis.join(QLatin1Char(' '))));
        // Interim results must arrive as well, not just the finals.
        QVERIFY(partials > 0);
    }

    // Uses the totals left by the previous test; run on its own it has no words and fails its
    // first check.
    void recordingsOverall()
    {
        QVERIFY(m_referenceWords > 50);
        // Weighted by length: 5 errors in 10 words and 3 in 30 give 8 / 40 = 0.2, where the mean
        // of the two rates would be 0.3. The limit is tighter than for one recording, since a few
        // wrong words weigh less here.
        const double wer = m_errors / m_referenceWords;
        qInfo("overall WER on the recordings: %.3f over %d words", wer, m_referenceWords);
        QVERIFY(wer <= 0.35);
    }

    // Both recordings go in as one request, so the second final can only come from audio carried
    // over the pause.
    void pausesSplitUtterances()
    {
        const QList<float> audio = SpeechTestAudio::librivox(QStringLiteral("sense_and_sensibility_01_austen_64kb-0880"))
                                   + SpeechTestAudio::silence(2.0)
                                   + SpeechTestAudio::librivox(QStringLiteral("sense_and_sensibility_01_austen_64kb-0930"));
        const QList<QStringList> finals = recognizeAll(*m_english, this, audio);
        QCOMPARE(finals.size(), 2);
        QVERIFY(finals[0].contains(QStringLiteral("young")));
        QVERIFY(finals[1].contains(QStringLiteral("might")));
    }

    // The services hold back their quiet rules while the decoder is behind: it must count the
    // audio waiting in its request and the audio carried from one utterance into the next.
    void undecodedAudioIsCounted()
    {
        const QList<float> first = SpeechTestAudio::librivox(QStringLiteral("sense_and_sensibility_01_austen_64kb-0880"));
        const QList<float> rest = SpeechTestAudio::silence(2.0)
                                  + SpeechTestAudio::librivox(QStringLiteral("sense_and_sensibility_01_austen_64kb-0930"));
        // This request is never ended, so the pause after the first recording has to close the
        // utterance and produce the final.
        auto request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
        request->append(first + rest);
        auto reports = std::make_shared<Reports>();
        auto task = m_english->recognitionTask(request, this, recorder(reports));
        // Seconds of audio cannot have been decoded in the moment since.
        QVERIFY(m_english->undecodedSamples() > std::size_t(first.size() + rest.size()) / 2);
        QTRY_VERIFY_WITH_TIMEOUT(reports->done(), 60000);
        QCOMPARE(reports->finals.size(), 1);
        // What followed the first utterance waits for the next task.
        QVERIFY(m_english->undecodedSamples() >= std::size_t(rest.size()) / 2);

        // Brings no audio of its own: the word expected below can only come from what the first
        // task left behind.
        auto next = std::make_shared<SpeechAudioBufferRecognitionRequest>();
        next->endAudio();
        auto nextReports = std::make_shared<Reports>();
        auto nextTask = m_english->recognitionTask(next, this, recorder(nextReports));
        QTRY_VERIFY_WITH_TIMEOUT(nextReports->done(), 60000);
        QCOMPARE(nextReports->finals.size(), 1);
        QVERIFY(nextReports->finals.first().segments.contains(QStringLiteral("might")));
        // A third task uses up whatever trails the second utterance. Whether it ends in a final or
        // an error does not matter, only that nothing is left to count.
        auto last = std::make_shared<SpeechAudioBufferRecognitionRequest>();
        last->endAudio();
        auto lastReports = std::make_shared<Reports>();
        auto lastTask = m_english->recognitionTask(last, this, recorder(lastReports));
        QTRY_VERIFY_WITH_TIMEOUT(lastReports->done(), 60000);
        QCOMPARE(m_english->undecodedSamples(), std::size_t(0));
    }

    // Silence ends in exactly one error and no final. The loop in recognizeAll relies on this to
    // know that the audio is used up.
    void silenceIsNoSpeech()
    {
        auto reports = std::make_shared<Reports>();
        auto request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
        request->append(SpeechTestAudio::silence(1.5));
        request->endAudio();
        auto task = m_english->recognitionTask(request, this, recorder(reports));
        QTRY_VERIFY_WITH_TIMEOUT(reports->done(), 30000);
        QVERIFY(reports->finals.isEmpty());
        QCOMPARE(reports->errors.size(), 1);
        QCOMPARE(reports->errors.first().code, SpeechRecognitionError::Code::noSpeech);
    }

    void cancelledTaskReportsNothing()
    {
        auto cancelledReports = std::make_shared<Reports>();
        auto request = std::make_shared<SpeechAudioBufferRecognitionRequest>();
        request->append(SpeechTestAudio::librivox(QStringLiteral("sense_and_sensibility_01_austen_64kb-0880")));
        auto task = m_english->recognitionTask(request, this, recorder(cancelledReports));
        // No events are processed between starting and cancelling, so no report can have been
        // delivered to the GUI thread before the cancel.
        task->cancel();
        request->endAudio();
        // Tasks of one recognizer run one after the other: once the next one has reported,
        // the cancelled one is over.
        auto nextReports = std::make_shared<Reports>();
        auto next = std::make_shared<SpeechAudioBufferRecognitionRequest>();
        next->append(SpeechTestAudio::silence(0.5));
        next->endAudio();
        auto nextTask = m_english->recognitionTask(next, this, recorder(nextReports));
        QTRY_VERIFY_WITH_TIMEOUT(nextReports->done(), 30000);
        // One more pass delivers anything still queued for the cancelled task before the lists are
        // checked.
        QCoreApplication::processEvents();
        QVERIFY(cancelledReports->partials.isEmpty());
        QVERIFY(!cancelledReports->done());
    }

    void synthesizedSpeech_data()
    {
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QStringList>("mustContain");
        // The synthetic voice is far from the acoustic model's training speech: only words it
        // gets right reliably are checked.
        QTest::newRow("project") << "i think we should start the project in january"
                                 << QStringList{"think", "should", "start", "project"};
        QTest::newRow("time") << "we need more time to finish the work" << QStringList{"finish"};
        QTest::newRow("thanks") << "thank you very much for coming" << QStringList{"thank", "you"};
        QTest::newRow("call") << "please call me tomorrow morning" << QStringList{"tomorrow", "morning"};
        QTest::newRow("company") << "the company will spend more money next year" << QStringList{"company"};
    }

    void synthesizedSpeech()
    {
        QFETCH(QString, sentence);
        QFETCH(QStringList, mustContain);
        const QList<float> opening = SpeechTestAudio::librivox(QStringLiteral("sense_and_sensibility_01_austen_64kb-0920"));
        const QList<float> audio = SpeechTestAudio::spoken(sentence);
        if (audio.isEmpty() || opening.isEmpty())
            QSKIP("espeak-ng or sox is missing");
        // A fresh decoder, so the result does not depend on the speech of other cases. Its
        // channel normalisation adapts over the speech it hears first, as in a meeting; that
        // first utterance, a human recording, is not checked.
        PocketSphinxRecognizer recognizer(QStringLiteral("en-US"));
        // The first silence splits the recording from the sentence, and the second lets the
        // sentence end in a pause as well.
        const QList<QStringList> finals = recognizeAll(
            recognizer, this, opening + SpeechTestAudio::silence(1.0) + audio + SpeechTestAudio::silence(1.0));
        QVERIFY(finals.size() >= 2);
        // Drops the opening's final. The sentence itself may be split into several finals, so all
        // the others are joined before looking for words.
        const QStringList hypothesis = joined(finals.mid(1));
        qInfo("espeak-ng \"%s\" -> \"%s\"", qPrintable(sentence), qPrintable(hypothesis.join(QLatin1Char(' '))));
        for (const QString &word : mustContain)
            QVERIFY2(hypothesis.contains(word), qPrintable(hypothesis.join(QLatin1Char(' '))));
    }

private:
    // Shared by most cases, because loading a model is slow. Undecoded audio passes from task to
    // task, so a case must use up what it feeds in, or the next one hears it.
    std::unique_ptr<PocketSphinxRecognizer> m_english;
    // Summed over the rows of recordingsMatchTheirTranscripts and divided by the word count below
    // in recordingsOverall.
    double m_errors = 0;
    int m_referenceWords = 0;
};

CORVEL_TEST_GUILESS_MAIN(TestSpeechRecognizer)
#include "tst_speechrecognizer.moc"
