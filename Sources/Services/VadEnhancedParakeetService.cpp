#include "VadEnhancedParakeetService.h"

#include "AppPaths.h"
#include "Log.h"
#include "SharedLoad.h"
#include "SpeechFailureText.h"
#include "ParakeetService.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QThread>

#include <limits>

namespace {

constexpr qsizetype kChunk = VoiceActivityDetector::chunkSize;
// Reaches 0.8 s before the oldest chunk the detector may still be given.
constexpr qsizetype kRecentCap = VadEnhancedParakeetService::lookbackSamples + VadEnhancedParakeetService::inputCap
                                 + kChunk;

using Rules = VadTranscriptionRules;

void keepNewest(AudioBuffer &buffer, qsizetype cap, qint64 *droppedCounter = nullptr)
{
    if (buffer.size() <= cap)
        return;
    const qsizetype drop = buffer.size() - cap;
    buffer.remove(0, drop);
    if (droppedCounter)
        *droppedCounter += drop;
}

} // namespace

const VadDetectorConfig VadEnhancedParakeetService::vadConfig{0.5f};
const VadSegmentationConfig VadEnhancedParakeetService::vadSegmentConfig{};

namespace {
QPointer<VadEnhancedParakeetService> sharedVadParakeet;
}

VadEnhancedParakeetService &VadEnhancedParakeetService::shared()
{
    static QPointer<VadEnhancedParakeetService> instance = sharedVadParakeet = new VadEnhancedParakeetService(
        SpeechEngine::shared(), modelStorageDirectory(), vadStorageDirectory(), {}, QCoreApplication::instance());
    Q_ASSERT(instance);
    return *instance;
}

VadEnhancedParakeetService *VadEnhancedParakeetService::sharedIfCreated()
{
    return sharedVadParakeet.data();
}

QString VadEnhancedParakeetService::modelStorageDirectory()
{
    return ParakeetService::modelStorageDirectory();
}

QString VadEnhancedParakeetService::vadStorageDirectory()
{
    return AppPaths::applicationSupportSubdirectory(QStringLiteral("VadModels"));
}

