/*
 * Keeps three token buckets, for samples, frames and announcements, each refilled from elapsed
 * time before any check, and a clock for how long drops have gone on. frame() needs room in both
 * the frame and the sample buckets before it takes from either, so a refused frame costs nothing.
 * Every refusal goes through dropped(), which chooses between drop and close.
 */
#include "relay/InboundBudget.h"

#include <algorithm>

namespace tonvia::server
{
void InboundBudget::Bucket::refill (double seconds) noexcept { level = std::min (capacity, level + seconds * perSecond); }

bool InboundBudget::Bucket::take (double amount) noexcept
{
    if (level < amount)
        return false;

    level -= amount;
    return true;
}

// Each bucket starts full, at one second's rate, except announcements, which start at and hold
// announcementBurst.
InboundBudget::InboundBudget (const InboundBudgetLimits& limitsIn, Clock::time_point now)
    : limits (limitsIn), samples { limitsIn.samplesPerSecond, limitsIn.samplesPerSecond, limitsIn.samplesPerSecond },
      frames { limitsIn.framesPerSecond, limitsIn.framesPerSecond, limitsIn.framesPerSecond },
      announcements { limitsIn.announcementBurst, limitsIn.announcementBurst, limitsIn.announcementsPerSecond }, lastRefill (now)
{}

void InboundBudget::refill (Clock::time_point now)
{
    // A time that has not moved forward adds nothing, so the buckets never see negative seconds.
    if (now <= lastRefill)
        return;

    const auto seconds = std::chrono::duration<double> (now - lastRefill).count();
    samples.refill (seconds);
    frames.refill (seconds);
    announcements.refill (seconds);
    lastRefill = now;
}

InboundBudget::Verdict InboundBudget::frame (std::size_t bytes, std::uint32_t samplesPerChannel, Clock::time_point now)
{
    refill (now);

    if (bytes > limits.maxFrameBytes || frames.level < 1 || samples.level < samplesPerChannel)
        return dropped (now);

    frames.take (1);
    samples.take (samplesPerChannel);
    return Verdict::take;
}

InboundBudget::Verdict InboundBudget::announcement (Clock::time_point now)
{
    refill (now);

    if (! announcements.take (1))
        return dropped (now);

    return Verdict::take;
}

// A run of drops with no second's pause between them is one stay over the budget.
InboundBudget::Verdict InboundBudget::dropped (Clock::time_point now)
{
    if (! over || now - lastDrop > std::chrono::seconds (1))
        overSince = now;

    over = true;
    lastDrop = now;
    // With the 5000 ms default, drops every half second from t = 0 give close from t = 5 s on; a
    // gap longer than a second between drops restarts overSince.
    return now - overSince >= limits.overBeforeClosing ? Verdict::close : Verdict::drop;
}

} // namespace tonvia::server
