// The mixer of the combined capture as a pure class.
#include "AudioMixer.h"
#include "TestEnvironment.h"

#include <QTest>

// Checks how AudioMixer turns two separately delivered streams of float samples into one buffer:
// pairing, waiting, bounding, draining and clearing. The tests drive the mixer directly with
// constant or ramp values, so the expected output can be worked out by hand, and then compare what
// was handed out with what is still pending. Data-driven tests take their rows from the function
// of the same name ending in _data. The metatype declaration lets AudioSource be stored as a
// column value in those rows.
Q_DECLARE_METATYPE(AudioSource)

class TestAudioMixer : public QObject
{
    Q_OBJECT

private:
    static QList<float> filled(qsizetype count, float value) { return QList<float>(count, value); }

    // Appends in chunks, as the streams deliver.
    static void feed(AudioMixer &mixer, bool microphone, qsizetype count, float value, qsizetype chunk = 341)
    {
        // A count of 0 appends nothing, which is how rows leave one side empty. The last chunk is
        // cut to fit: 800 samples in chunks of 341 arrive as 341, 341 and 118.
        for (qsizetype done = 0; done < count; done += chunk) {
            const QList<float> part = filled(std::min(chunk, count - done), value);
            if (microphone)
                mixer.appendMicrophone(part.constData(), part.size());
            else
                mixer.appendSystem(part.constData(), part.size());
        }
    }

private Q_SLOTS:
    void flush_data()
    {
        // The values streamed into each row follow this column order, and QFETCH in flush() must
        // use the same names and types.
        QTest::addColumn<AudioSource>("source");
        QTest::addColumn<int>("micCount");
        QTest::addColumn<float>("micValue");
        QTest::addColumn<int>("systemCount");
        QTest::addColumn<float>("systemValue");
        QTest::addColumn<int>("sentCount");
        QTest::addColumn<float>("sentValue");
        QTest::addColumn<int>("micLeft");
        QTest::addColumn<int>("systemLeft");

        const auto both = AudioSource::both;
        QTest::newRow("average of both") << both << 300 << 0.5f << 300 << -0.25f << 300 << 0.125f << 0 << 0;
        // Two full-scale inputs give (1.0 + 1.0) / 2 = 1.0, so averaging cannot exceed the range
        // where a plain sum would reach 2.0.
        QTest::newRow("full scale stays full") << both << 800 << 1.0f << 800 << 1.0f << 800 << 1.0f << 0 << 0;
        // Only the 300 pairs go out, each (0.5 + 0.1) / 2 = 0.3; the 700 unmatched microphone
        // samples stay pending for later partners.
        QTest::newRow("longer side waits") << both << 1000 << 0.5f << 300 << 0.1f << 300 << 0.3f << 700 << 0;
        QTest::newRow("system longer waits") << both << 200 << 0.2f << 900 << 0.4f << 200 << 0.3f << 0 << 700;
        QTest::newRow("mic alone waits at 341") << both << 341 << 0.5f << 0 << 0.0f << 0 << 0.0f << 341 << 0;
        // Exactly 800 samples still wait for the other side; the limit must be exceeded before one
        // side goes out alone, as the 801 row below shows.
        QTest::newRow("mic alone waits at 800") << both << 800 << 0.5f << 0 << 0.0f << 0 << 0.0f << 800 << 0;
        QTest::newRow("mic alone above 800") << both << 1023 << 0.5f << 0 << 0.0f << 1023 << 0.5f << 0 << 0;
        QTest::newRow("system alone above 800") << both << 0 << 0.0f << 801 << -0.5f << 801 << -0.5f << 0 << 0;
        QTest::newRow("nothing pending") << both << 0 << 0.0f << 0 << 0.0f << 0 << 0.0f << 0 << 0;
        // After 100 pairs 19,900 microphone samples are left over, and all but 3,200 of them are
        // dropped. They are not sent alone although they exceed 800, because the system side had
        // samples in this flush.
        QTest::newRow("backlog bounded to 200 ms") << both << 20000 << 0.5f << 100 << 0.5f << 100 << 0.5f << 3200 << 0;
        QTest::newRow("system backlog bounded") << both << 50 << 0.5f << 32000 << 0.5f << 50 << 0.5f << 0 << 3200;
        // With a single source there is no averaging, and the unselected side is neither sent nor
        // trimmed: its 900 samples remain pending.
        QTest::newRow("mic only ignores system") << AudioSource::microphone << 100 << 0.5f << 900 << 0.1f << 100 << 0.5f
                                                 << 0 << 900;
        QTest::newRow("system only ignores mic") << AudioSource::systemAudio << 900 << 0.5f << 10 << 0.1f << 10
                                                 << 0.1f << 900 << 0;
    }

    void flush()
    {
        QFETCH(AudioSource, source);
        QFETCH(int, micCount);
        QFETCH(float, micValue);
        QFETCH(int, systemCount);
        QFETCH(float, systemValue);
        QFETCH(int, sentCount);
        QFETCH(float, sentValue);
        QFETCH(int, micLeft);
        QFETCH(int, systemLeft);

        AudioMixer mixer(source);
        feed(mixer, true, micCount, micValue);
        // A chunk size different from the microphone's 341 keeps the two sides from lining up on
        // append boundaries.
        feed(mixer, false, systemCount, systemValue, 320);
        const AudioBuffer sent = mixer.flush();
        QCOMPARE(sent.size(), sentCount);
        // The float form of QCOMPARE is approximate, so averages such as 0.3 need not match to the
        // last bit.
        for (float sample : sent)
            QCOMPARE(sample, sentValue);
        QCOMPARE(mixer.microphonePending(), micLeft);
        QCOMPARE(mixer.systemPending(), systemLeft);
    }

