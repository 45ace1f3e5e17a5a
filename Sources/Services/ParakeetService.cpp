/*
 * Loads the Parakeet speech model and turns live audio into transcript segments. Audio collects in
 * one buffer, is cut into overlapping chunks and transcribed asynchronously; each chunk sent takes
 * a ticket, and results are emitted in ticket order whatever order they finish in. Words heard
 * twice because of the overlap are removed against the last words delivered for the same
 * recording. A recording started before the model is ready is remembered and begins once a load
 * succeeds. State is changed on the service's own thread, and coroutines check that the service
 * still exists after each wait.
 */
#include "ParakeetService.h"

#include "AppPaths.h"
#include "Log.h"
#include "SharedLoad.h"
#include "SpeechFailureText.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

namespace {

const QString kNotLoadedSegment = QStringLiteral("[Parakeet model not loaded - please download first]");

QStringList splitWords(const QString &text)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    return text.split(whitespace, Qt::SkipEmptyParts);
}

bool isPunctuation(QChar c)
{
    return c.isPunct();
}

// Form used only for comparing words: lower case, without punctuation at either end. "Monday,"
// becomes "monday", "don't" keeps its apostrophe, and a word of punctuation alone becomes empty.
QString normalised(const QString &word)
{
    const QString lower = word.toLower();
    qsizetype begin = 0, end = lower.size();
    while (begin < end && isPunctuation(lower.at(begin)))
        ++begin;
    while (end > begin && isPunctuation(lower.at(end - 1)))
        --end;
    return lower.mid(begin, end - begin);
}

} // namespace

QString ParakeetError::localizedDescription() const
{
    switch (kind) {
    case modelLoadFailed: return QStringLiteral("Failed to load Parakeet model: ") + underlying;
    case transcriptionFailed: return QStringLiteral("Parakeet transcription failed: ") + underlying;
    case modelNotLoaded: return QStringLiteral("Parakeet model not loaded. Please download and load the model first.");
    }
    return underlying;
}

QString ParakeetService::rawValue(ModelVersion version)
{
    return version == ModelVersion::v2 ? QStringLiteral("Parakeet v2 (English)")
                                       : QStringLiteral("Parakeet v3 (Multilingual)");
}

// The engine version is derived from the display text, so the literal here must match the one in
// rawValue; if only one of them changes, v2 would map to v3.
ParakeetModelVersion ParakeetService::engineVersion(ModelVersion version)
{
    return rawValue(version) == QLatin1String("Parakeet v2 (English)") ? ParakeetModelVersion::v2
                                                                       : ParakeetModelVersion::v3;
}

namespace {
QPointer<ParakeetService> sharedParakeet;
}

ParakeetService &ParakeetService::shared()
{
    // Created on the first call and owned by the application object, which deletes it. Both
    // pointers then become null by themselves; the second one lets sharedIfCreated look without
    // creating the service.
    static QPointer<ParakeetService> instance = sharedParakeet = new ParakeetService(
        SpeechEngine::shared(), modelStorageDirectory(), QCoreApplication::instance());
    Q_ASSERT(instance);
    return *instance;
}

ParakeetService *ParakeetService::sharedIfCreated()
{
    return sharedParakeet.data();
}

QString ParakeetService::modelStorageDirectory()
{
    return AppPaths::applicationSupportSubdirectory(QStringLiteral("ParakeetModels"));
}

