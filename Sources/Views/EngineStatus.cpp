/*
 * Turns the chosen engine and the state of the two recognizers into names, texts and colours to
 * show. RecognizerState::of() copies a service's getters into a plain value; menuIndicator(),
 * menuRowState() and panelStatus() then work from such values alone and do not ask a service. A
 * snapshot does not follow its service, so a caller needs a new one after a change.
 * menuIndicator() and panelStatus() share modelColor(), while menuRowState() picks its colours by
 * its own order of tests.
 */
#include "EngineStatus.h"

#include "CorvelDesignKit/CorvelDesignKit.h"
#include "ParakeetService.h"
#include "VadEnhancedParakeetService.h"

namespace {
// Turning an empty message into nullopt lets the code below test errorMessage like a flag and
// dereference it only when there is text.
std::optional<QString> presentOrNone(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// The dot colour both readings share: only the gated service keeps failures apart from its
// loading steps, so only its state turns red; only the chunked one turns blue when its
// files are on disk.
QColor modelColor(TranscriptionEngine engine, const RecognizerState &parakeet, const RecognizerState &vad)
{
    // The first match wins, so an error stays red even while the service loads or has its model.
    if (engine == TranscriptionEngine::parakeetVad)
        return vad.errorMessage    ? Color::red()
               : vad.isLoading     ? Color::orange()
               : vad.isModelLoaded ? Color::green()
                                   : Color::orange();
    // Loading comes before the files on disk: a model found there and now being loaded is orange,
    // and blue is left for one that waits.
    return parakeet.isLoading       ? Color::orange()
           : parakeet.isModelLoaded ? Color::green()
           : parakeet.modelsExist   ? Color::blue()
                                    : Color::orange();
}

const QString kModelLoaded = QStringLiteral("Model loaded");
const QString kDownloadNeeded = QStringLiteral("Model not loaded — download needed");
} // namespace

QString EngineLabels::icon(TranscriptionEngine engine)
{
    // Without a default case a compiler can warn about an engine added later and not named here;
    // the empty string after the switch serves only values outside the enum.
    switch (engine) {
    case TranscriptionEngine::appleSpeechPro: return QStringLiteral("apple.logo");
    case TranscriptionEngine::parakeetV3: return QStringLiteral("waveform.badge.mic");
    case TranscriptionEngine::parakeetVad: return QStringLiteral("waveform.badge.magnifyingglass");
    }
    return {};
}

QString EngineLabels::shortLabel(TranscriptionEngine engine)
{
    switch (engine) {
    case TranscriptionEngine::appleSpeechPro: return QStringLiteral("Apple Speech");
    case TranscriptionEngine::parakeetV3: return QStringLiteral("Parakeet v3");
    case TranscriptionEngine::parakeetVad: return QStringLiteral("Parakeet+VAD");
    }
    return {};
}

QString EngineLabels::itemText(TranscriptionEngine engine)
{
    return rawValue(engine);
}

QString SourceLabels::icon(AudioSource source)
{
    switch (source) {
    case AudioSource::microphone: return QStringLiteral("mic.fill");
    case AudioSource::systemAudio: return QStringLiteral("speaker.wave.2.fill");
    case AudioSource::both: return QStringLiteral("speaker.wave.2.circle.fill");
    }
    return {};
}

QString SourceLabels::shortLabel(AudioSource source)
{
    switch (source) {
    case AudioSource::microphone: return QStringLiteral("Microphone");
    case AudioSource::systemAudio: return QStringLiteral("System");
    case AudioSource::both: return QStringLiteral("Mic + System");
    }
    return {};
}

QString SourceLabels::itemText(AudioSource source)
{
    return rawValue(source);
}

RecognizerState RecognizerState::of(const ParakeetService &service)
{
    // The values fill RecognizerState by position, so their order must match its fields. The last,
    // loadingStatus, stays empty for this service, whose progress text comes through errorMessage.
    return {service.isLoading(), service.isModelLoaded(), service.modelsExist(), presentOrNone(service.errorMessage()),
            QString()};
}

RecognizerState RecognizerState::of(const VadEnhancedParakeetService &service)
{
    return {service.isLoading(), service.isModelLoaded(), service.modelsExist(), presentOrNone(service.errorMessage()),
            service.loadingStatus()};
}

EngineStatus::MenuIndicator EngineStatus::menuIndicator(TranscriptionEngine engine, const RecognizerState &parakeet,
                                                        const RecognizerState &vad)
{
    const QColor color = modelColor(engine, parakeet, vad);
    if (engine == TranscriptionEngine::parakeetVad) {
        // The gated service's error outranks "Model loaded".
        const QString hint = vad.errorMessage    ? *vad.errorMessage
                             : vad.isLoading     ? vad.loadingStatus
                             : vad.isModelLoaded ? kModelLoaded
                                                 : kDownloadNeeded;
        return {color, hint};
    }
    // While the chunked service loads its message is the progress text.
    const QString hint = parakeet.errorMessage && !parakeet.isModelLoaded ? *parakeet.errorMessage
                         : parakeet.isModelLoaded                         ? kModelLoaded
                                                                          : kDownloadNeeded;
    return {color, hint};
}

std::optional<EngineStatus::RowState> EngineStatus::menuRowState(TranscriptionEngine engine,
                                                                 const RecognizerState &parakeet,
                                                                 const RecognizerState &vad)
{
    switch (engine) {
    // No value tells the caller that this engine has no model state to show in its row.
    case TranscriptionEngine::appleSpeechPro: return std::nullopt;
    case TranscriptionEngine::parakeetV3:
        // No loading state of its own: it reads "Installed" or "Download" while it loads.
        if (parakeet.isModelLoaded)
            return RowState{QStringLiteral("Ready"), Color::green()};
        if (parakeet.modelsExist)
            return RowState{QStringLiteral("Installed"), Color::blue()};
        return RowState{QStringLiteral("Download"), Color::orange()};
    case TranscriptionEngine::parakeetVad:
        // Loaded is tested before loading here, the reverse of modelColor(): with both flags set
        // and no error the row reads "Ready" in green while the menu's dot is orange. Errors do
        // not show in a row.
        if (vad.isModelLoaded)
            return RowState{QStringLiteral("Ready"), Color::green()};
        if (vad.isLoading)
            return RowState{QStringLiteral("Loading…"), Color::orange()};
        if (vad.modelsExist)
            return RowState{QStringLiteral("Installed"), Color::blue()};
        return RowState{QStringLiteral("Download"), Color::orange()};
    }
    return std::nullopt;
}

EngineStatus::PanelStatus EngineStatus::panelStatus(TranscriptionEngine engine, const RecognizerState &parakeet,
                                                    const RecognizerState &vad)
{
    const QString loaded = QStringLiteral("Loaded");
    const QString notLoaded = QStringLiteral("Not Loaded");
    switch (engine) {
    case TranscriptionEngine::appleSpeechPro: return {Color::green(), QStringLiteral("System Framework"), std::nullopt};
    case TranscriptionEngine::parakeetV3: {
        const QString text = parakeet.isLoading       ? QStringLiteral("Loading…")
                             : parakeet.isModelLoaded ? loaded
                                                      : notLoaded;
        // Once the model is loaded a message still held is dropped; until then it goes out as the
        // detail, progress text included.
        return {modelColor(engine, parakeet, vad), text, parakeet.isModelLoaded ? std::nullopt : parakeet.errorMessage};
    }
    case TranscriptionEngine::parakeetVad: {
        const QString text = vad.isLoading ? vad.loadingStatus : vad.isModelLoaded ? loaded : notLoaded;
        // Here the message is passed on in every state. A failed load that leaves no model gives
        // red, "Not Loaded" and the error text.
        return {modelColor(engine, parakeet, vad), text, vad.errorMessage};
    }
    }
    return {};
}
