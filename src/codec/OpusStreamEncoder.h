#pragma once

// Turns a stream of interleaved float blocks of any length into Opus packets of a fixed frame
// length. Made (and its settings changed) off the real-time path; pushing blocks allocates
// nothing, takes no lock and makes no system call: the encoder's state and every buffer are
// sized when it is made.

#include "OpusSettings.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct OpusEncoder;

namespace tonvia::codec
{
class OpusStreamEncoder
{
public:
    // `channels` is 1 or 2; throws std::invalid_argument for anything else or invalid settings.
    OpusStreamEncoder (int channels, const OpusSettings& settings);
    ~OpusStreamEncoder();

    OpusStreamEncoder (const OpusStreamEncoder&) = delete;
    OpusStreamEncoder& operator= (const OpusStreamEncoder&) = delete;

    // Feeds `samples` samples per channel, interleaved. For every whole frame gathered, encodes
    // it and calls onPacket (const std::uint8_t* packet, std::size_t bytes, int samplesPerChannel).
    // Returns false if the encoder failed (nothing is sent for that frame).
    template <typename OnPacket>
    bool push (const float* interleaved, int samples, OnPacket&& onPacket)
    {
        bool ok = true;

        while (samples > 0)
        {
            const int take = std::min (samples, frameSamples - gathered);
            std::copy (interleaved, interleaved + take * channels, pending.begin() + gathered * channels);
            gathered += take;
            interleaved += take * channels;
            samples -= take;

            if (gathered == frameSamples)
            {
                gathered = 0;
                const int bytes = encodePending();

                if (bytes > 0)
                    onPacket (packet.data(), (std::size_t) bytes, frameSamples);
                else
                    ok = false;
            }
        }

        return ok;
    }

    // Samples the decoded stream lags the input by, beyond the wait for a whole frame.
    int lookaheadSamples() const noexcept;

    int channelCount() const noexcept { return channels; }
    const OpusSettings& settings() const noexcept { return current; }

    // Forgets what was gathered and the encoder's history, as for a new stream.
    void reset() noexcept;

    // Takes other settings (valid ones: false, and nothing changes, otherwise) for the frames
    // from the next one on; what was gathered is let go. Allocates nothing: for the audio thread.
    bool changeSettings (const OpusSettings& settings) noexcept;

private:
    int encodePending() noexcept;
    void applyBitRate() noexcept;

    int channels;
    OpusSettings current;
    int frameSamples;
    std::unique_ptr<std::uint8_t[]> state;
    OpusEncoder* encoder = nullptr;
    std::vector<float> pending;
    int gathered = 0;
    std::vector<std::uint8_t> packet;
};

} // namespace tonvia::codec