VadEnhancedParakeetService::VadEnhancedParakeetService(SpeechEngine &engine, QString modelFolder, QString vadFolder,
                                                       Clock clock, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_modelFolder(std::move(modelFolder))
    , m_vadFolder(std::move(vadFolder))
    , m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
    , m_load(new SharedLoad(this))
{
    QMetaObject::invokeMethod(
        this, [this] { autoLoadModelsIfAvailable(); }, Qt::QueuedConnection);
    m_flushBound.setSingleShot(true);
    m_flushBound.setInterval(maxProcessingTime);
    connect(&m_flushBound, &QTimer::timeout, this, &VadEnhancedParakeetService::abandonFlush);
}

VadEnhancedParakeetService::~VadEnhancedParakeetService() = default;

QCoro::Task<> VadEnhancedParakeetService::autoLoadModelsIfAvailable()
{
    setModelsExist(m_engine.modelsExist(m_modelFolder, ParakeetModelVersion::v3));
    if (m_modelsExist)
        co_await loadModels(); // a failure stays visible in errorMessage
}

QCoro::Task<std::optional<QString>> VadEnhancedParakeetService::loadModels()
{
    if (m_isModelLoaded)
        co_return std::nullopt;
    co_return co_await m_load->share([this] { return runLoad(); });
}

QCoro::Task<std::optional<QString>> VadEnhancedParakeetService::runLoad()
{
    QPointer<VadEnhancedParakeetService> self(this);
    const std::optional<QString> gone = QStringLiteral("The speech service went away");
    auto fail = [this](SpeechEngineError code, const QString &description) -> std::optional<QString> {
        setLoading(false);
        setLoadingStatus(QString());
        setErrorMessage(SpeechFailureText::vadLoad(code, description));
        m_lastLoadFailure = description;
        if (m_recognitionWanted)
            reportCannotTranscribe();
        return description;
    };

    setLoading(true);
    setErrorMessage(QString());
    setLoadingStatus(QStringLiteral("Loading Silero VAD..."));

    const auto detector = co_await m_engine.createVoiceActivityDetector(vadConfig, vadSegmentConfig, m_vadFolder);
    if (!self)
        co_return gone;
    if (!detector.ok())
        co_return fail(detector.code, detector.error);
    m_vadManager = *detector.value;
    setVadLoaded(true);
    setLoadingStatus(QStringLiteral("Loading Parakeet v3..."));

    const auto folder = co_await m_engine.downloadModels(m_modelFolder, ParakeetModelVersion::v3);
    if (!self)
        co_return gone;
    if (!folder.ok())
        co_return fail(folder.code, folder.error);

    const auto models = co_await m_engine.loadModels(*folder.value, ParakeetModelVersion::v3);
    if (!self)
        co_return gone;
    if (!models.ok())
        co_return fail(models.code, models.error);
    m_asrModels = *models.value;

    setLoadingStatus(QStringLiteral("Initializing..."));
    const auto recognizer = co_await m_engine.createRecognizer(*models.value);
    if (!self)
        co_return gone;
    if (!recognizer.ok())
        co_return fail(recognizer.code, recognizer.error);
    m_asrManager = *recognizer.value;

    setModelLoaded(true);
    setModelsExist(true);
    setLoading(false);
    setLoadingStatus(QString());
    m_lastLoadFailure.reset();
    // A recording that started without the models is transcribed from now on.
    if (m_recognitionWanted)
        beginRecognition();
    co_return std::nullopt;
}

void VadEnhancedParakeetService::resetIntake()
{
    m_vadInputBuffer.clear();
    m_speechAudioBuffer.clear();
    m_recentAudio.clear();
    m_recentEnd = 0;
    m_vadInputStart = 0;
    m_utteranceTakenUpTo = 0;
    if (m_vadManager)
        m_vadManager->resetStream();
}

void VadEnhancedParakeetService::startRecognition()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_isRecognizing)
        return;
    if (!(m_isVadLoaded && m_isModelLoaded)) {
        setErrorMessage(QStringLiteral("Models not loaded"));
        // A recording without words must say why; a load under way tells its own outcome.
        m_recognitionWanted = true;
        if (!m_isLoading)
            reportCannotTranscribe();
        return;
    }
    beginRecognition();
}

void VadEnhancedParakeetService::reportCannotTranscribe()
{
    if (onError)
        onError(m_lastLoadFailure.value_or(ParakeetError{ParakeetError::modelNotLoaded, {}}.localizedDescription()));
}

void VadEnhancedParakeetService::beginRecognition()
{
    m_recognitionWanted = false;
    abandonFlush(); // the last recording's rest goes to its own callbacks first
    m_isRecognizing = true;
    m_reportedFallingBehind = false;
    resetIntake();
    m_isSpeaking = false;
    m_isProcessingVad = false;
    dropPartial();
    m_lastPartialTime = TimePoint::min();
}

void VadEnhancedParakeetService::takeIn(const AudioBuffer &buffer)
{
    m_vadInputBuffer.append(buffer);
    if (m_vadInputBuffer.size() > inputCap)
        reportFallingBehind();
    keepNewest(m_vadInputBuffer, inputCap, &m_vadInputStart);
    m_recentAudio.append(buffer);
    m_recentEnd += buffer.size();
    keepNewest(m_recentAudio, kRecentCap);
    // While a flush is under way its utterance ends at the pause; later audio starts anew.
    if (m_isSpeaking && !m_flushPending) {
        m_speechAudioBuffer.append(buffer);
        m_utteranceTakenUpTo = m_recentEnd;
    }
}

