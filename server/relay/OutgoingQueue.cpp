/*
 * Keeps the entries in a circular buffer whose first inFlight entries belong to the write under
 * way and are never dropped. Every push adds to the byte totals and every forget takes away, so
 * limits are checked without a walk. The writer calls gather, makes one write, then calls written
 * to pop what went; the push methods add behind.
 */
#include "relay/OutgoingQueue.h"

namespace tonvia::server
{
// Room for 32 entries at first; push doubles it whenever it is full.
OutgoingQueue::OutgoingQueue (Limits limitsIn) : limits (limitsIn), queue (32) {}

void OutgoingQueue::push (SharedFrame message, Kind kind, Clock::time_point now)
{
    if (queue.full())
        queue.set_capacity (queue.capacity() * 2);   // grows to the most a connection has held, then stays

    queuedBytes += message.size();

    if (kind == Kind::text)
        queuedTextBytes += message.size();

    queue.push_back ({ std::move (message), kind, now });
}

void OutgoingQueue::forget (const Entry& leaving) noexcept
{
    queuedBytes -= leaving.message.size();

    if (leaving.kind == Kind::text)
        queuedTextBytes -= leaving.message.size();
}

template <typename ShouldDrop>
std::size_t OutgoingQueue::dropAudioWhile (ShouldDrop&& shouldDrop)
{
    std::size_t dropped = 0;

    // Starts past inFlight, because an outstanding write still points at the bytes of those
    // entries.
    for (auto it = queue.begin() + (std::ptrdiff_t) inFlight; it != queue.end();)
    {
        if (it->kind != Kind::audio)
        {
            ++it;
            continue;
        }

        // Audio sits in arrival order, so once one frame stays, the later ones are newer and fit
        // the same test.
        if (! shouldDrop (*it))
            break;

        forget (*it);
        it = queue.erase (it);
        ++dropped;
    }

    return dropped;
}

bool OutgoingQueue::pushAudio (SharedFrame frame, Clock::time_point now, std::size_t& dropped)
{
    dropped = 0;

    if (limits.maxAudioAge.count() > 0)
    {
        const auto staleBefore = now - limits.maxAudioAge;
        dropped += dropAudioWhile ([&] (const Entry& e) { return e.queuedAt < staleBefore; });
    }

    const auto bytes = frame.size();

    if (queuedBytes + bytes > limits.maxBytes)
    {
        // Fresh frames go for the new one only when that makes it fit.
        std::size_t droppable = 0;

        for (auto it = queue.begin() + (std::ptrdiff_t) inFlight; it != queue.end(); ++it)
            if (it->kind == Kind::audio)
                droppable += it->message.size();

        // With maxBytes 1000 and 900 queued, of which 600 is droppable audio, a 300-byte frame
        // fits after drops (900 - 600 + 300 = 600). With only 100 droppable, the total is 1100 and
        // the frame is refused; frames already dropped for age stay dropped.
        if (queuedBytes - droppable + bytes > limits.maxBytes)
            return false;

        dropped += dropAudioWhile ([&] (const Entry&) { return queuedBytes + bytes > limits.maxBytes; });
    }

    push (std::move (frame), Kind::audio, now);
    return true;
}

bool OutgoingQueue::pushText (SharedFrame text)
{
    if (queuedTextBytes + text.size() > limits.maxTextBytes)
        return false;

    // Texts and control messages are stamped with the current time, but only audio age is ever
    // checked.
    push (std::move (text), Kind::text, Clock::now());
    return true;
}

void OutgoingQueue::pushControl (SharedFrame message) { push (std::move (message), Kind::control, Clock::now()); }

std::size_t OutgoingQueue::gather (std::vector<boost::asio::const_buffer>& buffers, std::size_t maxMessages, std::size_t maxBytes)
{
    std::size_t added = 0, bytesAdded = 0;

    if (inFlight > 0)
        return 0;   // one write at a time

    while (inFlight < queue.size() && added < maxMessages)
    {
        const auto& next = queue[inFlight].message;

        // The first message is always taken, so one larger than maxBytes still goes out, alone.
        if (added > 0 && bytesAdded + next.size() > maxBytes)
            break;

        buffers.emplace_back (next.data(), next.size());
        bytesAdded += next.size();
        ++inFlight;
        ++added;
    }

    return added;
}

void OutgoingQueue::written()
{
    for (; inFlight > 0; --inFlight)
    {
        forget (queue.front());
        queue.pop_front();
    }
}

void OutgoingQueue::dropWaiting()
{
    // Takes from the back, so the in-flight entries at the front stay until written.
    while (queue.size() > inFlight)
    {
        forget (queue.back());
        queue.pop_back();
    }
}

} // namespace tonvia::server
