/*
 * Turns each callback into a running total of frames asked for and the line's lead over it; when
 * the total crosses a one-second boundary, that second's averages become one point in a 32-slot
 * ring, and the least-squares slope is refit over every stored point.
 */
#include "DriftEstimator.h"

namespace tonvia::receive
{

void DriftEstimator::reset() noexcept
{
    asked = sumX = sumY = 0;
    inBucket = 0;
    bucketEnd = 0;
    next = count = 0;
    slope = 0;
}

void DriftEstimator::update (double expected, double line, double framesPerSecond) noexcept
{
    if (bucketEnd == 0)   // the first call since the reset
        bucketEnd = framesPerSecond;

    asked += expected;
    sumX += asked;
    sumY += line - asked;
    ++inBucket;

    if (asked < bucketEnd)
        return;

    // At 48000 frames a second, the bucket closes on the first call where `asked` reaches 48000;
    // the next boundary is counted from that overshoot.
    addPoint (sumX / inBucket, sumY / inBucket);
    sumX = sumY = 0;
    inBucket = 0;
    bucketEnd = asked + framesPerSecond;
}

void DriftEstimator::addPoint (double x, double y) noexcept
{
    xs[(std::size_t) next] = x;
    ys[(std::size_t) next] = y;
    next = (next + 1) % points;

    if (count < points)
        ++count;

    if (count < 2)
        return;

    double meanX = 0, meanY = 0;

    // Ring order does not matter to a regression, so slots are summed from zero.
    for (int i = 0; i < count; ++i)
    {
        meanX += xs[(std::size_t) i];
        meanY += ys[(std::size_t) i];
    }

    meanX /= count;
    meanY /= count;
    double sxx = 0, sxy = 0;

    for (int i = 0; i < count; ++i)
    {
        const double dx = xs[(std::size_t) i] - meanX;
        sxx += dx * dx;
        sxy += dx * (ys[(std::size_t) i] - meanY);
    }

    // All x equal gives sxx zero, so slope stays 0.
    slope = sxx > 0 ? sxy / sxx : 0.0;
}

} // namespace tonvia::receive
