#pragma once

// Fakes of the recording components, the summary service and the exporter, and a fixture
// that builds a MeetingManager over them with defaults in a temporary file.

#include "ManualClock.h"
#include "MeetingManager.h"
#include "MeetingSession.h"
#include "RecordingComponents.h"
#include "SummaryInterfaces.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <algorithm>
#include <memory>
#include <vector>

// Every component call, in order, e.g. "mic.start", "parakeet.stop".
struct CallLog
{
    QStringList calls;
    int liveComponents = 0;
    void add(const QString &call) { calls.append(call); }
    int indexOf(const QString &call) const { return int(calls.indexOf(call)); }
};

template <typename Callbacks>
bool recognizerWired(const Callbacks &c)
{
    return bool(c.onTranscriptUpdate) && bool(c.onError);
}

class FakeMicCapture final : public AudioCaptureManagerInterface
{
public:
    explicit FakeMicCapture(CallLog &log) : m_log(log) { ++m_log.liveComponents; }
    ~FakeMicCapture() override
    {
        --m_log.liveComponents;
        m_log.add(QStringLiteral("mic.released"));
    }
    void startCapture() override
    {
        m_log.add(onAudioBuffer && onCaptureError ? QStringLiteral("mic.start") : QStringLiteral("mic.start-unwired"));
    }
    void pauseCapture() override { m_log.add(QStringLiteral("mic.pause")); }
    void resumeCapture() override { m_log.add(QStringLiteral("mic.resume")); }
    void stopCapture() override { m_log.add(QStringLiteral("mic.stop")); }

private:
    CallLog &m_log;
};

class FakeHybridCapture final : public HybridAudioCaptureManagerInterface
{
public:
    explicit FakeHybridCapture(CallLog &log) : m_log(log) { ++m_log.liveComponents; }
    ~FakeHybridCapture() override
    {
        --m_log.liveComponents;
        m_log.add(QStringLiteral("hybridCapture.released"));
    }
    void startCapture(AudioSource source) override
    {
        m_log.add((onAudioBuffer && onCaptureError ? QStringLiteral("hybridCapture.start:")
                                                   : QStringLiteral("hybridCapture.start-unwired:")) +
                  rawValue(source));
    }
    void pauseCapture() override { m_log.add(QStringLiteral("hybridCapture.pause")); }
    void resumeCapture() override { m_log.add(QStringLiteral("hybridCapture.resume")); }
    void stopCapture() override { m_log.add(QStringLiteral("hybridCapture.stop")); }

private:
    CallLog &m_log;
};

// What the shared on-device services have in common here: they record their buffers
// (checking the thread) and can deliver segments through the callback of the moment or
// through the one captured when they were stopped (the drain of the audio they held).
template <typename Base>
class FakeOnDeviceService : public Base
{
public:
    FakeOnDeviceService(CallLog &log, QString name) : m_log(log), m_name(std::move(name)) {}
    void startRecognition() override
    {
        m_log.add(m_name + (recognizerWired(*this) ? QStringLiteral(".start") : QStringLiteral(".start-unwired")));
    }
    void appendAudioBuffer(const AudioBuffer &buffer) override
    {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            offGuiThreadBuffers++;
        buffers.append(buffer);
    }
    void pauseRecognition() override { m_log.add(m_name + QStringLiteral(".pause")); }
    void resumeRecognition() override { m_log.add(m_name + QStringLiteral(".resume")); }
    void stopRecognition() override
    {
        m_log.add(m_name + QStringLiteral(".stop"));
        drain = this->onTranscriptUpdate;
    }
    bool isFinishing() const override { return finishing; }
    void deliver(const TranscriptSegment &segment) { this->onTranscriptUpdate(segment); }
    void deliverDrained(const TranscriptSegment &segment) { drain(segment); }

    QList<AudioBuffer> buffers;
    int offGuiThreadBuffers = 0;
    std::function<void(const TranscriptSegment &)> drain;
    bool finishing = false; // what isFinishing answers

protected:
    CallLog &m_log;
    QString m_name;
};

