#include "AppSettings.h"
#include "Feedback/FeedbackSheet.h"
#include "FeedbackService.h"
#include "LoginItem.h"
#include "PrivacyPolicyView.h"
#include "SettingsView.h"
#include "ShownTexts.h"
#include "TestEnvironment.h"
#include "Updater.h"
#include "UserDefaults.h"

#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QtTest>

namespace {

class FakePermissions final : public PermissionProvider
{
public:
    AudioCaptureAuthorization microphone = AudioCaptureAuthorization::authorized;
    SpeechAuthorization speech = SpeechAuthorization::authorized;

    AudioCaptureAuthorization microphoneStatus() override { return microphone; }
    void requestMicrophoneAccess(std::function<void(bool)> answer) override { answer(true); }
    SpeechAuthorization speechStatus() override { return speech; }
    void requestSpeechAuthorization(std::function<void(SpeechAuthorization)> answer) override { answer(speech); }
};

struct SettingsFixture
{
    SettingsFixture()
        : defaults(dir.filePath(QStringLiteral("defaults.json")))
        , loginItem(QStringLiteral("/opt/Corvel Meeting/bin/CorvelMeeting"), dir.filePath(QStringLiteral("autostart")))
        , settings(defaults, loginItem, permissions)
    {
    }

    std::unique_ptr<SettingsView> makeView()
    {
        auto view = std::make_unique<SettingsView>(settings, defaults);
        view->setSystemSettingsOpener([this](const QString &pane) {
            openedPanes.append(pane);
            return true;
        });
        return view;
    }

    QTemporaryDir dir;
    UserDefaults defaults;
    XdgAutostartLoginItem loginItem;
    FakePermissions permissions;
    AppSettings settings;
    QStringList openedPanes;
};

// The colour of the symbol's solid pixels.
QColor symbolColour(const QLabel *label)
{
    const QImage image = label->pixmap().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).alpha() == 255)
                return image.pixelColor(x, y);
        }
    }
    return {};
}

} // namespace

