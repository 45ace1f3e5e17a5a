#include "AppSettings.h"

#include "LoginItem.h"
#include "Log.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

AppSettings &AppSettings::shared()
{
    static XdgAutostartLoginItem loginItem;
    static AppSettings instance(UserDefaults::standard(), loginItem, PermissionProvider::system());
    return instance;
}

AppSettings::AppSettings(UserDefaults &defaults, LoginItem &loginItem, PermissionProvider &permissions, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_loginItem(loginItem)
    , m_permissions(permissions)
{
    m_hasRequestedPermissions = m_defaults.boolForKey(kHasRequestedPermissionsKey);
    // The stored flag is not re-applied to the login item at start.
    m_launchAtLogin = m_defaults.boolForKey(kLaunchAtLoginKey);
    m_showMenuBarIcon = m_defaults.boolValue(kShowMenuBarIconKey).value_or(true);
    updatePermissionStatus();
}

void AppSettings::writeFlag(bool &field, const QString &key, bool value, void (AppSettings::*changed)())
{
    // The key is written on every assignment; observers hear only of a real change.
    const bool differs = field != value;
    field = value;
    m_defaults.setBool(key, value);
    if (differs)
        Q_EMIT(this->*changed)();
}

void AppSettings::setHasRequestedPermissions(bool value)
{
    writeFlag(m_hasRequestedPermissions, kHasRequestedPermissionsKey, value,
              &AppSettings::hasRequestedPermissionsChanged);
}

void AppSettings::setLaunchAtLogin(bool value)
{
    writeFlag(m_launchAtLogin, kLaunchAtLoginKey, value, &AppSettings::launchAtLoginChanged);
    updateLaunchAtLogin();
}

void AppSettings::setShowMenuBarIcon(bool value)
{
    writeFlag(m_showMenuBarIcon, kShowMenuBarIconKey, value, &AppSettings::showMenuBarIconChanged);
}

void AppSettings::updateLaunchAtLogin()
{
    QString error;
    const bool ok = m_launchAtLogin ? m_loginItem.registerItem(&error) : m_loginItem.unregisterItem(&error);
    if (!ok)
        Log::debug(QStringLiteral("Failed to update launch at login: ") + error);
}

void AppSettings::setMicrophonePermission(AudioCaptureAuthorization value)
{
    if (m_microphonePermission == value)
        return;
    m_microphonePermission = value;
    Q_EMIT microphonePermissionChanged();
}

void AppSettings::setSpeechPermission(SpeechAuthorization value)
{
    if (m_speechPermission == value)
        return;
    m_speechPermission = value;
    Q_EMIT speechPermissionChanged();
}

void AppSettings::updatePermissionStatus()
{
    setMicrophonePermission(m_permissions.microphoneStatus());
    setSpeechPermission(m_permissions.speechStatus());
}

void AppSettings::requestPermissionsIfNeeded()
{
    updatePermissionStatus();
    const QPointer<AppSettings> self(this);
    if (m_microphonePermission != AudioCaptureAuthorization::authorized) {
        m_permissions.requestMicrophoneAccess([self](bool) {
            // The answer's flag is not used: the state is read again on the GUI thread.
            // qApp as context: the settings store may be gone by the time this runs.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self] {
                    if (self)
                        self->updatePermissionStatus();
                },
                Qt::QueuedConnection);
        });
    }
    if (m_speechPermission != SpeechAuthorization::authorized) {
        m_permissions.requestSpeechAuthorization([self](SpeechAuthorization status) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, status] {
                    if (self)
                        self->setSpeechPermission(status);
                },
                Qt::QueuedConnection);
        });
    }
    setHasRequestedPermissions(true);
}
