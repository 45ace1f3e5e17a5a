#include "FeedbackRetryQueue.h"

#include "AppPaths.h"
#include "UserDefaults.h"

#include <QCoreApplication>

namespace {

QCoro::Task<std::optional<RetryFailure>> sendOne(FeedbackService service, QJsonObject operation, QUuid entryId)
{
    std::optional<FeedbackService::Payload> payload = FeedbackService::Payload::fromJson(operation);
    if (!payload)
        co_return RetryFailure{true, QStringLiteral("Unreadable feedback record")};
    // No server set is no failed attempt: the record waits, uncounted, for one.
    if (service.endpoint().isEmpty())
        co_return RetryFailure{false, QStringLiteral("No feedback server is set"), true};
    // Every attempt at this entry creates the same record, so one whose answer was lost is
    // not created again.
    if (!payload->recordId)
        payload->recordId = FeedbackService::recordIdFor(entryId);
    const FeedbackService::Result result = co_await service.sendNow(*payload);
    if (result.error)
        co_return FeedbackRetryQueue::classify(*result.error);
    co_return std::nullopt;
}

bool isPayload(const QJsonObject &operation)
{
    return FeedbackService::Payload::fromJson(operation).has_value();
}

} // namespace

FeedbackRetryQueue &FeedbackRetryQueue::shared()
{
    static FeedbackRetryQueue *instance = new FeedbackRetryQueue(defaultStorePath(), {}, {},
                                                                 QCoreApplication::instance());
    return *instance;
}

QString FeedbackRetryQueue::defaultStorePath()
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/feedback_queue.json");
}

FeedbackRetryQueue::FeedbackRetryQueue(std::optional<QString> storePath, ServiceFactory makeService,
                                       PersistentRetryQueue::Sleep sleep, QObject *parent)
    : QObject(parent)
    , m_queue(new PersistentRetryQueue(std::move(storePath), kBackoff, kMaxAttempts, std::move(sleep), isPayload, this))
{
    if (!makeService)
        makeService = [] { return FeedbackService::fromSettings(UserDefaults::standard()); };
    m_makeService = makeService;
    // The loaded records wait for the first enqueue, which resumes the drain.
    m_queue->setExecutor([makeService](QJsonObject operation, QUuid entryId) {
        return sendOne(makeService(), std::move(operation), entryId);
    });
}

void FeedbackRetryQueue::enqueue(const FeedbackService::Payload &payload)
{
    m_queue->enqueue(payload.toJson());
}

bool FeedbackRetryQueue::hasServer() const
{
    return !m_makeService().endpoint().isEmpty();
}

RetryFailure FeedbackRetryQueue::classify(const FeedbackError &error)
{
    static const QList<int> permanent{400, 403, 404, 409, 422};
    const bool isPermanent = error.kind == FeedbackError::Kind::httpError && permanent.contains(error.status);
    return RetryFailure{isPermanent, error.description()};
}
