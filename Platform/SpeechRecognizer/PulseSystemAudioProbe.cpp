#include "PulseSystemAudioProbe.h"

#include <QPromise>

QFuture<bool> probePulseSystemAudio()
{
    // Stands in until the PulseAudio client layer is linked here.
    QPromise<bool> promise;
    promise.start();
    promise.addResult(false);
    promise.finish();
    return promise.future();
}
