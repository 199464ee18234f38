#pragma once

#include <array>
#include <cstdint>

namespace tonvia::receive
{

// When a stream's frames arrive, against the pace they are sent at.
//
// Every arrival is a point (frames arrived in all, time). Had nothing been late, the points
// would lie on a line whose slope is the stream's rate; each point lies on or below the line
// through the earliest ones. The tracker keeps that line, through the highest point of the last
// `windowSeconds` (a sliding maximum of frames - time x rate), and a frame's lateness is how far
// below the line it arrived: zero on time, 20 ms of frames for a frame 20 ms late.
//
// The line also says where the stream would be now had nothing been late, between arrivals
// too, so a receiver can follow the stream's position continuously rather than in whole frames.
//
// The lateness of the last `epochs` seconds is kept in a histogram, whose high quantile gives the
// cushion a receiver needs. Fixed storage, no allocation: it runs on the audio thread.
class ArrivalTracker
{
public:
    static constexpr double windowSeconds = 2.0;
    static constexpr int epochs = 8;               // seconds of history for the quantile
    static constexpr double binMilliseconds = 0.5;
    static constexpr int bins = 1024;              // up to 512 ms

    void reset() noexcept;

    // Forgets the line (the stream paused, or came back after a gap) but keeps the lateness.
    void restart() noexcept;

    bool hasLine() const noexcept { return count > 0; }

    // How late the last arrival was, in milliseconds.
    double lastLatenessMs() const noexcept { return lastLateness; }

    // `frames` have arrived in all by `seconds`, at a stream of `rate` frames a second: counts
    // how late the last of them arrived into the histogram. False when the line starts again
    // here (the first arrival, or the first after a silence longer than the window).
    bool arrival (double frames, double seconds, double rate) noexcept;

    // Where the line says the stream is at `seconds`: the frames that would have arrived by then
    // had none been late.
    double lineAt (double seconds, double rate) const noexcept;

    // The lateness that `quantile` of the recent arrivals did not exceed, in milliseconds; 0 with
    // none counted.
    double quantileMilliseconds (double quantile) const noexcept;

private:
    void advanceEpoch (double seconds) noexcept;
    void record (double milliseconds) noexcept;

    struct Point
    {
        double frames, seconds;
    };
    static constexpr int maxPoints = 8192;
    std::array<Point, maxPoints> points {};   // a deque in a fixed ring: highest offset in front
    int head = 0, count = 0;

    std::array<std::array<std::uint16_t, bins>, epochs> epochCounts {};
    std::array<std::uint32_t, bins> counts {};
    std::uint32_t total = 0;
    int highestBin = 0;            // no count above it: where a quantile's search starts
    double lastLateness = 0;
    int currentEpoch = 0;
    double epochStart = -1.0;
};

} // namespace tonvia::receive
