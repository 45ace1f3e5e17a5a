#include "UserDefaults.h"

#include "AppPaths.h"
#include "Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <cmath>

namespace {
const QString kType = QStringLiteral("type");
const QString kValue = QStringLiteral("value");

QString typeName(UserDefaults::Type type)
{
    switch (type) {
    case UserDefaults::Type::Bool: return QStringLiteral("bool");
    case UserDefaults::Type::Integer: return QStringLiteral("integer");
    case UserDefaults::Type::Double: return QStringLiteral("double");
    case UserDefaults::Type::String: return QStringLiteral("string");
    case UserDefaults::Type::Data: return QStringLiteral("data");
    }
    return {};
}
} // namespace

UserDefaults &UserDefaults::standard()
{
    static UserDefaults instance(standardFilePath());
    return instance;
}

QString UserDefaults::standardFilePath()
{
    return AppPaths::configDirectory() + QStringLiteral("/defaults.json");
}

UserDefaults::UserDefaults(QString filePath)
    : m_path(std::move(filePath))
{
    reload();
}

void UserDefaults::reload()
{
    QMutexLocker lock(&m_mutex);
    m_entries = {};
    QFile file(m_path);
    if (!file.exists())
        return;
    QJsonParseError parseError{};
    QJsonDocument doc;
    const bool opened = file.open(QIODevice::ReadOnly);
    if (opened) {
        const QByteArray bytes = file.readAll();
        if (bytes.isEmpty())
            return; // nothing in it to lose
        doc = QJsonDocument::fromJson(bytes, &parseError);
    }
    file.close();
    if (doc.isObject()) {
        m_entries = doc.object();
        return;
    }
    // The settings, the templates and the crash backup live in this file: keep it for a
    // person to look at instead of letting the next set replace it.
    const QString reason = opened ? (parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                                  : QStringLiteral("not a JSON object"))
                                  : file.errorString();
    const QString aside = m_path + QStringLiteral(".unreadable-")
                          + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    if (QFile::rename(m_path, aside)) {
        QFile::setPermissions(aside, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        m_unreadableFileKeptAs = aside;
        Log::error(QStringLiteral("The settings file %1 could not be read (%2); it was kept as %3")
                       .arg(m_path, reason, aside));
    } else {
        // Rather settings in memory only than overwrite what could not be kept elsewhere.
        m_readOnly = true;
        Log::error(QStringLiteral("The settings file %1 could not be read (%2) nor moved aside; settings are not saved")
                       .arg(m_path, reason));
    }
}

QString UserDefaults::unreadableFileKeptAs() const
{
    QMutexLocker lock(&m_mutex);
    return m_unreadableFileKeptAs;
}

bool UserDefaults::contains(const QString &key) const
{
    return typeOf(key).has_value();
}

std::optional<UserDefaults::Type> UserDefaults::typeOf(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    const QString type = m_entries.value(key).toObject().value(kType).toString();
    for (Type t : {Type::Bool, Type::Integer, Type::Double, Type::String, Type::Data}) {
        if (type == typeName(t))
            return t;
    }
    return std::nullopt;
}

QJsonValue UserDefaults::entryValue(const QString &key, const QString &type) const
{
    QMutexLocker lock(&m_mutex);
    const QJsonObject entry = m_entries.value(key).toObject();
    if (entry.value(kType).toString() != type)
        return QJsonValue::Undefined;
    return entry.value(kValue);
}

std::optional<bool> UserDefaults::boolValue(const QString &key) const
{
    const QJsonValue v = entryValue(key, typeName(Type::Bool));
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

std::optional<qint64> UserDefaults::integerValue(const QString &key) const
{
    // Integers are kept as decimal strings: JSON numbers are doubles and would lose
    // precision beyond 2^53.
    const QJsonValue v = entryValue(key, typeName(Type::Integer));
    bool ok = false;
    const qint64 n = v.toString().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return n;
}

std::optional<double> UserDefaults::doubleValue(const QString &key) const
{
    const QJsonValue v = entryValue(key, typeName(Type::Double));
    if (v.isDouble())
        return v.toDouble();
    if (const auto n = integerValue(key))
        return double(*n);
    return std::nullopt;
}

std::optional<QString> UserDefaults::stringValue(const QString &key) const
{
    const QJsonValue v = entryValue(key, typeName(Type::String));
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<QByteArray> UserDefaults::dataValue(const QString &key) const
{
    const QJsonValue v = entryValue(key, typeName(Type::Data));
    if (!v.isString())
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

bool UserDefaults::setBool(const QString &key, bool value)
{
    return setEntry(key, typeName(Type::Bool), value);
}

bool UserDefaults::setInteger(const QString &key, qint64 value)
{
    return setEntry(key, typeName(Type::Integer), QString::number(value));
}

bool UserDefaults::setDouble(const QString &key, double value)
{
    // JSON has no NaN or infinity; such a value is not storable.
    if (!std::isfinite(value))
        return false;
    return setEntry(key, typeName(Type::Double), value);
}

bool UserDefaults::setString(const QString &key, const QString &value)
{
    return setEntry(key, typeName(Type::String), value);
}

bool UserDefaults::setData(const QString &key, const QByteArray &value)
{
    return setEntry(key, typeName(Type::Data), QString::fromLatin1(value.toBase64()));
}

bool UserDefaults::remove(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    m_entries.remove(key);
    return writeLocked();
}

bool UserDefaults::setEntry(const QString &key, const QString &type, const QJsonValue &value)
{
    QMutexLocker lock(&m_mutex);
    m_entries.insert(key, QJsonObject{{kType, type}, {kValue, value}});
    return writeLocked();
}

bool UserDefaults::writeLocked()
{
    if (m_readOnly)
        return false;
    const QFileInfo info(m_path);
    if (!AppPaths::makePrivateFolder(info.absolutePath()))
        return false;
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(m_entries).toJson(QJsonDocument::Compact));
    return file.commit();
}
