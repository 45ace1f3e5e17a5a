#pragma once

#include <chrono>
#include <cstdint>

// When the voice-activity-gated recognizer may start a partial or transcribe a pause, which
// result stands as an utterance's final or may be shown, and how much audio a partial reads.
// Plain values in, a decision out: the service keeps the buffers and the tasks and asks here.
class VadTranscriptionRules
{
public:
    using TimePoint = std::chrono::steady_clock::time_point; // min() means never
    using Samples = std::int64_t;

    static constexpr int sampleRate = 16000;
    static constexpr Samples partialTrigger = 16000;
    static constexpr Samples partialMinimum = 8000;
    static constexpr Samples finalMinimum = 4800;
    static constexpr std::chrono::milliseconds partialInterval{2000};
    static constexpr std::chrono::milliseconds maxProcessingTime{10000};
    // Long speech without pauses: partials read at most the newest 30 s, finals are cut at 30 s.
    static constexpr Samples maxPartialSamples = 30 * sampleRate;
    static constexpr Samples maxFinalSamples = 30 * sampleRate;
    // A slow recognizer gets fewer partials, each over less audio, so that finals keep up:
    // partials start at least this many times their last duration apart, and read no more
    // audio than the measured speed decodes in one partial interval.
    static constexpr int partialCostSpacing = 3;

    // What the service holds at the moment it asks.
    struct State
    {
        bool speaking = false;
        bool paused = false;       // the detector hears a pause in the utterance
        bool flushPending = false; // a stop or pause still has received audio to read
        bool partialRunning = false;
        int finalsRunning = 0;
        int pauseTranscriptionsRunning = 0;
        bool pauseTranscriptionHeld = false; // one for the current pause exists
        bool recognizerReady = false;
        Samples utteranceSamples = 0;
        TimePoint now{};
        TimePoint lastPartialTime = TimePoint::min();
        std::chrono::nanoseconds lastPartialCost{0};
        double secondsPerSecond = 0; // measured recognition speed, 0 until known
    };

    enum class Start { nothing, partial, pause };

    // At a chunk boundary: during a pause its own transcription stands in for a partial.
    static Start next(const State &state);
    // The partial runs beside the detector; none starts during a pause (its own transcription
    // stands in) or while a pause's transcription decodes, so that the final-to-be has the
    // recognizer's threads to itself.
    static bool mayStartPartial(const State &state);
    // A pause may be the end of speech: the utterance so far is decoded at once, beside a
    // partial under way, unless that would crowd out finals on a slow machine. A pause that
    // could not be taken when it began is taken at a later chunk while it lasts.
    static bool mayTranscribePause(const State &state);

    static std::chrono::nanoseconds partialSpacing(const State &state);
    // Pauses are taken whenever the recognizer is free, unless transcribing the utterance so
    // far would take longer than the partial interval: then they are spaced like partials.
    static std::chrono::nanoseconds pauseSpacing(const State &state);

    // How many of the utterance's newest samples a partial reads, and whether that is enough.
    static Samples partialSamples(Samples utteranceSamples, double secondsPerSecond);
    static bool partialLongEnough(Samples samples) { return samples >= partialMinimum; }

    // A pause's transcription is the final when speech ended in the same utterance and the
    // utterance has not shrunk below it since (a cut or a flush took audio away).
    struct PauseAtEnd
    {
        std::uint64_t utterance = 0;        // the pause's utterance number
        std::uint64_t currentUtterance = 0; // the one ending now
        Samples samples = 0;                // what the pause's transcription read
        Samples utteranceSamples = 0;       // what the ending utterance holds
    };
    static bool pauseIsFinal(const PauseAtEnd &pause);

    // A partial is shown only while its utterance is still spoken and no partial started after
    // it has been shown; starts are numbered in order.
    struct PartialResult
    {
        bool speaking = false;
        std::uint64_t utterance = 0;
        std::uint64_t currentUtterance = 0;
        std::uint64_t started = 0;
        std::uint64_t lastShown = 0;
        bool hasText = false;
    };
    static bool mayShow(const PartialResult &result);

    // A processing run older than the limit counts as stuck.
    static bool runIsStuck(TimePoint now, TimePoint runStarted);
    // An utterance held this long is cut into a final while the speaker goes on.
    static bool mustCut(bool speaking, Samples utteranceSamples)
    {
        return speaking && utteranceSamples >= maxFinalSamples;
    }

    // The newest transcription's speed counts most: the machine's load changes over a meeting.
    static double nextSpeed(double secondsPerSecond, std::chrono::nanoseconds took, Samples samples);

    static bool atLeastSince(TimePoint now, TimePoint since, std::chrono::nanoseconds span)
    {
        return since == TimePoint::min() || now - since >= span;
    }
};
