#include "AudioCaptureManagerRecovery.h"

#include <QThread>

void MicrophoneRecovery::run(const Connector &connector, PulseAudio::RecordStream::SamplesHandler onSamples,
                             PulseAudio::RecordStream::EndedHandler onEnded)
{
    if (!ensureConnected(connector, context, madeContext, failure))
        return;
    const std::optional<QString> microphone = context->defaultMicrophone();
    // A change elsewhere (an output came or went) leaves a running stream alone.
    if (!madeContext && previous && previous->isRunning() && microphone == previous->sourceName()) {
        unchanged = true;
        return;
    }
    if (previous)
        previous->stop();
    if (!microphone) {
        noMicrophone = true;
        return;
    }
    auto fresh = std::make_shared<PulseAudio::RecordStream>(context);
    if (const std::optional<QString> error = fresh->start(*microphone, std::move(onSamples), std::move(onEnded),
                                                          startPaused)) {
        failure = *error;
        return;
    }
    stream = std::move(fresh);
}

bool ensureConnected(const std::function<PulseAudio::Connection()> &connector,
                     std::shared_ptr<PulseAudio::Context> &context, bool &madeContext, QString &failure)
{
    if (context && context->isConnected())
        return true;
    const PulseAudio::Connection connection = connector();
    if (!connection.context) {
        failure = connection.errorText;
        return false;
    }
    context = connection.context;
    madeContext = true;
    return true;
}

void runCaptureJob(QObject *owner, std::function<void()> work, std::function<void()> done)
{
    QThread *thread = QThread::create(std::move(work));
    QObject::connect(thread, &QThread::finished, owner, std::move(done));
    // The thread object (and with it the job it holds) goes once the thread has ended.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}
