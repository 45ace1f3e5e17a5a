#include "SqlValues.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUuid>

namespace SqlValues {

namespace {
// A present but empty text must reach SQLite as '' and not as NULL; Qt binds a null
// QString as NULL, so give empty texts a non-null value.
QVariant textColumn(const QString &text)
{
    return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text);
}
} // namespace

QVariant toColumn(Schema::AttributeType type, const QVariant &value)
{
    switch (type) {
    case Schema::AttributeType::Uuid: return value.value<QUuid>().toString(QUuid::WithoutBraces);
    case Schema::AttributeType::String: return textColumn(value.toString());
    case Schema::AttributeType::OptionalString:
        return value.isNull() ? QVariant(QMetaType::fromType<QString>()) : textColumn(value.toString());
    case Schema::AttributeType::Date: return value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    case Schema::AttributeType::Double: return value.toDouble();
    }
    return {};
}

QVariant fromColumn(Schema::AttributeType type, const QVariant &column)
{
    switch (type) {
    case Schema::AttributeType::Uuid: return QVariant::fromValue(QUuid::fromString(column.toString()));
    case Schema::AttributeType::String: return column.isNull() ? QString() : column.toString();
    case Schema::AttributeType::OptionalString: return column.isNull() ? QVariant() : QVariant(column.toString());
    case Schema::AttributeType::Date:
        // Stored in UTC; handed out in local time, as the dates made by the program are, so a
        // reopened meeting shows the day and time it showed before the restart.
        return QDateTime::fromString(column.toString(), Qt::ISODateWithMs).toLocalTime();
    case Schema::AttributeType::Double: return column.toDouble();
    }
    return {};
}

bool isPlainIdentifier(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return pattern.match(name).hasMatch();
}

QString quoted(const QString &identifier)
{
    Q_ASSERT(isPlainIdentifier(identifier));
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

} // namespace SqlValues