class FakeParakeet final : public FakeOnDeviceService<ParakeetServiceInterface>
{
public:
    explicit FakeParakeet(CallLog &log) : FakeOnDeviceService(log, QStringLiteral("parakeet")) {}
};

class FakeVadParakeet final : public FakeOnDeviceService<VadEnhancedParakeetServiceInterface>
{
public:
    explicit FakeVadParakeet(CallLog &log) : FakeOnDeviceService(log, QStringLiteral("vad")) {}
    bool isModelLoaded() const override { return modelLoaded; }
    QCoro::Task<std::optional<QString>> loadModels() override
    {
        m_log.add(QStringLiteral("vad.loadModels"));
        co_await qCoro(&loadGate, &QTimer::timeout);
        m_log.add(QStringLiteral("vad.loaded"));
        co_return loadFailure;
    }
    void finishLoading() { loadGate.start(0); }

    bool modelLoaded = true;
    std::optional<QString> loadFailure;
    QTimer loadGate{};
};

class FakeAppleSpeech final : public AppleSpeechProServiceInterface
{
public:
    explicit FakeAppleSpeech(CallLog &log) : m_log(log) { ++m_log.liveComponents; }
    ~FakeAppleSpeech() override
    {
        --m_log.liveComponents;
        m_log.add(QStringLiteral("apple.released"));
    }
    void startRecognition() override
    {
        m_log.add(recognizerWired(*this) ? QStringLiteral("apple.start") : QStringLiteral("apple.start-unwired"));
    }
    void pauseRecognition() override { m_log.add(QStringLiteral("apple.pause")); }
    void resumeRecognition() override { m_log.add(QStringLiteral("apple.resume")); }
    void stopRecognition() override { m_log.add(QStringLiteral("apple.stop")); }

private:
    CallLog &m_log;
};

class FakeHybridSpeech final : public HybridSpeechServiceInterface
{
public:
    FakeHybridSpeech(CallLog &log, bool permission) : m_log(log), m_permission(permission)
    {
        ++m_log.liveComponents;
    }
    ~FakeHybridSpeech() override
    {
        --m_log.liveComponents;
        m_log.add(QStringLiteral("hybridSpeech.released"));
    }
    QCoro::Task<> startRecognition(AudioSource source, TranscriptionLanguage language) override
    {
        m_log.add((recognizerWired(*this) ? QStringLiteral("hybridSpeech.start:")
                                          : QStringLiteral("hybridSpeech.start-unwired:")) +
                  rawValue(source) + u'/' + rawValue(language));
        co_return;
    }
    void pauseRecognition() override { m_log.add(QStringLiteral("hybridSpeech.pause")); }
    void resumeRecognition() override { m_log.add(QStringLiteral("hybridSpeech.resume")); }
    void stopRecognition() override { m_log.add(QStringLiteral("hybridSpeech.stop")); }
    QCoro::Task<> checkSystemAudioPermission() override
    {
        m_log.add(QStringLiteral("hybridSpeech.checkPermission"));
        m_checked = m_permission;
        co_return;
    }
    bool hasSystemAudioPermission() const override { return m_checked; }

private:
    CallLog &m_log;
    bool m_permission;
    bool m_checked = false;
};

class FakeFactory final : public RecordingComponentFactory
{
public:
    std::unique_ptr<AudioCaptureManagerInterface> makeAudioCaptureManager() override
    {
        auto capture = std::make_unique<FakeMicCapture>(log);
        mic = capture.get();
        return capture;
    }
    std::unique_ptr<HybridAudioCaptureManagerInterface> makeHybridAudioCaptureManager() override
    {
        auto capture = std::make_unique<FakeHybridCapture>(log);
        hybridCapture = capture.get();
        return capture;
    }
    std::unique_ptr<AppleSpeechProServiceInterface> makeAppleSpeechProService() override
    {
        auto service = std::make_unique<FakeAppleSpeech>(log);
        apple = service.get();
        return service;
    }
    std::unique_ptr<HybridSpeechServiceInterface> makeHybridSpeechService() override
    {
        auto service = std::make_unique<FakeHybridSpeech>(log, systemAudioPermission);
        hybridSpeech = service.get();
        return service;
    }
    ParakeetServiceInterface *parakeetService() override { return &parakeet; }
    VadEnhancedParakeetServiceInterface *vadParakeetService() override { return &vad; }

