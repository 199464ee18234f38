#include "FuzzChecks.h"

#include "AudioFrame.h"
#include "OpusFrame.h"
#include "WebRTCBridge.h"

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace tonvia::fuzz
{
namespace
{
// One receiving link for the whole run, emptied before each input as a disconnect empties it:
// making one takes megabytes (the ring and the socket's queue), which would be most of the work.
WebRTCBridge& freshReceivingLink()
{
    static auto* link = new WebRTCBridge();   // never destroyed: it may outlive the framework
    link->disconnect();
    link->isSender = false;
    return *link;
}

// The most packets a receiver conceals before one that arrives (a longer gap starts afresh).
constexpr int maxConcealedPackets = 50;

int heldValues (const WebRTCBridge& link)
{
    const int r = link.readPos.load();
    const int w = link.writePos.load();
    return w >= r ? w - r : w - r + link.ringCapacity;
}
} // namespace

std::string linkFrames (const std::uint8_t* data, std::size_t size)
{
    auto& link = freshReceivingLink();
    std::vector<float> left (512), right (512);
    float* outputs[] = { left.data(), right.data() };
    std::string problem;

    forEachChunk (data, size, [&] (const std::uint8_t* chunk, std::size_t length)
    {
        if (! problem.empty())
            return;

        const std::string frame (reinterpret_cast<const char*> (chunk), length);
        const int before = heldValues (link);
        const int writeAt = link.writePos.load();
        link.handleBinaryFrame (frame);
        const int after = heldValues (link);
        const auto header = tonvia::wire::parseFrame (chunk, length);
        const auto compressed = tonvia::wire::opus::parseFrame (chunk, length);

        if (after < 0 || after >= link.ringCapacity)
            problem = "the ring holds " + std::to_string (after) + " values";
        else if (! header && ! compressed && after != before)
            problem = "a malformed frame changed the ring";
        else if (compressed && after != before)
        {
            // A compressed frame decodes (or is concealed, with what was lost before it) into
            // whole stereo frames of finite samples: at most its own and a gap's worth.
            const int added = link.writePos.load() - writeAt + (link.writePos.load() < writeAt ? link.ringCapacity : 0);

            if (added % 2 != 0 || added > 2 * compressed->samples * (1 + maxConcealedPackets))
                problem = "the ring took " + std::to_string (added) + " values of a compressed frame of " + std::to_string (compressed->samples) + " samples";

            for (int i = 0; i < added && problem.empty(); ++i)
                if (! std::isfinite (link.ring[(size_t) ((writeAt + i) % link.ringCapacity)]))
                    problem = "a compressed frame put a sample that is not a number into the ring";
        }
        else if (header && after != before)
        {
            // Whatever went in is whole stereo frames, bit for bit as sent (a mono sample on both
            // sides, the first two channels of more), from the write position.
            const int channels = header->channels;
            const int added = link.writePos.load() - writeAt + (link.writePos.load() < writeAt ? link.ringCapacity : 0);

            if (channels == 0 || added % 2 != 0 || added > 2 * header->samples)
                problem = "the ring took " + std::to_string (added) + " values of a frame of " + std::to_string (header->samples) + " samples";

            for (int i = 0; i < added && problem.empty(); ++i)
            {
                const int sampleFrame = i / 2, side = channels > 1 ? i % 2 : 0;
                float sent;
                std::memcpy (&sent, chunk + tonvia::wire::headerSize + 4 * (size_t) (sampleFrame * channels + side), sizeof (sent));
                const float held = link.ring[(size_t) ((writeAt + i) % link.ringCapacity)];

                if (std::memcmp (&sent, &held, sizeof (float)) != 0)
                    problem = "sample " + std::to_string (sampleFrame) + " of channel " + std::to_string (side) + " changed on its way into the ring";
            }
        }

        link.pullAudio (outputs, 2, 512);
    });

    return problem;
}

std::string linkTexts (const std::uint8_t* data, std::size_t size)
{
    auto& link = freshReceivingLink();
    std::string problem;

    forEachChunk (data, size, [&] (const std::uint8_t* chunk, std::size_t length)
    {
        if (! problem.empty())
            return;

        link.handleTextMessage (std::string (reinterpret_cast<const char*> (chunk), length));
        const auto streams = link.getRemoteStreams();
        std::set<int> ids;

        // Only senders are listed, each once, never under id 0 (any other 32-bit id is a peer's
        // to choose), with names cut to length.
        for (const auto& s : streams)
        {
            if (s.streamId == 0 || ! s.isSender)
                problem = "listed: id " + std::to_string (s.streamId) + (s.isSender ? " sending" : " receiving");
            else if (! ids.insert (s.streamId).second)
                problem = "two streams with id " + std::to_string (s.streamId);
            else if (s.name.length() > 80)
                problem = "a stream name of " + std::to_string (s.name.length()) + " characters";
        }

        if (streams.size() > (size_t) WebRTCBridge::maxRemoteStreams)
            problem = std::to_string (streams.size()) + " streams listed";
    });

    return problem;
}

} // namespace tonvia::fuzz
