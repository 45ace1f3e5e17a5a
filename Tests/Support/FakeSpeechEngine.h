#pragma once

#include "SpeechEngine.h"

#include <QCoreApplication>
#include <QFuture>
#include <QList>
#include <QPromise>

#include <memory>

// A speech engine whose answers the test gives: every call is recorded and answered only when
// the test releases it, so tests decide when (and in which order) the engine "finishes".
template <typename T>
struct PendingCall
{
    std::shared_ptr<QPromise<EngineResult<T>>> promise = std::make_shared<QPromise<EngineResult<T>>>();
    bool released = false;

    QFuture<EngineResult<T>> start()
    {
        promise->start();
        return promise->future();
    }
    void release(EngineResult<T> result)
    {
        Q_ASSERT(!released);
        released = true;
        promise->addResult(std::move(result));
        promise->finish();
    }
};

class FakeRecognizer : public ParakeetRecognizer
{
public:
    struct Call
    {
        QList<float> samples;
        PendingCall<QString> answer;
        bool partial = false;
        bool ahead = false; // a pause's transcription
        std::shared_ptr<const std::atomic_bool> skip; // partials and pauses only
    };
    QList<std::shared_ptr<Call>> calls;

    QFuture<EngineResult<QString>> transcribe(QList<float> samples) override
    {
        auto call = std::make_shared<Call>();
        call->samples = samples;
        calls.append(call);
        return call->answer.start();
    }
    QFuture<EngineResult<QString>> transcribePartial(QList<float> samples,
                                                     std::shared_ptr<const std::atomic_bool> skip) override
    {
        auto future = transcribe(std::move(samples));
        calls.last()->partial = true;
        calls.last()->skip = std::move(skip);
        return future;
    }
    QFuture<EngineResult<QString>> transcribeAhead(QList<float> samples, std::shared_ptr<const std::atomic_bool> skip) override
    {
        auto future = transcribe(std::move(samples));
        calls.last()->ahead = true;
        calls.last()->skip = std::move(skip);
        return future;
    }
    void answer(qsizetype index, const QString &text) { calls[index]->answer.release(EngineResult<QString>::success(text)); }
    void fail(qsizetype index, const QString &error, SpeechEngineError code = SpeechEngineError::recognition)
    {
        calls[index]->answer.release(EngineResult<QString>::failure(code, error));
    }
    // A task waiting on a call holds this recognizer, which holds the call: each one still open
    // is failed, so no task is left suspended (and leaked) when a test ends. Returns how many.
    int failUnanswered()
    {
        int open = 0;
        for (qsizetype i = 0; i < calls.size(); ++i) {
            if (!calls[i]->answer.released) {
                fail(i, QStringLiteral("unanswered"));
                ++open;
            }
        }
        return open;
    }
};

// Answers each chunk at once from a script of events keyed by chunk number, unless told to hold.
class FakeDetector : public VoiceActivityDetector
{
public:
    QMap<int, VadEvent> script;
    QMap<int, QString> failures;
    bool hold = false;
    QList<QList<float>> chunks;
    QList<std::pair<int, std::shared_ptr<PendingCall<VadEvent>>>> held;
    int resets = 0;

    QFuture<EngineResult<VadEvent>> processChunk(QList<float> chunk) override
    {
        const int index = int(chunks.size());
        chunks.append(chunk);
        auto call = std::make_shared<PendingCall<VadEvent>>();
        QFuture<EngineResult<VadEvent>> future = call->start();
        if (hold)
            held.append({index, call});
        else
            call->release(outcome(index));
        return future;
    }
    void resetStream() override { ++resets; }
    EngineResult<VadEvent> outcome(int index) const
    {
        if (failures.contains(index))
            return EngineResult<VadEvent>::failure(SpeechEngineError::recognition, failures.value(index));
        return EngineResult<VadEvent>::success(script.value(index, VadEvent::none));
    }
    void releaseHeld()
    {
        const auto calls = std::exchange(held, {});
        for (const auto &[index, call] : calls)
            call->release(outcome(index));
    }
};

class FakeSpeechEngine : public SpeechEngine
{
public:
    bool present = false;
    int downloads = 0;
    QString downloadError, loadError, recognizerError, detectorError;
    // The code every failure set above carries.
    SpeechEngineError failureCode = SpeechEngineError::model;
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    std::shared_ptr<FakeDetector> detector = std::make_shared<FakeDetector>();
    // When set, downloads wait for the test to release them.
    bool holdDownloads = false;
    QList<std::shared_ptr<PendingCall<QString>>> heldDownloads;

    bool modelsExist(const QString &, ParakeetModelVersion) override { return present; }
    QFuture<EngineResult<QString>> downloadModels(const QString &folder, ParakeetModelVersion) override
    {
        ++downloads;
        auto call = std::make_shared<PendingCall<QString>>();
        auto future = call->start();
        if (holdDownloads)
            heldDownloads.append(call);
        else
            call->release(downloadError.isEmpty() ? EngineResult<QString>::success(folder + QStringLiteral("/m"))
                                                  : EngineResult<QString>::failure(failureCode, downloadError));
        return future;
    }
    QFuture<EngineResult<ParakeetModelSet>> loadModels(const QString &folder, ParakeetModelVersion version) override
    {
        PendingCall<ParakeetModelSet> call;
        auto future = call.start();
        call.release(loadError.isEmpty()
                         ? EngineResult<ParakeetModelSet>::success({version, folder + QStringLiteral("/e"), {}, {}, {}})
                         : EngineResult<ParakeetModelSet>::failure(failureCode, loadError));
        return future;
    }
    QFuture<EngineResult<std::shared_ptr<ParakeetRecognizer>>> createRecognizer(ParakeetModelSet) override
    {
        using R = EngineResult<std::shared_ptr<ParakeetRecognizer>>;
        PendingCall<std::shared_ptr<ParakeetRecognizer>> call;
        auto future = call.start();
        call.release(recognizerError.isEmpty() ? R::success(recognizer) : R::failure(failureCode, recognizerError));
        return future;
    }
    QFuture<EngineResult<std::shared_ptr<VoiceActivityDetector>>> createVoiceActivityDetector(
        VadDetectorConfig, VadSegmentationConfig, const QString &) override
    {
        using R = EngineResult<std::shared_ptr<VoiceActivityDetector>>;
        PendingCall<std::shared_ptr<VoiceActivityDetector>> call;
        auto future = call.start();
        call.release(detectorError.isEmpty() ? R::success(detector) : R::failure(failureCode, detectorError));
        return future;
    }
};

// Samples numbered from `from`, so a test can trace where each sample went.
inline QList<float> numberedSamples(qsizetype count, qsizetype from)
{
    QList<float> b(count);
    for (qsizetype i = 0; i < count; ++i)
        b[i] = float(from + i);
    return b;
}

// Lets queued tasks and finished futures' continuations run.
inline void settleEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}
