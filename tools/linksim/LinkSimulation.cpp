/*
 * Runs a receive path through simulated time: a ramp or sine is cut into sender frames in the wire
 * format, a seeded network model gives each frame an arrival time or drops it, and a loop of
 * receiver callbacks hands over every frame that has arrived before each callback, then asks the
 * path to play one block. Each callback's result feeds the report's counts of start, silence and
 * dropouts. With the ramp, the first samples of a played block are mapped back to a sender block
 * to measure the added delay. Network keeps the lateness of each delivered frame for the jitter
 * percentile, and its only randomness is an mt19937 seeded from the conditions.
 */
#include "LinkSimulation.h"

#include "AudioFrame.h"
#include "Percentile.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <random>
#include <vector>

namespace link_simulation
{
namespace
{
// Each ramp value k / 2^20 with k below 2^20 is an exact float, so multiplying a played sample by
// the period recovers the sender index modulo the period without rounding.
constexpr long rampPeriod = 1L << 20;   // the ramp wraps every 2^20 samples (about 22 s at 48 kHz)
// The same id goes into the announcement and into every frame header.
constexpr std::uint32_t streamId = 4242;

// Builds the frame for sender block `block`: the header, then n * channels floats interleaved
// sample by sample. With 512 samples and 2 channels that is headerSize + 4096 bytes, and block 3
// carries sender samples 1536 to 2047.
std::string frameFor (const Conditions& c, long block)
{
    const int n = c.senderBlock, channels = c.senderChannels;
    std::string frame (tonvia::wire::headerSize + 4 * (std::size_t) (n * channels), '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*> (frame.data());
    tonvia::wire::writeHeader (bytes, { streamId, (std::uint16_t) channels, (std::uint16_t) n });

    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < channels; ++ch)
        {
            const float v = signalSample (c, block * n + i, ch);
            // memcpy writes the float's bytes in host order and needs no alignment at that offset.
            std::memcpy (bytes + tonvia::wire::headerSize + 4 * (std::size_t) (i * channels + ch), &v, 4);
        }

    return frame;
}

// Averages v over [from, to); an empty range gives 0 instead of dividing by zero.
double mean (const std::vector<double>& v, std::size_t from, std::size_t to)
{
    double sum = 0;

    for (auto i = from; i < to; ++i)
        sum += v[i];

    return to > from ? sum / (double) (to - from) : 0.0;
}

// The link: frames leave when the sender's callback makes them and arrive in order (one TCP
// connection), each after the base latency, its own jitter and any stall under way; the relay
// drops a frame that waited too long for the receiver.
class Network
{
public:
    // Schedules the first stall from time 0. With stalls off this does nothing, and stallStart
    // stays at 1e300. The conditions are held by reference and must outlive the network.
    explicit Network (const Conditions& c) : conditions (c), random (c.seed) { scheduleStall (0.0); }

    // Computes the next frame's arrival; false when the relay drops it.
    bool next (long block, double& sentAt, double& arrivesAt)
    {
        const auto& c = conditions;
        // A frame leaves once its last sample exists. Block 0 of 512 samples at 48 kHz is sent at
        // about 10.67 ms.
        sentAt = (double) (block + 1) * c.senderBlock / c.senderRate;
        double at = sentAt + c.baseLatencyMs / 1000.0 + uniform (random) * c.jitterMs / 1000.0;

        // Moves past stalls that ended before this frame was sent. Each new stall starts an
        // exponential gap after the previous one ends, so stalls never overlap.
        while (c.spikeEverySeconds > 0 && stallStart + c.spikeMs / 1000.0 < sentAt)
            scheduleStall (stallStart + c.spikeMs / 1000.0);

        // A frame sent inside the current stall waits for its end. With a stall at 5.0 s for 200
        // ms and a 20 ms base, a frame sent at 5.05 s arrives no earlier than 5.22 s.
        if (c.spikeEverySeconds > 0 && sentAt >= stallStart)
            at = std::max (at, stallStart + c.spikeMs / 1000.0 + c.baseLatencyMs / 1000.0);

        // Arrival is in order, so every frame queued behind a stalled one is delayed with it.
        at = std::max (at, lastArrival);
        // `waited` is everything beyond the base latency: jitter, stall and waiting behind earlier
        // frames. A dropped frame updates neither lastArrival nor lateness.
        const double waited = at - sentAt - c.baseLatencyMs / 1000.0;

        if (waited > c.relayDropsAfterMs / 1000.0)
            return false;

        lastArrival = at;
        arrivesAt = at;
        lateness.push_back (waited * 1000.0);
        return true;
    }

    std::vector<double> lateness;

private:
    void scheduleStall (double after)
    {
        if (conditions.spikeEverySeconds <= 0)
            return;

        // The rate is 1 / spikeEverySeconds, so the mean gap between stalls is spikeEverySeconds.
        std::exponential_distribution<double> gap (1.0 / conditions.spikeEverySeconds);
        stallStart = after + gap (random);
    }

