#pragma once

// Paces a thread that must poll a queue it cannot be woken for: the producer is an audio
// thread, which may not make the system call a wake-up would need. The producer pushes one
// frame per audio block, so frames come at a steady period; the pacer learns that period and
// its phase from when frames are found, sleeps until shortly before the next one is due, then
// polls finely until it comes. Without frames for a while it polls slowly.
//
// Plain arithmetic on time points, so it can be driven with a simulated clock.

#include <algorithm>
#include <chrono>

namespace tonvia
{

class PollPacer
{
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    static constexpr Duration idleInterval = std::chrono::milliseconds (5);     // no frames lately
    static constexpr Duration fineInterval = std::chrono::microseconds (200);   // around a frame's due time
    static constexpr Duration lateInterval = std::chrono::milliseconds (1);     // a frame is later than expected
    static constexpr Duration idleAfter = std::chrono::milliseconds (250);      // the producer has stopped
    static constexpr Duration minMargin = std::chrono::microseconds (300);
    static constexpr Duration startMargin = std::chrono::milliseconds (1);

    // When to look next; called after every look.
    Clock::time_point nextPoll (Clock::time_point now) noexcept
    {
        if (period <= Duration::zero() || now - lastFound > idleAfter)
        {
            phase = Phase::idle;
            return now + idleInterval;
        }

        const auto due = anchor + period;

        if (now < due - margin)
        {
            phase = Phase::dueWake;
            return due - margin;
        }

        if (now < due + period / 2)
        {
            if (phase == Phase::fine)
                ++finePolls;

            phase = Phase::fine;
            return now + fineInterval;
        }

        phase = Phase::late;
        return now + lateInterval;
    }

    // Every frame taken from the queue, in order.
    void frameTaken() noexcept { ++taken; }

    // What a look at `now` saw, before taking anything. A look that finds frames after an
    // empty look, or after frames were taken since the last find, marks a new block.
    void look (Clock::time_point now, bool framesWaiting) noexcept
    {
        if (framesWaiting && (lastLookEmpty || taken > takenAtLastFound))
            frameFound (now);

        lastLookEmpty = ! framesWaiting;
    }

    Duration learnedPeriod() const noexcept { return period; }

private:
    void frameFound (Clock::time_point now) noexcept
    {
        const bool running = lastFound != Clock::time_point() && now - lastFound <= idleAfter;
        const long blocks = std::max (1L, taken - takenAtLastFound);   // periods since the last find

        if (! running || period <= Duration::zero())
        {
            // A first guess, from a gap that may be off by a whole idle interval: a wide margin
            // makes the next frames land among the fine looks, where their times are exact.
            if (running)
                period = (now - lastFound) / blocks;

            margin = period > Duration::zero() ? period / 2 : startMargin;
            anchor = now;
            lastExact = {};
            noteFound (now);
            return;
        }

        const auto predicted = anchor + period * blocks;

        switch (phase)
        {
            case Phase::fine:
            {
                // Exact to a fine interval. The period comes only from such finds, over the
                // frames taken between them, so a late find never stretches it.
                if (lastExact != Clock::time_point() && taken > takenAtLastExact)
                {
                    const auto sample = (now - lastExact) / (taken - takenAtLastExact);

                    // One late callback is jitter; several in a row far from the period are a
                    // new block size.
                    if (sample > period + period / 4 || sample < period - period / 4)
                    {
                        if (++outliers >= 3)
                        {
                            period = sample;
                            margin = period / 2;
                            outliers = 0;
                        }
                    }
                    else
                    {
                        outliers = 0;
                        period += (sample - period) / 8;
                    }
                }

                lastExact = now;
                takenAtLastExact = taken;

                // The schedule keeps to the earliest arrivals: an early frame moves it at once,
                // a late one (the producer's jitter) only a little.
                anchor = now < predicted ? now : predicted + (now - predicted) / 8;

                if (finePolls > 3)   // many fine looks before it: start them later
                    margin = std::max (minMargin, margin - margin / 4);
                break;
            }

            case Phase::dueWake:
                // It was already waiting when the thread woke: it came earlier than expected by
                // an unknown amount. Assume the margin, and wake earlier from now on.
                anchor = now - margin;
                margin = std::min<Duration> (margin * 2, period / 2);
                break;

            case Phase::idle:
            case Phase::late: anchor = now; break;
        }

        noteFound (now);
    }

    enum class Phase
    {
        idle,
        dueWake,
        fine,
        late
    };

    void noteFound (Clock::time_point now) noexcept
    {
        lastFound = now;
        takenAtLastFound = taken;
        finePolls = 0;
    }

    Phase phase = Phase::idle;
    Clock::time_point lastFound, lastExact, anchor;
    Duration period { 0 }, margin = startMargin;
    long taken = 0, takenAtLastExact = 0, takenAtLastFound = 0;
    int finePolls = 0, outliers = 0;
    bool lastLookEmpty = true;
};

} // namespace tonvia
