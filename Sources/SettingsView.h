#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class AppSettings;
struct CorvelAppearancePreset;
class QVBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class UserDefaults;

// The settings window: the appearance preset and window transparency (written to the four
// appearance keys the main window reads, and the preset id), the login item and menu-bar
// flags of the settings store, the microphone and speech-recognition states, the version,
// and the feedback dialog (origin "Settings") and privacy policy.
//
// Linux has no per-application microphone or speech consent: the rows show what the
// platform layer reports, and "Open Settings" opens the desktop's sound settings where one
// is known (disabled otherwise). GUI thread; the references must outlive the window.
class SettingsView final : public QWidget
{
    Q_OBJECT

public:
    // Opens the settings for a pane name ("Privacy_Microphone", "Privacy_SpeechRecognition");
    // returns whether something was started.
    using SystemSettingsOpener = std::function<bool(const QString &pane)>;

    // windowToGrab: the main window, the only window a feedback screenshot may show.
    SettingsView(AppSettings &settings, UserDefaults &defaults, QWidget *windowToGrab = nullptr,
                 QWidget *parent = nullptr);

    // Default: the desktop's sound settings, when a known program for them is installed;
    // without an opener the buttons are disabled.
    void setSystemSettingsOpener(SystemSettingsOpener opener);
    // Empty when no sound-settings program is known here.
    static SystemSettingsOpener desktopSoundSettingsOpener();

    // The percentage text of a transparency: whole percent truncated toward zero, "—%" for a
    // value that is not a finite number in the integer range.
    static QString percentText(double glassDarkness);
    // The main bundle's version, "1.0" when there is none.
    static QString versionText();

    // The controls, for tests.
    QComboBox *presetPicker() const { return m_preset; }
    QSlider *transparencySlider() const { return m_slider; }
    QLabel *percentLabel() const { return m_percent; }
    QCheckBox *launchAtLoginToggle() const { return m_launchAtLogin; }
    QCheckBox *showMenuBarIconToggle() const { return m_showMenuBarIcon; }
    QPushButton *feedbackButton() const { return m_feedback; }
    QPushButton *privacyButton() const { return m_privacy; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

Q_SIGNALS:
    // The appearance keys were written; the main window re-reads them (the defaults store
    // has no change notification of its own).
    void appearanceChanged();

private:
    struct PermissionRow
    {
        QLabel *icon = nullptr;
        QLabel *state = nullptr;
        QPushButton *open = nullptr;
    };

    PermissionRow addPermissionRow(QVBoxLayout *layout, const QString &title, const QString &pane);
    void refreshToggles();
    void refreshPermissions();
    void refreshAppearance();
    void onPresetChosen(int index);
    void onSliderMoved(int steps);
    void apply(const CorvelAppearancePreset &preset);
    void openSystemPreferences(const QString &pane);
    void openFeedback();
    void openPrivacyPolicy();

    AppSettings &m_settings;
    UserDefaults &m_defaults;
    QPointer<QWidget> m_windowToGrab;
    SystemSettingsOpener m_opener;

    QComboBox *m_preset = nullptr;
    QSlider *m_slider = nullptr;
    QLabel *m_percent = nullptr;
    QCheckBox *m_launchAtLogin = nullptr;
    QCheckBox *m_showMenuBarIcon = nullptr;
    PermissionRow m_microphone;
    PermissionRow m_speech;
    QPushButton *m_feedback = nullptr;
    QPushButton *m_privacy = nullptr;
};