    const Conditions& conditions;
    std::mt19937 random;
    std::uniform_real_distribution<double> uniform { 0.0, 1.0 };
    double lastArrival = 0, stallStart = 1.0e300;
};
} // namespace

float signalSample (const Conditions& c, long index, int channel)
{
    // The sine is at half amplitude, with each channel shifted 0.3 rad; the ramp is the same on
    // every channel.
    if (c.signal == Signal::sine)
        return 0.5f * (float) std::sin (2.0 * M_PI * c.sineHz * (double) index / c.senderRate + 0.3 * channel);

    return (float) (index % rampPeriod) / (float) rampPeriod;
}

Report run (const Conditions& c, ReceivePath& path, const BlockObserver& observer)
{
    Report report;
    Network network (c);

    if (c.announceRate)
        path.announce (R"({"type":"stream","name":"Sender","streamId":)" + std::to_string (streamId) + R"(,"direction":"send","sampleRate":)"
                       + std::to_string ((int) c.senderRate) + "}");
    else
        path.announce (R"({"type":"stream","name":"Sender","streamId":)" + std::to_string (streamId) + R"(,"direction":"send"})");

    // This is the receiver's actual clock: +100 ppm at 48 kHz gives 48004.8 Hz, so callbacks come
    // slightly more often. blockMs still reports the nominal length.
    const double receiverClock = c.receiverRate * (1.0 + c.receiverPpm * 1.0e-6);
    const double period = c.receiverBlock / receiverClock;
    report.blockMs = 1000.0 * c.receiverBlock / c.receiverRate;

    std::vector<std::vector<float>> channels ((std::size_t) c.receiverChannels, std::vector<float> ((std::size_t) c.receiverBlock));
    std::vector<float*> outputs;

    for (auto& ch : channels)
        outputs.push_back (ch.data());

    std::vector<double> delays, frameSentAt;
    long nextBlock = 0, newestSent = -1;
    double pendingSent = 0, pendingArrival = -1;
    bool started = false, wasPlaying = false;

    auto sentTime = [&] (long block) { return (double) (block + 1) * c.senderBlock / c.senderRate; };

    for (long m = 0;; ++m)
    {
        // Callbacks fall at (m + 0.37) periods. With 512 samples at 48 kHz the first comes at
        // about 3.9 ms.
        const double now = (m + 0.37) * period;

        if (now > c.seconds)
            break;

        // Every frame that has arrived by now reaches the path, in order.
        for (;;)
        {
            // A negative pendingArrival means no frame is held. The loop fetches the next frame
            // the relay keeps and holds it until a callback reaches its arrival time, so next() is
            // asked once per block, in order.
            if (pendingArrival < 0)
            {
                while (! network.next (nextBlock, pendingSent, pendingArrival))
                    ++nextBlock;   // dropped by the relay
            }

            if (pendingArrival > now)
                break;

            path.frameArrived (frameFor (c, nextBlock), pendingArrival);
            // The newest delivered block bounds which sender sample can be playing, for unwrapping
            // the ramp.
            newestSent = nextBlock;
            ++nextBlock;
            pendingArrival = -1;
        }

        const bool streamAudio = path.play (outputs.data(), c.receiverChannels, c.receiverBlock, now);
        ++report.callbacks;

        if (observer)
            observer (outputs.data(), c.receiverChannels, c.receiverBlock, streamAudio, now);

        if (streamAudio && ! started)
        {
            started = true;
            report.startSeconds = now;
        }

        // Silent blocks count from the first streamed block on, including those of every dropout.
        // A dropout is each change from streaming to not streaming.
        if (started && ! streamAudio)
            ++report.silentBlocks;

        if (wasPlaying && ! streamAudio)
            ++report.dropouts;

        wasPlaying = streamAudio;

        // The delay, read from the ramp: which sender sample this block begins with.
        if (streamAudio && c.signal == Signal::ramp && newestSent >= 0)
        {
            // raw is the sender index modulo 2^20; step is the distance between the first two
            // samples in sender samples. expectedStep is 1 at equal rates and 0.91875 for a 44.1
            // kHz sender into 48 kHz.
            const double raw = (double) outputs[0][0] * (double) rampPeriod;
            const double step = ((double) outputs[0][1] - (double) outputs[0][0]) * (double) rampPeriod;
            const double expectedStep = c.senderRate / c.receiverRate;

            // Only where the block begins on the ramp itself: not at its wrap, and not inside a
            // cross-fade that joins two places of it.
            if (raw > 64 && raw < (double) rampPeriod - 64 && std::abs (step - expectedStep) < 0.05 * expectedStep)
            {
                const double newestIndex = (double) (newestSent + 1) * c.senderBlock;
                // Takes the largest index congruent to raw that is not above the samples delivered
                // so far. With newestIndex 2,100,000 and raw 50,000, floor(2,050,000 / 1,048,576)
                // is 1, giving 1,098,576.
                const double index = raw + (double) rampPeriod * std::floor ((newestIndex - raw) / (double) rampPeriod);
                const auto block = (long) std::floor (index / c.senderBlock);
                // The delay in ms is now, less the send time of the block holding that sample,
                // less the base latency.
                delays.push_back (1000.0 * (now - sentTime (block)) - c.baseLatencyMs);
            }
        }
    }

    if (! delays.empty())
    {
        report.delayP50Ms = tonvia_tools::percentile (delays, 0.50);
        report.delayP99Ms = tonvia_tools::percentile (delays, 0.99);
        report.delayMaxMs = *std::max_element (delays.begin(), delays.end());
        const auto n = delays.size();
        // Last tenth minus second tenth: with 1000 delays, the mean of [900, 1000) minus the mean
        // of [100, 200). The first tenth, holding the start-up, is left out.
        report.delayGrowthMs = mean (delays, n - n / 10, n) - mean (delays, n / 10, n / 5);
    }

    report.jitterP99Ms = tonvia_tools::percentile (network.lateness, 0.99);
    return report;
}

} // namespace link_simulation
