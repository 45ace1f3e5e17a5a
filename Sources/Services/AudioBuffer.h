#pragma once

#include <QList>

// One buffer of 16,000 Hz mono 32-bit float samples. Implicitly shared: cheap to copy
// across threads and through queued calls.
using AudioBuffer = QList<float>;

inline constexpr double kRecognitionSampleRate = 16000.0;
