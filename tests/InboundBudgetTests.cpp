// What one member may send, on a simulated clock: real streams fit with room to spare, floods
// are cut down and then closed, a stall's catch-up is not a flood.

#include <gtest/gtest.h>

#include "relay/InboundBudget.h"

using tonvia::server::InboundBudget;
using tonvia::server::InboundBudgetLimits;
using Verdict = InboundBudget::Verdict;
using namespace std::chrono_literals;

namespace
{
struct Tally
{
    int taken = 0, dropped = 0;
    bool closed = false;
    double closedAfterSeconds = -1;
};

// `seconds` of frames of `samples` per channel, sent at `speed` times real time at `rate` Hz.
Tally stream (InboundBudget& budget, InboundBudget::Clock::time_point& now, int channels, int samples, double rate, double speed, double seconds)
{
    Tally tally;
    const auto start = now;
    const auto gap = std::chrono::duration_cast<InboundBudget::Clock::duration> (std::chrono::duration<double> (samples / rate / speed));
    const auto bytes = tonvia::wire::frameSize ((std::uint64_t) channels, (std::uint64_t) samples);

    for (; now - start < std::chrono::duration<double> (seconds); now += gap)
    {
        const auto verdict = budget.frame (bytes, (std::uint32_t) samples, now);
        tally.taken += verdict == Verdict::take;
        tally.dropped += verdict != Verdict::take;

        if (verdict == Verdict::close && ! tally.closed)
        {
            tally.closed = true;
            tally.closedAfterSeconds = std::chrono::duration<double> (now - start).count();
        }
    }

    return tally;
}
} // namespace

TEST (InboundBudget, RealStreamsFitAndFloodsAreCutThenClosed)
{
    struct Case
    {
        const char* what;
        int channels, samples;
        double rate, speed;
        bool drops, closes;
    };
    const Case cases[] = {
        { "stereo at 48 kHz in blocks of 128", 2, 128, 48000, 1.0, false, false },
        { "8 channels at 192 kHz in blocks of 32", 8, 32, 192000, 1.0, false, false },
        { "stereo at 96 kHz in blocks of 8192, a little fast", 2, 8192, 96000, 1.5, false, false },
        { "mono at 44.1 kHz in blocks of 16", 1, 16, 44100, 1.0, false, false },
        { "stereo at 192 kHz, three times real time", 2, 512, 192000, 3.0, true, true },
        { "blocks of 8 at 192 kHz: more frames than any host sends", 2, 8, 192000, 2.0, true, true },
        { "frames of 8 channels x 8192 samples as fast as can be", 8, 8192, 48000, 1000.0, true, true },
    };

    for (const auto& c : cases)
    {
        auto now = InboundBudget::Clock::time_point {} + 1h;
        InboundBudget budget (InboundBudgetLimits {}, now);
        const auto tally = stream (budget, now, c.channels, c.samples, c.rate, c.speed, 10.0);
        EXPECT_EQ (c.drops, tally.dropped > 0) << c.what << ": " << tally.dropped << " dropped, " << tally.taken << " taken";
        EXPECT_EQ (c.closes, tally.closed) << c.what;

        if (tally.closed)
        {
            EXPECT_GE (tally.closedAfterSeconds, 5.0) << c.what << ": five seconds of drops come first";
        }
    }
}

TEST (InboundBudget, OversizedFramesAreDroppedAndAStallsCatchUpIsNot)
{
    auto now = InboundBudget::Clock::time_point {} + 1h;
    InboundBudget budget (InboundBudgetLimits {}, now);

    EXPECT_EQ (Verdict::take, budget.frame (tonvia::wire::frameSize (8, 8192), 8192, now));
    EXPECT_EQ (Verdict::drop, budget.frame (tonvia::wire::frameSize (2, 65535), 65535, now));

    // Half a second of 96 kHz stereo held up by the network, then all of it at once, then on.
    constexpr double heldBack = 0.5;
    now += 500ms;
    EXPECT_EQ (0, stream (budget, now, 2, 256, 96000, 1000.0, heldBack / 1000.0).dropped);
    EXPECT_EQ (0, stream (budget, now, 2, 256, 96000, 1.0, 3.0).dropped);
}

TEST (InboundBudget, AHandfulOfAnnouncementsASecondAndThenNoMore)
{
    auto now = InboundBudget::Clock::time_point {} + 1h;
    InboundBudget budget (InboundBudgetLimits {}, now);
    int taken = 0;

    for (int i = 0; i < 10; ++i)
        taken += budget.announcement (now) == Verdict::take;

    EXPECT_EQ (10, taken) << "a burst of ten";
    EXPECT_EQ (Verdict::drop, budget.announcement (now));

    // Every 100 ms from then on: half of them fit, and the drops never pause, so it ends.
    Verdict last = Verdict::drop;
    int drops = 0;

    for (int i = 0; i < 100 && last != Verdict::close; ++i)
    {
        now += 100ms;
        last = budget.announcement (now);
        drops += last != Verdict::take;
    }

    EXPECT_EQ (Verdict::close, last);
    EXPECT_GT (drops, 20);

    // One a second is a steady sender's pace: never dropped.
    auto later = now + 1min;
    InboundBudget steady (InboundBudgetLimits {}, later);

    for (int i = 0; i < 60; ++i, later += 1s)
        EXPECT_EQ (Verdict::take, steady.announcement (later));
}
