// Transcript assembly: finalized blocks, the live partial kept apart, one final segment
// per block with its recording time, and the joined transcript.

#include "MeetingManagerPrivate.h"
#include "TranscriptMerger.h"

#include <algorithm>

// transcriptSegments holds one final segment for each block, at the same index, then at
// most one partial segment. The merger only ever rewrites the last block, so keeping its
// segment's text in step costs one assignment.
void MeetingManager::Impl::handleTranscriptSegment(const TranscriptSegment &segment, quint64 recording)
{
    if (recording != 0 && recording != acceptedRecording && recording == detachedRecording) {
        attachLateSegment(segment);
        return;
    }
    if (recording == 0 || recording != acceptedRecording)
        return;
    const QString text = segment.text.trimmed();
    if (text.isEmpty())
        return;

    Batch batch(*this);
    auto &blocks = q.m_finalizedBlocks;
    auto &segments = q.m_transcriptSegments;
    const auto dropTrailingPartial = [&segments] {
        bool removed = false;
        while (!segments.isEmpty() && !segments.constLast().isFinal) {
            segments.removeLast();
            removed = true;
        }
        return removed;
    };

    if (segment.isFinal) {
        dropTrailingPartial();
        if (provisionalRecording == recording) {
            // The recognizer's own final for the utterance that stop promoted.
            provisionalRecording = 0;
            if (!blocks.isEmpty()) {
                blocks.removeLast();
                forgetJoinedPrefix(); // the block before it may now be rewritten by the merger
                if (segments.size() > blocks.size()) {
                    q.m_segmentElapsedTimes.remove(segments.constLast().id);
                    segments.removeLast();
                }
            }
        }
        QString remaining = text;
        if (!blocks.isEmpty()) {
            auto [updatedLast, rest] = TranscriptMerger::mergeOverlappingSegments(blocks.constLast(), text);
            if (updatedLast != blocks.constLast()) {
                blocks.last() = updatedLast;
                if (segments.size() == blocks.size())
                    segments.last().text = updatedLast;
            }
            remaining = std::move(rest);
        }
        if (!remaining.isEmpty()) {
            blocks.append(remaining);
            TranscriptSegment block{QUuid::createUuid(), remaining, segment.timestamp, segment.speaker, true};
            q.m_segmentElapsedTimes.insert(block.id, q.currentRecordingDuration());
            segments.append(std::move(block));
        }
        assign(q.m_activePartialBlock, QString(), &MeetingManager::activePartialBlockChanged);
        markChanged(&MeetingManager::finalizedBlocksChanged);
        markChanged(&MeetingManager::transcriptSegmentsChanged);
    } else {
        assign(q.m_activePartialBlock, text, &MeetingManager::activePartialBlockChanged);
        dropTrailingPartial();
        segments.append(segment);
        markChanged(&MeetingManager::transcriptSegmentsChanged);
    }
    updateCurrentTranscript();
}

// Called before another meeting takes the texts; the open record is the one the recording
// was saved into (the callers save before they switch).
void MeetingManager::Impl::detachRecording()
{
    if (acceptedRecording == 0)
        return;
    detachedRecording = acceptedRecording;
    detachedRecord = currentMeeting;
    detachedProvisional = provisionalRecording == acceptedRecording && !q.m_finalizedBlocks.isEmpty()
                              ? q.m_finalizedBlocks.constLast()
                              : QString();
}

void MeetingManager::Impl::attachLateSegment(const TranscriptSegment &segment)
{
    const QString text = segment.text.trimmed();
    MeetingSession *record = detachedRecord.data();
    if (!segment.isFinal || text.isEmpty() || !record || record->isDeleted())
        return;
    QString transcript = record->transcript();
    if (!detachedProvisional.isEmpty() && transcript.endsWith(detachedProvisional)) {
        transcript.chop(detachedProvisional.size());
        while (transcript.endsWith(u' '))
            transcript.chop(1);
    }
    detachedProvisional.clear();
    auto [updatedLast, rest] = TranscriptMerger::mergeOverlappingSegments(transcript, text);
    transcript = updatedLast;
    if (!rest.isEmpty())
        transcript += (transcript.isEmpty() ? QString() : QStringLiteral(" ")) + rest;
    record->setTranscript(transcript);
    record->setUpdatedAt(clock.currentDateTime());
}