class TestSettingsView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstRunShowsTheDefaultsAndWritesNothing()
    {
        SettingsFixture f;
        auto view = f.makeView();
        QCOMPARE(view->size(), QSize(450, 460));
        QCOMPARE(view->presetPicker()->currentText(), QStringLiteral("Claude Colors"));
        QStringList names;
        for (int i = 0; i < view->presetPicker()->count(); ++i)
            names.append(view->presetPicker()->itemText(i));
        QCOMPARE(names, QStringList({"Deep Black", "Soft", "Claude Colors"}));
        QCOMPARE(view->transparencySlider()->value(), 19);
        QCOMPARE(view->percentLabel()->text(), QStringLiteral("95%"));
        for (const char *key : {CorvelAppearanceKeys::presetID, CorvelAppearanceKeys::baseColorHex,
                                CorvelAppearanceKeys::sidebarColorHex, CorvelAppearanceKeys::sidebarDarknessDelta,
                                CorvelAppearanceKeys::windowGlassDarkness})
            QVERIFY2(!f.defaults.contains(QString::fromLatin1(key)), key);
    }

    void choosingAPresetWritesTheAppearanceKeys()
    {
        SettingsFixture f;
        auto view = f.makeView();
        QSignalSpy changed(view.get(), &SettingsView::appearanceChanged);
        view->presetPicker()->setCurrentIndex(view->presetPicker()->findText(QStringLiteral("Deep Black")));
        QCOMPARE(changed.size(), 1); // the main window re-reads the keys
        QCOMPARE(f.defaults.stringValue(CorvelAppearanceKeys::presetID), QStringLiteral("deepBlack"));
        QCOMPARE(f.defaults.stringValue(CorvelAppearanceKeys::baseColorHex), QStringLiteral("#000000"));
        QCOMPARE(f.defaults.stringValue(CorvelAppearanceKeys::sidebarColorHex), QString(""));
        QCOMPARE(f.defaults.doubleValue(CorvelAppearanceKeys::sidebarDarknessDelta), 0.05);
        QCOMPARE(f.defaults.doubleValue(CorvelAppearanceKeys::windowGlassDarkness), 0.7);
        QCOMPARE(view->percentLabel()->text(), QStringLiteral("70%"));
        QCOMPARE(view->transparencySlider()->value(), 14);
        // What the main window reads back.
        CorvelAppearance stored;
        stored.glassDarkness = f.defaults.doubleForKey(CorvelAppearanceKeys::windowGlassDarkness);
        stored.baseColorHex = f.defaults.stringForKey(CorvelAppearanceKeys::baseColorHex);
        stored.sidebarColorHex = f.defaults.stringForKey(CorvelAppearanceKeys::sidebarColorHex);
        stored.sidebarDarknessDelta = f.defaults.doubleForKey(CorvelAppearanceKeys::sidebarDarknessDelta);
        QCOMPARE(stored, CorvelAppearance::fromPreset(CorvelAppearancePreset::deepBlack()));

        // The slider changes only the transparency; the preset stays as chosen.
        view->transparencySlider()->setValue(7);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(f.defaults.doubleValue(CorvelAppearanceKeys::windowGlassDarkness), 0.35);
        QCOMPARE(view->percentLabel()->text(), QStringLiteral("35%"));
        QCOMPARE(f.defaults.stringValue(CorvelAppearanceKeys::presetID), QStringLiteral("deepBlack"));
        QCOMPARE(view->presetPicker()->currentText(), QStringLiteral("Deep Black"));

        // Another preset overwrites the hand-set transparency.
        view->presetPicker()->setCurrentIndex(view->presetPicker()->findText(QStringLiteral("Claude Colors")));
        QCOMPARE(f.defaults.stringValue(CorvelAppearanceKeys::sidebarColorHex), QStringLiteral("#121212"));
        QCOMPARE(f.defaults.doubleValue(CorvelAppearanceKeys::windowGlassDarkness), 0.95);
        QCOMPARE(f.defaults.stringValue(CorvelAppearanceKeys::baseColorHex), QStringLiteral("#0D0D0D"));
    }

    void sliderEnds_data()
    {
        QTest::addColumn<int>("steps");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "0%";
        QTest::newRow("1") << 20 << "100%";
        QTest::newRow("0.05") << 1 << "5%";
    }

    void sliderEnds()
    {
        QFETCH(int, steps);
        QFETCH(QString, text);
        SettingsFixture f;
        auto view = f.makeView();
        view->transparencySlider()->setValue(10);
        view->transparencySlider()->setValue(steps);
        QCOMPARE(view->percentLabel()->text(), text);
        QCOMPARE(f.defaults.doubleValue(CorvelAppearanceKeys::windowGlassDarkness), steps * 0.05);
    }

    void percentText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("0.35") << 0.35 << "35%";
        QTest::newRow("0.999") << 0.999 << "99%";
        QTest::newRow("tiny negative") << -0.004 << "0%";
        QTest::newRow("negative") << -0.5 << "-50%";
        QTest::newRow("above one") << 2.5 << "250%";
        QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << "—%";
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "—%";
        QTest::newRow("huge") << 1e300 << "—%";
    }

    void percentText()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(SettingsView::percentText(value), text);
    }

    void storedValuesAreShown()
    {
        SettingsFixture f;
        f.defaults.setString(CorvelAppearanceKeys::presetID, QStringLiteral("retired"));
        f.defaults.setDouble(CorvelAppearanceKeys::windowGlassDarkness, 0.42);
        auto view = f.makeView();
        QCOMPARE(view->presetPicker()->currentIndex(), -1);
        QCOMPARE(view->percentLabel()->text(), QStringLiteral("42%"));
        QCOMPARE(f.defaults.stringValue(CorvelAppearanceKeys::presetID), QStringLiteral("retired"));
    }

    void togglesGoThroughTheSettingsStore()
    {
        SettingsFixture f;
        auto view = f.makeView();
        QVERIFY(!view->launchAtLoginToggle()->isChecked());
        QVERIFY(view->showMenuBarIconToggle()->isChecked());
        view->launchAtLoginToggle()->click();
        QVERIFY(f.settings.launchAtLogin());
        QCOMPARE(f.defaults.boolValue(AppSettings::kLaunchAtLoginKey), true);
        QFile desktopFile(f.loginItem.desktopFilePath());
        QVERIFY(desktopFile.open(QIODevice::ReadOnly));
        QVERIFY(desktopFile.readAll().contains("Exec=\"/opt/Corvel Meeting/bin/CorvelMeeting\""));
        desktopFile.close();
        view->launchAtLoginToggle()->click();
        QVERIFY(!QFile::exists(f.loginItem.desktopFilePath()));

        view->showMenuBarIconToggle()->click();
        QCOMPARE(f.defaults.boolValue(AppSettings::kShowMenuBarIconKey), false);
        // A change made elsewhere shows in the window.
        f.settings.setShowMenuBarIcon(true);
        QVERIFY(view->showMenuBarIconToggle()->isChecked());
    }

    void permissionRows_data()
    {
        QTest::addColumn<int>("microphone");
        QTest::addColumn<int>("speech");
        QTest::addColumn<QString>("microphoneText");
        QTest::addColumn<QString>("speechText");
        QTest::newRow("mic allowed, speech denied") << int(AudioCaptureAuthorization::authorized)
                                                    << int(SpeechAuthorization::denied) << "Allowed" << "Denied";
        QTest::newRow("mic denied, speech restricted") << int(AudioCaptureAuthorization::denied)
                                                       << int(SpeechAuthorization::restricted) << "Denied" << "Restricted";
        QTest::newRow("mic restricted, speech allowed") << int(AudioCaptureAuthorization::restricted)
                                                        << int(SpeechAuthorization::authorized) << "Restricted" << "Allowed";
        QTest::newRow("not requested") << int(AudioCaptureAuthorization::notDetermined)
                                       << int(SpeechAuthorization::notDetermined) << "Not Requested" << "Not Requested";
    }

    void permissionRows()
    {
        QFETCH(int, microphone);
        QFETCH(int, speech);
        QFETCH(QString, microphoneText);
        QFETCH(QString, speechText);
        SettingsFixture f;
        auto view = f.makeView();
        // The states are read again each time the window is shown.
        f.permissions.microphone = AudioCaptureAuthorization(microphone);
        f.permissions.speech = SpeechAuthorization(speech);
        view->show();

        const struct
        {
            QString pane;
            QString text;
            bool authorized;
        } rows[] = {{"Privacy_Microphone", microphoneText, microphone == int(AudioCaptureAuthorization::authorized)},
                    {"Privacy_SpeechRecognition", speechText, speech == int(SpeechAuthorization::authorized)}};
        for (const auto &row : rows) {
            QCOMPARE(view->findChild<QLabel *>(row.pane + "State")->text(), row.text);
            const QColor expected = row.authorized ? Color::green() : Color::orange();
            QCOMPARE(symbolColour(view->findChild<QLabel *>(row.pane + "Icon")).rgb(), expected.rgb());
            auto *open = view->findChild<QPushButton *>(row.pane + "Open");
            QCOMPARE(open->isVisible(), !row.authorized);
            if (!row.authorized) {
                f.openedPanes.clear();
                open->click();
                QCOMPARE(f.openedPanes, QStringList{row.pane});
            }
        }
    }

    void withoutSoundSettingsTheButtonIsDisabled()
    {
        SettingsFixture f;
        f.permissions.microphone = AudioCaptureAuthorization::denied;
        auto view = f.makeView();
        view->setSystemSettingsOpener({});
        view->show();
        auto *open = view->findChild<QPushButton *>("Privacy_MicrophoneOpen");
        QVERIFY(open->isVisible());
        QVERIFY(!open->isEnabled());
    }

    void versionText()
    {
        const QString saved = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QString());
        QCOMPARE(SettingsView::versionText(), QStringLiteral("1.0"));
        QCoreApplication::setApplicationVersion(QStringLiteral("2.3.4"));
        QCOMPARE(SettingsView::versionText(), QStringLiteral("2.3.4"));
        QCoreApplication::setApplicationVersion(saved);
    }

    void feedbackOpensOnceWithTheSettingsOrigin()
    {
        SettingsFixture f;
        auto view = f.makeView();
        view->show();
        view->feedbackButton()->click();
        QList<FeedbackSheet *> sheets = view->findChildren<FeedbackSheet *>();
        QCOMPARE(sheets.size(), 1);
        QCOMPARE(sheets[0]->origin(), QStringLiteral("Settings"));
        QCOMPARE(sheets[0]->appModule(), QStringLiteral("CorvelMeeting – Settings"));
        QVERIFY(sheets[0]->isVisible());
        view->feedbackButton()->click();
        QCOMPARE(view->findChildren<FeedbackSheet *>().size(), 1);
        sheets[0]->cancelButton()->click();
        QTRY_COMPARE(view->findChildren<FeedbackSheet *>().size(), 0); // closed sheets are deleted
    }

    // Escape and Ctrl+W close the window, pressed over the window or over one of its
    // controls.
    void keysCloseTheWindow_data()
    {
        QTest::addColumn<QKeyCombination>("key");
        QTest::addColumn<bool>("onControl");
        for (bool onControl : {false, true}) {
            const char *where = onControl ? "on the slider" : "on the window";
            QTest::addRow("Escape %s", where) << QKeyCombination(Qt::Key_Escape) << onControl;
            QTest::addRow("Ctrl+W %s", where) << QKeyCombination(Qt::ControlModifier, Qt::Key_W) << onControl;
        }
    }

    void keysCloseTheWindow()
    {
        QFETCH(QKeyCombination, key);
        QFETCH(bool, onControl);
        SettingsFixture f;
        auto view = f.makeView();
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QWidget *target = onControl ? static_cast<QWidget *>(view->transparencySlider()) : view.get();
        QTest::keyClick(target, key.key(), key.keyboardModifiers());
        QVERIFY(!view->isVisible());
    }

    // A key the window does not use leaves it open.
    void otherKeysLeaveItOpen()
    {
        SettingsFixture f;
        auto view = f.makeView();
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QTest::keyClick(view.get(), Qt::Key_Q);
        QTest::keyClick(view->transparencySlider(), Qt::Key_Left);
        QVERIFY(view->isVisible());
    }

    // The window, its feedback sheet and the privacy policy speak of this desktop only.
    void noTextSpeaksOfAnotherPlatform()
    {
        SettingsFixture f;
        auto view = f.makeView();
        view->show();
        view->feedbackButton()->click();
        view->privacyButton()->click();
        QVERIFY(view->findChild<FeedbackSheet *>() && view->findChild<PrivacyPolicyView *>());
        const QStringList texts = shownTexts(view.get());
        QVERIFY(texts.contains(QStringLiteral("Open Settings")) && texts.contains(QStringLiteral("Your Feedback")));
        const QStringList foreign = textsForAnotherPlatform(texts);
        QVERIFY2(foreign.isEmpty(), qPrintable(foreign.join(QStringLiteral(" | "))));
    }

    void privacyPolicyNamesTheConfiguredHosts()
    {
        SettingsFixture f;
        f.defaults.setString(FeedbackService::kServerOriginKey, QStringLiteral("https://feedback.example.org"));
        f.defaults.setString(Updater::kFeedUrlKey, QStringLiteral("https://updates.example.net/corvel/feed.json"));
        auto view = f.makeView();
        view->show();
        view->privacyButton()->click();
        auto *policy = view->findChild<PrivacyPolicyView *>();
        QVERIFY(policy);
        QStringList texts;
        for (QLabel *label : policy->findChildren<QLabel *>())
            texts.append(label->text());
        const QString all = texts.join('\n');
        QVERIFY(all.contains(QStringLiteral("PocketBase instance at feedback.example.org")));
        QVERIFY(all.contains(QStringLiteral("update feed file from updates.example.net")));
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestSettingsView)
#include "tst_settingsview.moc"