    CallLog log;
    FakeParakeet parakeet{log};
    FakeVadParakeet vad{log};
    bool systemAudioPermission = true;
    // The latest of each per-recording kind; valid only while the manager holds it.
    FakeMicCapture *mic = nullptr;
    FakeHybridCapture *hybridCapture = nullptr;
    FakeAppleSpeech *apple = nullptr;
    FakeHybridSpeech *hybridSpeech = nullptr;
};

class FakeSummaryService final : public SummaryServiceInterface
{
public:
    struct Request
    {
        QString transcript, timestampedTranscript, title, notes, timestampedNotes;
    };
    QCoro::Task<std::optional<QString>> generateSummary(QString transcript, QString timestampedTranscript,
                                                        QString meetingTitle, QString notes,
                                                        QString timestampedNotes,
                                                        std::function<void(const QString &)> onToken) override
    {
        requests.append({transcript, timestampedTranscript, meetingTitle, notes, timestampedNotes});
        for (const QString &piece : streamedPieces)
            onToken(piece);
        if (holdUntilReleased)
            co_await qCoro(&gate, &QTimer::timeout);
        for (const QString &piece : lateStreamedPieces)
            onToken(piece);
        co_return result;
    }
    void release() { gate.start(0); }

    QList<Request> requests;
    QStringList streamedPieces;
    QStringList lateStreamedPieces;
    std::optional<QString> result = QStringLiteral("# Summary");
    bool holdUntilReleased = false;
    QTimer gate{};
};

class FakeExporter final : public SummaryExporterInterface
{
public:
    QCoro::Task<bool> exportToAppleNotes(QString summary, QString transcript) override
    {
        calls.append(QStringLiteral("notes:") + summary + u'|' + transcript);
        co_return answer;
    }
    QCoro::Task<bool> draftFollowUpEmail(QString summary, QString meetingTitle) override
    {
        calls.append(QStringLiteral("mail:") + summary + u'|' + meetingTitle);
        co_return answer;
    }
    QStringList calls;
    bool answer = true;
};

// One manager over fakes; defaults live in a file of the test's own temporary HOME.
struct ManagerFixture
{
    // In the scratch HOME of this test process (TestEnvironment), never a shared folder.
    explicit ManagerFixture(const QString &defaultsName = QStringLiteral("manager-defaults.json"))
        : defaultsPath(QDir(qEnvironmentVariable("HOME")).filePath(defaultsName))
    {
        Q_ASSERT(qEnvironmentVariableIsSet("HOME"));
        QFile::remove(defaultsPath);
        defaults = std::make_unique<UserDefaults>(defaultsPath);
        makeManager();
    }
    void makeManager()
    {
        manager.reset();
        manager = std::make_unique<MeetingManager>(factory, summary, exporter, *defaults, clock);
    }
    // Delivered callbacks hop to the GUI thread through the event queue.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    void start(TranscriptionEngine engine, AudioSource source)
    {
        manager->setSelectedEngine(engine);
        manager->setAudioSource(source);
        manager->startRecording();
        settle();
    }
    // Starts a recording whose segments come through the chunked on-device service.
    void startParakeet() { start(TranscriptionEngine::parakeetV3, AudioSource::microphone); }
    void deliver(const QString &text, bool isFinal)
    {
        factory.parakeet.deliver(TranscriptSegment::make(text, isFinal));
        settle();
    }

    QString defaultsPath;
    std::unique_ptr<UserDefaults> defaults;
    ManualClock clock;
    FakeFactory factory;
    FakeSummaryService summary;
    FakeExporter exporter;
    std::unique_ptr<MeetingManager> manager;
};
