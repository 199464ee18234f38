// The receive side's signal work on its own: the resampler's exactness and quality, channel
// conversion, the fades that replace clicks, and the drift measure.

#include <gtest/gtest.h>

#include "WebRTCBridge.h"
#include "receive/DriftEstimator.h"
#include "receive/SincResampler.h"
#include "support/Frames.h"
#include "support/Signals.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

using tonvia::receive::DriftEstimator;
using tonvia::receive::SincResampler;

namespace
{
// Runs `frames` output frames of a stereo input signal through a resampler at `ratio`.
struct Resampled
{
    std::vector<float> left, right;
};

template <typename Signal>
Resampled resample (Signal&& signal, int outputFrames, double ratio, double stretch = 1.0)
{
    SincResampler resampler (512, 4.0);
    Resampled out { std::vector<float> ((size_t) outputFrames), std::vector<float> ((size_t) outputFrames) };
    long nextInput = 0;

    for (int done = 0; done < outputFrames; done += 512)
    {
        const int n = std::min (512, outputFrames - done);
        const int need = resampler.inputNeeded (n, ratio, stretch);

        for (int i = 0; i < need; ++i, ++nextInput)
        {
            resampler.leftInput()[i] = signal (nextInput, 0);
            resampler.rightInput()[i] = signal (nextInput, 1);
        }

        resampler.commitInput (need);
        resampler.render (out.left.data() + done, out.right.data() + done, n, ratio, stretch);
    }

    return out;
}

// The level of what is left after the best-fitting sine of `hz` is taken out, against that
// sine: a signal-to-noise ratio in dB.
double sineSnrDb (const std::vector<float>& x, double hz, double rate, size_t from)
{
    double sc = 0, ss = 0, cc = 0, xs = 0, xc = 0;

    for (size_t i = from; i < x.size(); ++i)
    {
        const double s = std::sin (2 * M_PI * hz * (double) i / rate), c = std::cos (2 * M_PI * hz * (double) i / rate);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }

    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double signal = 0, noise = 0;

    for (size_t i = from; i < x.size(); ++i)
    {
        const double fit = a * std::sin (2 * M_PI * hz * (double) i / rate) + b * std::cos (2 * M_PI * hz * (double) i / rate);
        signal += fit * fit;
        noise += (x[i] - fit) * (x[i] - fit);
    }

    return 10.0 * std::log10 (signal / std::max (noise, 1.0e-30));
}
} // namespace

//==============================================================================
TEST (Resampler, RatioOneFromAWholeFramePassesBitForBit)
{
    // Values chosen to catch any arithmetic: tiny, huge, negative zero, denormal-looking.
    auto signal = [] (long i, int ch) { return ch == 0 ? (float) std::sin ((double) i * 0.37) * 1.0e-3f + (float) i * 1.0e-9f : (i % 2 ? -0.0f : 3.0e38f); };
    const auto out = resample (signal, 5000, 1.0);

    for (int i = 0; i < 5000; ++i)
    {
        const float l = signal (i, 0), r = signal (i, 1);
        ASSERT_EQ (0, std::memcmp (&out.left[(size_t) i], &l, sizeof (float))) << i;
        ASSERT_EQ (0, std::memcmp (&out.right[(size_t) i], &r, sizeof (float))) << i;
    }
}

