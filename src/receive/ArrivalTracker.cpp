#include "ArrivalTracker.h"

#include <algorithm>
#include <cmath>

namespace tonvia::receive
{
namespace
{
double offsetOf (double frames, double seconds, double rate) noexcept { return frames - seconds * rate; }
} // namespace

void ArrivalTracker::restart() noexcept { head = count = 0; }

void ArrivalTracker::reset() noexcept
{
    restart();

    for (auto& epoch : epochCounts)
        epoch.fill (0);

    counts.fill (0);
    total = 0;
    highestBin = 0;
    currentEpoch = 0;
    epochStart = -1.0;
}

bool ArrivalTracker::arrival (double frames, double seconds, double rate) noexcept
{
    const double offset = offsetOf (frames, seconds, rate);

    // Points that left the window go from the front; lower ones from the back, which keeps the
    // front the highest.
    while (count > 0 && points[(size_t) head].seconds < seconds - windowSeconds)
    {
        head = (head + 1) % maxPoints;
        --count;
    }

    const bool continues = count > 0;

    while (count > 0)
    {
        const auto& last = points[(size_t) ((head + count - 1) % maxPoints)];

        if (offsetOf (last.frames, last.seconds, rate) > offset)
            break;

        --count;
    }

    if (count == maxPoints)   // arrivals far closer together than blocks: the window gets shorter
    {
        head = (head + 1) % maxPoints;
        --count;
    }

    points[(size_t) ((head + count) % maxPoints)] = { frames, seconds };
    ++count;

    const auto& front = points[(size_t) head];
    const double late = std::max (0.0, offsetOf (front.frames, front.seconds, rate) - offset);

    advanceEpoch (seconds);
    lastLateness = late * 1000.0 / rate;
    record (lastLateness);
    return continues;
}

double ArrivalTracker::lineAt (double seconds, double rate) const noexcept
{
    if (count == 0)
        return 0.0;

    const auto& front = points[(size_t) head];
    return front.frames + (seconds - front.seconds) * rate;
}

void ArrivalTracker::advanceEpoch (double seconds) noexcept
{
    if (epochStart < 0.0 || seconds < epochStart)
        epochStart = seconds;

    for (int n = 0; seconds - epochStart >= 1.0 && n < epochs + 1; ++n)
    {
        epochStart += 1.0;
        currentEpoch = (currentEpoch + 1) % epochs;
        auto& oldest = epochCounts[(size_t) currentEpoch];

        for (int b = 0; b < bins; ++b)
        {
            counts[(size_t) b] -= oldest[(size_t) b];
            total -= oldest[(size_t) b];
        }

        oldest.fill (0);

        while (highestBin > 0 && counts[(size_t) highestBin] == 0)
            --highestBin;
    }

    if (seconds - epochStart >= 1.0)   // a gap longer than the whole history
        epochStart = seconds;
}

void ArrivalTracker::record (double milliseconds) noexcept
{
    const int bin = std::min (bins - 1, (int) std::ceil (milliseconds / binMilliseconds));
    auto& slot = epochCounts[(size_t) currentEpoch][(size_t) bin];

    if (slot == 0xffff)
        return;   // an epoch holds at most 65535 per bin: far more arrivals than a second has

    ++slot;
    ++counts[(size_t) bin];
    ++total;
    highestBin = std::max (highestBin, bin);
}

double ArrivalTracker::quantileMilliseconds (double quantile) const noexcept
{
    if (total == 0)
        return 0.0;

    // Counted from the top: the first bin below which at least `quantile` of them lie.
    const auto above = (std::uint32_t) std::floor ((1.0 - quantile) * total);
    std::uint32_t seen = 0;

    for (int b = highestBin; b >= 0; --b)
    {
        seen += counts[(size_t) b];

        if (seen > above)
            return b * binMilliseconds;
    }

    return 0.0;
}

} // namespace tonvia::receive
