// The socket thread's polling pace, driven by a simulated producer and a simulated clock:
// how long a frame waits before the thread finds it, and how often the thread wakes.

#include <gtest/gtest.h>

#include "PollPacer.h"

#include <algorithm>
#include <random>
#include <vector>

using tonvia::PollPacer;
using namespace std::chrono_literals;

namespace
{
struct Outcome
{
    std::chrono::microseconds p50, p99, worst;
    double wakeupsPerFrame = 0;
};

// A producer pushes one frame per period, each late by a random jitter, with a rare long stall
// (a host that misses a callback); the poller looks when the pacer says. With `laterPeriod`,
// the second half of the frames comes at that period (the host changed its block size).
Outcome simulate (std::chrono::microseconds period, std::chrono::microseconds jitter, int frames, unsigned seed, std::chrono::microseconds laterPeriod = {})
{
    std::mt19937 random (seed);
    std::uniform_int_distribution<long> jitterDist (0, jitter.count());
    std::vector<PollPacer::Clock::time_point> arrivals;
    const PollPacer::Clock::time_point start {};

    for (int i = 0; i < frames; ++i)
    {
        auto late = std::chrono::microseconds (jitterDist (random));

        if (i % 500 == 250)
            late += 4ms;

        const auto nominal = laterPeriod.count() == 0 || i < frames / 2 ? period * i : period * (frames / 2) + laterPeriod * (i - frames / 2);
        arrivals.push_back (start + std::chrono::seconds (1) + nominal + late);
    }

    std::sort (arrivals.begin(), arrivals.end());   // a queue hands them out in order

    PollPacer pacer;
    std::vector<long> waits;
    size_t next = 0;
    long wakeups = 0;
    auto now = start;

    while (next < arrivals.size())
    {
        now = pacer.nextPoll (now);
        ++wakeups;

        const bool waiting = arrivals[next] <= now;
        pacer.look (now, waiting);

        if (! waiting)
            continue;

        while (next < arrivals.size() && arrivals[next] <= now)
            pacer.frameTaken(), waits.push_back (std::chrono::duration_cast<std::chrono::microseconds> (now - arrivals[next++]).count());
    }

    // The first second of frames teaches the pacer; what counts is the steady state after it.
    const auto warmUp = (size_t) (1s / period);
    std::vector<long> steady (waits.begin() + (long) std::min (warmUp, waits.size()), waits.end());
    std::sort (steady.begin(), steady.end());
    auto at = [&] (double q) { return std::chrono::microseconds (steady[(size_t) (q * (double) (steady.size() - 1))]); };
    return { at (0.5), at (0.99), std::chrono::microseconds (steady.back()), (double) wakeups / frames };
}
} // namespace

TEST (PollPacer, FramesAreFoundSoonAfterTheyArriveWithFewWakeups)
{
    const struct
    {
        const char* what;
        std::chrono::microseconds period, jitter;
        double maxLooksPerMillisecond;   // a thread that woke every millisecond looked 1.0
    } cases[] = {
        { "512 samples at 48 kHz, steady", 10667us, 50us, 0.6 },
        { "512 samples at 48 kHz, 1 ms of jitter", 10667us, 1000us, 0.6 },
        { "128 samples at 48 kHz", 2667us, 200us, 2.0 },
        { "2048 samples at 44.1 kHz", 46440us, 2000us, 0.2 },
    };

    for (const auto& c : cases)
    {
        for (const unsigned seed : { 1u, 2u, 3u })
        {
            const auto o = simulate (c.period, c.jitter, 3000, seed);
            SCOPED_TRACE (testing::Message() << c.what << ": p50 " << o.p50.count() << " us, p99 " << o.p99.count() << " us, worst " << o.worst.count()
                                             << " us, " << o.wakeupsPerFrame << " looks a frame");
            EXPECT_LE (o.p50, 250us);
            EXPECT_LE (o.p99, 1000us);

            // Far fewer looks than one a millisecond, and never more than a few per frame.
            const double looksPerMillisecond = o.wakeupsPerFrame / ((double) c.period.count() / 1000.0);
            EXPECT_LT (looksPerMillisecond, c.maxLooksPerMillisecond);
            EXPECT_LT (o.wakeupsPerFrame, 8.0);
        }
    }
}

TEST (PollPacer, ANewBlockSizeIsLearned)
{
    for (const auto later : { 5333us, 21333us })
    {
        const auto o = simulate (10667us, 200us, 4000, 7, later);
        SCOPED_TRACE (testing::Message() << later.count() << " us: p50 " << o.p50.count() << " us, p99 " << o.p99.count() << " us");
        EXPECT_LE (o.p50, 250us);
        EXPECT_LE (o.p99, 2000us);   // a few frames wait while the new period is learned
    }
}

TEST (PollPacer, IdleAndStoppedProducersArePolledSlowly)
{
    PollPacer pacer;
    PollPacer::Clock::time_point now {};

    // Never a frame: idle pace.
    for (int i = 0; i < 10; ++i)
    {
        const auto next = pacer.nextPoll (now);
        EXPECT_EQ (PollPacer::idleInterval, next - now);
        now = next;
    }

    // Frames for a while, then none: back to the idle pace once the producer has been quiet.
    for (int i = 0; i < 50; ++i)
    {
        const auto arrival = PollPacer::Clock::time_point {} + 10ms * (i + 10);

        while (now < arrival)
        {
            pacer.look (now, false);
            now = pacer.nextPoll (now);
        }

        pacer.look (now, true);
        pacer.frameTaken();
    }

    EXPECT_NEAR ((double) std::chrono::duration_cast<std::chrono::microseconds> (pacer.learnedPeriod()).count(), 10000.0, 200.0);
    now += PollPacer::idleAfter + 1ms;
    EXPECT_EQ (PollPacer::idleInterval, pacer.nextPoll (now) - now);
}
