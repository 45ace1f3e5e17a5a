#pragma once

#include "AudioBuffer.h"
#include "Enumerations.h"
#include "TranscriptSegment.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// What the meeting manager needs of the capture and recognizer components. The real
// components implement these; tests hand the manager fakes through the factory.
//
// Callbacks are set by the manager before it starts a component. Unless a comment says
// otherwise they may be called on any thread, also after stop; the manager hops them to
// the GUI thread itself. All operations are called on the GUI thread.

// Microphone capture: buffers arrive on the capture thread.
class AudioCaptureManagerInterface
{
public:
    virtual ~AudioCaptureManagerInterface() = default;
    std::function<void(const AudioBuffer &)> onAudioBuffer;
    std::function<void(const QString &sentence)> onCaptureError;
    // True when the sound server went away and the capture has no stream open (it keeps
    // trying to reach the server again); false once its audio flows again (or, while paused,
    // once its streams are open again).
    std::function<void(bool lost)> onCaptureLost;

    virtual void startCapture() = 0;
    virtual void pauseCapture() = 0;
    virtual void resumeCapture() = 0;
    virtual void stopCapture() = 0;
};

// System audio alone or mixed with the microphone: buffers arrive on the GUI thread.
class HybridAudioCaptureManagerInterface
{
public:
    virtual ~HybridAudioCaptureManagerInterface() = default;
    std::function<void(const AudioBuffer &)> onAudioBuffer;
    std::function<void(const QString &sentence)> onCaptureError;
    // True when the sound server went away and the capture has no stream open (it keeps
    // trying to reach the server again); false once its audio flows again (or, while paused,
    // once its streams are open again).
    std::function<void(bool lost)> onCaptureLost;

    virtual void startCapture(AudioSource source) = 0;
    virtual void pauseCapture() = 0;
    virtual void resumeCapture() = 0;
    virtual void stopCapture() = 0;
};

// Told through onError, once per recording, by an on-device recognizer that leaves audio out
// because it does not keep up with real time.
inline const QString kFallingBehindSentence = QStringLiteral(
    "Transcription can't keep up with the audio; some speech was not transcribed");

// Common to every recognizer: one segment at a time, errors as their localized description.
class RecognizerCallbacks
{
public:
    virtual ~RecognizerCallbacks() = default;
    // True while audio it took is still being transcribed; those segments are yet to come
    // (after a stop: the last chunk of the recording).
    virtual bool isFinishing() const { return false; }
    std::function<void(const TranscriptSegment &)> onTranscriptUpdate;
    std::function<void(const QString &errorDescription)> onError;
};

// The shared chunked on-device recognizer.
class ParakeetServiceInterface : public RecognizerCallbacks
{
public:
    // Without a loaded model it tells onError why (the failed load's own reason) unless a load
    // is under way, which tells its outcome; a load that succeeds before the stop starts it.
    virtual void startRecognition() = 0;
    virtual void appendAudioBuffer(const AudioBuffer &buffer) = 0;
    virtual void pauseRecognition() = 0;
    virtual void resumeRecognition() = 0;
    // Stops taking audio; what it holds is still transcribed and reported afterwards,
    // through the onTranscriptUpdate set at the time of this call (the manager replaces the
    // callback when the next recording starts, and must tell late segments apart).
    virtual void stopRecognition() = 0;
};

// The shared voice-activity-gated on-device recognizer.
class VadEnhancedParakeetServiceInterface : public RecognizerCallbacks
{
public:
    virtual bool isModelLoaded() const = 0;
    // Downloads when needed and loads; nullopt on success, else the failure's text (the
    // service also shows it in its own state).
    virtual QCoro::Task<std::optional<QString>> loadModels() = 0;
    // As for ParakeetServiceInterface: without the models onError is told why, and a later
    // successful load starts it.
    virtual void startRecognition() = 0;
    virtual void appendAudioBuffer(const AudioBuffer &buffer) = 0;
    virtual void pauseRecognition() = 0;
    virtual void resumeRecognition() = 0;
    // As for ParakeetServiceInterface: held audio is reported through the callback set
    // when stop was called.
    virtual void stopRecognition() = 0;
};

// The platform recognizer on the microphone; captures its own audio.
class AppleSpeechProServiceInterface : public RecognizerCallbacks
{
public:
    // As for the captures: its own capture lost the sound server, or flows again.
    std::function<void(bool lost)> onCaptureLost;
    virtual void startRecognition() = 0;
    virtual void pauseRecognition() = 0;
    virtual void resumeRecognition() = 0;
    virtual void stopRecognition() = 0;
};

// The platform recognizer on system audio, alone or with the microphone.
class HybridSpeechServiceInterface : public RecognizerCallbacks
{
public:
    std::function<void(bool lost)> onCaptureLost;
    virtual QCoro::Task<> startRecognition(AudioSource source, TranscriptionLanguage language) = 0;
    virtual void pauseRecognition() = 0;
    virtual void resumeRecognition() = 0;
    virtual void stopRecognition() = 0;
    virtual QCoro::Task<> checkSystemAudioPermission() = 0;
    virtual bool hasSystemAudioPermission() const = 0;
};

// Makes the components of one recording. Captures and platform recognizers are new for
// each recording and released at stop; the two on-device recognizers are process-wide
// shared instances that the factory only hands out (it does not own them per recording).
class RecordingComponentFactory
{
public:
    virtual ~RecordingComponentFactory() = default;
    virtual std::unique_ptr<AudioCaptureManagerInterface> makeAudioCaptureManager() = 0;
    virtual std::unique_ptr<HybridAudioCaptureManagerInterface> makeHybridAudioCaptureManager() = 0;
    virtual std::unique_ptr<AppleSpeechProServiceInterface> makeAppleSpeechProService() = 0;
    virtual std::unique_ptr<HybridSpeechServiceInterface> makeHybridSpeechService() = 0;
    virtual ParakeetServiceInterface *parakeetService() = 0;
    virtual VadEnhancedParakeetServiceInterface *vadParakeetService() = 0;
};
