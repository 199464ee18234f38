#pragma once

// Looking at audio a test has heard.

#include <algorithm>
#include <cmath>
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
} // namespace testing_support