    // Each buffer keeps its newest 32,000 samples, also for one oversized append.
    void capKeepsNewest_data()
    {
        QTest::addColumn<int>("chunk");
        QTest::newRow("many small appends") << 341;
        QTest::newRow("one huge append") << 40000;
    }
    void capKeepsNewest()
    {
        QFETCH(int, chunk);
        AudioMixer mixer(AudioSource::microphone);
        // Each sample holds its own index, so the values that survive reveal which end was
        // dropped. Floats represent whole numbers of this size exactly.
        QList<float> ramp(40000);
        for (qsizetype i = 0; i < ramp.size(); ++i)
            ramp[i] = float(i);
        for (qsizetype done = 0; done < ramp.size(); done += chunk)
            mixer.appendMicrophone(ramp.constData() + done, std::min<qsizetype>(chunk, ramp.size() - done));
        QCOMPARE(mixer.microphonePending(), AudioMixer::kMaxBufferSamples);
        const AudioBuffer sent = mixer.flush();
        QCOMPARE(sent.size(), 32000);
        // Of the values 0 to 39,999 the oldest 8,000 are gone, so the first one kept is 8000.
        QCOMPARE(sent.first(), 8000.0f);
        QCOMPARE(sent.last(), 39999.0f);
        QVERIFY(mixer.flush().isEmpty());
    }

    // Both sources delivering at their own pace in small steps: all their audio is mixed
    // and the pending lead of either never grows beyond 200 ms.
    void steadyRunStaysInStep()
    {
        AudioMixer mixer(AudioSource::both);
        qsizetype sent = 0;
        const QList<float> mic(341, 0.5f), system(320, 0.5f);
        qint64 micTotal = 0, systemTotal = 0;
        for (int tick = 0; tick < 400; ++tick) {
            // About 800 samples each per tick, in different chunk sizes and phases.
            while (micTotal < (tick + 1) * 800) {
                mixer.appendMicrophone(mic.constData(), mic.size());
                micTotal += mic.size();
            }
            // On every third tick only the microphone delivers. By tick 2 it has handed over 2,728
            // samples against 1,600 from the system, which catches up on the next tick.
            if (tick % 3 != 2) { // system arrives in bursts
                while (systemTotal < (tick + 1) * 800) {
                    mixer.appendSystem(system.constData(), system.size());
                    systemTotal += system.size();
                }
            }
            sent += mixer.flush().size();
            QVERIFY(std::abs(mixer.microphonePending() - mixer.systemPending()) <= AudioMixer::kMaxLead + 800);
        }
        // This is a lower bound only: more than 313,600 samples must come out of the roughly
        // 320,000 each side delivered.
        QVERIFY(sent > 400 * 800 - 2 * 3200);
    }

    // At the end of a capture everything goes: the pairs mixed, then the rest of the side
    // that ran ahead, alone and in order; nothing waits afterwards.
    void flushAllHandsOnEverything_data()
    {
        QTest::addColumn<AudioSource>("source");
        QTest::addColumn<int>("micCount");
        QTest::addColumn<int>("systemCount");
        QTest::addColumn<QList<float>>("expected");
        QTest::newRow("microphone ahead") << AudioSource::both << 5 << 2
                                          << QList<float>{0.75f, 0.75f, 1.0f, 1.0f, 1.0f};
        QTest::newRow("system ahead") << AudioSource::both << 1 << 3 << QList<float>{0.75f, 0.5f, 0.5f};
        // Ten samples are far below the 800 that flush() would hold back, yet flushAll() must hand
        // them out.
        QTest::newRow("below the alone threshold") << AudioSource::both << 0 << 10 << QList<float>(10, 0.5f);
        QTest::newRow("microphone only") << AudioSource::microphone << 3 << 4 << QList<float>(3, 1.0f);
        QTest::newRow("system only") << AudioSource::systemAudio << 3 << 4 << QList<float>(4, 0.5f);
    }
    void flushAllHandsOnEverything()
    {
        QFETCH(AudioSource, source);
        QFETCH(int, micCount);
        QFETCH(int, systemCount);
        AudioMixer mixer(source);
        feed(mixer, true, micCount, 1.0f);
        feed(mixer, false, systemCount, 0.5f);
        // QTEST compares the result with the current row's "expected" column, so that column is
        // not fetched above.
        QTEST(mixer.flushAll(), "expected");
        // With a single source the other side's samples are not part of the result, so emptiness
        // is only required when both are mixed.
        if (source == AudioSource::both) {
            QCOMPARE(mixer.microphonePending(), 0);
            QCOMPARE(mixer.systemPending(), 0);
        }
    }

    void clearEmptiesBoth()
    {
        AudioMixer mixer;
        const QList<float> some(500, 0.1f);
        mixer.appendMicrophone(some.constData(), some.size());
        mixer.appendSystem(some.constData(), some.size());
        mixer.clear();
        QCOMPARE(mixer.microphonePending(), 0);
        QCOMPARE(mixer.systemPending(), 0);
        // Without the clear, the 500 samples on each side would come out here as 500 mixed ones.
        QVERIFY(mixer.flush().isEmpty());
    }
};

// The test class is defined in this source file, so its moc output has to be included after the
// class definition.
CORVEL_TEST_GUILESS_MAIN(TestAudioMixer)
#include "tst_audiomixer.moc"
