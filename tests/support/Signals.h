#pragma once

// Looking at audio a test has heard.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace testing_support
{
// The largest change from one sample to the next: a click shows as a step far larger than the
// signal's own.
inline float largestStep (const std::vector<float>& samples)
{
    float largest = 0;

    for (size_t i = 1; i < samples.size(); ++i)
        largest = std::max (largest, std::abs (samples[i] - samples[i - 1]));

    return largest;
}
// `samples` samples of a sine at 48 kHz, the same in each of `channels` interleaved channels.
inline std::vector<float> interleavedSine (double hz, double amplitude, int samples, int channels, int firstSample = 0)
{
    std::vector<float> out ((std::size_t) (samples * channels));

    for (int i = 0; i < samples; ++i)
        for (int c = 0; c < channels; ++c)
            out[(std::size_t) (i * channels + c)] = (float) (amplitude * std::sin (2.0 * std::numbers::pi * hz * (firstSample + i) / 48000.0));

    return out;
}

// The root mean square of `count` samples taken every `stride` values from `first`.
inline double rmsOf (const float* first, int count, int stride = 1)
{
    double sum = 0;

    for (int i = 0; i < count; ++i)
        sum += (double) first[i * stride] * first[i * stride];

    return std::sqrt (sum / count);
}

// How often `count` samples taken every `stride` values from `first` cross zero going up.
inline int upwardZeroCrossings (const float* first, int count, int stride = 1)
{
    int crossings = 0;

    for (int i = 1; i < count; ++i)
        crossings += first[(i - 1) * stride] < 0.0f && first[i * stride] >= 0.0f ? 1 : 0;

    return crossings;
}
} // namespace testing_support
