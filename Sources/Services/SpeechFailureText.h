#pragma once

#include "SpeechEngine.h"

#include <QString>

// The sentences the speech services show for a failed model load (download, load or
// recognizer creation), chosen by the engine's failure code; the description is the
// engine's own text.
namespace SpeechFailureText {

// The chunked Parakeet service's errorMessage.
QString parakeetLoad(SpeechEngineError code, const QString &description);

// The voice-activity-gated service's errorMessage.
QString vadLoad(SpeechEngineError code, const QString &description);

} // namespace SpeechFailureText