// A drifting ratio and the usual conversions: a 1 kHz sine comes out a clean 1 kHz sine at the
// output's rate, and a constant stays that constant.
TEST (Resampler, ConvertsCleanly)
{
    const struct
    {
        const char* what;
        double inputRate, outputRate;
        double minimumSnrDb;
    } cases[] = {
        { "clocks 1000 ppm apart", 48048.0, 48000.0, 90.0 }, { "clocks 1000 ppm apart, the other way", 47952.0, 48000.0, 90.0 },
        { "44.1 kHz into 48 kHz", 44100.0, 48000.0, 90.0 },  { "48 kHz into 44.1 kHz", 48000.0, 44100.0, 80.0 },
        { "96 kHz into 48 kHz", 96000.0, 48000.0, 80.0 },
    };

    for (const auto& c : cases)
    {
        const double ratio = c.inputRate / c.outputRate;
        auto sine = [&] (long i, int) { return (float) (0.5 * std::sin (2 * M_PI * 1000.0 * (double) i / c.inputRate)); };
        const auto out = resample (sine, 24000, ratio, std::max (1.0, ratio));
        EXPECT_GT (sineSnrDb (out.left, 1000.0, c.outputRate, 200), c.minimumSnrDb) << c.what;

        auto constant = [] (long, int) { return 0.25f; };
        const auto flat = resample (constant, 4000, ratio, std::max (1.0, ratio));

        for (size_t i = 300; i < flat.left.size(); ++i)
            ASSERT_NEAR (0.25f, flat.left[i], 1.0e-6f) << c.what << " at " << i;
    }
}

//==============================================================================
// The drift measure: the line's progress against what was asked for, whatever the jitter of
// the callbacks' timing.
TEST (DriftMeasure, FindsTheClockRatio)
{
    for (const double ppm : { 0.0, 37.0, -250.0, 1000.0 })
    {
        DriftEstimator estimator;
        const double rate = 48000.0, block = 512.0;

        for (int k = 0; k < 94 * 40; ++k)
        {
            // The sender's line after k callbacks, plus a phase wobble of a few frames.
            const double line = (k + 1) * block * (1.0 + ppm * 1.0e-6) + 20.0 * std::sin (k * 0.7);
            estimator.update (block, line, rate);
        }

        ASSERT_TRUE (estimator.known());
        EXPECT_NEAR (ppm, estimator.drift() * 1.0e6, 1.0) << ppm;
    }

    DriftEstimator fresh;
    fresh.update (512, 512, 48000.0);
    EXPECT_FALSE (fresh.known());
    EXPECT_EQ (0.0, fresh.drift());
}

//==============================================================================
namespace
{
// A receiving link fed by hand, with the clock under the test's control.
struct FedLink
{
    WebRTCBridge link;
    double rate;
    double now = 100.0;
    long sent = 0;
    std::uint32_t stream = 1;

    explicit FedLink (double rateIn = 48000.0) : rate (rateIn)
    {
        link.setLocalSampleRate (rate);
        link.isSender = false;
    }

    // A frame of `channels` channels at the pace of 512 frames a block.
    void feed (int channels, const std::function<float (long, int)>& signal)
    {
        std::vector<float> interleaved;

        for (int i = 0; i < 512; ++i)
            for (int c = 0; c < channels; ++c)
                interleaved.push_back (signal (sent + i, c));

        link.handleBinaryFrameAt (testing_support::makeFrame (stream, channels, 512, interleaved), now);
        sent += 512;
    }

    bool play (std::vector<std::vector<float>>& out)
    {
        std::vector<float*> outputs;

        for (auto& ch : out)
            outputs.push_back (ch.data());

        const bool written = link.pullAudioAt (outputs.data(), (int) out.size(), (int) out[0].size(), now);
        now += 512.0 / rate;

        if (! written)
            for (auto& ch : out)
                std::fill (ch.begin(), ch.end(), 0.0f);

        return written;
    }
};

float sineOf (long i, int channel) { return (float) (0.5 * std::sin (0.03 * (double) i + channel)); }
} // namespace

