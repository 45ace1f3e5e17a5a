#include "MeetingManager.h"

#include "Log.h"
#include "MeetingManagerPrivate.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

// Runs action on the GUI thread after everything posted before it from the same thread.
// The receivers inside action are checked there, never on the calling thread.
void postToGuiThread(std::function<void()> action)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(action), Qt::QueuedConnection);
}

bool isMicrophoneOnly(AudioSource source)
{
    return source == AudioSource::microphone;
}

const QString kAppleSpeechLabel = QStringLiteral("Apple Speech");
const QString kHybridSpeechLabel = QStringLiteral("Apple Speech (Hybrid)");
const QString kParakeetLabel = QStringLiteral("Parakeet v3");
const QString kVadParakeetLabel = QStringLiteral("Parakeet + VAD");

} // namespace

MeetingManager::MeetingManager(RecordingComponentFactory &components, SummaryServiceInterface &summaryService,
                               SummaryExporterInterface &exporter, UserDefaults &defaults, Clock &clock,
                               QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(*this, components, summaryService, exporter, defaults, clock))
{
    // The crash backup of an interrupted recording, through the ordinary setters so that
    // their autosaves are scheduled as after any edit.
    Impl::Batch batch(*d);
    setUserNotes(defaults.stringForKey(kNotesBackupKey));
    d->setCurrentTranscript(defaults.stringForKey(kTranscriptBackupKey));
    d->assign(m_recordingDuration, defaults.doubleForKey(kDurationBackupKey),
              &MeetingManager::recordingDurationChanged);
}

MeetingManager::~MeetingManager()
{
    // Pending writes die with the manager; components are released without callbacks.
    d->notesAutosaveTask.reset();
    d->transcriptAutosaveTask.reset();
}

void MeetingManager::Impl::markChanged(Signal signal)
{
    if (std::find(pendingSignals.begin(), pendingSignals.end(), signal) == pendingSignals.end())
        pendingSignals.push_back(signal);
    if (batchDepth == 0)
        flushSignals();
}

void MeetingManager::Impl::flushSignals()
{
    QPointer<MeetingManager> self(&q);
    auto signals = std::move(pendingSignals);
    pendingSignals.clear();
    for (Signal signal : signals) {
        if (!self)
            return;
        (q.*signal)();
    }
}

void MeetingManager::setFinalSummary(const QString &summary)
{
    d->assign(m_finalSummary, summary, &MeetingManager::finalSummaryChanged);
}

void MeetingManager::setSelectedEngine(TranscriptionEngine engine)
{
    d->assign(m_selectedEngine, engine, &MeetingManager::selectedEngineChanged);
}

void MeetingManager::setAudioSource(AudioSource source)
{
    d->assign(m_audioSource, source, &MeetingManager::audioSourceChanged);
}

void MeetingManager::setTranscriptionError(const std::optional<QString> &error)
{
    d->transcriptionErrorIsCaptureLost = false;
    d->assign(m_transcriptionError, error, &MeetingManager::transcriptionErrorChanged);
}

MeetingSession *MeetingManager::currentMeeting() const
{
    return d->currentMeeting.data();
}

void MeetingManager::setCurrentMeeting(MeetingSession *meeting)
{
    if (d->currentMeeting.data() == meeting)
        return;
    // The record made for the meeting a summary was asked for receives that summary, even
    // when it only came into being while the request ran.
    if (meeting && m_isGeneratingSummary && d->meetingGeneration == d->summaryGeneration)
        d->summaryTarget = meeting;
    d->currentMeeting = meeting;
    d->markChanged(&MeetingManager::currentMeetingChanged);
}

double MeetingManager::currentRecordingDuration() const
{
    if (!d->startMonotonic)
        return m_recordingDuration;
    const auto now = d->clock.now();
    double elapsed = secondsBetween(*d->startMonotonic, now) - d->accumulatedPauseDuration;
    if (m_isPaused && d->pauseStart)
        elapsed -= secondsBetween(*d->pauseStart, now);
    return std::max(elapsed, 0.0);
}

