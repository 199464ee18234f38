#pragma once

#include "ArrivalTracker.h"
#include "DriftEstimator.h"
#include "SincResampler.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace tonvia::receive
{

// Where the player's audio comes from: the receive ring, as its reader sees it. Stereo frames;
// a mono stream arrives with both channels equal.
class FrameSource
{
public:
    struct Arrival
    {
        std::uint64_t frames = 0;   // frames that had arrived in all, ever, with this one
        double seconds = 0;         // when it arrived, on the receiver's clock
    };

    virtual ~FrameSource() = default;

    virtual int framesHeld() const noexcept = 0;                // ready to read now
    virtual int capacityFrames() const noexcept = 0;            // the most it can hold
    virtual void readFrames (float* left, float* right, int frames) noexcept = 0;
    virtual void skipFrames (int frames) noexcept = 0;

    // The next arrival not yet taken, oldest first; false when there is none.
    virtual bool nextArrival (Arrival& arrival) noexcept = 0;
};

// Plays a stream that arrives over a network from another machine's clock, at that machine's
// rate, without a click and without letting its delay creep. The rules, with their constants
// below:
//
//  - The floor: a block, the resampler's reach, one message of the sender's (the two clocks'
//    blocks drift past each other, so the fill at a callback sweeps a whole message), and a
//    cushion for lateness. The cushion is the 99.5th percentile of how late frames arrived over
//    the last 8 s (ArrivalTracker), and never less than two holds: a guess of 20 ms before
//    anything is known, which shrinks by 1 ms a second once the stream has been calm for 10 s;
//    and after an underrun, the cushion then plus as long as the audio stayed away, and 10 % more
//    (up to 300 ms, when it came back within 0.5 s), which shrinks by 1 ms a second once the
//    stream has gone 5 minutes without an underrun or a stall of half that cushion: a link that
//    stalls once stalls again, a little longer. Playing starts when the
//    floor is held.
//  - The fill is followed "as if on time": where the stream would be now had nothing been late
//    (the arrival line), less where the player reads, smoothed over 0.25 s. Jitter and the
//    arrival of whole messages leave it steady, so it moves only with the clocks' drift and the
//    player's own doing.
//  - The ratio: the nominal one (the two rates) times the clocks' drift, measured from how far the
//    stream gets against what our callbacks ask for (DriftEstimator), times a correction that
//    keeps the fill in its band: from the floor up to 100 ms (two blocks at least) above it
//    for the first 10 s after a start, whose first messages often come bunched together, and
//    1/8 block once the stream has been calm that long (so the rounding of whole messages
//    at the start stays, and the stream bit-exact, until the stream has shown it can do with
//    less). Outside the band the correction is proportional to the distance, 0.5 % at most (the
//    most at 10 ms); inside it is none. The drift is used once the fill has left the band: with
//    one clock and one rate it never does, the ratio stays exactly 1, and a read position on a
//    whole frame passes the stream bit for bit. After a correction the position is brought back
//    onto a whole frame.
//  - Audio 60 ms beyond the band (a burst after a stall) is dropped with a cross-fade; a backlog
//    found at a start is skipped. A ring that runs dry, or a stream that makes way for another,
//    fades out what was last played, mirrored in time; the audio that comes back fades in
//    (except the first a link plays, which plays exactly what was sent). Dropouts and drops are
//    counted.
//  - The floor stays within three quarters of what the ring can hold; the drift is at most
//    2000 ppm and is measured afresh after the host's callbacks paused.
//
// Runs on the audio thread only (stats() may be read from anywhere): fixed storage, no
// allocation, no lock, no system call.
class ReceivePlayer
{
public:
    static constexpr int maxChunk = 1024;            // output frames resampled at a time
    static constexpr double maxRatio = 8.0;          // input frames per output frame, at most

    static constexpr double lateQuantile = 0.995;
    static constexpr double initialCushionMs = 20.0;  // a guess: shrinks after calmSeconds
    static constexpr double maxCushionMs = 300.0;
    static constexpr double longestJitterGapSeconds = 0.5;
    static constexpr double calmSeconds = 10.0;
    static constexpr double startToleranceMs = 100.0; // the band above the floor until calm
    static constexpr double gapMemorySeconds = 300.0; // a gap's cushion lasts this long calm
    static constexpr double gapMargin = 1.1;          // the next gap may be a little longer
    static constexpr double cushionShrinkMsPerSecond = 1.0;
    static constexpr double maxDrift = 0.002;         // no two audio clocks are further apart
    static constexpr double maxCorrection = 0.005;
    static constexpr double fullCorrectionMs = 10.0;  // fill outside the band for the most
    static constexpr double fillSmoothingSeconds = 0.25;
    static constexpr double fadeMilliseconds = 2.5;
    static constexpr double dropBeyondMs = 60.0;

    struct Stats
    {
        std::atomic<float> delayMs { 0 };      // the as-if-on-time fill, in time
        std::atomic<float> targetMs { 0 };     // the band's middle
        std::atomic<float> driftPpm { 0 };     // positive: the sender's clock runs fast
        std::atomic<double> ratio { 1.0 };     // input frames per output frame, last block
        std::atomic<std::uint32_t> dropouts { 0 };
        std::atomic<std::uint32_t> drops { 0 };
        std::atomic<std::uint64_t> blocksPlayed { 0 };   // blocks of stream audio from end to end
        std::atomic<bool> playing { false };
    };

    ReceivePlayer();

    // The ring was emptied for another stream or another connection: start afresh, reading from
    // the frame counted `framesBefore` in the source's arrivals. What was playing fades out. When
    // `linkStart`, the stream's first audio plays exactly as sent; otherwise (another stream
    // under a link that has played) it fades in.
    void newStream (std::uint64_t framesBefore, bool linkStart = true) noexcept;

    // The stream stops here for a while (a new one is on its way): what plays fades out, and no
    // dropout is counted.
    void interrupt() noexcept;

    // One block at `seconds` on the receiver's clock (the clock the arrivals are stamped with).
    // `streamRate` is the sender's rate (0: the same as ours), `streamFrameSize` the frames per
    // message it sends (0: unknown). False for a silent block (nothing written), true when the
    // outputs were written.
    bool render (FrameSource& source, float* const* outputs, int numChannels, int numSamples, double seconds, double outputRate, double streamRate,
                 int streamFrameSize) noexcept;

    const Stats& stats() const noexcept { return statistics; }

private:
    enum class State
    {
        buffering,
        playing
    };

    struct Plan
    {
        double nominalRatio = 1, stretch = 1, streamRate = 48000;
        double needed = 0, floor = 0, tolerance = 0, block = 0;
        double cushionMs = 0;
    };

    static double nominalRatioFor (double outputRate, double streamRate) noexcept;
    Plan plan (double outputRate, double streamRate, int numSamples, int streamFrameSize) const noexcept;
    void takeArrivals (FrameSource& source, double rate) noexcept;
    double onTimeFill (double seconds, double rate) const noexcept;
    void start (FrameSource& source, const Plan& p, double seconds) noexcept;
    double chooseRatio (const Plan& p, double fill, int numSamples) noexcept;
    void underrun (double cushionMs) noexcept;
    void dropExcess (FrameSource& source, int frames) noexcept;
    void playBlock (FrameSource& source, float* const* outputs, int numChannels, int numSamples, double ratio, double stretch) noexcept;
    bool concealOrSilence (float* const* outputs, int numChannels, int numSamples) noexcept;
    void writeOut (float* const* outputs, int numChannels, int offset, int frames) noexcept;
    void remember (int frames) noexcept;
    void publish (const Plan& p, double fill) noexcept;

    SincResampler resampler;
    ArrivalTracker arrivals;
    Stats statistics;

    State state = State::buffering;
    bool freshStream = true;          // nothing played since newStream()
    bool playedOnThisLink = false;    // audio has played since the link started
    int fadeLength = 120;
    int capacityFrames = 1 << 20;
    int fadeInLeft = 0;               // frames of fade-in still to apply
    int concealAt = -1;               // frames of the fade-out done; -1 when none runs

    double readPoint = 0;             // frames taken from the source, on its arrivals' count
    double smoothedFill = 0;
    double firstFrame = 0;            // the count where this stream began
    std::uint64_t lastArrived = 0;

    DriftEstimator drift;
    bool driftInUse = false;          // the fill has left its band: the clocks differ

    double guessCushionMs = initialCushionMs;
    double gapCushionMs = 0;
    double cushionAtUnderrunMs = 0;
    double troubleAt = 0;             // seconds: the last start or underrun
    double lastSeconds = 0;
    double dryFrom = 0;               // when the last underrun began
    double gapNeededAt = 0;           // when a stall last came that took half the gap's cushion
    bool afterUnderrun = false, audioBack = false;

    // Scratch, all sized in the constructor.
    std::vector<float> chunkLeft, chunkRight;
    std::vector<float> historyLeft, historyRight;   // the last frames played, a ring
    int historyEnd = 0;
    std::vector<float> spliceLeft, spliceRight;
};

} // namespace tonvia::receive
