#pragma once

// How a sender compresses its stream: Opus in its restricted low-delay mode at 48 kHz.

namespace tonvia::codec
{
struct OpusSettings
{
    // Stereo bit rates the window offers; a mono stream gets half.
    static constexpr int minBitsPerSecond = 64000, maxBitsPerSecond = 256000, defaultBitsPerSecond = 160000;

    // Frames of 2.5, 5 or 10 ms at 48 kHz.
    static constexpr int frameChoices[] = { 120, 240, 480 };
    static constexpr int defaultFrameSamples = 240;

    int bitsPerSecond = defaultBitsPerSecond;
    int frameSamples = defaultFrameSamples;

    static constexpr bool takesBitRate (int bits) noexcept { return bits >= minBitsPerSecond && bits <= maxBitsPerSecond; }

    static constexpr bool takesFrameSamples (int samples) noexcept
    {
        for (const int choice : frameChoices)
            if (samples == choice)
                return true;

        return false;
    }

    bool isValid() const noexcept { return takesFrameSamples (frameSamples) && takesBitRate (bitsPerSecond); }

    bool operator== (const OpusSettings&) const = default;
};

constexpr int opusSampleRate = 48000;

} // namespace tonvia::codec
