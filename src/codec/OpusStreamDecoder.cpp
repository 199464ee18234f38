/*
 * Decodes Opus packets at 48 kHz with decoder state held in a buffer sized and initialised in the
 * constructor, so decoding and concealing need no later allocation. decode checks a packet's
 * length before decoding it, and conceal asks Opus to fill in audio for a lost packet. lostBefore
 * counts gaps in the packet numbers, and reset clears both the numbering and the codec's history.
 */
#include "OpusStreamDecoder.h"

#include "OpusSettings.h"

#include <opus/opus.h>

#include <stdexcept>
#include <string>

namespace tonvia::codec
{
OpusStreamDecoder::OpusStreamDecoder (int channelCount) : channels (channelCount)
{
    // The count is checked before sizing the state, since opus_decoder_get_size depends on it.
    if (channels != 1 && channels != 2)
        throw std::invalid_argument ("Opus streams have one or two channels, not " + std::to_string (channels));

    // The state lives in memory of our own, so that nothing inside Opus allocates later.
    state = std::make_unique<std::uint8_t[]> ((std::size_t) opus_decoder_get_size (channels));
    decoder = reinterpret_cast<OpusDecoder*> (state.get());

    if (const int error = opus_decoder_init (decoder, opusSampleRate, channels); error != OPUS_OK)
        throw std::runtime_error (std::string ("Opus decoder: ") + opus_strerror (error));
}

OpusStreamDecoder::~OpusStreamDecoder() = default;

int OpusStreamDecoder::decode (const std::uint8_t* packet, std::size_t bytes, float* out, int maxSamples) noexcept
{
    // Lengths above 0x7fffffff would not survive the cast to opus_int32.
    if (packet == nullptr || bytes == 0 || bytes > 0x7fffffff)
        return -1;

    // Asked first, so that a packet longer than the room is refused rather than cut.
    const int samples = opus_decoder_get_nb_samples (decoder, packet, (opus_int32) bytes);

    if (samples <= 0 || samples > maxSamples)
        return -1;

    const int decoded = opus_decode_float (decoder, packet, (opus_int32) bytes, out, maxSamples, 0);
    return decoded > 0 ? decoded : -1;
}

int OpusStreamDecoder::conceal (int samples, float* out, int maxSamples) noexcept
{
    // opusSampleRate / 400 is 120 samples (2.5 ms): 240 passes, 200 is refused.
    if (samples <= 0 || samples > maxSamples || samples % (opusSampleRate / 400) != 0)
        return -1;

    // A null packet asks Opus for concealment, and `samples`, not the room, sets how much.
    const int decoded = opus_decode_float (decoder, nullptr, 0, out, samples, 0);
    return decoded > 0 ? decoded : -1;
}

std::uint32_t OpusStreamDecoder::lostBefore (std::uint32_t sequence, std::uint32_t maxGap) noexcept
{
    // With expected 10, sequence 13 gives a gap of 3. Sequence 5 wraps to a huge gap above maxGap,
    // so it counts nothing and the numbering restarts from 6.
    const auto gap = sequence - expected;   // modulo 2^32: the counter may wrap
    const bool counts = seenAny && gap <= maxGap;
    seenAny = true;
    expected = sequence + 1;
    return counts ? gap : 0;
}

void OpusStreamDecoder::reset() noexcept
{
    seenAny = false;
    expected = 0;
    opus_decoder_ctl (decoder, OPUS_RESET_STATE);
}

} // namespace tonvia::codec