void VadEnhancedParakeetService::appendAudioBuffer(const AudioBuffer &buffer)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!m_isRecognizing || buffer.isEmpty())
        return;
    takeIn(buffer);

    const TimePoint now = m_clock();
    if (m_isProcessingVad) {
        if (!Rules::runIsStuck(now, m_lastProcessingStart))
            return;
        // Stuck: the run takes no further chunk; the next buffer starts a new one.
        cancelRun();
        return;
    }
    startRun();
}

// The detector and recognizer do not keep up with real time: the oldest waiting audio goes,
// and the owner is told once rather than the transcript silently missing speech.
void VadEnhancedParakeetService::reportFallingBehind()
{
    if (m_reportedFallingBehind)
        return;
    m_reportedFallingBehind = true;
    Log::error(QStringLiteral("VAD transcription falls behind real time; the oldest waiting audio is dropped"));
    if (onError)
        onError(kFallingBehindSentence);
}

// An utterance without pauses (a talk, music) becomes finals of at most 30 s each, cut where
// the audio is quietest shortly before the limit; the rest stays the utterance under way.
qsizetype VadEnhancedParakeetService::quietCut(const AudioBuffer &audio)
{
    Q_ASSERT(audio.size() >= maxFinalSamples);
    const qsizetype searchFrom = maxFinalSamples - quietSearchSamples;
    qsizetype cut = maxFinalSamples;
    double quietest = std::numeric_limits<double>::max();
    const float *samples = audio.constData();
    for (qsizetype at = searchFrom; at + quietWindowSamples <= maxFinalSamples; at += quietWindowSamples / 2) {
        double energy = 0.0;
        for (qsizetype i = at; i < at + quietWindowSamples; ++i)
            energy += double(samples[i]) * double(samples[i]);
        if (energy < quietest) {
            quietest = energy;
            cut = at + quietWindowSamples / 2;
        }
    }
    return cut;
}

// The detector reads on while this final decodes, so long speech on a slow machine does not
// stall it past its input cap; the recognizer keeps the finals in order.
void VadEnhancedParakeetService::cutLongUtterance()
{
    const qsizetype cut = quietCut(m_speechAudioBuffer);
    AudioBuffer rest = m_speechAudioBuffer.sliced(cut);
    m_speechAudioBuffer.resize(cut);
    transcribeSpeechBuffer(true, onTranscriptUpdate, onError); // takes the first part at once
    forgetPauseTranscription();                                // it holds audio that this final has
    m_speechAudioBuffer = std::move(rest);
    m_lastPartialTime = m_clock();
}

void VadEnhancedParakeetService::startRun()
{
    m_lastProcessingStart = m_clock();
    cancelRun();
    m_isProcessingVad = true;
    m_currentVadTask = m_runCounter;
    processVadBuffer(m_currentVadTask);
}

// At stop and pause the detector still reads everything received (the last piece padded
// with silence to a whole chunk), and what it then holds becomes a final.
void VadEnhancedParakeetService::flushIntake()
{
    if (m_flushPending)
        return;
    if (const qsizetype rest = m_vadInputBuffer.size() % kChunk; rest > 0)
        takeIn(AudioBuffer(kChunk - rest, 0.0f));
    m_flushPending = true;
    m_flushEnd = m_vadInputStart + m_vadInputBuffer.size();
    m_flushDeliver = onTranscriptUpdate;
    m_flushFail = onError;
    if (m_isProcessingVad) {
        m_flushBound.start();
        return; // the run under way gets there
    }
    if (m_vadInputBuffer.isEmpty() || !m_vadManager) {
        finishFlush();
        return;
    }
    m_flushBound.start();
    startRun();
}

void VadEnhancedParakeetService::finishFlush()
{
    m_flushBound.stop();
    m_flushPending = false;
    if (m_isSpeaking) {
        m_isSpeaking = false;
        dropPartial();
        m_lastPartialTime = TimePoint::min();
        if (onSpeechEnd)
            onSpeechEnd();
        transcribeSpeechBuffer(true, m_flushDeliver, m_flushFail);
    }
    m_speechAudioBuffer.clear();
    m_utteranceTakenUpTo = std::max(m_utteranceTakenUpTo, m_flushEnd);
    if (m_vadManager)
        m_vadManager->resetStream();
}