bool MeetingManager::isFinishingTranscription() const
{
    return !m_isRecording && d->anyRecognizerFinishing();
}

bool MeetingManager::Impl::anyRecognizerFinishing() const
{
    const auto finishing = [](const auto &service) { return service->isFinishing(); };
    return std::any_of(stoppedSharedServices.begin(), stoppedSharedServices.end(), finishing)
           || std::any_of(finishingPlatformServices.begin(), finishingPlatformServices.end(), finishing);
}

void MeetingManager::startRecording()
{
    if (m_isRecording)
        return;
    Impl::Batch batch(*d);

    // The recording becomes a new meeting that takes the notes and the summary along; a
    // running summary request still lands in the meeting that asked (generation below).
    d->detachRecording();
    setCurrentMeeting(nullptr);

    d->assign(m_isRecording, true, &MeetingManager::isRecordingChanged);
    d->assign(m_isPaused, false, &MeetingManager::isPausedChanged);
    d->assign(m_recordingDuration, 0.0, &MeetingManager::recordingDurationChanged);
    d->clearTranscriptState();
    d->transcriptionErrorIsCaptureLost = false;
    d->assign(m_transcriptionError, std::optional<QString>(), &MeetingManager::transcriptionErrorChanged);
    d->assign(m_isCaptureInterrupted, false, &MeetingManager::isCaptureInterruptedChanged);
    if (!m_timestampedNotes.isEmpty()) {
        m_timestampedNotes.clear();
        d->markChanged(&MeetingManager::timestampedNotesChanged);
    }
    // Lines typed before the start are never stamped.
    d->previousNotesContent = m_userNotes;
    d->assign(m_recordingStartTime, std::optional<QDateTime>(d->clock.currentDateTime()),
              &MeetingManager::recordingStartTimeChanged);
    d->startMonotonic = d->clock.now();
    d->accumulatedPauseDuration = 0.0;
    d->pauseStart.reset();
    d->markChanged(&MeetingManager::recordingClockChanged);

    d->acceptedRecording = ++d->recordingCounter;
    d->provisionalRecording = 0;
    ++d->meetingGeneration;

    const bool microphoneOnly = isMicrophoneOnly(m_audioSource);
    switch (m_selectedEngine) {
    case TranscriptionEngine::appleSpeechPro:
        if (microphoneOnly)
            d->setupAppleSpeechPro();
        else
            d->setupHybridSpeechService();
        break;
    case TranscriptionEngine::parakeetV3:
    case TranscriptionEngine::parakeetVad: {
        const bool vad = m_selectedEngine == TranscriptionEngine::parakeetVad;
        if (microphoneOnly)
            d->audioCaptureManager = d->components.makeAudioCaptureManager();
        else
            d->hybridAudioCaptureManager = d->components.makeHybridAudioCaptureManager();
        if (vad)
            d->setupParakeetVad(!microphoneOnly);
        else
            d->setupParakeetV3(!microphoneOnly);
        if (d->audioCaptureManager)
            d->audioCaptureManager->startCapture();
        if (d->hybridAudioCaptureManager)
            d->hybridAudioCaptureManager->startCapture(m_audioSource);
        break;
    }
    }
}

void MeetingManager::Impl::setupAppleSpeechPro()
{
    appleSpeechService = components.makeAppleSpeechProService();
    if (!appleSpeechService)
        return;
    appleSpeechService->onTranscriptUpdate = transcriptHandler();
    appleSpeechService->onError = errorHandler(kAppleSpeechLabel);
    appleSpeechService->onCaptureLost = captureLostHandler();
    appleSpeechService->startRecognition();
}

