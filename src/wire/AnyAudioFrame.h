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
// The samples per channel of a well-formed audio frame of either kind; nothing for anything else.
inline std::optional<std::uint32_t> samplesInAudioFrame (const std::uint8_t* data, std::size_t size) noexcept
{
    if (const auto pcm = parseFrame (data, size))
        return pcm->samples;

    if (const auto compressed = opus::parseFrame (data, size))
        return compressed->samples;

    return std::nullopt;
}

} // namespace tonvia::wire
