// The template list, its selection and their storage in the user defaults.
#include "LLMService.h"

#include "Log.h"
#include "UserDefaults.h"

namespace {

// Existing settings are found by these names. Under a new name a stored list would count as
// missing and the first-run list would be written.
const QString templatesKey = QStringLiteral("summaryTemplates");
const QString selectionKey = QStringLiteral("selectedTemplateID");

} // namespace

// Works on the defaults alone, so the constructor can call it before its fields are filled. A
// readable list with entries is returned without writing anything; a missing, empty or unreadable
// one leads to the first-run list below.
std::pair<QList<SummaryTemplate>, std::optional<QUuid>> LLMService::loadTemplatesAndSelection(UserDefaults &defaults)
{
    const std::optional<QByteArray> stored = defaults.dataValue(templatesKey);
    if (stored) {
        const auto decoded = SummaryTemplate::decodeList(*stored);
        if (decoded && !decoded->isEmpty()) {
            const auto storedSelection = defaults.stringValue(selectionKey);
            // A missing id, one that cannot be parsed and one that matches no entry all end the
            // same way: the first template is selected. That choice is only returned, not written
            // back.
            const auto parsed = storedSelection ? parseUuid(*storedSelection) : std::nullopt;
            for (const SummaryTemplate &entry : *decoded) {
                if (parsed && entry.id == *parsed)
                    return {*decoded, parsed};
            }
            return {*decoded, decoded->first().id};
        }
        // An empty list that decoded properly holds nothing to keep, so only unreadable data is
        // backed up. This has to happen before templatesKey is overwritten below.
        if (!decoded) {
            // The first-run list replaces what cannot be read; keep the user's data for repair.
            defaults.setData(LLMService::templatesBackupKey, *stored);
            Log::error(QStringLiteral("Stored summary templates could not be read; restored the default template "
                                      "and kept the old data under ")
                       + LLMService::templatesBackupKey);
        }
    }

    QList<SummaryTemplate> list{SummaryTemplate::builtInDefault()};
    QUuid selection = list.first().id;
    const std::optional<QString> customPrompt = defaults.stringValue(QStringLiteral("customPromptTemplate"));
    // An old custom prompt is carried over only if it was switched on, is not empty and differs
    // from the old default. With the switch on and the text "List the decisions", the result is
    // two templates with the second selected; with the switch off it is the built-in one alone.
    if (defaults.boolForKey(QStringLiteral("useCustomPrompt")) && customPrompt && !customPrompt->isEmpty()
        && *customPrompt != SummaryPrompt::legacyDefaultPrompt()) {
        // Has no sections; the old prompt is kept as the raw text. Not being built-in, it can be
        // deleted later.
        SummaryTemplate migrated{QUuid::createUuid(), QStringLiteral("My Old Template"), {}, *customPrompt, false};
        list.append(migrated);
        selection = migrated.id;
    }
    // Written at once, so the next start finds a usable list and does not carry the old prompt
    // over a second time under a new id.
    defaults.setData(templatesKey, SummaryTemplate::encodeList(list));
    defaults.setString(selectionKey, uuidText(selection));
    return {list, selection};
}

void LLMService::saveTemplates(const QList<SummaryTemplate> &templates)
{
    m_deps.defaults->setData(templatesKey, SummaryTemplate::encodeList(templates));
}

void LLMService::writeSelectedTemplateID()
{
    // No selection is stored as a missing entry, which the next load turns into the first
    // template.
    if (m_selectedTemplateID)
        m_deps.defaults->setString(selectionKey, uuidText(*m_selectedTemplateID));
    else
        m_deps.defaults->remove(selectionKey);
}

void LLMService::setTemplates(const QList<SummaryTemplate> &templates)
{
    const bool changed = m_templates != templates;
    m_templates = templates;
    saveTemplates(m_templates);
    if (changed)
        Q_EMIT templatesChanged();
}

void LLMService::editTemplates(const std::function<void(QList<SummaryTemplate> &)> &edit)
{
    // The callback changes the live list, so no earlier state is left to compare with and the
    // signal is sent even if nothing changed.
    edit(m_templates);
    saveTemplates(m_templates);
    Q_EMIT templatesChanged();
}

void LLMService::setSelectedTemplateID(const std::optional<QUuid> &id)
{
    const bool changed = m_selectedTemplateID != id;
    m_selectedTemplateID = id;
    writeSelectedTemplateID();
    if (changed)
        Q_EMIT selectedTemplateIDChanged();
}

// An id that matches no entry is treated like no selection. The result is a copy, so a later
// change to the list does not affect it.
SummaryTemplate LLMService::selectedTemplate() const
{
    if (m_selectedTemplateID) {
        for (const SummaryTemplate &entry : m_templates) {
            if (entry.id == *m_selectedTemplateID)
                return entry;
        }
    }
    if (!m_templates.isEmpty())
        return m_templates.first();
    return SummaryTemplate::builtInDefault();
}

SummaryTemplate LLMService::addTemplate(const QString &name)
{
    const SummaryTemplate created{QUuid::createUuid(), name, {}, std::nullopt, false};
    m_templates.append(created);
    Q_EMIT templatesChanged();
    saveTemplates(m_templates);
    // Comes after the append, so an observer of the selection signal already finds the new
    // template in the list.
    setSelectedTemplateID(created.id);
    return created;
}

std::optional<SummaryTemplate> LLMService::duplicateTemplate(const QUuid &id)
{
    const auto source = std::find_if(m_templates.cbegin(), m_templates.cend(),
                                     [&](const auto &t) { return t.id == id; });
    if (source == m_templates.cend())
        return std::nullopt;
    // Takes over sections and raw text but not the built-in mark, so a copy of the built-in
    // template can be deleted. It is complete before the append, which may invalidate source.
    const SummaryTemplate copy{QUuid::createUuid(), source->name + QStringLiteral(" Copy"), source->sections,
                               source->rawOverride, false};
    m_templates.append(copy);
    Q_EMIT templatesChanged();
    saveTemplates(m_templates);
    setSelectedTemplateID(copy.id);
    return copy;
}

// Does nothing for the last remaining template, an unknown id or a built-in one, so a deletion
// never empties the list.
void LLMService::deleteTemplate(const QUuid &id)
{
    if (m_templates.size() <= 1)
        return;
    const auto found = std::find_if(m_templates.cbegin(), m_templates.cend(),
                                    [&](const auto &t) { return t.id == id; });
    if (found == m_templates.cend() || found->isBuiltIn)
        return;
    m_templates.removeIf([&](const SummaryTemplate &t) { return t.id == id; });
    Q_EMIT templatesChanged();
    saveTemplates(m_templates);
    // Runs after the removal, so the first entry is one that still exists. With A, B, C and B
    // selected, deleting B selects A, while deleting C leaves the selection alone.
    if (m_selectedTemplateID == id)
        setSelectedTemplateID(m_templates.isEmpty() ? std::nullopt : std::optional(m_templates.first().id));
}

void LLMService::resetBuiltInTemplate(const QUuid &id)
{
    for (SummaryTemplate &entry : m_templates) {
        if (entry.id == id && entry.isBuiltIn) {
            // Only the sections go back to the default; the name, the id and the raw text stay. An
            // unknown id or a template that is not built-in changes nothing and sends no signal.
            entry.sections = SummaryTemplate::builtInDefault().sections;
            Q_EMIT templatesChanged();
            saveTemplates(m_templates);
            return;
        }
    }
}
