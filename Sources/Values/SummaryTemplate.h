#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// One titled section of a summary: what it must contain and how it is laid out.
struct TemplateSection
{
    QUuid id;
    QString title;
    QString instruction;
    QString format;

    bool operator==(const TemplateSection &) const = default;

    QJsonObject toJson() const;
    static std::optional<TemplateSection> fromJson(const QJsonValue &value);
};

// A named list of sections, or a whole raw prompt of its own (rawOverride) that then
// replaces the sectioned prompt.
struct SummaryTemplate
{
    QUuid id;
    QString name;
    QList<TemplateSection> sections;
    std::optional<QString> rawOverride;
    bool isBuiltIn = false;

    bool operator==(const SummaryTemplate &) const = default;

    // "Standard": made once per run on first use, with fresh identifiers for the
    // template and its five sections.
    static const SummaryTemplate &builtInDefault();

    QJsonObject toJson() const;
    static std::optional<SummaryTemplate> fromJson(const QJsonValue &value);

    // The stored form: a compact JSON array in list order. decodeList is nullopt for
    // anything that is not an array of complete templates.
    static QByteArray encodeList(const QList<SummaryTemplate> &templates);
    static std::optional<QList<SummaryTemplate>> decodeList(const QByteArray &json);
};

// Canonical 36-character form with upper-case digits, as stored.
QString uuidText(const QUuid &id);
// nullopt unless text is a UUID in the 36-character hyphenated form (either case).
std::optional<QUuid> parseUuid(const QString &text);
