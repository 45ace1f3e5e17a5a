// The source and engine menus of the tab bar and the model download button, over the
// real recognizer-service objects driven by a fake speech engine.
#include "CorvelDesignKit/CorvelDesignSystem.h"
#include "MainWindowFixture.h"
#include "SourceAndEngineMenus.h"
#include "TestEnvironment.h"
#include "TooltipProbe.h"
#include "ViewParts.h"

#include "CorvelDesignKit/CorvelSymbolView.h"

#include <QMenu>

class TestEngineControls : public QObject
{
    Q_OBJECT

    static QStringList menuTexts(QMenu *menu)
    {
        QStringList texts;
        for (QAction *action : menu->actions())
            texts.append(action->text() + (action->isChecked() ? QStringLiteral(" [x]") : QString()));
        return texts;
    }

    // Whether the trailing half of the action's row holds text in the colour.
    static bool stateDrawnIn(QMenu *menu, QAction *action, const QColor &color)
    {
        menu->adjustSize();
        const QImage image = menu->grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        const QRect row = menu->actionGeometry(action);
        const QRect trailing(row.center().x(), row.top(), row.right() - row.center().x(), row.height());
        for (int y = int(trailing.top() * ratio); y < int(trailing.bottom() * ratio); ++y)
            for (int x = int(trailing.left() * ratio); x < int(trailing.right() * ratio); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (std::abs(pixel.red() - color.red()) + std::abs(pixel.green() - color.green())
                        + std::abs(pixel.blue() - color.blue()) < 40)
                    return true;
            }
        return false;
    }

    static QWidget *statusDot(EngineSelector *selector)
    {
        for (auto *symbol : selector->menuButton()->findChildren<CorvelSymbolView *>())
            if (symbol->symbol() == QStringLiteral("circle.fill"))
                return symbol;
        return nullptr;
    }

private Q_SLOTS:
    // Each row's state keeps its colour: "Download" orange, "Installed" blue.
    void menuStatesAreColoured()
    {
        for (const bool present : {false, true}) {
            MainWindowFixture f(present, present ? QStringLiteral("bad files") : QString());
            f.manager().setSelectedEngine(TranscriptionEngine::parakeetV3);
            QTRY_VERIFY(!f.parakeet->isLoading());
            settleEvents();
            EngineSelector *selector = f.column().engineSelector();
            QAction *v3 = selector->menu()->actions().at(1);
            QVERIFY(v3->text().startsWith(QStringLiteral("Parakeet v3\t")));
            const QColor expected = present ? Color::blue() : Color::orange();
            QVERIFY2(stateDrawnIn(selector->menu(), v3, expected), qPrintable(v3->text()));
            // The engine without a state has no colour in its row.
            QVERIFY(!stateDrawnIn(selector->menu(), selector->menu()->actions().at(0), expected));
        }
    }

    void menusLockWhileRecording()
    {
        MainWindowFixture f;
        f.manager().setSelectedEngine(TranscriptionEngine::parakeetV3);
        f.manager().setAudioSource(AudioSource::microphone);
        RowButton *source = f.column().audioSourceSelector()->menuButton();
        RowButton *engine = f.column().engineSelector()->menuButton();
        QAbstractButton *download = f.column().engineSelector()->parakeetDownloadButton();
        QVERIFY(source->isEnabled() && engine->isEnabled());
        QCOMPARE(source->toolTip(), QString());

        f.click(f.bar().recordButton());
        for (RowButton *menu : {source, engine}) {
            QVERIFY(!menu->isEnabled());
            QCOMPARE(menu->toolTip(), QStringLiteral("Locked while recording"));
        }
        // Tabs, Status toggle and a shown download button stay usable.
        QVERIFY(f.column().tabButton(ContentTab::summary)->isEnabled());
        QVERIFY(f.column().statusToggle()->isEnabled());
        QVERIFY(download->isVisibleTo(f.window.get()));
        QVERIFY(download->isEnabled());

        f.click(f.bar().stopButton());
        QVERIFY(source->isEnabled() && engine->isEnabled());
        QCOMPARE(engine->toolTip(), QString());
    }