// The detector did not get through the rest in time (or a new recording starts): what it
// has not read goes to the recognizer unscreened rather than being lost.
void VadEnhancedParakeetService::abandonFlush()
{
    if (!m_flushPending)
        return;
    Log::debug(QStringLiteral("VAD flush did not finish in time; transcribing the rest as it is"));
    cancelRun();
    const qsizetype unread = std::clamp<qint64>(m_flushEnd - m_vadInputStart, 0, m_vadInputBuffer.size());
    if (!m_isSpeaking) {
        m_speechAudioBuffer = m_vadInputBuffer.first(unread);
        m_isSpeaking = !m_speechAudioBuffer.isEmpty();
    }
    m_vadInputBuffer.remove(0, unread);
    m_vadInputStart += unread;
    finishFlush();
}

void VadEnhancedParakeetService::cancelRun()
{
    m_currentVadTask = 0;
    ++m_runCounter;
    m_isProcessingVad = false;
}

QCoro::Task<> VadEnhancedParakeetService::processVadBuffer(quint64 run)
{
    QPointer<VadEnhancedParakeetService> self(this);
    std::shared_ptr<VoiceActivityDetector> detector = m_vadManager;
    while (detector && m_currentVadTask == run && m_vadInputBuffer.size() >= kChunk) {
        const qint64 chunkStart = m_vadInputStart;
        AudioBuffer chunk = m_vadInputBuffer.first(kChunk);
        m_vadInputBuffer.remove(0, kChunk);
        m_vadInputStart += kChunk;

        const EngineResult<VadEvent> result = co_await detector->processChunk(chunk);
        if (!self)
            co_return;
        if (m_currentVadTask != run)
            break; // cancelled meanwhile: this chunk's answer belongs to a stream left behind
        if (!result.ok()) {
            if (onError)
                onError(result.error);
            continue;
        }
        if (*result.value == VadEvent::speechStart) {
            handleSpeechStart(chunkStart);
        } else if (*result.value == VadEvent::pause) {
            handlePause();
        } else if (*result.value == VadEvent::resume) {
            handleResume();
        } else if (*result.value == VadEvent::speechEnd) {
            co_await handleSpeechEnd();
            if (!self)
                co_return;
            if (m_currentVadTask != run)
                break;
        }
        if (m_flushPending && m_vadInputStart >= m_flushEnd) {
            finishFlush();
            continue;
        }
        while (Rules::mustCut(m_isSpeaking, m_speechAudioBuffer.size()))
            cutLongUtterance();
        if (m_currentVadTask != run)
            break;
        maybeStartPartial();
    }
    if (m_currentVadTask == run && m_flushPending)
        finishFlush(); // nothing left to read (the oldest input may have been dropped at the cap)
    if (m_currentVadTask == run) {
        m_isProcessingVad = false;
        m_currentVadTask = 0;
    }
}

void VadEnhancedParakeetService::handleSpeechStart(qint64 chunkStart)
{
    if (m_isSpeaking)
        return;
    m_isSpeaking = true;
    // The utterance runs from 0.8 s before the detected start up to the intake, each sample
    // once and in order, never reaching back into the previous utterance.
    const qint64 recentStart = m_recentEnd - m_recentAudio.size();
    const qint64 from = std::max({chunkStart - qint64(lookbackSamples), recentStart, m_utteranceTakenUpTo});
    // During a flush the utterance ends where the received audio of that moment ended.
    const qint64 to = m_flushPending ? std::min(m_flushEnd, m_recentEnd) : m_recentEnd;
    m_speechAudioBuffer = m_recentAudio.mid(from - recentStart, std::max<qint64>(0, to - from));
    m_utteranceTakenUpTo = to;
    m_lastPartialTime = m_clock();
    if (onSpeechStart)
        onSpeechStart();
}

