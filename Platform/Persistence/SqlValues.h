#pragma once

#include "Schema.h"

#include <QString>
#include <QVariant>

// Conversions between model values and the column values bound in SQL statements, and the
// quoting of our own identifiers. Internal to the persistence layer.
namespace SqlValues {

QVariant toColumn(Schema::AttributeType type, const QVariant &value);
QVariant fromColumn(Schema::AttributeType type, const QVariant &column);

// Our table and column names are constants; anything else is refused.
bool isPlainIdentifier(const QString &name);
QString quoted(const QString &identifier);

} // namespace SqlValues

#include <QSqlError>

namespace SqlValues {
// SQLite's own words when it has any ("file is not a database"), else Qt's.
inline QString describe(const QSqlError &error)
{
    return error.databaseText().isEmpty() ? error.text() : error.databaseText();
}
} // namespace SqlValues