void MeetingManager::Impl::setupHybridSpeechService()
{
    hybridSpeechService = components.makeHybridSpeechService();
    if (!hybridSpeechService)
        return;
    hybridSpeechService->onTranscriptUpdate = transcriptHandler();
    hybridSpeechService->onError = errorHandler(kHybridSpeechLabel);
    hybridSpeechService->onCaptureLost = captureLostHandler();
    // Started in a task of its own; startRecording does not wait for it.
    QTimer::singleShot(0, &q, [this] {
        if (hybridSpeechService)
            startHybridRecognition(hybridSpeechService, q.m_audioSource, q.m_transcriptionLanguage);
    });
}

QCoro::Task<> MeetingManager::Impl::startHybridRecognition(std::shared_ptr<HybridSpeechServiceInterface> service,
                                                           AudioSource source, TranscriptionLanguage language)
{
    co_await service->startRecognition(source, language);
}

// Callbacks of an on-device recognizer and of the capture that feeds it.
void MeetingManager::Impl::wireOnDeviceRecognizer(RecognizerCallbacks &service, const QString &engineLabel,
                                                  bool forVadService, bool useHybridCapture)
{
    service.onTranscriptUpdate = transcriptHandler();
    service.onError = errorHandler(engineLabel);
    if (useHybridCapture && hybridAudioCaptureManager)
        hybridAudioCaptureManager->onAudioBuffer = bufferHandler(forVadService);
    else if (!useHybridCapture && audioCaptureManager)
        audioCaptureManager->onAudioBuffer = bufferHandler(forVadService);
    wireCaptureErrorHandlers();
}

void MeetingManager::Impl::setupParakeetV3(bool useHybridCapture)
{
    parakeetService = components.parakeetService();
    if (!parakeetService)
        return;
    wireOnDeviceRecognizer(*parakeetService, kParakeetLabel, false, useHybridCapture);
    parakeetService->startRecognition();
}

void MeetingManager::Impl::setupParakeetVad(bool useHybridCapture)
{
    vadParakeetService = components.vadParakeetService();
    if (!vadParakeetService)
        return;
    wireOnDeviceRecognizer(*vadParakeetService, kVadParakeetLabel, true, useHybridCapture);
    // Models load (when needed) after the capture has started; recognition follows.
    QTimer::singleShot(0, &q, [this] { startVadRecognition(QPointer<MeetingManager>(&q)); });
}

QCoro::Task<> MeetingManager::Impl::startVadRecognition(QPointer<MeetingManager> self)
{
    if (!self)
        co_return;
    if (auto *service = self->d->vadParakeetService; service && !service->isModelLoaded()) {
        // Asked for even after a failed load: the service then tells the banner why, and
        // starts once a later load succeeds.
        (void)co_await service->loadModels();
        if (!self)
            co_return;
    }
    if (auto *service = self->d->vadParakeetService)
        service->startRecognition();
}

void MeetingManager::Impl::wireCaptureErrorHandlers()
{
    if (audioCaptureManager) {
        audioCaptureManager->onCaptureError = captureErrorHandler();
        audioCaptureManager->onCaptureLost = captureLostHandler();
    }
    if (hybridAudioCaptureManager) {
        hybridAudioCaptureManager->onCaptureError = captureErrorHandler();
        hybridAudioCaptureManager->onCaptureLost = captureLostHandler();
    }
}

// A recording must never look healthy while it captures nothing: the banner and the status
// say so until the capture's audio flows again.
std::function<void(bool)> MeetingManager::Impl::captureLostHandler()
{
    QPointer<MeetingManager> self(&q);
    const quint64 recording = acceptedRecording;
    return [self, recording](bool lost) {
        postToGuiThread([self, recording, lost] {
            if (self && self->m_isRecording && self->d->acceptedRecording == recording)
                self->d->setCaptureInterrupted(lost);
        });
    };
}