// Mono into stereo plays on both sides; stereo into mono plays their average; channels beyond
// the second get silence. One clock and one rate, so the k-th block played is the k-th sent.
TEST (ReceiveChannels, MonoAndStereoMeetTheOtherLayout)
{
    const struct
    {
        int sent, played;
    } cases[] = { { 1, 2 }, { 2, 1 }, { 1, 1 }, { 2, 4 } };

    for (const auto& c : cases)
    {
        FedLink f;
        std::vector<std::vector<float>> out ((size_t) c.played, std::vector<float> (512));
        long playedBlocks = 0;

        for (int block = 0; block < 40; ++block)
        {
            f.feed (c.sent, sineOf);
            const auto before = f.link.receiveStats().blocksPlayed.load();
            f.play (out);

            if (f.link.receiveStats().blocksPlayed.load() == before)
                continue;

            for (int i = 0; i < 512; ++i)
            {
                const long index = playedBlocks * 512 + i;
                const float l = sineOf (index, 0), r = c.sent == 2 ? sineOf (index, 1) : l;
                const float expectedLeft = c.played == 1 ? (l == r ? l : 0.5f * (l + r)) : l;

                ASSERT_EQ (expectedLeft, out[0][(size_t) i]) << c.sent << " into " << c.played << " at " << index;

                if (c.played > 1)
                {
                    ASSERT_EQ (r, out[1][(size_t) i]) << c.sent << " into " << c.played << " at " << index;
                }

                for (int extra = 2; extra < c.played; ++extra)
                    ASSERT_EQ (0.0f, out[(size_t) extra][(size_t) i]);
            }

            ++playedBlocks;
        }

        EXPECT_GT (playedBlocks, 30) << c.sent << " into " << c.played;
    }
}

// Where the stream runs dry the output fades from what it last played, and where it comes back
// it fades in: no step anywhere larger than the signal's own, and the dropout is counted.
TEST (ReceiveFades, RunningDryAndComingBackMakeNoStep)
{
    FedLink f;
    std::vector<std::vector<float>> out (2, std::vector<float> (512));
    std::vector<float> heard;
    auto loud = [] (long i, int) { return (float) (0.9 * std::sin (0.05 * (double) i)); };   // steps up to 0.045

    auto step = [&] (bool feed)
    {
        if (feed)
            f.feed (2, loud);

        if (! f.play (out))
            std::fill (out[0].begin(), out[0].end(), 0.0f);

        heard.insert (heard.end(), out[0].begin(), out[0].end());
    };

    for (int i = 0; i < 60; ++i)
        step (true);

    ASSERT_GT (f.link.receiveStats().blocksPlayed.load(), 40u);

    for (int i = 0; i < 10; ++i)   // the sender goes quiet
        step (false);

    EXPECT_EQ (1u, f.link.receiveStats().dropouts.load());
    EXPECT_EQ (0.0f, heard.back());   // silent once the fade is done

    for (int i = 0; i < 60; ++i)   // and comes back
        step (true);

    EXPECT_TRUE (f.link.receiveStats().playing.load());
    EXPECT_LT (testing_support::largestStep (heard), 0.1f);
}

// Audio held far beyond the target (a burst after a stall) is dropped with a cross-fade; the
// delay comes back down and nothing steps.
TEST (ReceiveFades, ABurstIsDroppedWithoutAStep)
{
    FedLink f;
    std::vector<std::vector<float>> out (2, std::vector<float> (512));
    std::vector<float> heard;
    auto loud = [] (long i, int) { return (float) (0.9 * std::sin (0.05 * (double) i)); };

    for (int i = 0; i < 60; ++i)
    {
        f.feed (2, loud);
        f.play (out);
    }

    for (int i = 0; i < 40; ++i)   // 40 extra frames at once: 430 ms more than the stream needs
        f.feed (2, loud);

    for (int i = 0; i < 300; ++i)
    {
        f.feed (2, loud);

        if (! f.play (out))
            std::fill (out[0].begin(), out[0].end(), 0.0f);

        heard.insert (heard.end(), out[0].begin(), out[0].end());
    }

    const auto& stats = f.link.receiveStats();
    EXPECT_GE (stats.drops.load(), 1u);
    EXPECT_EQ (0u, stats.dropouts.load());
    EXPECT_LT (stats.delayMs.load(), 200.0f);   // it was over 500 ms when the burst came
    EXPECT_LT (testing_support::largestStep (heard), 0.1f);
}

