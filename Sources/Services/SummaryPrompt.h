#pragma once

#include "LLMProvider.h"
#include "SummaryTemplate.h"

#include <QDateTime>
#include <QString>

#include <optional>

// How each model provider turns a meeting's texts into its prompt, within its own limits,
// and how a model's answer becomes the stored summary. Lengths are user-perceived
// characters (grapheme clusters), so a cut never splits a letter from its accents or an
// emoji sequence.
namespace SummaryPrompt {

struct Texts
{
    QString transcript;
    QString timestampedTranscript;
    QString meetingTitle;
    QString notes;
    QString timestampedNotes;
};

struct Limits
{
    qsizetype transcript = 0;
    std::optional<qsizetype> notes; // none for the basic formatter, which builds no prompt
};

Limits limitsFor(LLMProvider provider);

inline const QString transcriptMarker = QStringLiteral(
    "\n\n[\u2026 middle of transcript truncated (too long for this model) \u2026]\n\n");
inline const QString notesMarker = QStringLiteral("\n[\u2026 notes truncated \u2026]");

// The raw prompt used when a template's raw prompt is blank.
const QString &legacyDefaultPrompt();

QString limitTranscript(const QString &text, LLMProvider provider);
QString limitNotes(const QString &notes, LLMProvider provider);

QString buildFromTemplate(QString rawPrompt, const QString &transcript, const QString &notes,
                          const QString &timestampedNotes);
QString buildStructuredPrompt(const SummaryTemplate &summaryTemplate, const QString &transcript,
                              const QString &meetingTitle, const QString &notes, const QString &timestampedNotes);

// The whole assembly for the provider that is generating, from the selected template.
QString assemble(LLMProvider provider, const SummaryTemplate &selectedTemplate, const Texts &texts);

// "**Date:** dd.MM.yyyy HH:mm" and two line feeds, in local time.
QString dateLine(const QDateTime &now);
QString formatResponse(const QString &answer, const QDateTime &now);

} // namespace SummaryPrompt
