/*
 * Pure decision arithmetic for the speech recognizer, with no state of its own. next() picks the
 * pause or the partial path, whose checks combine busy flags and length limits with a minimum
 * spacing. That spacing follows the last partial's cost and the measured speed, which nextSpeed()
 * smooths and partialSamples() turns into an audio budget.
 */
#include "VadTranscriptionRules.h"

#include <algorithm>

VadTranscriptionRules::Start VadTranscriptionRules::next(const State &state)
{
    if (state.paused)
        return mayTranscribePause(state) ? Start::pause : Start::nothing;
    return mayStartPartial(state) ? Start::partial : Start::nothing;
}

bool VadTranscriptionRules::mayStartPartial(const State &state)
{
    return state.speaking && !state.paused && !state.flushPending && !state.partialRunning && state.finalsRunning == 0
           && state.pauseTranscriptionsRunning == 0 && state.utteranceSamples >= partialTrigger
           && atLeastSince(state.now, state.lastPartialTime, partialSpacing(state));
}

bool VadTranscriptionRules::mayTranscribePause(const State &state)
{
    return state.paused && state.speaking && !state.flushPending && !state.pauseTranscriptionHeld
           && state.finalsRunning == 0 && state.recognizerReady && state.utteranceSamples >= finalMinimum
           && state.utteranceSamples <= maxFinalSamples
           && atLeastSince(state.now, state.lastPartialTime, pauseSpacing(state));
}

std::chrono::nanoseconds VadTranscriptionRules::partialSpacing(const State &state)
{
    // A partial that cost 0.5 s keeps the 2 s interval (3 × 0.5 = 1.5); one that cost 1 s spaces
    // starts 3 s apart.
    return std::max<std::chrono::nanoseconds>(partialInterval, partialCostSpacing * state.lastPartialCost);
}

std::chrono::nanoseconds VadTranscriptionRules::pauseSpacing(const State &state)
{
    // At 0.1 s of decoding per second, 160000 samples (10 s) should take 1 s, so no wait applies.
    // An unknown speed of 0 also gives no wait.
    const double expected = state.secondsPerSecond * double(state.utteranceSamples) / sampleRate;
    if (expected <= std::chrono::duration<double>(partialInterval).count())
        return std::chrono::nanoseconds(0);
    return partialSpacing(state);
}

VadTranscriptionRules::Samples VadTranscriptionRules::partialSamples(Samples utteranceSamples, double secondsPerSecond)
{
    Samples affordable = maxPartialSamples;
    if (secondsPerSecond > 0) {
        // A speed of 0.1 affords 20 s, or 320000 samples; a speed of 8 affords 4000, raised to
        // 8000.
        const double seconds = std::chrono::duration<double>(partialInterval).count() / secondsPerSecond;
        affordable = std::clamp<Samples>(Samples(seconds * sampleRate), partialMinimum, maxPartialSamples);
    }
    return std::min(utteranceSamples, affordable);
}

bool VadTranscriptionRules::pauseIsFinal(const PauseAtEnd &pause)
{
    return pause.utterance == pause.currentUtterance && pause.samples <= pause.utteranceSamples;
}

bool VadTranscriptionRules::mayShow(const PartialResult &result)
{
    return result.speaking && result.utterance == result.currentUtterance && result.started >= result.lastShown
           && result.hasText;
}

bool VadTranscriptionRules::runIsStuck(TimePoint now, TimePoint runStarted)
{
    // The extra nanosecond makes the limit strict: a run of exactly 10 s is not yet stuck.
    return atLeastSince(now, runStarted, maxProcessingTime + std::chrono::nanoseconds(1));
}

double VadTranscriptionRules::nextSpeed(double secondsPerSecond, std::chrono::nanoseconds took, Samples samples)
{
    if (samples <= 0)
        return secondsPerSecond;
    const double rate = std::chrono::duration<double>(took).count() / (double(samples) / sampleRate);
    // The first measurement stands alone; later 0.2 followed by 0.4 gives 0.3.
    return secondsPerSecond <= 0 ? rate : 0.5 * (secondsPerSecond + rate);
}