void MeetingManager::Impl::setCaptureInterrupted(bool interrupted)
{
    Batch batch(*this);
    assign(q.m_isCaptureInterrupted, interrupted, &MeetingManager::isCaptureInterruptedChanged);
    if (interrupted) {
        Log::error(QStringLiteral("Capture error — ") + kCaptureLostSentence);
        transcriptionErrorIsCaptureLost = true;
        assign(q.m_transcriptionError, std::optional<QString>(kCaptureLostSentence),
               &MeetingManager::transcriptionErrorChanged);
    } else if (transcriptionErrorIsCaptureLost) {
        transcriptionErrorIsCaptureLost = false;
        assign(q.m_transcriptionError, std::optional<QString>(), &MeetingManager::transcriptionErrorChanged);
    }
}

std::function<void(const TranscriptSegment &)> MeetingManager::Impl::transcriptHandler()
{
    QPointer<MeetingManager> self(&q);
    const quint64 recording = acceptedRecording;
    return [self, recording](const TranscriptSegment &segment) {
        postToGuiThread([self, recording, segment] {
            if (self)
                self->d->handleTranscriptSegment(segment, recording);
        });
    };
}

std::function<void(const QString &)> MeetingManager::Impl::errorHandler(const QString &engineLabel)
{
    QPointer<MeetingManager> self(&q);
    return [self, engineLabel](const QString &errorDescription) {
        postToGuiThread([self, engineLabel, errorDescription] {
            if (self)
                self->d->reportTranscriptionError(errorDescription, engineLabel);
        });
    };
}

std::function<void(const QString &)> MeetingManager::Impl::captureErrorHandler()
{
    QPointer<MeetingManager> self(&q);
    return [self](const QString &sentence) {
        postToGuiThread([self, sentence] {
            if (!self)
                return;
            Log::error(QStringLiteral("Capture error — ") + sentence);
            self->setTranscriptionError(sentence);
        });
    };
}

// Runs on the capture's thread (the tap thread for the microphone capture). Buffers hop
// to the GUI thread in arrival order; the service reference is read there, when the
// buffer arrives, and a buffer for a stopped recording is dropped.
std::function<void(const AudioBuffer &)> MeetingManager::Impl::bufferHandler(bool forVadService)
{
    QPointer<MeetingManager> self(&q);
    QThread *guiThread = q.thread();
    const std::shared_ptr<BufferHandOff> handOff = bufferHandOff;
    return [self, guiThread, forVadService, handOff](const AudioBuffer &buffer) {
        if (QThread::currentThread() == guiThread) {
            if (self) {
                self->d->deliverPendingBuffers(); // earlier ones first
                self->d->deliverBuffer(buffer, forVadService);
            }
            return;
        }
        bool first = false;
        {
            std::lock_guard lock(handOff->mutex);
            first = handOff->pending.empty();
            handOff->pending.emplace_back(buffer, forVadService);
        }
        if (first)
            postToGuiThread([self] {
                if (self)
                    self->d->deliverPendingBuffers();
            });
    };
}

void MeetingManager::Impl::deliverPendingBuffers()
{
    std::vector<std::pair<AudioBuffer, bool>> buffers;
    {
        std::lock_guard lock(bufferHandOff->mutex);
        buffers.swap(bufferHandOff->pending);
    }
    for (const auto &[buffer, forVadService] : buffers)
        deliverBuffer(buffer, forVadService);
}

void MeetingManager::Impl::deliverBuffer(const AudioBuffer &buffer, bool forVadService)
{
    if (forVadService) {
        if (vadParakeetService)
            vadParakeetService->appendAudioBuffer(buffer);
    } else if (parakeetService) {
        parakeetService->appendAudioBuffer(buffer);
    }
}

void MeetingManager::Impl::reportTranscriptionError(const QString &errorDescription, const QString &engine)
{
    const QString message = engine + QStringLiteral(": ") + errorDescription;
    Log::error(QStringLiteral("Transcription error — ") + message);
    q.setTranscriptionError(message);
}

