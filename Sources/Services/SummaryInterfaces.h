#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

// What the meeting manager needs of the summary service and the exporter. LLMService and
// MarkdownExporter provide the real ones; tests hand the manager fakes.

class SummaryServiceInterface
{
public:
    virtual ~SummaryServiceInterface() = default;
    // Markdown, or nullopt when no provider produced text. onToken (may be empty) is
    // called on the GUI thread with each new piece of streamed text.
    virtual QCoro::Task<std::optional<QString>> generateSummary(QString transcript, QString timestampedTranscript,
                                                                QString meetingTitle, QString notes,
                                                                QString timestampedNotes,
                                                                std::function<void(const QString &)> onToken) = 0;
};

class SummaryExporterInterface
{
public:
    virtual ~SummaryExporterInterface() = default;
    virtual QCoro::Task<bool> exportToAppleNotes(QString summary, QString transcript) = 0;
    virtual QCoro::Task<bool> draftFollowUpEmail(QString summary, QString meetingTitle) = 0;
};
