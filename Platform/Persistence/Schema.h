#pragma once

#include <QList>
#include <QString>

#include <functional>

class PersistentModel;

// The description of the one stored model: its table, its attributes in declaration order
// and a factory for empty objects that the store fills from a row. Names are our own
// constants, never outside text; they are checked when the container opens.
struct Schema
{
    enum class AttributeType {
        Uuid,           // QUuid, stored as text
        String,         // QString, never absent (NULL reads as empty)
        OptionalString, // QString or absent (null QVariant)
        Date,           // QDateTime, stored as UTC ISO-8601 text with milliseconds, read as local time
        Double,         // double
    };

    struct Attribute
    {
        QString name;
        AttributeType type;
    };

    QString version; // e.g. "1.0.0"; kept in the file and compared at open
    QString entityName;
    QList<Attribute> attributes;
    std::function<PersistentModel *()> makeObject;
};
