#pragma once

// A compressed audio frame: one Opus packet per WebSocket message, beside the float frame of
// AudioFrame.h. Its magic differs from the float frame's in the last byte, so a receiver that
// knows only float frames drops it at its magic check and never plays its bytes as samples.
//
//   offset 0   4 bytes  magic "TNVO"
//   offset 4   4 bytes  stream id, unsigned little-endian
//   offset 8   2 bytes  channel count, unsigned little-endian (1 or 2)
//   offset 10  2 bytes  samples per channel the packet decodes to, unsigned little-endian
//   offset 12  4 bytes  sequence number, unsigned little-endian, one more for every packet
//   offset 16  the Opus packet (at least one byte)
//
// Opus always runs at 48 kHz; the sequence number tells a receiver which packets were lost,
// so that it can conceal them.

#include "AudioFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace tonvia::wire::opus
{
constexpr std::size_t headerSize = 16;
constexpr std::uint8_t magic[4] = { 'T', 'N', 'V', 'O' };

// An Opus packet is at most 1275 bytes per frame; a packet may hold up to 120 ms of frames.
constexpr std::size_t maxPacketBytes = 6 * 1275;
constexpr std::uint16_t maxSamplesPerPacket = 5760;   // 120 ms at 48 kHz

struct FrameHeader
{
    std::uint32_t streamId = 0;
    std::uint16_t channels = 0;
    std::uint16_t samples = 0;
    std::uint32_t sequence = 0;
};

inline bool hasMagic (const std::uint8_t* data, std::size_t size) noexcept { return size >= headerSize && std::memcmp (data, magic, sizeof (magic)) == 0; }

// The first 12 bytes are laid out as a float frame's, under the other magic.
inline void writeHeader (std::uint8_t* dst, const FrameHeader& h) noexcept
{
    wire::writeHeader (dst, { h.streamId, h.channels, h.samples });
    std::memcpy (dst, magic, sizeof (magic));

    for (int i = 0; i < 4; ++i)
        dst[12 + i] = std::uint8_t (h.sequence >> (8 * i));
}

// A well-formed compressed frame: the magic, one or two channels, a sample count Opus can
// produce, and a packet of a size Opus can have. The packet itself is the decoder's to judge.
inline std::optional<FrameHeader> parseFrame (const std::uint8_t* data, std::size_t size) noexcept
{
    if (! hasMagic (data, size))
        return std::nullopt;

    const auto common = wire::readHeader (data);
    const FrameHeader header { common.streamId, common.channels, common.samples, readU32 (data + 12) };
    const auto packetBytes = size - headerSize;

    if (header.channels < 1 || header.channels > 2 || header.samples == 0 || header.samples > maxSamplesPerPacket || packetBytes == 0
        || packetBytes > maxPacketBytes)
        return std::nullopt;

    return header;
}

} // namespace tonvia::wire::opus
