#pragma once

#include "Permissions.h"

#include <QObject>

class LoginItem;
class UserDefaults;

// The application's settings flags and the current microphone and speech access. The flags
// are written to the user defaults on every assignment, also when unchanged; observers are
// told only of real changes. GUI thread only; lives for the whole run.
class AppSettings final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool hasRequestedPermissions READ hasRequestedPermissions WRITE setHasRequestedPermissions NOTIFY
                   hasRequestedPermissionsChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool showMenuBarIcon READ showMenuBarIcon WRITE setShowMenuBarIcon NOTIFY showMenuBarIconChanged)
    Q_PROPERTY(
        AudioCaptureAuthorization microphonePermission READ microphonePermission NOTIFY microphonePermissionChanged)
    Q_PROPERTY(SpeechAuthorization speechPermission READ speechPermission NOTIFY speechPermissionChanged)

public:
    static inline const QString kHasRequestedPermissionsKey = QStringLiteral("hasRequestedPermissions");
    static inline const QString kLaunchAtLoginKey = QStringLiteral("launchAtLogin");
    static inline const QString kShowMenuBarIconKey = QStringLiteral("showMenuBarIcon");

    // The one instance over the standard defaults, the XDG autostart item and the platform
    // permissions; created on first use.
    static AppSettings &shared();

    // The references must outlive the settings store.
    AppSettings(UserDefaults &defaults, LoginItem &loginItem, PermissionProvider &permissions,
                QObject *parent = nullptr);

    bool hasRequestedPermissions() const { return m_hasRequestedPermissions; }
    bool launchAtLogin() const { return m_launchAtLogin; }
    bool showMenuBarIcon() const { return m_showMenuBarIcon; }
    AudioCaptureAuthorization microphonePermission() const { return m_microphonePermission; }
    SpeechAuthorization speechPermission() const { return m_speechPermission; }

    void setHasRequestedPermissions(bool value);
    // Registers or unregisters the login item after storing the flag; a failure is logged
    // at debug level and leaves the flag as written.
    void setLaunchAtLogin(bool value);
    void setShowMenuBarIcon(bool value);

    void updatePermissionStatus();
    // Asks for whichever access is not granted; answers update the states later on the GUI
    // thread (dropped if the settings store is gone). Marks that it asked, at once.
    void requestPermissionsIfNeeded();

Q_SIGNALS:
    void hasRequestedPermissionsChanged();
    void launchAtLoginChanged();
    void showMenuBarIconChanged();
    void microphonePermissionChanged();
    void speechPermissionChanged();

private:
    void writeFlag(bool &field, const QString &key, bool value, void (AppSettings::*changed)());
    void updateLaunchAtLogin();
    void setMicrophonePermission(AudioCaptureAuthorization value);
    void setSpeechPermission(SpeechAuthorization value);

    UserDefaults &m_defaults;
    LoginItem &m_loginItem;
    PermissionProvider &m_permissions;

    bool m_hasRequestedPermissions = false;
    bool m_launchAtLogin = false;
    bool m_showMenuBarIcon = true;
    AudioCaptureAuthorization m_microphonePermission = AudioCaptureAuthorization::notDetermined;
    SpeechAuthorization m_speechPermission = SpeechAuthorization::notDetermined;
};