QCoro::Task<> VadEnhancedParakeetService::handleSpeechEnd()
{
    if (!m_isSpeaking)
        co_return;
    m_isSpeaking = false;
    std::optional<PauseTranscription> atPause = std::exchange(m_pauseTranscription, std::nullopt);
    if (atPause
        && !Rules::pauseIsFinal(
            {atPause->utteranceNumber, m_utteranceNumber, atPause->samples, m_speechAudioBuffer.size()})) {
        atPause->skip->store(true);
        atPause.reset();
    }
    dropPartial(); // a partial's result would come after the final; it must not hold the final up
    m_lastPartialTime = TimePoint::min();
    if (onSpeechEnd)
        onSpeechEnd();
    if (!atPause) {
        co_await transcribeSpeechBuffer(true, onTranscriptUpdate, onError);
        co_return;
    }
    // Since the pause the detectors heard only silence: the final is what was said up to it.
    AudioBuffer utterance = std::move(m_speechAudioBuffer);
    m_speechAudioBuffer.clear();
    utterance.resize(atPause->samples);
    const auto deliver = onTranscriptUpdate;
    const auto fail = onError;
    QPointer<VadEnhancedParakeetService> self(this);
    ++m_finalTranscriptions;
    const EngineResult<QString> result = co_await atPause->result;
    if (!self)
        co_return;
    --m_finalTranscriptions;
    if (!result.ok()) { // decoded again, this time as a final
        co_await transcribeUtterance(std::move(utterance), true, deliver, fail);
        co_return;
    }
    const QString text = result.value->trimmed();
    if (!text.isEmpty() && deliver)
        deliver(TranscriptSegment::make(text, true));
}

void VadEnhancedParakeetService::handlePause()
{
    m_paused = true;
    maybeStartPartial();
}

// Speech went on: the pause's transcription is no final; when still waiting for a thread it
// is not decoded at all, else it is shown as a partial.
void VadEnhancedParakeetService::handleResume()
{
    m_paused = false;
    forgetPauseTranscription();
}

void VadEnhancedParakeetService::forgetPauseTranscription()
{
    if (m_pauseTranscription)
        m_pauseTranscription->skip->store(true);
    m_pauseTranscription.reset();
}

QCoro::Task<> VadEnhancedParakeetService::transcribePause()
{
    m_lastPartialTime = m_clock();
    const AudioBuffer utterance = m_speechAudioBuffer;
    const quint64 utteranceNumber = m_utteranceNumber;
    const quint64 started = ++m_partialsStarted;
    const auto skip = std::make_shared<std::atomic_bool>(false);
    const auto deliver = onTranscriptUpdate; // this recording's, should it end meanwhile
    QPointer<VadEnhancedParakeetService> self(this);
    const TimePoint began = m_clock();
    const QFuture<EngineResult<QString>> pending = m_asrManager->transcribeAhead(utterance, skip);
    m_pauseTranscription = PauseTranscription{pending, utterance.size(), utteranceNumber, skip};
    ++m_pauseTranscriptionsInFlight;
    const EngineResult<QString> result = co_await pending;
    if (!self)
        co_return;
    --m_pauseTranscriptionsInFlight;
    if (!result.ok()) {
        if (result.code != SpeechEngineError::skipped)
            Log::debug(QStringLiteral("VAD partial transcription failed: ") + result.error);
        co_return;
    }
    m_lastPartialCost = m_clock() - began;
    noteRecognitionSpeed(m_lastPartialCost, utterance.size());
    // As the final, handleSpeechEnd delivers it; here it is only ever a partial.
    showPartial(*result.value, utteranceNumber, started, deliver);
}

