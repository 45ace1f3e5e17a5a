#include "DurationFormat.h"
#include "Enumerations.h"
#include "TestEnvironment.h"
#include "TimestampedNote.h"
#include "TranscriptSegment.h"

#include <QtTest>

#include <cmath>
#include <limits>

class TestValueTypes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clock_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << 0.0 << "00:00";
        QTest::newRow("fraction truncated") << 59.9 << "00:59";
        QTest::newRow("one minute one") << 61.0 << "01:01";
        QTest::newRow("last below an hour") << 3599.0 << "59:59";
        QTest::newRow("one hour") << 3600.0 << "1:00:00";
        QTest::newRow("hour minute second") << 3661.0 << "1:01:01";
        QTest::newRow("hundred hours") << 360000.0 << "100:00:00";
        QTest::newRow("negative") << -5.0 << "00:00";
        QTest::newRow("nan") << std::nan("") << "00:00";
        QTest::newRow("negative infinity") << -std::numeric_limits<double>::infinity() << "00:00";
        QTest::newRow("infinity clamps") << std::numeric_limits<double>::infinity() << "2562047788015215:30:07";
        QTest::newRow("2^63 clamps") << 9223372036854775808.0 << "2562047788015215:30:07";
    }
    void clock()
    {
        QFETCH(double, seconds);
        QFETCH(QString, expected);
        QCOMPARE(DurationFormat::clock(seconds), expected);
    }

    void compact_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << 0.0 << "0s";
        QTest::newRow("59") << 59.0 << "59s";
        QTest::newRow("59.99 truncated") << 59.99 << "59s";
        QTest::newRow("60") << 60.0 << "1m";
        QTest::newRow("119 drops seconds") << 119.0 << "1m";
        QTest::newRow("3599") << 3599.0 << "59m";
        QTest::newRow("whole hour keeps zero") << 3600.0 << "1h 0m";
        QTest::newRow("hour and a half") << 5400.0 << "1h 30m";
        QTest::newRow("negative") << -1.0 << "0s";
        QTest::newRow("nan") << std::nan("") << "0s";
        QTest::newRow("infinity clamps") << std::numeric_limits<double>::infinity() << "2562047788015215h 30m";
    }
    void compact()
    {
        QFETCH(double, seconds);
        QFETCH(QString, expected);
        QCOMPARE(DurationFormat::compact(seconds), expected);
    }

    void rawValues()
    {
        QStringList engines, sources, languages;
        for (auto e : allCases<TranscriptionEngine>())
            engines << rawValue(e);
        for (auto s : allCases<AudioSource>())
            sources << rawValue(s);
        for (auto l : allCases<TranscriptionLanguage>())
            languages << rawValue(l);
        QCOMPARE(engines, QStringList({"Apple Speech Pro", "Parakeet v3", "Parakeet + VAD"}));
        QCOMPARE(sources, QStringList({"Mic Only", "System Audio Only", "Mic + System"}));
        QCOMPARE(languages, QStringList({"German", "English", "Automatic"}));
    }

    void fromRaw_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("expected"); // -1: no value
        QTest::newRow("exact") << "Mic Only" << int(AudioSource::microphone);
        QTest::newRow("both") << "Mic + System" << int(AudioSource::both);
        QTest::newRow("lower case") << "mic only" << -1;
        QTest::newRow("trailing blank") << "Mic Only " << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void fromRaw()
    {
        QFETCH(QString, raw);
        QFETCH(int, expected);
        const auto value = fromRawValue<AudioSource>(raw);
        QCOMPARE(value ? int(*value) : -1, expected);
    }

    void engineRoundTrip()
    {
        for (auto e : allCases<TranscriptionEngine>())
            QCOMPARE(fromRawValue<TranscriptionEngine>(rawValue(e)), std::optional(e));
        QCOMPARE(fromRawValue<TranscriptionLanguage>(QStringLiteral("german")), std::nullopt);
    }

    void segmentEquality()
    {
        const TranscriptSegment a = TranscriptSegment::make(QStringLiteral("hallo"), false);
        TranscriptSegment b = a;
        QVERIFY(a == b);
        b.text = QStringLiteral("hallo welt");
        QVERIFY(a != b);
        b = a;
        b.isFinal = true;
        QVERIFY(a != b);
        b = a;
        b.speaker = QString();
        QVERIFY2(a != b, "an absent speaker differs from an empty one");
        TranscriptSegment c = a;
        c.speaker = QString();
        QVERIFY(b == c);
        QVERIFY(TranscriptSegment::make(QStringLiteral("x"), true).id != TranscriptSegment::make(QStringLiteral("x"), true).id);
    }

    void noteEquality()
    {
        const TimestampedNote a{QUuid::createUuid(), QStringLiteral("Decision"), QDateTime::currentDateTime(), 12.5};
        TimestampedNote b = a;
        QVERIFY(a == b);
        b.recordingTime = 12.6;
        QVERIFY(a != b);
        b = a;
        b.id = QUuid::createUuid();
        QVERIFY(a != b);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestValueTypes)
#include "tst_valuetypes.moc"
