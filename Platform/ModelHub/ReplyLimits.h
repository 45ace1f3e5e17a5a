#pragma once

#include <QtGlobal>

#include <chrono>
#include <memory>

class QNetworkReply;

// Bounds for one reply, applied while it streams: Qt itself would buffer a body of any
// size, and its transfer time-out only counts silence, so a server that trickles holds a
// request forever.
struct ReplyLimits
{
    qint64 maxBytes = -1;                  // body bytes; -1 for no cap
    std::chrono::milliseconds deadline{0}; // the whole request; 0 for none

    // Why a bounded reply was aborted; both false when it ended on its own.
    struct Verdict
    {
        bool oversized = false;
        bool timedOut = false;
    };

    // Aborts reply once its body passes maxBytes or the deadline passes. For replies read
    // once they have finished: the cap counts the bytes buffered unread. The abort for size
    // is queued, so that whoever waits on finished never resumes inside the reply's own
    // signal; at most the bytes of one more read arrive before it. The verdict is filled
    // on reply's thread.
    std::shared_ptr<const Verdict> apply(QNetworkReply *reply) const;
};
