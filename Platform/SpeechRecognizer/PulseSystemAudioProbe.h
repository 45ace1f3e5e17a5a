#pragma once

#include <QFuture>

// Whether system audio can be captured: the PulseAudio server answers and its default output
// has a monitor. Runs off the GUI thread.
QFuture<bool> probePulseSystemAudio();