    // While recording, the pointer resting on the dot shows the dot's hint alone, below the
    // dot: the greyed menu's "Locked while recording" does not cover it.
    void theDotsHintIsTheOnlyTooltipWhileRecording()
    {
        MainWindowFixture f(true, QStringLiteral("bad files"));
        QTRY_VERIFY(!f.vad->isLoading());
        settleEvents();
        f.manager().setAudioSource(AudioSource::microphone);
        f.click(f.bar().recordButton());
        EngineSelector *selector = f.column().engineSelector();
        RowButton *menu = selector->menuButton();
        QVERIFY(!menu->isEnabled());
        QCOMPARE(menu->toolTip(), QStringLiteral("Locked while recording"));
        QWidget *dot = statusDot(selector);
        QVERIFY(dot && dot->isVisible());
        const QString hint = selector->statusHint();
        QVERIFY2(hint.contains(QStringLiteral("bad files")), qPrintable(hint));

        f.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
        TooltipRequests requests(dot);
        QWidget *window = f.window.get();
        // Real pointer motion through Qt's routing: over the chip's icon, then onto the dot.
        QTest::mouseMove(window->windowHandle(), menu->mapTo(window, QPoint(4, menu->height() / 2)));
        QTest::mouseMove(window->windowHandle(), dot->mapTo(window, dot->rect().center()));
        CorvelTooltipModifier *tip = CorvelTooltipModifier::of(dot);
        QVERIFY(tip);
        QTRY_VERIFY(tip->isShown());
        // Qt asks the widget under the resting pointer for its tooltip once it has rested.
        QTRY_VERIFY(requests.count() > 0);
        settleEvents();

        const QStringList shown = visibleTooltips();
        QVERIFY2(shown == QStringList{hint}, qPrintable(shown.join(QStringLiteral(" | "))));
        const QRect pill = tip->pill()->geometry();
        const QRect dotFrame(dot->mapTo(window, QPoint(0, 0)), dot->size());
        QCOMPARE(pill.y() + pill.height(), dotFrame.y() + dotFrame.height() + 30);
        QVERIFY(pill.top() >= dotFrame.y() + dotFrame.height());
        QVERIFY(pill.left() <= dotFrame.center().x() && dotFrame.center().x() <= pill.right());
        f.click(f.bar().stopButton());
    }

    void sourceMenuChoosesAndChecksPermission()
    {
        MainWindowFixture f;
        AudioSourceSelector *selector = f.column().audioSourceSelector();
        QCOMPARE(selector->labelText(), QStringLiteral("Mic + System"));
        QCOMPARE(menuTexts(selector->menu()),
                 (QStringList{"Mic Only", "System Audio Only", "Mic + System [x]"}));
        auto checks = [&] { return f.core.factory.log.calls.count(QStringLiteral("hybridSpeech.checkPermission")); };

        selector->menu()->actions().at(0)->trigger();
        settleEvents();
        QCOMPARE(f.manager().audioSource(), AudioSource::microphone);
        QCOMPARE(selector->labelText(), QStringLiteral("Microphone"));
        QCOMPARE(selector->labelIcon(), QStringLiteral("mic.fill"));
        QCOMPARE(checks(), 0);

        selector->menu()->actions().at(1)->trigger();
        settleEvents();
        QCOMPARE(selector->labelText(), QStringLiteral("System"));
        QCOMPARE(checks(), 1);
        QTRY_VERIFY(f.manager().hasSystemAudioPermission());
        // Choosing the current source again checks again.
        selector->menu()->actions().at(1)->trigger();
        settleEvents();
        QCOMPARE(checks(), 2);
    }

    void engineMenuChooses()
    {
        MainWindowFixture f;
        EngineSelector *selector = f.column().engineSelector();
        QCOMPARE(selector->labelText(), QStringLiteral("Parakeet+VAD"));
        QCOMPARE(menuTexts(selector->menu()), (QStringList{"Apple Speech Pro", "Parakeet v3\tDownload",
                                                           "Parakeet + VAD\tDownload [x]"}));
        selector->menu()->actions().at(0)->trigger();
        QCOMPARE(f.manager().selectedEngine(), TranscriptionEngine::appleSpeechPro);
        QCOMPARE(selector->labelText(), QStringLiteral("Apple Speech"));
        // The platform engine has no dot, no download button and no spinner.
        QVERIFY(!selector->isStatusDotShown());
        QVERIFY(!selector->parakeetDownloadButton()->isVisibleTo(selector));
        QVERIFY(!selector->vadDownloadButton()->isVisibleTo(selector));
        QVERIFY(!selector->isSpinnerShown());
        QVERIFY(!selector->isLabelGreen());
    }

