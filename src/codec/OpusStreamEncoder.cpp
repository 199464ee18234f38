#include "OpusStreamEncoder.h"

#include <opus/opus.h>

#include <iterator>
#include <stdexcept>
#include <string>

namespace tonvia::codec
{
namespace
{
// The most one frame can take at 256 kbit/s and 10 ms is 320 bytes; Opus's own bound is 1275.
constexpr std::size_t packetCapacity = 1275;
} // namespace

OpusStreamEncoder::OpusStreamEncoder (int channelCount, const OpusSettings& settings)
    : channels (channelCount), current (settings), frameSamples (settings.frameSamples)
{
    if (channels != 1 && channels != 2)
        throw std::invalid_argument ("Opus streams have one or two channels, not " + std::to_string (channels));

    if (! settings.isValid())
        throw std::invalid_argument ("Opus settings out of range");

    // The state lives in memory of our own, so that nothing inside Opus allocates later.
    state = std::make_unique<std::uint8_t[]> ((std::size_t) opus_encoder_get_size (channels));
    encoder = reinterpret_cast<OpusEncoder*> (state.get());

    if (const int error = opus_encoder_init (encoder, opusSampleRate, channels, OPUS_APPLICATION_RESTRICTED_LOWDELAY); error != OPUS_OK)
        throw std::runtime_error (std::string ("Opus encoder: ") + opus_strerror (error));

    opus_encoder_ctl (encoder, OPUS_SET_VBR (0));   // a constant rate: a link's load does not swing with the music
    opus_encoder_ctl (encoder, OPUS_SET_SIGNAL (OPUS_SIGNAL_MUSIC));
    applyBitRate();

    // Room for the longest frame, so that a change of frame length needs no allocation.
    pending.resize ((std::size_t) (OpusSettings::frameChoices[std::size (OpusSettings::frameChoices) - 1] * channels));
    packet.resize (packetCapacity);
}

void OpusStreamEncoder::applyBitRate() noexcept
{
    // A mono stream gets half the stereo rate.
    opus_encoder_ctl (encoder, OPUS_SET_BITRATE (current.bitsPerSecond * channels / 2));
}

bool OpusStreamEncoder::changeSettings (const OpusSettings& settings) noexcept
{
    if (! settings.isValid())
        return false;

    if (settings == current)
        return true;

    current = settings;
    frameSamples = settings.frameSamples;
    gathered = 0;
    applyBitRate();
    return true;
}

OpusStreamEncoder::~OpusStreamEncoder() = default;

int OpusStreamEncoder::lookaheadSamples() const noexcept
{
    opus_int32 lookahead = 0;
    opus_encoder_ctl (encoder, OPUS_GET_LOOKAHEAD (&lookahead));
    return (int) lookahead;
}

void OpusStreamEncoder::reset() noexcept
{
    gathered = 0;
    opus_encoder_ctl (encoder, OPUS_RESET_STATE);
}

int OpusStreamEncoder::encodePending() noexcept { return opus_encode_float (encoder, pending.data(), frameSamples, packet.data(), (opus_int32) packet.size()); }

} // namespace tonvia::codec