ParakeetService::ParakeetService(SpeechEngine &engine, QString modelFolder, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_modelFolder(std::move(modelFolder))
    , m_load(new SharedLoad(this))
{
    // Only v3 is looked for at start, and it is loaded only when its files are present, so
    // creating the service does not begin a download of a missing model. The timer puts the load
    // after the constructor, when the creator has had a chance to connect to the signals.
    checkModelsExist(ModelVersion::v3);
    if (m_modelsExist) {
        QTimer::singleShot(0, this, [this] {
            // The failure text stays in errorMessage.
            loadModels(ModelVersion::v3);
        });
    }
}

ParakeetService::~ParakeetService() = default;

void ParakeetService::checkModelsExist(ModelVersion version)
{
    setModelsExist(m_engine.modelsExist(m_modelFolder, engineVersion(version)));
}

// An empty result means the model is ready; a text describes the failure.
QCoro::Task<std::optional<QString>> ParakeetService::loadModels(ModelVersion version)
{
    if (m_isModelLoaded)
        co_return std::nullopt;
    // The load is passed as a function, so nothing starts until m_load calls it.
    co_return co_await m_load->share([this, version] { return runLoad(version); });
}

QCoro::Task<std::optional<QString>> ParakeetService::runLoad(ModelVersion version)
{
    // The service may be destroyed during any of the waits below. Members may be touched after a
    // wait only once self has been checked, and that includes calling fail, which captures this.
    QPointer<ParakeetService> self(this);
    const std::optional<QString> gone = QStringLiteral("The speech service went away");
    const ParakeetModelVersion engine = engineVersion(version);
    setLoading(true);
    setErrorMessage(QString());
    setProgress(0);

    const QString folder = m_modelFolder;
    setProgress(0.1);
    // errorMessage also carries the progress text during a load; success clears it and failure
    // replaces it.
    setErrorMessage(QStringLiteral("Downloading Parakeet ")
                    + (version == ModelVersion::v2 ? QStringLiteral("v2") : QStringLiteral("v3"))
                    + QStringLiteral(" model (~1.5 GB)..."));

    // Ends a load at any of its three stages. The bare description is kept for
    // reportCannotTranscribe, while the caller gets it with the ParakeetError prefix.
    // m_recognitionWanted stays set, so a later load that succeeds still starts the waiting
    // recording.
    auto fail = [this](SpeechEngineError code, const QString &description) -> std::optional<QString> {
        setLoading(false);
        setProgress(0);
        setErrorMessage(SpeechFailureText::parakeetLoad(code, description));
        m_lastLoadFailure = description;
        if (m_recognitionWanted)
            reportCannotTranscribe();
        return ParakeetError{ParakeetError::modelLoadFailed, description}.localizedDescription();
    };

    const EngineResult<QString> downloaded = co_await m_engine.downloadModels(folder, engine);
    if (!self)
        co_return gone;
    if (!downloaded.ok())
        co_return fail(downloaded.code, downloaded.error);

    const EngineResult<ParakeetModelSet> models = co_await m_engine.loadModels(*downloaded.value, engine);
    if (!self)
        co_return gone;
    if (!models.ok())
        co_return fail(models.code, models.error);
    m_asrModels = *models.value;
    setProgress(0.6);
    setErrorMessage(QStringLiteral("Initializing ASR engine..."));

    const EngineResult<std::shared_ptr<ParakeetRecognizer>> recognizer = co_await m_engine.createRecognizer(
        *models.value);
    if (!self)
        co_return gone;
    if (!recognizer.ok())
        co_return fail(recognizer.code, recognizer.error);
    m_asrManager = *recognizer.value;

    setProgress(1.0);
    // Set before loading ends, so a listener told that loading is over already finds the model
    // loaded.
    setModelLoaded(true);
    setLoading(false);
    setModelsExist(true);
    setErrorMessage(QString());
    m_lastLoadFailure.reset();
    Log::debug(QStringLiteral("✅ Parakeet ") + rawValue(version) + QStringLiteral(" loaded successfully"));
    // A recording that started without the model is transcribed from now on.
    if (m_recognitionWanted)
        beginRecognition();
    co_return std::nullopt;
}

void ParakeetService::startRecognition()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_isRecognizing)
        return;
    if (!m_isModelLoaded) {
        setErrorMessage(QStringLiteral("Model not loaded. Please load Parakeet model first."));
        // The wish is recorded before the check on loading. With a load under way, runLoad either
        // begins recognition or reports the failure; with none, the report must come from here.
        Log::debug(QStringLiteral("⚠️ Parakeet: Model not loaded, recognition cannot start"));
        // A recording without words must say why; a load under way tells its own outcome.
        m_recognitionWanted = true;
        if (!m_isLoading)
            reportCannotTranscribe();
        return;
    }
    beginRecognition();
}

// Prefers the reason of the last failed load; without one the text says that the model is not
// loaded.
void ParakeetService::reportCannotTranscribe()
{
    if (onError)
        onError(m_lastLoadFailure.value_or(ParakeetError{ParakeetError::modelNotLoaded, {}}.localizedDescription()));
}

// Reached from startRecognition with a loaded model or from the end of a load. Clearing the wish
// keeps a later load from starting the recording a second time.
void ParakeetService::beginRecognition()
{
    m_recognitionWanted = false;
    m_isRecognizing = true;
    m_reportedFallingBehind = false;
    m_audioBuffer.clear();
    // The new recording starts with an empty history; the words kept stay with the
    // recording they came from, for its chunks still being transcribed.
    ++m_recording;
    Log::debug(QStringLiteral("🎙️ Parakeet recognition started"));
}

