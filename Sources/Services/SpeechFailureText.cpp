/*
 * Turns an engine failure into one sentence for display, without keeping any state.
 */
#include "SpeechFailureText.h"

namespace SpeechFailureText {

QString parakeetLoad(SpeechEngineError code, const QString &description)
{
    switch (code) {
    case SpeechEngineError::network: return QStringLiteral("Download failed: Check internet connection");
    case SpeechEngineError::disk: return QStringLiteral("Download failed: Insufficient disk space (~1.5 GB needed)");
    // Other codes pass on the engine's description; the two cases above drop it because their
    // sentence already names the cause.
    default: return QStringLiteral("Failed to load models: ") + description;
    }
}

QString vadLoad(SpeechEngineError code, const QString &description)
{
    Q_UNUSED(code); // every load failure reads the same
    return QStringLiteral("Failed: ") + description;
}

} // namespace SpeechFailureText