void VadEnhancedParakeetService::showPartial(const QString &text, quint64 utteranceNumber, quint64 started,
                                             const Deliver &deliver)
{
    const QString trimmed = text.trimmed();
    if (!deliver
        || !Rules::mayShow(
            {m_isSpeaking, utteranceNumber, m_utteranceNumber, started, m_partialShown, !trimmed.isEmpty()}))
        return;
    m_partialShown = started;
    deliver(TranscriptSegment::make(trimmed, false));
}

// The partial runs beside the detector, which so sees the end of speech while it decodes.
void VadEnhancedParakeetService::maybeStartPartial()
{
    switch (Rules::next(ruleState())) {
    case Rules::Start::partial: transcribePartial(); break;
    case Rules::Start::pause: transcribePause(); break;
    case Rules::Start::nothing: break;
    }
}

VadTranscriptionRules::State VadEnhancedParakeetService::ruleState() const
{
    Rules::State state;
    state.speaking = m_isSpeaking;
    state.paused = m_paused;
    state.flushPending = m_flushPending;
    state.partialRunning = m_isTranscribingPartial;
    state.finalsRunning = m_finalTranscriptions;
    state.pauseTranscriptionsRunning = m_pauseTranscriptionsInFlight;
    state.pauseTranscriptionHeld = m_pauseTranscription.has_value();
    state.recognizerReady = m_asrManager != nullptr;
    state.utteranceSamples = m_speechAudioBuffer.size();
    state.now = m_clock();
    state.lastPartialTime = m_lastPartialTime;
    state.lastPartialCost = m_lastPartialCost;
    state.secondsPerSecond = m_recognitionSecondsPerSecond;
    return state;
}

void VadEnhancedParakeetService::dropPartial()
{
    if (m_partialSkip)
        m_partialSkip->store(true);
    m_partialSkip.reset();
    forgetPauseTranscription();
    m_isTranscribingPartial = false;
    m_paused = false;
    ++m_utteranceNumber;
}

void VadEnhancedParakeetService::noteRecognitionSpeed(std::chrono::nanoseconds took, qsizetype samples)
{
    m_recognitionSecondsPerSecond = Rules::nextSpeed(m_recognitionSecondsPerSecond, took, samples);
}

QCoro::Task<> VadEnhancedParakeetService::transcribePartial()
{
    if (m_speechAudioBuffer.isEmpty() || !m_asrManager || m_isTranscribingPartial)
        co_return;
    m_isTranscribingPartial = true;
    m_lastPartialTime = m_clock();
    const AudioBuffer utterance = m_speechAudioBuffer.last(
        Rules::partialSamples(m_speechAudioBuffer.size(), m_recognitionSecondsPerSecond));
    const auto skip = m_partialSkip = std::make_shared<std::atomic_bool>(false);
    const quint64 utteranceNumber = m_utteranceNumber;
    const quint64 started = ++m_partialsStarted;
    // Callbacks as they are now: a result that lands after a new recording started still
    // belongs to this one.
    const auto deliver = onTranscriptUpdate;
    if (Rules::partialLongEnough(utterance.size())) {
        QPointer<VadEnhancedParakeetService> self(this);
        std::shared_ptr<ParakeetRecognizer> recognizer = m_asrManager;
        const TimePoint began = m_clock();
        const EngineResult<QString> result = co_await recognizer->transcribePartial(utterance, skip);
        if (!self)
            co_return;
        const bool current = m_partialSkip == skip;
        if (current && result.ok()) {
            m_lastPartialCost = m_clock() - began;
            noteRecognitionSpeed(m_lastPartialCost, utterance.size());
        }
        if (result.ok()) {
            if (current)
                showPartial(*result.value, utteranceNumber, started, deliver);
        } else if (result.code != SpeechEngineError::skipped) {
            Log::debug(QStringLiteral("VAD partial transcription failed: ") + result.error);
        }
    }
    if (m_partialSkip == skip) {
        m_partialSkip.reset();
        m_isTranscribingPartial = false;
    }
}

