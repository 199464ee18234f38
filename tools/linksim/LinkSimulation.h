#pragma once

// A receive path driven by simulated clocks: a sender's audio clock, a network that delays,
// jitters and stalls, and a receiver's audio clock, all in simulated time. Nothing sleeps, so an
// hour of audio runs in seconds and every run with the same conditions gives the same figures.
//
// The sender plays a signal block by block; each block becomes one frame, exactly as the plug-in
// sends it; the frame reaches the path under test when the network model says it arrives; the
// receiver's callbacks pull blocks at its own pace. The signal is a ramp by default, so the sample
// a receiver plays tells which sender sample it is and hence the delay.

#include <cstdint>
#include <functional>
#include <string>

namespace link_simulation
{

enum class Signal
{
    ramp,
    sine
};

struct Conditions
{
    double senderRate = 48000, receiverRate = 48000;
    double receiverPpm = 0;              // the receiver's clock against the sender's: + runs fast
    int senderBlock = 512, receiverBlock = 512;
    int senderChannels = 2, receiverChannels = 2;
    double baseLatencyMs = 20;
    double jitterMs = 0;                 // each frame is delayed a further uniform [0, jitter]
    double spikeEverySeconds = 0;        // on average, the link stalls for spikeMs (0: never)
    double spikeMs = 200;
    double relayDropsAfterMs = 250;      // the relay drops audio that waited longer than this
    double seconds = 60;
    std::uint32_t seed = 1;
    Signal signal = Signal::ramp;
    double sineHz = 1000;
    bool announceRate = true;            // the sender says its rate in its announcement
};

struct Report
{
    long callbacks = 0;
    long dropouts = 0;                   // times the stream stopped after it had started
    long silentBlocks = 0;               // blocks without the stream's audio after the start
    double startSeconds = -1;            // when the stream's audio first played
    double delayP50Ms = 0, delayP99Ms = 0, delayMaxMs = 0;   // added delay (see below)
    double delayGrowthMs = 0;            // its mean over the last tenth minus over the second
    double jitterP99Ms = 0;              // what the network model added to the base latency
    double blockMs = 0;                  // one receiver block
};

// The added delay of a block: when its first sample is played, less when the frame carrying it
// was sent, less the base latency. A receiver that buffers nothing beyond what it must adds
// between zero and one block (the phase of the two clocks).

// What is simulated: a receive path that takes frames as they arrive and plays blocks.
class ReceivePath
{
public:
    virtual ~ReceivePath() = default;
    virtual void announce (const std::string& announcementJson) = 0;
    virtual void frameArrived (const std::string& frame, double seconds) = 0;

    // One callback; true when the whole block is the stream's audio (no silence, no fade).
    virtual bool play (float* const* outputs, int channels, int samples, double seconds) = 0;
};

// Called with every block the receiver played (after play()), for tests that look at the audio.
using BlockObserver = std::function<void (const float* const* outputs, int channels, int samples, bool streamAudio, double seconds)>;

Report run (const Conditions& conditions, ReceivePath& path, const BlockObserver& observer = {});

// The sender's sample `index` of the signal.
float signalSample (const Conditions& conditions, long index, int channel);

} // namespace link_simulation
