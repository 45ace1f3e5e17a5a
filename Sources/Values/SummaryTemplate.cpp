#include "SummaryTemplate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> parseUuid(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    return QUuid::fromString(text);
}

namespace {

std::optional<QString> stringField(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QUuid> idField(const QJsonObject &object)
{
    const auto text = stringField(object, "id");
    return text ? parseUuid(*text) : std::nullopt;
}

} // namespace

QJsonObject TemplateSection::toJson() const
{
    return {{QStringLiteral("id"), uuidText(id)},
            {QStringLiteral("title"), title},
            {QStringLiteral("instruction"), instruction},
            {QStringLiteral("format"), format}};
}

std::optional<TemplateSection> TemplateSection::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto id = idField(object);
    const auto title = stringField(object, "title");
    const auto instruction = stringField(object, "instruction");
    const auto format = stringField(object, "format");
    if (!id || !title || !instruction || !format)
        return std::nullopt;
    return TemplateSection{*id, *title, *instruction, *format};
}

QJsonObject SummaryTemplate::toJson() const
{
    QJsonArray sectionArray;
    for (const TemplateSection &section : sections)
        sectionArray.append(section.toJson());
    QJsonObject object{{QStringLiteral("id"), uuidText(id)},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("sections"), sectionArray},
                       {QStringLiteral("isBuiltIn"), isBuiltIn}};
    if (rawOverride)
        object.insert(QStringLiteral("rawOverride"), *rawOverride);
    return object;
}

std::optional<SummaryTemplate> SummaryTemplate::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto id = idField(object);
    const auto name = stringField(object, "name");
    const QJsonValue sectionsValue = object.value(QStringLiteral("sections"));
    const QJsonValue builtIn = object.value(QStringLiteral("isBuiltIn"));
    if (!id || !name || !sectionsValue.isArray() || !builtIn.isBool())
        return std::nullopt;
    SummaryTemplate result{*id, *name, {}, std::nullopt, builtIn.toBool()};
    for (const QJsonValue &entry : sectionsValue.toArray()) {
        const auto section = TemplateSection::fromJson(entry);
        if (!section)
            return std::nullopt;
        result.sections.append(*section);
    }
    // An optional key: absent or null means no raw prompt; any other type is unreadable.
    const QJsonValue raw = object.value(QStringLiteral("rawOverride"));
    if (raw.isString())
        result.rawOverride = raw.toString();
    else if (!raw.isUndefined() && !raw.isNull())
        return std::nullopt;
    return result;
}

QByteArray SummaryTemplate::encodeList(const QList<SummaryTemplate> &templates)
{
    QJsonArray array;
    for (const SummaryTemplate &entry : templates)
        array.append(entry.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<SummaryTemplate>> SummaryTemplate::decodeList(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<SummaryTemplate> result;
    for (const QJsonValue &entry : document.array()) {
        const auto decoded = fromJson(entry);
        if (!decoded)
            return std::nullopt;
        result.append(*decoded);
    }
    return result;
}

const SummaryTemplate &SummaryTemplate::builtInDefault()
{
    static const SummaryTemplate standard = [] {
        auto section = [](const char *title, const char *instruction, const char *format) {
            return TemplateSection{QUuid::createUuid(), QString::fromUtf8(title), QString::fromUtf8(instruction),
                                   QString::fromUtf8(format)};
        };
        SummaryTemplate t;
        t.id = QUuid::createUuid();
        t.name = QStringLiteral("Standard");
        t.isBuiltIn = true;
        t.sections = {
            section("Summary",
                    "The core takeaway of the meeting in 2-3 sentences \u2014 what it was about, what came out of it.",
                    "Prose paragraph"),
            section("Decisions",
                    "All decisions made during the meeting, stated concretely and unambiguously. Don't mix these with "
                    "open discussion points \u2014 only what was actually decided.",
                    "Bulleted list"),
            section("Topics",
                    "Topics discussed, grouped by specific subject (not generic buckets like \"Miscellaneous\"). Where "
                    "the transcript has a timestamp, cite it for important statements.",
                    "One subheading per topic, with bullet points underneath"),
            section("Action Items",
                    "Concrete tasks with the responsible person and deadline, where mentioned in the meeting.",
                    "Checkbox list (- [ ] Task \u2013 Person)"),
            section("Next Steps", "Agreed dates, deadlines, and planned follow-up meetings.", "Bulleted list"),
        };
        return t;
    }();
    return standard;
}
