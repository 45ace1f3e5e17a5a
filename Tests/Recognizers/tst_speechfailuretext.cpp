/*
 * Passes each listed SpeechEngineError, with one fixed description, to the two load-failure
 * formatters and compares the returned sentences word for word. The table holds the expected text
 * for both, so a changed wording means changing its rows as well.
 */
#include "SpeechFailureText.h"
#include "TestEnvironment.h"

#include <QtTest>

Q_DECLARE_METATYPE(SpeechEngineError)

// Every code of the speech engine against the sentence each speech service shows for it.
class TestSpeechFailureText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sentences_data()
    {
        QTest::addColumn<SpeechEngineError>("code");
        QTest::addColumn<QString>("parakeet");
        QTest::addColumn<QString>("vad");
        using E = SpeechEngineError;
        // For parakeetLoad, network and disk failures get a fixed sentence that drops the
        // description; the other six codes keep it after a prefix.
        const QString internet = QStringLiteral("Download failed: Check internet connection");
        const QString disk = QStringLiteral("Download failed: Insufficient disk space (~1.5 GB needed)");
        const QString other = QStringLiteral("Failed to load models: network down, no disk space");
        const QString vad = QStringLiteral("Failed: network down, no disk space");
        QTest::newRow("network") << E::network << internet << vad;
        QTest::newRow("disk") << E::disk << disk << vad;
        QTest::newRow("download") << E::download << other << vad;
        QTest::newRow("model") << E::model << other << vad;
        QTest::newRow("engine missing") << E::engineMissing << other << vad;
        QTest::newRow("recognition") << E::recognition << other << vad;
        QTest::newRow("input") << E::input << other << vad;
        QTest::newRow("skipped") << E::skipped << other << vad;
    }
    void sentences()
    {
        QFETCH(SpeechEngineError, code);
        QFETCH(QString, parakeet);
        QFETCH(QString, vad);
        // Mentions both a network and a disk problem, so a formatter that searched this text
        // instead of using the code would fail the model row, for one.
        const QString description = QStringLiteral("network down, no disk space");
        QCOMPARE(SpeechFailureText::parakeetLoad(code, description), parakeet);
        QCOMPARE(SpeechFailureText::vadLoad(code, description), vad);
    }
};

CORVEL_TEST_GUILESS_MAIN(TestSpeechFailureText)
#include "tst_speechfailuretext.moc"
