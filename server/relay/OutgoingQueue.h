#pragma once

// What waits to be written to one relay connection, bounded: audio frames by bytes and by age
// (the oldest go first when either is exceeded), texts by bytes of their own, so that a member
// that stops reading never makes the server's memory grow. Messages are pooled frames shared
// with the other receivers' queues; the front ones are written together, several to one write.

#include "relay/FramePool.h"

#include <boost/asio/buffer.hpp>
#include <boost/circular_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <vector>

namespace tonvia::server
{
class OutgoingQueue
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Kind
    {
        audio,
        text,
        control
    };   // control: pings, pongs, the close; never dropped

    struct Limits
    {
        std::size_t maxBytes;                       // everything queued
        std::chrono::milliseconds maxAudioAge;      // zero: audio waits however long it takes
        std::size_t maxTextBytes;
    };

    explicit OutgoingQueue (Limits limits);

    // Queues an audio frame, first dropping frames that have waited too long and, if it still
    // does not fit, as many of the oldest as it needs. False (and nothing dropped for it) when
    // even dropping every frame not being written would not make room. `dropped` counts the
    // frames that went.
    bool pushAudio (SharedFrame frame, Clock::time_point now, std::size_t& dropped);

    // False, and nothing queued, when the texts waiting would exceed their bound.
    bool pushText (SharedFrame text);

    void pushControl (SharedFrame message);

    // Adds the front messages that are not being written yet to `buffers`, at most `maxMessages`
    // of them and no more than `maxBytes` (but always one), and marks them as being written: they
    // stay queued, their bytes where they are, until `written`. The number added: none while a
    // write is in flight.
    std::size_t gather (std::vector<boost::asio::const_buffer>& buffers, std::size_t maxMessages, std::size_t maxBytes);

    // The messages being written have gone.
    void written();

    // Everything not being written goes.
    void dropWaiting();

    bool hasWaiting() const noexcept { return queue.size() > inFlight; }
    bool isWriting() const noexcept { return inFlight > 0; }
    std::size_t bytes() const noexcept { return queuedBytes; }
    std::size_t textBytes() const noexcept { return queuedTextBytes; }
    std::size_t size() const noexcept { return queue.size(); }

private:
    struct Entry
    {
        SharedFrame message;
        Kind kind;
        Clock::time_point queuedAt;
    };

    void push (SharedFrame message, Kind kind, Clock::time_point now);
    void forget (const Entry& leaving) noexcept;

    // Drops audio frames not being written, oldest first, while `shouldDrop` says so; stops at
    // the first that stays. Texts and control messages are stepped over.
    template <typename ShouldDrop>
    std::size_t dropAudioWhile (ShouldDrop&& shouldDrop);

    Limits limits;
    boost::circular_buffer<Entry> queue;
    std::size_t inFlight = 0;   // the front messages being written
    std::size_t queuedBytes = 0, queuedTextBytes = 0;
};

} // namespace tonvia::server