void MeetingManager::pauseRecording()
{
    if (!m_isRecording || m_isPaused)
        return;
    Impl::Batch batch(*d);
    d->assign(m_isPaused, true, &MeetingManager::isPausedChanged);
    d->pauseStart = d->clock.now();
    d->markChanged(&MeetingManager::recordingClockChanged);

    d->setComponentsPaused(true);
}

void MeetingManager::resumeRecording()
{
    if (!m_isRecording || !m_isPaused)
        return;
    Impl::Batch batch(*d);
    d->assign(m_isPaused, false, &MeetingManager::isPausedChanged);
    if (d->pauseStart) {
        d->accumulatedPauseDuration += secondsBetween(*d->pauseStart, d->clock.now());
        d->pauseStart.reset();
    }
    d->markChanged(&MeetingManager::recordingClockChanged);

    d->setComponentsPaused(false);
}

// Pause and resume act on the components of the current engine and source, which may
// differ from those the recording started with.
void MeetingManager::Impl::setComponentsPaused(bool paused)
{
    const auto recognizer = [paused](auto *service) {
        if (service)
            paused ? service->pauseRecognition() : service->resumeRecognition();
    };
    const auto capture = [paused](auto *component) {
        if (component)
            paused ? component->pauseCapture() : component->resumeCapture();
    };
    switch (q.m_selectedEngine) {
    case TranscriptionEngine::appleSpeechPro:
        if (isMicrophoneOnly(q.m_audioSource))
            recognizer(appleSpeechService.get());
        else
            recognizer(hybridSpeechService.get());
        break;
    case TranscriptionEngine::parakeetV3:
        capture(audioCaptureManager.get());
        capture(hybridAudioCaptureManager.get());
        recognizer(parakeetService);
        break;
    case TranscriptionEngine::parakeetVad:
        capture(audioCaptureManager.get());
        capture(hybridAudioCaptureManager.get());
        recognizer(vadParakeetService);
        break;
    }
}

void MeetingManager::stopRecording()
{
    if (!m_isRecording)
        return;
    Impl::Batch batch(*d);
    // Read while the start time is still set, so a running pause is left out.
    d->assign(m_recordingDuration, currentRecordingDuration(), &MeetingManager::recordingDurationChanged);
    d->assign(m_isRecording, false, &MeetingManager::isRecordingChanged);
    d->assign(m_isPaused, false, &MeetingManager::isPausedChanged);
    d->assign(m_recordingStartTime, std::optional<QDateTime>(), &MeetingManager::recordingStartTimeChanged);
    d->startMonotonic.reset();
    d->accumulatedPauseDuration = 0.0;
    d->pauseStart.reset();
    d->markChanged(&MeetingManager::recordingClockChanged);

    d->stopComponents();
    // Nothing is being reconnected any more.
    d->setCaptureInterrupted(false);
    d->promotePendingPartial();
    d->updateCurrentTranscript();
}

// A switch to another meeting stops the recording first; its record, left behind, keeps
// the length the recording ran to.
void MeetingManager::Impl::stopRecordingKeepingItsLength()
{
    if (!q.m_isRecording)
        return;
    q.stopRecording();
    if (MeetingSession *record = currentMeeting.data())
        record->setDuration(q.m_recordingDuration);
}

