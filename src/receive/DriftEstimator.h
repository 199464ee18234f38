#pragma once

#include <array>
#include <cstddef>

namespace tonvia::receive
{

// The ratio between the sender's clock and ours, from how far the stream gets (the arrival
// line, in stream frames) while our callbacks ask for a given number of frames at the nominal
// ratio. Neither the jitter (the line runs through the earliest arrivals) nor the player's own
// corrections (the frames asked for are counted at the nominal ratio) enter it.
//
// The line's lead over the frames asked for is averaged over each second and the drift is the
// least-squares slope of those averages over the last 32 s: about one part per million with a
// steady line. Fixed storage; audio thread.
class DriftEstimator
{
public:
    static constexpr int points = 32;
    static constexpr double minimumSeconds = 4.0;   // of history before it says anything

    void reset() noexcept;

    // One callback: `expected` stream frames asked for at the nominal ratio, the line at `line`;
    // `framesPerSecond` is the stream's nominal rate.
    void update (double expected, double line, double framesPerSecond) noexcept;

    bool known() const noexcept { return count >= (int) minimumSeconds; }

    // The sender's clock against ours, relative (+ the sender runs fast); 0 while not known.
    double drift() const noexcept { return known() ? slope : 0.0; }

private:
    void addPoint (double x, double y) noexcept;

    double asked = 0;                      // frames asked for since the reset
    double sumX = 0, sumY = 0;             // this second's
    int inBucket = 0;
    double bucketEnd = 0;
    std::array<double, points> xs {}, ys {};
    int next = 0, count = 0;
    double slope = 0;
};

} // namespace tonvia::receive
