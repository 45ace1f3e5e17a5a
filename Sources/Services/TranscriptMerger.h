#pragma once

#include <QString>

#include <utility>

// Merges a newly arrived final text onto the last finalized transcript block where the
// recognizer's overlapping audio made the two repeat each other. Pure functions; any thread.
namespace TranscriptMerger {

// Returns the updated previous block and the text left to add as a new block (may be
// empty). newText is expected trimmed. Without an overlap both come back unchanged.
std::pair<QString, QString> mergeOverlappingSegments(const QString &previous, const QString &newText);

// Edit distance in user-perceived characters (canonically equivalent ones are equal).
// When the lengths differ by more than 2 the longer length is returned without a table.
int levenshteinDistance(const QString &a, const QString &b);

} // namespace TranscriptMerger
