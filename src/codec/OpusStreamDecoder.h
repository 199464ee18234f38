#pragma once

// Decodes a stream of Opus packets to interleaved float samples, and conceals packets that
// never came with Opus's own loss concealment. Made off the real-time path; decoding and
// concealing allocate nothing, take no lock and make no system call.

#include <cstddef>
#include <cstdint>
#include <memory>

struct OpusDecoder;

namespace tonvia::codec
{
class OpusStreamDecoder
{
public:
    // Output in `channels` channels (1 or 2), whatever the packets carry; throws
    // std::invalid_argument for another count.
    explicit OpusStreamDecoder (int channels);
    ~OpusStreamDecoder();

    OpusStreamDecoder (const OpusStreamDecoder&) = delete;
    OpusStreamDecoder& operator= (const OpusStreamDecoder&) = delete;

    // Decodes one packet into `out` (room for `maxSamples` samples per channel, interleaved).
    // Returns the samples per channel written, or -1 when the packet is not one Opus can decode
    // or does not fit.
    int decode (const std::uint8_t* packet, std::size_t bytes, float* out, int maxSamples) noexcept;

    // Fills `samples` samples per channel (a multiple of 2.5 ms, at most `maxSamples`) with
    // Opus's concealment of a lost packet, continuing what came before. Returns the samples per
    // channel written, or -1.
    int conceal (int samples, float* out, int maxSamples) noexcept;

    // How many packets went missing before the one numbered `sequence`, given the ones seen so
    // far (0 for the first). A number from before the last one, or a jump of more than
    // `maxGap`, starts afresh and counts no loss: the sender started again.
    std::uint32_t lostBefore (std::uint32_t sequence, std::uint32_t maxGap = 50) noexcept;

    int channelCount() const noexcept { return channels; }

    // Forgets the stream: the next packet is decoded as a new stream's first.
    void reset() noexcept;

private:
    int channels;
    std::unique_ptr<std::uint8_t[]> state;
    OpusDecoder* decoder = nullptr;
    bool seenAny = false;
    std::uint32_t expected = 0;
};

} // namespace tonvia::codec
