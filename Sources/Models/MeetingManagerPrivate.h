#pragma once

#include "MeetingManager.h"
#include "MeetingSession.h"

#include <QPointer>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Private state and helpers of MeetingManager, shared by its source files
// (lifecycle and wiring, transcript assembly, notes and backup, summary).
struct MeetingManager::Impl
{
    using Signal = void (MeetingManager::*)();

    Impl(MeetingManager &q, RecordingComponentFactory &components, SummaryServiceInterface &summaryService,
         SummaryExporterInterface &exporter, UserDefaults &defaults, Clock &clock)
        : q(q)
        , components(components)
        , summaryService(summaryService)
        , exporter(exporter)
        , defaults(defaults)
        , clock(clock)
    {
    }

    MeetingManager &q;
    RecordingComponentFactory &components;
    SummaryServiceInterface &summaryService;
    SummaryExporterInterface &exporter;
    UserDefaults &defaults;
    Clock &clock;

    QPointer<MeetingSession> currentMeeting;
    QString previousNotesContent;

    // The recording clock runs on the monotonic clock.
    std::optional<Clock::TimePoint> startMonotonic;
    std::optional<Clock::TimePoint> pauseStart;
    double accumulatedPauseDuration = 0.0;

    std::unique_ptr<AudioCaptureManagerInterface> audioCaptureManager;
    std::unique_ptr<HybridAudioCaptureManagerInterface> hybridAudioCaptureManager;
    std::unique_ptr<AppleSpeechProServiceInterface> appleSpeechService;
    // Shared: its start task may still be suspended in it when the recording stops.
    std::shared_ptr<HybridSpeechServiceInterface> hybridSpeechService;
    ParakeetServiceInterface *parakeetService = nullptr;
    VadEnhancedParakeetServiceInterface *vadParakeetService = nullptr;
    // Recognizers of stopped recordings that may still deliver their last words: the shared
    // on-device ones, and the platform ones, held past their stop until they have finished.
    std::vector<RecognizerCallbacks *> stoppedSharedServices;
    std::vector<std::shared_ptr<RecognizerCallbacks>> finishingPlatformServices;

    // Buffers a capture thread handed over, on their way to the GUI thread in arrival order
    // (each with whether it is for the voice-activity service). The stop delivers what is
    // left to the recognizer before stopping it.
    struct BufferHandOff
    {
        std::mutex mutex;
        std::vector<std::pair<AudioBuffer, bool>> pending;
    };
    std::shared_ptr<BufferHandOff> bufferHandOff = std::make_shared<BufferHandOff>();
    void deliverPendingBuffers();
    void deliverBuffer(const AudioBuffer &buffer, bool forVadService);

    // Every recording gets an identity that its callbacks carry. Segments are taken only
    // from acceptedRecording: the running or just stopped recording, none (0) once another
    // meeting was opened or reset.
    quint64 recordingCounter = 0;
    quint64 acceptedRecording = 0;
    // The recording whose last block was its pending partial when it stopped; the
    // recognizer's own final for that utterance replaces the block.
    quint64 provisionalRecording = 0;
    // Changes whenever another meeting takes the manager's texts (start, load, reset), so
    // a summary only lands in the meeting that asked for it.
    quint64 meetingGeneration = 0;
    // The running summary request's generation and the stored meeting it belongs to.
    quint64 summaryGeneration = 0;
    QPointer<MeetingSession> summaryTarget;

    // The last recording whose meeting is no longer shown: its final segments still arriving
    // (the recognizer finishing its last chunk) are appended to its stored record.
    quint64 detachedRecording = 0;
    QPointer<MeetingSession> detachedRecord;
    // Its last block when that was the partial promoted at stop; the recognizer's own final
    // for that utterance replaces it.
    QString detachedProvisional;

    // transcriptionError is the lost-capture banner, which the capture's return takes away;
    // any message set since stays.
    bool transcriptionErrorIsCaptureLost = false;

    std::unique_ptr<Clock::Timer> notesAutosaveTask;
    bool notesAutosaveTargetsBackup = false;
    std::unique_ptr<Clock::Timer> transcriptAutosaveTask;
    std::optional<Clock::TimePoint> firstUnsavedTranscriptChange;

    // Change signals are collected while an operation runs and emitted when the outermost
    // one ends, so observers always see every field of the operation already set.
    int batchDepth = 0;
    std::vector<Signal> pendingSignals;

    class Batch
    {
    public:
        explicit Batch(Impl &d)
            : m_d(d)
        {
            ++m_d.batchDepth;
        }
        ~Batch()
        {
            if (--m_d.batchDepth == 0)
                m_d.flushSignals();
        }
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        Impl &m_d;
    };

    void markChanged(Signal signal);
    void flushSignals();
    template <typename T>
    void assign(T &field, const T &value, Signal signal)
    {
        if (field == value)
            return;
        field = value;
        markChanged(signal);
    }

    // Lifecycle and wiring (MeetingManager.cpp).
    void setupAppleSpeechPro();
    void setupHybridSpeechService();
    void setupParakeetV3(bool useHybridCapture);
    void setupParakeetVad(bool useHybridCapture);
    void wireCaptureErrorHandlers();
    void wireOnDeviceRecognizer(RecognizerCallbacks &service, const QString &engineLabel, bool forVadService,
                                bool useHybridCapture);
    void reportTranscriptionError(const QString &errorDescription, const QString &engine);
    std::function<void(const TranscriptSegment &)> transcriptHandler();
    std::function<void(const QString &)> errorHandler(const QString &engineLabel);
    std::function<void(const QString &)> captureErrorHandler();
    std::function<void(bool)> captureLostHandler();
    void setCaptureInterrupted(bool interrupted);
    std::function<void(const AudioBuffer &)> bufferHandler(bool forVadService);
    void setComponentsPaused(bool paused);
    void stopComponents();
    void keepWhileFinishing(std::shared_ptr<RecognizerCallbacks> service);
    bool anyRecognizerFinishing() const;
    void stopRecordingKeepingItsLength();
    static QCoro::Task<> startHybridRecognition(std::shared_ptr<HybridSpeechServiceInterface> service,
                                                AudioSource source, TranscriptionLanguage language);
    static QCoro::Task<> startVadRecognition(QPointer<MeetingManager> self);

    // The blocks before the last one, joined; it covers the first joinedPrefixBlocks blocks.
    QString joinedPrefix;
    qsizetype joinedPrefixBlocks = 0;

    // Transcript assembly (MeetingManagerTranscript.cpp).
    void handleTranscriptSegment(const TranscriptSegment &segment, quint64 recording);
    void detachRecording();
    void attachLateSegment(const TranscriptSegment &segment);
    void promotePendingPartial();
    void updateCurrentTranscript();
    void forgetJoinedPrefix();
    void setCurrentTranscript(const QString &transcript);
    void clearTranscriptState();

    // Notes and backup (MeetingManagerNotes.cpp).
    void scheduleNotesAutosave();
    void persistNotes(const QString &notes, const std::optional<QPointer<MeetingSession>> &meeting);
    void scheduleTranscriptAutosave();
    void persistTranscript(const QString &transcript);
    void reportBackupFailure();
};