// At stop the pending partial becomes the last block and a final segment, so the transcript
// and the summary keep it. It stays provisional: the recognizer usually still delivers its
// own final for that utterance, which then replaces it instead of repeating it.
void MeetingManager::Impl::promotePendingPartial()
{
    if (q.m_activePartialBlock.isEmpty())
        return;
    auto &segments = q.m_transcriptSegments;
    QDateTime timestamp = clock.currentDateTime();
    std::optional<QString> speaker;
    if (!segments.isEmpty() && !segments.constLast().isFinal) {
        timestamp = segments.constLast().timestamp;
        speaker = segments.constLast().speaker;
        segments.removeLast();
    }
    TranscriptSegment block{QUuid::createUuid(), q.m_activePartialBlock, timestamp, speaker, true};
    q.m_segmentElapsedTimes.insert(block.id, q.currentRecordingDuration());
    segments.append(std::move(block));
    q.m_finalizedBlocks.append(q.m_activePartialBlock);
    q.m_activePartialBlock.clear();
    provisionalRecording = acceptedRecording;
    markChanged(&MeetingManager::activePartialBlockChanged);
    markChanged(&MeetingManager::finalizedBlocksChanged);
    markChanged(&MeetingManager::transcriptSegmentsChanged);
}

// The blocks before the last one only ever grow at the end, so their joined text is kept
// and extended, and the transcript is rewritten in place after it: a segment costs one
// pass over the transcript, however long the meeting, and no new buffer. Anything else (a
// block removed, the list cleared) rebuilds the prefix.
void MeetingManager::Impl::updateCurrentTranscript()
{
    const auto &blocks = q.m_finalizedBlocks;
    const qsizetype settled = std::max<qsizetype>(0, blocks.size() - 1);
    if (joinedPrefixBlocks > settled)
        forgetJoinedPrefix();
    for (; joinedPrefixBlocks < settled; ++joinedPrefixBlocks) {
        if (!joinedPrefix.isEmpty())
            joinedPrefix += u' ';
        joinedPrefix += blocks.at(joinedPrefixBlocks);
    }

    QString tail;
    const auto appendPiece = [this, &tail](const QString &piece) {
        if (!joinedPrefix.isEmpty() || !tail.isEmpty())
            tail += u' ';
        tail += piece;
    };
    if (!blocks.isEmpty())
        appendPiece(blocks.constLast());
    if (!q.m_activePartialBlock.isEmpty())
        appendPiece(q.m_activePartialBlock);

    QString &current = q.m_currentTranscript;
    const qsizetype prefixSize = joinedPrefix.size();
    if (current.size() < prefixSize || QStringView(current).first(prefixSize) != joinedPrefix) {
        setCurrentTranscript(joinedPrefix + tail);
        return;
    }
    Batch batch(*this);
    if (QStringView(current).sliced(prefixSize) != tail) {
        current.truncate(prefixSize);
        current += tail;
        markChanged(&MeetingManager::currentTranscriptChanged);
    }
    scheduleTranscriptAutosave();
}

// Every set, equal or not, schedules the transcript backup.
void MeetingManager::Impl::setCurrentTranscript(const QString &transcript)
{
    Batch batch(*this);
    assign(q.m_currentTranscript, transcript, &MeetingManager::currentTranscriptChanged);
    scheduleTranscriptAutosave();
}

void MeetingManager::Impl::forgetJoinedPrefix()
{
    joinedPrefix.clear();
    joinedPrefixBlocks = 0;
}

void MeetingManager::Impl::clearTranscriptState()
{
    forgetJoinedPrefix();
    setCurrentTranscript(QString());
    if (!q.m_transcriptSegments.isEmpty()) {
        q.m_transcriptSegments.clear();
        markChanged(&MeetingManager::transcriptSegmentsChanged);
    }
    q.m_segmentElapsedTimes.clear();
    if (!q.m_finalizedBlocks.isEmpty()) {
        q.m_finalizedBlocks.clear();
        markChanged(&MeetingManager::finalizedBlocksChanged);
    }
    assign(q.m_activePartialBlock, QString(), &MeetingManager::activePartialBlockChanged);
}
