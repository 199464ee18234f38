#pragma once

// What the relay forwards: an audio frame, float or compressed, well formed by its header.
// Receivers that know only float frames drop compressed ones by their magic.

#include "AudioFrame.h"
#include "OpusFrame.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tonvia::wire
{
struct AudioFrameFacts
{
    std::uint32_t samples = 0;   // per channel
    bool compressed = false;
};

// What the header of a well-formed audio frame of either kind says; nothing for anything else.
inline std::optional<AudioFrameFacts> audioFrameFacts (const std::uint8_t* data, std::size_t size) noexcept
{
    if (const auto pcm = parseFrame (data, size))
        return AudioFrameFacts { pcm->samples, false };

    if (const auto compressed = opus::parseFrame (data, size))
        return AudioFrameFacts { compressed->samples, true };

    return std::nullopt;
}

} // namespace tonvia::wire
