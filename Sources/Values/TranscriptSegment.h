#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

// One piece of recognised text, partial or settled. A plain value: copied between threads.
struct TranscriptSegment
{
    QUuid id;
    QString text;
    QDateTime timestamp;
    std::optional<QString> speaker;
    bool isFinal = false;

    // A segment made now with a fresh id, as the producers make them.
    static TranscriptSegment make(const QString &text, bool isFinal)
    {
        return {QUuid::createUuid(), text, QDateTime::currentDateTime(), std::nullopt, isFinal};
    }

    friend bool operator==(const TranscriptSegment &, const TranscriptSegment &) = default;
};

Q_DECLARE_METATYPE(TranscriptSegment)
