#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

// One note line stamped during a recording; recordingTime excludes pauses.
struct TimestampedNote
{
    QUuid id;
    QString text;
    QDateTime timestamp;
    double recordingTime = 0.0;

    friend bool operator==(const TimestampedNote &, const TimestampedNote &) = default;
};
