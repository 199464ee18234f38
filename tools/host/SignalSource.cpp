/*
 * Builds reproducible test buffers by name: a half-scale sine at 440 Hz on channel 0 and 660 Hz on
 * every other channel, a repeating integer ramp, or full-scale noise. Any name other than sine or
 * ramp gives noise, so callers check isKnown first.
 */
#include "SignalSource.h"

namespace SignalSource
{
bool isKnown (const juce::String& name) { return name == "sine" || name == "ramp" || name == "noise"; }

juce::AudioBuffer<float> make (const juce::String& name, int numChannels, int numSamples, double sampleRate)
{
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    // The fixed seed repeats the noise on every run; the channels draw from one generator in turn,
    // so each channel's noise differs.
    juce::Random random (0x70a1);

    for (int c = 0; c < numChannels; ++c)
    {
        auto* out = buffer.getWritePointer (c);
        const double frequency = c == 0 ? 440.0 : 660.0;

        for (int i = 0; i < numSamples; ++i)
        {
            if (name == "sine")
                out[i] = (float) (0.5 * std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate));
            else if (name == "ramp")
                out[i] = (float) ((i * 7 + c * 3) % 65536) / 32768.0f - 1.0f;
            else
                out[i] = random.nextFloat() * 2.0f - 1.0f;
        }
    }

    return buffer;
}
} // namespace SignalSource
