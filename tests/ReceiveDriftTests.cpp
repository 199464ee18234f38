// The receive path across a simulated internet (tools/linksim): two audio clocks, two rates, a
// link that jitters. Simulated time, so minutes of audio take seconds and every run is the same.

#include <gtest/gtest.h>

#include "BridgePath.h"
#include "LinkSimulation.h"

#include <cmath>
#include <vector>

using namespace link_simulation;

namespace
{
// The frequency of a sine from its rising zero crossings, interpolated between samples.
struct FrequencyMeter
{
    double rate;
    double previous = 0, firstCrossing = -1, lastCrossing = -1;
    long crossings = 0, index = 0;

    void add (float sample)
    {
        if (previous < 0 && sample >= 0)
        {
            const double at = (double) index - 1 + (-previous) / ((double) sample - previous);

            if (firstCrossing < 0)
                firstCrossing = at;
            else
                ++crossings;

            lastCrossing = at;
        }

        previous = sample;
        ++index;
    }

    double hertz() const { return crossings * rate / (lastCrossing - firstCrossing); }
};
} // namespace

// Clocks 500 ppm apart, either way, for ten minutes with a little jitter: not one dropout, and
// once the stream has settled the delay stays within a block of the target.
TEST (ReceiveDrift, ClocksFiveHundredPpmApartForTenMinutes)
{
    for (const double ppm : { 500.0, -500.0 })
    {
        Conditions c;
        c.receiverPpm = ppm;
        c.jitterMs = 5;
        c.seconds = 600;
        BridgePath path (c.receiverRate);
        const auto& stats = path.bridge.receiveStats();
        double furthestFromTarget = 0;

        const auto report = run (c, path, [&] (const float* const*, int, int, bool, double now)
        {
            if (now > 30.0)
                furthestFromTarget = std::max (furthestFromTarget, (double) std::abs (stats.delayMs.load() - stats.targetMs.load()));
        });

        EXPECT_EQ (0, report.dropouts) << ppm;
        EXPECT_EQ (0, report.silentBlocks) << ppm;
        EXPECT_LE (furthestFromTarget, report.blockMs) << ppm;
        EXPECT_LT (std::abs (report.delayGrowthMs), report.blockMs) << ppm;   // it never creeps
        EXPECT_NEAR (-ppm, stats.driftPpm.load(), 10.0) << ppm;    // our clock fast: theirs is slow
    }
}

// A 44.1 kHz project hears a 48 kHz stream at its own pitch, and the other way round.
TEST (ReceiveDrift, TwoRatesKeepThePitch)
{
    const struct
    {
        double sender, receiver;
    } cases[] = { { 48000, 44100 }, { 44100, 48000 } };

    for (const auto& r : cases)
    {
        Conditions c;
        c.senderRate = r.sender;
        c.receiverRate = r.receiver;
        c.signal = Signal::sine;
        c.sineHz = 1000;
        c.seconds = 30;
        BridgePath path (c.receiverRate);
        FrequencyMeter meter { r.receiver };
        long blocks = 0;

        const auto report = run (c, path, [&] (const float* const* out, int, int samples, bool streamAudio, double now)
        {
            if (now < 2.0 || ! streamAudio)
                return;

            ++blocks;

            for (int i = 0; i < samples; ++i)
                meter.add (out[0][i]);
        });

        EXPECT_EQ (0, report.dropouts) << r.sender << " into " << r.receiver;
        EXPECT_GT (blocks, (long) (25 * r.receiver / 512)) << r.sender << " into " << r.receiver;
        EXPECT_NEAR (1000.0, meter.hertz(), 1.0) << r.sender << " into " << r.receiver;   // 0.1 %
    }
}

// One clock and one rate: every block played is the sent audio, bit for bit, from the start;
// after the first calm ten seconds the cushion it started with is given back by resampling (a
// millisecond a second), and then the stream is bit for bit again at a ratio of exactly 1.
TEST (ReceiveDrift, OneClockOneRateIsBitExact)
{
    for (const int block : { 512, 128 })
    {
        Conditions c;
        c.senderBlock = c.receiverBlock = block;
        c.seconds = 60;
        BridgePath path (c.receiverRate);
        const auto& stats = path.bridge.receiveStats();
        long exactBlocks = 0, inexactEarly = 0, inexactLate = 0;

        const auto report = run (c, path, [&] (const float* const* out, int channels, int samples, bool streamAudio, double now)
        {
            if (! streamAudio)
                return;

            // The ramp tells which sample leads the block; every sample must be the sent one.
            const auto first = (long) std::lround ((double) out[0][0] * (1 << 20));
            bool exact = true;

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < samples && exact; ++i)
                    exact = out[ch][i] == signalSample (c, first + i, ch);

            exactBlocks += exact;
            inexactEarly += ! exact && now < 9.0;
            inexactLate += ! exact && now > 40.0;
        });

        EXPECT_EQ (0, report.dropouts) << block;
        EXPECT_EQ (0, inexactEarly) << block;
        EXPECT_EQ (0, inexactLate) << block;
        EXPECT_EQ (1.0, stats.ratio.load()) << block;
        EXPECT_GT (exactBlocks, (long) (25 * c.receiverRate / block)) << block;
    }
}
