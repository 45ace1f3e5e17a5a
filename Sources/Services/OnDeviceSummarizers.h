#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

// The two summarisers that need no model: a plain layout of notes and transcript, and an
// extract of key sentences, topic words and names found by the text analyser. Both are
// synchronous and cannot fail.
namespace OnDeviceSummarizers {

// The 56 German stop words that are never keywords.
const QSet<QString> &commonWords();

QString generateBasicSummary(const QString &transcript, const QString &notes, const QDateTime &now);
QString generateSmartExtractSummary(const QString &transcript, const QString &notes, const QString &timestampedNotes,
                                    const QDateTime &now);

// At most 15 nouns and verbs, lower-cased, most frequent first.
QStringList extractKeywords(const QString &text);
// "People", "Organizations", "Places" → the names found; kinds without names are absent.
QMap<QString, QStringList> extractNamedEntities(const QString &text);
// At most 5 sentences of 21 to 299 characters, spread over the text, in text order.
QStringList extractKeySentences(const QString &text);

} // namespace OnDeviceSummarizers