// Another stream chosen while one plays: the old one fades out, the new one fades in (the first
// audio of a link plays exactly as sent; a stream that takes over from another does not need to).
TEST (ReceiveFades, AnotherStreamTakesOverWithoutAStep)
{
    FedLink f;
    std::vector<std::vector<float>> out (2, std::vector<float> (512));
    std::vector<float> heard;
    auto loud = [] (long i, int) { return (float) (0.9 * std::sin (0.05 * (double) i)); };
    auto other = [] (long i, int) { return (float) (0.8 * std::cos (0.07 * (double) i)); };

    for (int i = 0; i < 60; ++i)
    {
        f.feed (2, loud);
        f.play (out);
        heard.insert (heard.end(), out[0].begin(), out[0].end());
    }

    f.link.selectStream (2);
    f.stream = 2;

    for (int i = 0; i < 60; ++i)
    {
        f.feed (2, other);
        f.play (out);
        heard.insert (heard.end(), out[0].begin(), out[0].end());
    }

    EXPECT_TRUE (f.link.receiveStats().playing.load());
    EXPECT_EQ (0u, f.link.receiveStats().dropouts.load());   // a choice is not a dropout
    EXPECT_LT (testing_support::largestStep (heard), 0.1f);
}

// However big the cushion a stall taught, it fits in the ring: a 384 kHz stream (the ring holds
// a quarter of a second of it) that stalls for longer than that comes back and plays.
TEST (ReceiveFades, ACushionNeverOutgrowsTheRing)
{
    FedLink f (384000.0);
    f.link.handleTextMessage (R"({"type":"stream","name":"s","streamId":1,"direction":"send","sampleRate":384000})");
    std::vector<std::vector<float>> out (2, std::vector<float> (512));
    auto tone = [] (long i, int) { return (float) (0.5 * std::sin (0.01 * (double) i)); };

    for (int i = 0; i < 2000; ++i)
    {
        f.feed (2, tone);
        f.play (out);
    }

    ASSERT_TRUE (f.link.receiveStats().playing.load());

    for (int i = 0; i < 300; ++i)   // 0.4 s with nothing: a stall
        f.play (out);

    for (int i = 0; i < 300; ++i)   // what the relay kept comes in a burst, then the stream goes on
        f.feed (2, tone);

    const auto before = f.link.receiveStats().blocksPlayed.load();

    for (int i = 0; i < 3000; ++i)
    {
        f.feed (2, tone);
        f.play (out);
    }

    EXPECT_GT (f.link.receiveStats().blocksPlayed.load(), before + 2000);
    EXPECT_LT (f.link.receiveStats().targetMs.load(), 250.0f);
}

// A host that stops calling for a while (a paused transport) and then goes on: the pause is not
// taken for a clock running slow, and the ratio stays that of one clock.
TEST (ReceiveDriftMeasure, AHostPauseIsNotADrift)
{
    FedLink f;
    std::vector<std::vector<float>> out (2, std::vector<float> (512));
    auto tone = [] (long i, int) { return (float) (0.5 * std::sin (0.01 * (double) i)); };

    for (int i = 0; i < 94 * 20; ++i)   // 20 s, one clock
    {
        f.feed (2, tone);
        f.play (out);
    }

    for (int i = 0; i < 94; ++i)   // a second of frames with no callback
    {
        f.feed (2, tone);
        f.now += 512.0 / 48000.0;
    }

    double furthest = 0;

    for (int i = 0; i < 94 * 40; ++i)
    {
        f.feed (2, tone);
        f.play (out);
        furthest = std::max (furthest, (double) std::abs (f.link.receiveStats().driftPpm.load()));
    }

    EXPECT_LT (furthest, 20.0);
    EXPECT_NEAR (1.0, f.link.receiveStats().ratio.load(), 1.0e-6);
}
