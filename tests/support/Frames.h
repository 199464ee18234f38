#pragma once

#include "AudioFrame.h"
#include "OpusFrame.h"

#include <string>
#include <vector>

namespace testing_support
{
// Builds a frame the way a sender does, from interleaved samples.
inline std::string makeFrame (std::uint32_t streamId, int channels, int samples, const std::vector<float>& interleaved)
{
    std::string frame (tonvia::wire::headerSize + interleaved.size() * sizeof (float), '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*> (frame.data());
    tonvia::wire::writeHeader (bytes, { streamId, (std::uint16_t) channels, (std::uint16_t) samples });

    if (! interleaved.empty())
        std::memcpy (bytes + tonvia::wire::headerSize, interleaved.data(), interleaved.size() * sizeof (float));

    return frame;
}

// n consecutive values starting at `first`, each exactly representable.
inline std::vector<float> counting (int n, int first = 1)
{
    std::vector<float> v ((size_t) n);

    for (int i = 0; i < n; ++i)
        v[(size_t) i] = (float) (first + i);

    return v;
}

// A stereo frame of 64 samples whose values start at `seed`: frames with different seeds differ.
inline std::string stereoFrame (int seed) { return makeFrame (38848, 2, 64, counting (128, seed)); }
// A compressed frame numbered `sequence`, its packet `packetBytes` bytes that differ from frame
// to frame (the relay does not decode them).
inline std::string compressedFrame (std::uint32_t sequence, std::size_t packetBytes = 120)
{
    std::string frame (tonvia::wire::opus::headerSize + packetBytes, '\0');
    tonvia::wire::opus::writeHeader (reinterpret_cast<std::uint8_t*> (frame.data()), { 38848, 2, 240, sequence });

    for (std::size_t i = 0; i < packetBytes; ++i)
        frame[tonvia::wire::opus::headerSize + i] = (char) (sequence + i);

    return frame;
}
} // namespace testing_support
