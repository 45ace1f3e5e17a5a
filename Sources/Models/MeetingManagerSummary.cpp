// The texts handed to the summary service, the summary request and the two exports.

#include "DurationFormat.h"
#include "MeetingManagerPrivate.h"

#include <algorithm>

namespace {

// The line ends with its own line break, so callers join stamped lines by plain appending.
QString stampedLine(double seconds, const QString &text)
{
    return u'[' + DurationFormat::clock(seconds) + QStringLiteral("] ") + text + u'\n';
}

// Takes both texts as parameters because the summary may belong to the meeting on screen or to a
// stored one. An empty text gets a placeholder sentence, so neither section is left blank.
QString fallbackSummary(const QString &notes, const QString &transcript)
{
    return QStringLiteral("# Meeting Summary\n\n## Notes\n")
           + (notes.isEmpty() ? QStringLiteral("No notes taken.") : notes) + QStringLiteral("\n\n## Transcript\n")
           + (transcript.isEmpty() ? QStringLiteral("No transcript available.") : transcript)
           + QStringLiteral("\n\n---\n*Summary could not be generated. Please load a model.*");
}

} // namespace

QString MeetingManager::getTimestampedNotesForLLM() const
{
    if (m_timestampedNotes.isEmpty())
        return {};
    auto notes = m_timestampedNotes;
    // The sort works on a copy and is stable: notes at 5, 3 and 3 seconds come out as 3, 3, 5,
    // with the two equal ones still in the order they were added.
    std::stable_sort(notes.begin(), notes.end(), [](const TimestampedNote &a, const TimestampedNote &b) {
        return a.recordingTime < b.recordingTime;
    });
    QString text;
    for (const TimestampedNote &note : notes)
        text += stampedLine(note.recordingTime, note.text);
    return text;
}

// Stamps are all or nothing: one final segment without a recorded time makes the whole result the
// plain transcript. A live partial gets no line here, though the plain transcript includes it.
QString MeetingManager::getTimestampedTranscriptForLLM() const
{
    QString text;
    bool anyFinal = false;
    for (const TranscriptSegment &segment : m_transcriptSegments) {
        if (!segment.isFinal)
            continue;
        anyFinal = true;
        const auto elapsed = m_segmentElapsedTimes.constFind(segment.id);
        if (elapsed == m_segmentElapsedTimes.constEnd())
            return m_currentTranscript;
        text += stampedLine(*elapsed, segment.text);
    }
    // With no final segment yet, the plain transcript still carries the words of a live partial.
    return anyFinal ? text : m_currentTranscript;
}

QCoro::Task<> MeetingManager::generateSummary()
{
    // One request at a time, since summaryTarget and summaryGeneration hold a single request's
    // state.
    if (m_isGeneratingSummary)
        co_return;
    if (m_currentTranscript.isEmpty() && m_userNotes.isEmpty())
        co_return;
    // The manager may be destroyed while the request is suspended or by an observer of a change
    // signal, so self is checked again before members are used.
    QPointer<MeetingManager> self(this);
    // The meeting that asks; streamed text and the result go nowhere else.
    const quint64 generation = d->meetingGeneration;

    d->assign(m_isGeneratingSummary, true, &MeetingManager::isGeneratingSummaryChanged);
    if (!self)
        co_return;
    const QString timestampedNotes = getTimestampedNotesForLLM();
    setFinalSummary(QString());
    if (!self)
        co_return;
    // Local copies keep the request's texts unchanged while it is suspended, even if recording or
    // typing goes on.
    const QString transcript = m_currentTranscript;
    const QString timestampedTranscript = getTimestampedTranscriptForLLM();
    d->summaryGeneration = generation;
    d->summaryTarget = d->currentMeeting;
    const QString title = d->currentMeeting ? d->currentMeeting->title() : QStringLiteral("Untitled Meeting");
    const QString notes = m_userNotes;

    // Pieces add up on the summary cleared above: "Key" then " points" shows "Key points". After a
    // switch of meeting they are dropped.
    auto onToken = [self, generation](const QString &piece) {
        if (self && self->d->meetingGeneration == generation)
            self->setFinalSummary(self->m_finalSummary + piece);
    };
    const std::optional<QString> summary = co_await d->summaryService.generateSummary(
        transcript, timestampedTranscript, title, notes, timestampedNotes, std::move(onToken));
    if (!self)
        co_return;

    if (d->meetingGeneration == generation) {
        // The full result replaces the streamed text. Only a missing result brings the fallback;
        // an empty string is stored as it is.
        setFinalSummary(summary ? *summary : fallbackSummary(m_userNotes, m_currentTranscript));
    } else if (MeetingSession *asking = d->summaryTarget.data(); asking && !asking->isDeleted()) {
        // Another meeting is shown now; the stored meeting that asked still gets its summary,
        // or the fallback as it would have had on screen: its old one was cleared when the
        // request began. The save hooks store the change.
        asking->setFinalSummary(summary ? *summary : fallbackSummary(asking->userNotes(), asking->transcript()));
        asking->setUpdatedAt(d->clock.currentDateTime());
    }
    d->summaryTarget.clear();
    if (!self)
        co_return;
    // Lowered last, so the result is already in place when a new request becomes possible.
    d->assign(m_isGeneratingSummary, false, &MeetingManager::isGeneratingSummaryChanged);
}

QCoro::Task<bool> MeetingManager::exportToAppleNotes()
{
    if (m_finalSummary.isEmpty())
        co_return false;
    co_return co_await d->exporter.exportToAppleNotes(m_finalSummary, m_currentTranscript);
}

QCoro::Task<bool> MeetingManager::draftFollowUpEmail()
{
    if (m_finalSummary.isEmpty())
        co_return false;
    // With no open meeting the title stays empty, unlike the "Untitled Meeting" given to the
    // summary service.
    const QString title = d->currentMeeting ? d->currentMeeting->title() : QString();
    co_return co_await d->exporter.draftFollowUpEmail(m_finalSummary, title);
}