// Captures before recognizers: a capture hands on its last samples as it stops, and those
// and the buffers still on their way to this thread reach the recognizer before it stops.
// The shared Parakeet services keep their callbacks: what they still hold is transcribed and
// lands in this recording.
void MeetingManager::Impl::stopComponents()
{
    if (audioCaptureManager) {
        audioCaptureManager->stopCapture();
        audioCaptureManager.reset();
    }
    if (hybridAudioCaptureManager) {
        hybridAudioCaptureManager->stopCapture();
        hybridAudioCaptureManager.reset();
    }
    deliverPendingBuffers();

    std::erase_if(finishingPlatformServices, [](const auto &service) { return !service->isFinishing(); });
    if (appleSpeechService) {
        appleSpeechService->stopRecognition();
        keepWhileFinishing(std::move(appleSpeechService));
    }
    if (hybridSpeechService) {
        hybridSpeechService->stopRecognition();
        keepWhileFinishing(std::move(hybridSpeechService));
    }
    const auto stopShared = [this](auto *&service) {
        if (!service)
            return;
        service->stopRecognition();
        if (std::find(stoppedSharedServices.begin(), stoppedSharedServices.end(), service)
            == stoppedSharedServices.end())
            stoppedSharedServices.push_back(service);
        service = nullptr;
    };
    stopShared(parakeetService);
    stopShared(vadParakeetService);
}

// A platform recognizer awaits its last final for a while after its stop; released at
// once, a quit could not wait for it.
void MeetingManager::Impl::keepWhileFinishing(std::shared_ptr<RecognizerCallbacks> service)
{
    if (service->isFinishing())
        finishingPlatformServices.push_back(std::move(service));
}

void MeetingManager::resetForNewMeeting()
{
    Impl::Batch batch(*d);
    d->stopRecordingKeepingItsLength();
    d->detachRecording();
    setCurrentMeeting(nullptr);
    d->clearTranscriptState();
    if (!m_timestampedNotes.isEmpty()) {
        m_timestampedNotes.clear();
        d->markChanged(&MeetingManager::timestampedNotesChanged);
    }
    d->previousNotesContent.clear();
    setFinalSummary(QString());
    d->assign(m_recordingDuration, 0.0, &MeetingManager::recordingDurationChanged);
    d->assign(m_isRecording, false, &MeetingManager::isRecordingChanged);
    d->assign(m_isPaused, false, &MeetingManager::isPausedChanged);
    // Late segments of the stopped recording go to its stored record, no longer to the texts.
    d->acceptedRecording = 0;
    d->provisionalRecording = 0;
    ++d->meetingGeneration;
    clearSessionBackup();
    // After the removal, so that its write of the empty notes is not cancelled with it.
    setUserNotes(QString());
}

void MeetingManager::loadMeeting(MeetingSession *meeting)
{
    if (!meeting)
        return;
    Impl::Batch batch(*d);
    d->stopRecordingKeepingItsLength();
    d->detachRecording();
    ++d->meetingGeneration;
    setCurrentMeeting(meeting);
    // The blocks of the last recording go too: nothing may be merged into this meeting.
    d->clearTranscriptState();
    d->acceptedRecording = 0;
    d->provisionalRecording = 0;

    const QString transcript = meeting->transcript();
    d->setCurrentTranscript(transcript);
    setUserNotes(meeting->userNotes());
    setFinalSummary(meeting->finalSummary().value_or(QString()));
    d->assign(m_recordingDuration, meeting->duration(), &MeetingManager::recordingDurationChanged);
    if (!m_timestampedNotes.isEmpty()) {
        m_timestampedNotes.clear();
        d->markChanged(&MeetingManager::timestampedNotesChanged);
    }
    if (!transcript.isEmpty()) {
        m_transcriptSegments.append(
            TranscriptSegment{QUuid::createUuid(), transcript, meeting->createdAt(), std::nullopt, true});
        d->markChanged(&MeetingManager::transcriptSegmentsChanged);
    }
}

QCoro::Task<> MeetingManager::checkSystemAudioPermission()
{
    QPointer<MeetingManager> self(this);
    std::shared_ptr<HybridSpeechServiceInterface> probe = d->components.makeHybridSpeechService();
    if (!probe)
        co_return;
    co_await probe->checkSystemAudioPermission();
    if (!self)
        co_return;
    d->assign(m_hasSystemAudioPermission, probe->hasSystemAudioPermission(),
              &MeetingManager::hasSystemAudioPermissionChanged);
}
