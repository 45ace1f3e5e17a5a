#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QVariant>

#include <optional>

// Typed small settings in one JSON file. Every set and remove rewrites the file at once
// (atomic replace, mode 0600): the crash backup relies on values being on disk as soon
// as they are set. Each value keeps its type; a getter of another type sees no value.
class UserDefaults
{
public:
    enum class Type { Bool, Integer, Double, String, Data };

    // $XDG_CONFIG_HOME/CorvelMeeting/defaults.json, resolved on first use.
    static UserDefaults &standard();
    static QString standardFilePath();

    explicit UserDefaults(QString filePath);

    QString filePath() const { return m_path; }

    bool contains(const QString &key) const;
    std::optional<Type> typeOf(const QString &key) const;

    std::optional<bool> boolValue(const QString &key) const;
    std::optional<qint64> integerValue(const QString &key) const;
    // An integer reads as a double too, as numbers do in the platform store.
    std::optional<double> doubleValue(const QString &key) const;
    std::optional<QString> stringValue(const QString &key) const;
    std::optional<QByteArray> dataValue(const QString &key) const;

    // The platform store's conveniences: a missing or mistyped value reads as false/0/empty.
    bool boolForKey(const QString &key) const { return boolValue(key).value_or(false); }
    double doubleForKey(const QString &key) const { return doubleValue(key).value_or(0.0); }
    QString stringForKey(const QString &key) const { return stringValue(key).value_or(QString()); }

    // Each returns whether the file was written.
    bool setBool(const QString &key, bool value);
    bool setInteger(const QString &key, qint64 value);
    bool setDouble(const QString &key, double value);
    bool setString(const QString &key, const QString &value);
    bool setData(const QString &key, const QByteArray &value);
    bool remove(const QString &key);

    // Re-reads the file (another instance or process may have written it). A file that
    // cannot be read or is not a JSON object is renamed to "<file>.unreadable-<UTC time>"
    // (logged) and the values start empty; when even the rename fails, nothing is written
    // to the file for the rest of the run.
    void reload();
    // Where the last reload kept an unreadable file; empty when it read fine.
    QString unreadableFileKeptAs() const;

private:
    bool setEntry(const QString &key, const QString &type, const QJsonValue &value);
    QJsonValue entryValue(const QString &key, const QString &type) const;
    bool writeLocked();

    QString m_path;
    mutable QMutex m_mutex;
    QJsonObject m_entries;
    QString m_unreadableFileKeptAs;
    bool m_readOnly = false;
};