void ParakeetService::appendAudioBuffer(const AudioBuffer &buffer)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!m_isRecognizing || buffer.isEmpty())
        return;
    // The chunk is cut from the event loop and not here, so several calls can be queued for one
    // full buffer; processAudioBuffer checks the size again for that reason.
    m_audioBuffer.append(buffer);
    if (m_audioBuffer.size() >= chunkSamples)
        scheduleChunk();
}

void ParakeetService::scheduleChunk()
{
    QTimer::singleShot(0, this, [this] { processAudioBuffer(false); });
}

void ParakeetService::pauseRecognition()
{
    // Cut now, so a resume right after cannot drop what was held at the pause.
    if (!m_audioBuffer.isEmpty())
        processAudioBuffer(true);
}

// Drops the overlap left by the cut at the pause and anything gathered since, so audio from before
// and after the pause is not joined in one chunk.
void ParakeetService::resumeRecognition()
{
    m_audioBuffer.clear();
}

void ParakeetService::stopRecognition()
{
    m_recognitionWanted = false;
    if (!m_isRecognizing)
        return;
    // Cleared before the flush so that no more audio is accepted. Chunks already sent are still
    // delivered, through the callbacks they took with them.
    m_isRecognizing = false;
    if (!m_audioBuffer.isEmpty())
        processAudioBuffer(true, true);
    Log::debug(QStringLiteral("🛑 Parakeet recognition stopped"));
}

// Cuts the buffer into one chunk and sends it for transcription. The part before the first wait
// runs within the call, so a caller that flushes has its audio cut on return. flush also sends a
// chunk shorter than chunkSamples; atStop exempts the last one from the limit on pending chunks.
QCoro::Task<> ParakeetService::processAudioBuffer(bool flush, bool atStop)
{
    if (m_audioBuffer.isEmpty())
        co_return;
    // Another task may have taken the chunk since this one was queued; what it left behind is
    // the overlap of the next chunk, not a chunk of its own.
    if (!flush && m_audioBuffer.size() < chunkSamples)
        co_return;
    // Taken before the wait, so a late result goes to the callbacks that were set when its audio
    // was cut, even if a new recording has replaced them.
    const auto deliver = onTranscriptUpdate;
    const auto fail = onError;
    if (!m_asrManager) {
        emitInOrder(m_nextTicket++, Outcome{kNotLoadedSegment, {}, true, deliver, fail, m_recording});
        co_return;
    }
    AudioBuffer chunk = std::move(m_audioBuffer);
    m_audioBuffer.clear();
    // The end of this chunk also begins the next, so a word split by the cut is heard whole there.
    // Words heard twice are removed in emitOutcome. A chunk no longer than the overlap leaves
    // nothing behind.
    if (chunk.size() > overlapSamples)
        m_audioBuffer = chunk.last(overlapSamples);
    // Cut all the same, so the next chunk starts where this one would have ended.
    if (!atStop && m_nextTicket - m_nextToEmit >= maxPendingChunks) {
        // No ticket has been taken yet, so leaving out the chunk makes no gap that emitInOrder
        // would wait for.
        reportFallingBehind(fail);
        co_return;
    }

    const quint64 ticket = m_nextTicket++;
    const quint64 recording = m_recording;
    QPointer<ParakeetService> self(this);
    // This copy keeps the recognizer alive during the wait, even if the service goes away.
    std::shared_ptr<ParakeetRecognizer> recognizer = m_asrManager;
    const EngineResult<QString> result = co_await recognizer->transcribe(chunk);
    if (!self)
        co_return;
    // A failure uses its ticket too; without an outcome for it, all later chunks would be held
    // back.
    emitInOrder(ticket, result.ok() ? Outcome{*result.value, {}, false, deliver, fail, recording}
                                    : Outcome{std::nullopt, result.error, false, deliver, fail, recording});
}

void ParakeetService::reportFallingBehind(const std::function<void(const QString &)> &fail)
{
    // Reported once per recording; beginRecognition resets the flag.
    if (m_reportedFallingBehind)
        return;
    m_reportedFallingBehind = true;
    Log::error(QStringLiteral("Parakeet transcription falls behind real time; a chunk is left out"));
    if (fail)
        fail(kFallingBehindSentence);
}

