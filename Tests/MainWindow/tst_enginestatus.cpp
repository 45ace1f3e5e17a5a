// The two engine status rules (engine menu dot and hint; status panel Model row) and the
// menu rows' state texts, case by case.
#include "CorvelDesignKit/CorvelDesignSystem.h"
#include "EngineStatus.h"
#include "TestEnvironment.h"

#include <QtTest>

namespace {
// Table-driven checks that turn recognizer states into the colours and texts a user sees. A row of
// rules_data names an engine, one service state and the expected answers; rules() passes the state
// to menuIndicator, panelStatus and menuRowState and compares each answer with the row. The helper
// here fills RecognizerState in field order: loading, loaded, exist, error, status. Two further
// tests cover the engine that depends on neither service, and the fixed label texts.
RecognizerState state(bool loading, bool loaded, bool exist, std::optional<QString> error = std::nullopt,
                      QString status = {})
{
    return {loading, loaded, exist, std::move(error), std::move(status)};
}
} // namespace

// addColumn and QFETCH store and fetch values through Qt's meta-type system, so the struct is
// declared to it here, at global scope and ahead of its first use in a column.
Q_DECLARE_METATYPE(RecognizerState)

class TestEngineStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rules_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<RecognizerState>("service");
        QTest::addColumn<QColor>("menuColor");
        QTest::addColumn<QString>("menuHint");
        QTest::addColumn<QColor>("panelColor");
        QTest::addColumn<QString>("panelText");
        QTest::addColumn<QString>("panelMessage");
        QTest::addColumn<QString>("rowText");
        const QString notLoadedHint = QStringLiteral("Model not loaded — download needed");
        using E = TranscriptionEngine;

        QTest::newRow("v3 absent") << E::parakeetV3 << state(false, false, false) << Color::orange() << notLoadedHint
                                   << Color::orange() << "Not Loaded" << "" << "Download";
        // Files on disk turn the dot from orange to blue and the row from "Download" to
        // "Installed", yet the hint still says a download is needed.
        QTest::newRow("v3 files present") << E::parakeetV3 << state(false, false, true) << Color::blue()
                                          << notLoadedHint << Color::blue() << "Not Loaded" << "" << "Installed";
        // The v3 service reports progress in the error field, the fourth argument. The menu shows
        // it as the hint, while the panel says "Loading…" and puts the text in its message. The
        // row still reads "Download", because it follows the missing files.
        QTest::newRow("v3 loading") << E::parakeetV3
                                    << state(true, false, false, QStringLiteral("Downloading Parakeet v3 model (~1.5 GB)..."))
                                    << Color::orange() << "Downloading Parakeet v3 model (~1.5 GB)..." << Color::orange()
                                    << "Loading…" << "Downloading Parakeet v3 model (~1.5 GB)..." << "Download";
        // For v3, loaded wins over a leftover message: "old" shows up in neither the hint nor the
        // panel message.
        QTest::newRow("v3 loaded with an old message")
            << E::parakeetV3 << state(false, true, true, QStringLiteral("old")) << Color::green() << "Model loaded"
            << Color::green() << "Loaded" << "" << "Ready";
        // A v3 failure does not turn the dot red. With files present it stays blue, and only the
        // text tells of the failure.
        QTest::newRow("v3 failed with files") << E::parakeetV3 << state(false, false, true, QStringLiteral("Failed to load models: x"))
                                              << Color::blue() << "Failed to load models: x" << Color::blue()
                                              << "Not Loaded" << "Failed to load models: x" << "Installed";
        QTest::newRow("vad absent") << E::parakeetVad << state(false, false, false) << Color::orange() << notLoadedHint
                                    << Color::orange() << "Not Loaded" << "" << "Download";
        // This service reports progress in status, the fifth argument, so the panel shows it as
        // its main text with an empty message, and the row says "Loading…" where v3 keeps
        // "Download".
        QTest::newRow("vad loading") << E::parakeetVad << state(true, false, false, {}, QStringLiteral("Loading Silero VAD..."))
                                     << Color::orange() << "Loading Silero VAD..." << Color::orange()
                                     << "Loading Silero VAD..." << "" << "Loading…";
        QTest::newRow("vad loaded") << E::parakeetVad << state(false, true, true) << Color::green() << "Model loaded"
                                    << Color::green() << "Loaded" << "" << "Ready";
        // Unlike v3, an error here outranks loaded for colour and hint: both dots go red, while
        // the panel text stays "Loaded" and the row "Ready".
        QTest::newRow("vad error but loaded") << E::parakeetVad << state(false, true, true, QStringLiteral("Failed: late"))
                                              << Color::red() << "Failed: late" << Color::red() << "Loaded"
                                              << "Failed: late" << "Ready";
        QTest::newRow("vad failed") << E::parakeetVad << state(false, false, false, QStringLiteral("Failed: no network"))
                                    << Color::red() << "Failed: no network" << Color::red() << "Not Loaded"
                                    << "Failed: no network" << "Download";
    }

    void rules()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(RecognizerState, service);
        const bool v3 = engine == TranscriptionEngine::parakeetV3;
        // The other service's state is the opposite extreme, so a rule reading the wrong one fails.
        const RecognizerState other = state(false, true, true, QStringLiteral("other service"), QStringLiteral("other"));
        // The tested state goes to the parameter of the row's own engine: for a v3 row parakeet is
        // the row's state and vad the decoy, for the other engine the reverse.
        const RecognizerState &parakeet = v3 ? service : other;
        const RecognizerState &vad = v3 ? other : service;

        const auto menu = EngineStatus::menuIndicator(engine, parakeet, vad);
        QTEST(menu.color, "menuColor");
        QTEST(menu.hint, "menuHint");
        const auto panel = EngineStatus::panelStatus(engine, parakeet, vad);
        QTEST(panel.color, "panelColor");
        QTEST(panel.text, "panelText");
        // A missing message and an empty one both match the "" in the table.
        QTEST(panel.errorMessage.value_or(QString()), "panelMessage");
        const auto row = EngineStatus::menuRowState(engine, parakeet, vad);
        // QVERIFY returns from the test when the optional is empty, so the next line does not
        // dereference nothing.
        QVERIFY(row);
        QTEST(row->text, "rowText");
    }

    void platformEngine()
    {
        // Both services are loading and carry texts, so any leak from either would change the
        // green dot, the fixed text or the absent message.
        const RecognizerState failing = state(true, false, false, QStringLiteral("x"), QStringLiteral("y"));
        const auto panel = EngineStatus::panelStatus(TranscriptionEngine::appleSpeechPro, failing, failing);
        QCOMPARE(panel.color, Color::green());
        QCOMPARE(panel.text, QStringLiteral("System Framework"));
        QCOMPARE(panel.errorMessage, std::nullopt);
        // This engine has no state text in the menu at all, which is why the function returns an
        // optional.
        QCOMPARE(EngineStatus::menuRowState(TranscriptionEngine::appleSpeechPro, failing, failing), std::nullopt);
    }

    void labels()
    {
        // Short labels and item texts differ on purpose in spacing or wording, so the two are not
        // interchangeable.
        QCOMPARE(EngineLabels::shortLabel(TranscriptionEngine::parakeetVad), QStringLiteral("Parakeet+VAD"));
        QCOMPARE(EngineLabels::itemText(TranscriptionEngine::parakeetVad), QStringLiteral("Parakeet + VAD"));
        QCOMPARE(EngineLabels::shortLabel(TranscriptionEngine::appleSpeechPro), QStringLiteral("Apple Speech"));
        QCOMPARE(SourceLabels::shortLabel(AudioSource::microphone), QStringLiteral("Microphone"));
        QCOMPARE(SourceLabels::shortLabel(AudioSource::systemAudio), QStringLiteral("System"));
        QCOMPARE(SourceLabels::itemText(AudioSource::systemAudio), QStringLiteral("System Audio Only"));
        QCOMPARE(SourceLabels::icon(AudioSource::both), QStringLiteral("speaker.wave.2.circle.fill"));
    }
};

CORVEL_TEST_GUI_MAIN(TestEngineStatus)
#include "tst_enginestatus.moc"
