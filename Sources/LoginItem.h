#pragma once

#include <QString>

// The application's login item: an XDG autostart desktop file
// ($XDG_CONFIG_HOME/autostart/<app id>.desktop) that starts the program at login: the
// installed one when the launcher entry of an install is found, else this executable.
class LoginItem
{
public:
    virtual ~LoginItem() = default;
    // Each returns false and sets *errorText when the file cannot be written or removed.
    virtual bool registerItem(QString *errorText) = 0;
    virtual bool unregisterItem(QString *errorText) = 0;
};

class XdgAutostartLoginItem final : public LoginItem
{
public:
    // executablePath is started when no install is found. Defaults: the running executable
    // and the user's autostart folder.
    explicit XdgAutostartLoginItem(QString executablePath = {}, QString autostartDirectory = {});

    QString desktopFilePath() const;
    // The program an installed launcher entry (<app id>.desktop in the XDG data folders) names
    // in its TryExec key, when that program exists and may be run; empty otherwise.
    static QString installedProgram();
    // The program the entry starts: installedProgram(), else the executable given.
    QString program() const;
    // The Exec value for a program path: always quoted, with the characters the desktop-entry
    // format reserves escaped, so paths with blanks, quotes or % run as they are.
    static QString execLine(const QString &executablePath);

    bool registerItem(QString *errorText) override;
    bool unregisterItem(QString *errorText) override;

private:
    QString m_executable;
    QString m_directory;
};