// If ticket 5 finishes before 4, it waits in m_finished; when 4 arrives, both go out in order.
// Every ticket taken must therefore end up here exactly once, or be abandoned with the service.
void ParakeetService::emitInOrder(quint64 ticket, Outcome outcome)
{
    m_finished.insert(ticket, std::move(outcome));
    while (!m_finished.isEmpty() && m_finished.firstKey() == m_nextToEmit) {
        const Outcome next = m_finished.take(m_nextToEmit);
        // Advanced before the callbacks run, so one that leads back into this class finds the
        // counter and the map up to date.
        ++m_nextToEmit;
        emitOutcome(next);
    }
}

void ParakeetService::emitOutcome(const Outcome &outcome)
{
    if (!outcome.text) {
        Log::debug(QStringLiteral("❌ Parakeet transcription error: ") + outcome.error);
        if (outcome.fail)
            outcome.fail(outcome.error);
        return;
    }
    // A fixed notice skips the overlap removal and leaves the history alone, since its words were
    // not spoken.
    if (outcome.verbatim) {
        if (outcome.deliver)
            outcome.deliver(TranscriptSegment::make(*outcome.text, true));
        return;
    }
    const QString trimmed = outcome.text->trimmed();
    if (trimmed.isEmpty())
        return;
    // A chunk that only repeats the overlap becomes empty here and is not delivered; the history
    // then stays as it was.
    const QString cleaned = removeOverlapWith(historyOf(outcome.recording), trimmed);
    if (cleaned.isEmpty())
        return;
    if (outcome.deliver)
        outcome.deliver(TranscriptSegment::make(cleaned, true));
    const QStringList words = splitWords(cleaned);
    // The history is replaced, not extended: it holds at most overlapWordCount words from the end
    // of the latest delivered text. It is marked with the recording so historyOf can refuse it to
    // others.
    m_lastTranscribedWords = words.mid(std::max<qsizetype>(0, words.size() - overlapWordCount));
    m_historyRecording = outcome.recording;
    Log::debug(QStringLiteral("📝 Parakeet: '") + cleaned.left(50) + QStringLiteral("...'"));
}

QString ParakeetService::removeDuplicateOverlap(const QString &text) const
{
    return removeOverlapWith(historyOf(m_recording), text);
}

// A recording without delivered words gets an empty history, so its opening words are not compared
// with those of another recording, even when chunks of both are in flight.
QStringList ParakeetService::historyOf(quint64 recording) const
{
    return recording == m_historyRecording ? m_lastTranscribedWords : QStringList();
}

// Finds the longest start of text that equals the end of history and removes it. With history "we
// ship on Monday" and text "on Monday, then we test", two words match and "then we test" remains.
QString ParakeetService::removeOverlapWith(const QStringList &history, const QString &text)
{
    if (history.isEmpty())
        return text;
    const QStringList words = splitWords(text);
    if (words.isEmpty())
        return text;
    const qsizetype limit = std::min(history.size(), words.size());
    qsizetype best = 0;
    // A failed length does not end the search: in the example one word does not match but two do.
    // Trying the lengths in rising order leaves the longest match in best.
    for (qsizetype n = 1; n <= limit; ++n) {
        bool same = true;
        for (qsizetype i = 0; i < n && same; ++i)
            same = normalised(words.at(i)) == normalised(history.at(history.size() - n + i));
        if (same)
            best = n;
    }
    // Without a match the text keeps its own spacing; after a removal the remaining words are
    // joined by single spaces, and a full match gives an empty string.
    if (best == 0)
        return text;
    return words.mid(best).join(QLatin1Char(' '));
}

// This setter and those below emit only on a real change, and after storing the value, so a
// listener reads the new state.
void ParakeetService::setModelLoaded(bool value)
{
    if (m_isModelLoaded == value)
        return;
    m_isModelLoaded = value;
    Q_EMIT isModelLoadedChanged();
}

void ParakeetService::setLoading(bool value)
{
    if (m_isLoading == value)
        return;
    m_isLoading = value;
    Q_EMIT isLoadingChanged();
}

void ParakeetService::setProgress(double value)
{
    if (m_modelLoadProgress == value)
        return;
    m_modelLoadProgress = value;
    Q_EMIT modelLoadProgressChanged();
}

void ParakeetService::setErrorMessage(const QString &value)
{
    if (m_errorMessage == value)
        return;
    m_errorMessage = value;
    Q_EMIT errorMessageChanged();
}

void ParakeetService::setModelsExist(bool value)
{
    if (m_modelsExist == value)
        return;
    m_modelsExist = value;
    Q_EMIT modelsExistChanged();
}
