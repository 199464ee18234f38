#pragma once

// What one member may send: frames of a real stream, at most twice real time, and a handful of
// announcements a second. Each kind is a bucket that refills continuously and holds a second's
// worth, so a stream that catches up after a stall still fits. What does not fit is dropped; a
// member that keeps going past its budget for several seconds is to be closed. Plain C++ on the
// relay's I/O thread, timed by the caller.

#include "AudioFrame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tonvia::server
{
struct InboundBudgetLimits
{
    std::size_t maxFrameBytes = wire::frameSize (8, 8192);   // 8 channels of 8192 samples
    double samplesPerSecond = 2 * 192000;                     // per channel, all the member's streams together
    double framesPerSecond = 2 * 192000 / 32.0;               // blocks of 32 samples at 192 kHz, twice over
    double announcementsPerSecond = 5;
    double announcementBurst = 10;
    std::chrono::milliseconds overBeforeClosing { 5000 };    // drops with no second's pause between them, this long, close
};

class InboundBudget
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict
    {
        take,
        drop,    // over the budget: let it go and count it
        close    // over the budget for too long
    };

    explicit InboundBudget (const InboundBudgetLimits& limits, Clock::time_point now);

    Verdict frame (std::size_t bytes, std::uint32_t samplesPerChannel, Clock::time_point now);
    Verdict announcement (Clock::time_point now);

private:
    struct Bucket
    {
        double level, capacity, perSecond;

        void refill (double seconds) noexcept;
        bool take (double amount) noexcept;
    };

    Verdict dropped (Clock::time_point now);
    void refill (Clock::time_point now);

    InboundBudgetLimits limits;
    Bucket samples, frames, announcements;
    Clock::time_point lastRefill;
    Clock::time_point overSince {}, lastDrop {};
    bool over = false;
};

} // namespace tonvia::server