    // absent -> downloading -> loaded, and absent -> downloading -> failed, for each engine.
    void downloadButtonStates_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("failureHint");
        QTest::newRow("Parakeet v3 loads") << TranscriptionEngine::parakeetV3 << false << QString();
        QTest::newRow("Parakeet v3 fails")
            << TranscriptionEngine::parakeetV3 << true << QStringLiteral("Download failed: Check internet connection");
        QTest::newRow("Parakeet + VAD loads") << TranscriptionEngine::parakeetVad << false << QString();
        QTest::newRow("Parakeet + VAD fails")
            << TranscriptionEngine::parakeetVad << true << QStringLiteral("Failed: network is unreachable");
    }

    void downloadButtonStates()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(bool, fails);
        QFETCH(QString, failureHint);
        MainWindowFixture f;
        f.engine.holdDownloads = true;
        f.manager().setSelectedEngine(engine);
        EngineSelector *selector = f.column().engineSelector();
        const bool v3 = engine == TranscriptionEngine::parakeetV3;
        QAbstractButton *download = v3 ? selector->parakeetDownloadButton() : selector->vadDownloadButton();
        QAbstractButton *other = v3 ? selector->vadDownloadButton() : selector->parakeetDownloadButton();

        // Absent.
        QVERIFY(download->isVisibleTo(selector));
        QVERIFY(!other->isVisibleTo(selector));
        QVERIFY(!selector->isSpinnerShown());
        QVERIFY(selector->isStatusDotShown());
        QCOMPARE(selector->statusDotColor(), Color::orange());
        QCOMPARE(selector->statusHint(), QStringLiteral("Model not loaded — download needed"));

        // Downloading.
        f.click(download);
        QVERIFY(v3 ? f.parakeet->isLoading() : f.vad->isLoading());
        QVERIFY(!download->isVisibleTo(selector));
        QVERIFY(selector->isSpinnerShown());
        QCOMPARE(selector->statusDotColor(), Color::orange());
        QTRY_COMPARE(f.engine.heldDownloads.size(), 1);
        if (!v3) {
            QCOMPARE(selector->statusHint(), QStringLiteral("Loading Parakeet v3..."));
            QVERIFY(menuTexts(selector->menu()).contains(QStringLiteral("Parakeet + VAD\tLoading… [x]")));
        } else {
            QVERIFY(selector->statusHint().startsWith(QStringLiteral("Downloading Parakeet v3")));
        }
        // Switching engines hides the spinner; coming back shows it again.
        f.manager().setSelectedEngine(TranscriptionEngine::appleSpeechPro);
        QVERIFY(!selector->isSpinnerShown());
        f.manager().setSelectedEngine(engine);
        QVERIFY(selector->isSpinnerShown());

        if (fails) {
            f.engine.heldDownloads.first()->release(EngineResult<QString>::failure(SpeechEngineError::network,
                v3 ? QStringLiteral("The Internet connection appears to be offline.")
                   : QStringLiteral("network is unreachable")));
            QTRY_VERIFY(!(v3 ? f.parakeet->isLoading() : f.vad->isLoading()));
            settleEvents();
            // Failed before any model file was written: the button is offered again.
            QVERIFY(download->isVisibleTo(selector));
            QVERIFY(!selector->isSpinnerShown());
            QCOMPARE(selector->statusHint(), failureHint);
            QCOMPARE(selector->statusDotColor(), v3 ? Color::orange() : Color::red());
            QVERIFY(!selector->isLabelGreen());
        } else {
            f.engine.heldDownloads.first()->release(EngineResult<QString>::success(QStringLiteral("/m")));
            QTRY_VERIFY(v3 ? f.parakeet->isModelLoaded() : f.vad->isModelLoaded());
            settleEvents();
            QVERIFY(!download->isVisibleTo(selector));
            QVERIFY(!selector->isSpinnerShown());
            QCOMPARE(selector->statusDotColor(), Color::green());
            QCOMPARE(selector->statusHint(), QStringLiteral("Model loaded"));
            // Only the chunked engine turns the label green.
            QCOMPARE(selector->isLabelGreen(), v3);
            QVERIFY(menuTexts(selector->menu()).contains(rawValue(engine) + QStringLiteral("\tReady [x]")));
        }
    }

    // Files on disk, not loaded: no button; the chunked engine's dot is blue.
    void modelFilesPresentButNotLoaded()
    {
        MainWindowFixture f(true, QStringLiteral("bad files"));
        f.manager().setSelectedEngine(TranscriptionEngine::parakeetV3);
        EngineSelector *selector = f.column().engineSelector();
        QTRY_VERIFY(!f.parakeet->isLoading());
        settleEvents();
        QVERIFY(!f.parakeet->isModelLoaded());
        QVERIFY(f.parakeet->modelsExist());
        QVERIFY(!selector->parakeetDownloadButton()->isVisibleTo(selector));
        QCOMPARE(selector->statusDotColor(), Color::blue());
        // The failure text shows while the model is not loaded.
        QCOMPARE(selector->statusHint(), QStringLiteral("Failed to load models: bad files"));
        QVERIFY(menuTexts(selector->menu()).contains(QStringLiteral("Parakeet v3\tInstalled [x]")));
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestEngineControls)
#include "tst_enginecontrols.moc"
