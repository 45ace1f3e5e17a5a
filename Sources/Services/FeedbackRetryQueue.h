#pragma once

#include "FeedbackService.h"
#include "PersistentRetryQueue.h"

#include <QObject>

#include <functional>
#include <optional>

// The feedback records waiting to be sent, kept in "CorvelMeeting/feedback_queue.json" of the
// application-support folder and posted one at a time through FeedbackService.
//
// GUI thread only. The shared instance is made by the first feedback sent in a run; records
// left in the file by an earlier run are sent from that first enqueue on, ahead of the new
// one. HTTP 400, 403, 404, 409 and 422 give a record up at once; every other failure is
// retried after 1, 5, 30, 120, 600 and then 3600 seconds, 12 attempts in all. While no
// server is set nothing is attempted: the records stay queued, uncounted, and go out from
// the first enqueue after one is set.
class FeedbackRetryQueue final : public QObject
{
    Q_OBJECT

public:
    // Makes the service for one send; read at every send, so a changed origin applies.
    using ServiceFactory = std::function<FeedbackService()>;

    static inline const QList<double> kBackoff{1, 5, 30, 120, 600, 3600};
    static constexpr int kMaxAttempts = 12;

    static FeedbackRetryQueue &shared();
    // <application support>/feedback_queue.json
    static QString defaultStorePath();

    // No store path: memory only. No factory: the origin stored in the standard defaults.
    explicit FeedbackRetryQueue(std::optional<QString> storePath, ServiceFactory makeService = {},
                                PersistentRetryQueue::Sleep sleep = {}, QObject *parent = nullptr);

    // Returns once the record is stored and the drain has been asked to run; does not wait
    // for the send.
    void enqueue(const FeedbackService::Payload &payload);

    PersistentRetryQueue &queue() { return *m_queue; }
    // Whether a feedback server is set, so that a send would be attempted now.
    bool hasServer() const;

    // HTTP 400, 403, 404, 409 and 422 are permanent; everything else is worth retrying.
    static RetryFailure classify(const FeedbackError &error);

private:
    PersistentRetryQueue *m_queue;
    ServiceFactory m_makeService;
};