// An utterance longer than 30 s (the detector lagged behind it, or a stop or pause flushed
// it) becomes finals of at most 30 s, cut like live speech.
QCoro::Task<> VadEnhancedParakeetService::transcribeSpeechBuffer(bool isFinal, Deliver deliver, Fail fail)
{
    if (m_speechAudioBuffer.isEmpty() || !m_asrManager)
        co_return;
    AudioBuffer utterance = std::move(m_speechAudioBuffer);
    m_speechAudioBuffer.clear();
    co_await transcribeUtterance(std::move(utterance), isFinal, std::move(deliver), std::move(fail));
}

QCoro::Task<> VadEnhancedParakeetService::transcribeUtterance(AudioBuffer utterance, bool isFinal, Deliver deliver,
                                                              Fail fail)
{
    if (utterance.size() < finalMinimum || !m_asrManager)
        co_return;
    QList<AudioBuffer> pieces;
    while (utterance.size() > maxFinalSamples) {
        const qsizetype cut = quietCut(utterance);
        pieces.append(utterance.first(cut));
        utterance.remove(0, cut);
    }
    pieces.append(std::move(utterance));
    QPointer<VadEnhancedParakeetService> self(this);
    std::shared_ptr<ParakeetRecognizer> recognizer = m_asrManager;
    if (isFinal)
        ++m_finalTranscriptions;
    // All handed over at once: the recognizer keeps their order.
    QList<QFuture<EngineResult<QString>>> results;
    for (const AudioBuffer &piece : std::as_const(pieces))
        results.append(recognizer->transcribe(piece));
    TimePoint began = m_clock();
    for (qsizetype i = 0; i < results.size(); ++i) {
        const EngineResult<QString> result = co_await results[i];
        if (!self)
            co_return;
        const TimePoint finished = m_clock();
        if (!result.ok()) {
            if (fail)
                fail(result.error);
            continue;
        }
        noteRecognitionSpeed(finished - began, pieces[i].size());
        began = finished;
        const QString text = result.value->trimmed();
        if (!text.isEmpty() && deliver)
            deliver(TranscriptSegment::make(text, isFinal));
    }
    if (isFinal)
        --m_finalTranscriptions;
}

void VadEnhancedParakeetService::pauseRecognition()
{
    if (m_isRecognizing)
        flushIntake();
}

void VadEnhancedParakeetService::resumeRecognition()
{
    if (m_flushPending)
        return; // the flush ends the utterance of before the pause and starts the detector afresh
    cancelRun();
    resetIntake();
    m_isSpeaking = false;
    dropPartial();
    m_lastPartialTime = TimePoint::min();
    m_lastProcessingStart = TimePoint::min();
}

void VadEnhancedParakeetService::stopRecognition()
{
    m_recognitionWanted = false;
    if (!m_isRecognizing)
        return;
    m_isRecognizing = false;
    flushIntake();
}

#define CORVEL_SETTER(name, member, type, signal)                                                                      \
    void VadEnhancedParakeetService::name(type value)                                                                  \
    {                                                                                                                  \
        if (member == value)                                                                                           \
            return;                                                                                                    \
        member = value;                                                                                                \
        Q_EMIT signal();                                                                                               \
    }

CORVEL_SETTER(setModelLoaded, m_isModelLoaded, bool, isModelLoadedChanged)
CORVEL_SETTER(setVadLoaded, m_isVadLoaded, bool, isVadLoadedChanged)
CORVEL_SETTER(setLoading, m_isLoading, bool, isLoadingChanged)
CORVEL_SETTER(setLoadingStatus, m_loadingStatus, const QString &, loadingStatusChanged)
CORVEL_SETTER(setErrorMessage, m_errorMessage, const QString &, errorMessageChanged)
CORVEL_SETTER(setModelsExist, m_modelsExist, bool, modelsExistChanged)
#undef CORVEL_SETTER
