#pragma once

// The main window over the real MeetingManager (with fake recording components, summary
// service and exporter) and the real shared-service types over a fake speech engine, so
// that a test decides when a model download finishes or fails.

#include "FakeSpeechEngine.h"
#include "ControlBarView.h"
#include "MainView.h"
#include "TranscriptView.h"
#include "ManagerFixture.h"
#include "ParakeetService.h"
#include "UserDefaults.h"
#include "VadEnhancedParakeetService.h"

#include "CorvelDesignKit/CorvelAnimation.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTest>

#include <memory>

struct MainWindowFixture
{
    // With the model files present, the services start loading at once; loadError makes
    // that load fail.
    explicit MainWindowFixture(bool modelFilesPresent = false, const QString &loadError = {})
    {
        CorvelAnimation::setEnabled(false);
        const QString home = qEnvironmentVariable("HOME");
        windowDefaultsPath = QDir(home).filePath(QStringLiteral("window-defaults.json"));
        QFile::remove(windowDefaultsPath);
        windowDefaults = std::make_unique<UserDefaults>(windowDefaultsPath);
        engine.present = modelFilesPresent;
        engine.loadError = loadError;
        parakeet = std::make_unique<ParakeetService>(engine, QDir(home).filePath(QStringLiteral("models")));
        vad = std::make_unique<VadEnhancedParakeetService>(engine, QDir(home).filePath(QStringLiteral("models")),
                                                           QDir(home).filePath(QStringLiteral("vad")));
        settleEvents();
        makeWindow();
    }
    ~MainWindowFixture()
    {
        window.reset();
        settleEvents();
    }
    void makeWindow()
    {
        window.reset();
        window = std::make_unique<MainView>(*core.manager, *parakeet, *vad, *windowDefaults);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    MeetingManager &manager() { return *core.manager; }
    ContentColumn &column() { return *window->contentColumn(); }
    ControlBarView &bar() { return *column().controlBar(); }
    static void click(QAbstractButton *button)
    {
        QVERIFY(button);
        QVERIFY(button->isVisibleTo(button->window()));
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        settleEvents();
    }

    ManagerFixture core;
    FakeSpeechEngine engine;
    std::unique_ptr<ParakeetService> parakeet;
    std::unique_ptr<VadEnhancedParakeetService> vad;
    QString windowDefaultsPath;
    std::unique_ptr<UserDefaults> windowDefaults;
    std::unique_ptr<MainView> window;
};
