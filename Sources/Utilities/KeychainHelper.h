#pragma once

#include <QString>

#include <optional>

// Short secrets (API keys) as generic-password items of the Secret Service: attributes
// service = the application id, account = the key. Synchronous for the caller, at most 5 s
// each; the keyring is asked on a worker thread, and a caller on the GUI thread waits with
// its event loop serving everything but user input, so a stalled keyring never freezes the
// window. Failures are silent for the user; nothing is ever kept in plain text as a fallback.
class KeychainHelper
{
public:
    static KeychainHelper &shared();

    // Stores value under key, replacing any earlier item in one step. An empty value
    // removes the item. Returns whether the keychain now holds exactly what was asked.
    bool save(const QString &value, const QString &key);

    // The stored value; nullopt when there is none, on any keychain error, and for bytes
    // that are not valid UTF-8.
    std::optional<QString> loadString(const QString &key);

    // Removes the item; a missing item is no error. Returns false only when the keychain
    // could not be asked.
    bool remove(const QString &key);

    QString service() const { return m_service; }

private:
    KeychainHelper();
    QString m_service;
};
