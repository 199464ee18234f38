#include "SincResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tonvia::receive
{
namespace
{
constexpr int H = SincResampler::halfLength;
constexpr int P = SincResampler::phases;
constexpr int taps = 2 * H;
constexpr double kaiserBeta = 8.0;   // about 80 dB of stopband

// Below the output's Nyquist frequency by this much when the kernel is stretched, so that the
// transition band lies under it rather than across it.
constexpr double antiAliasMargin = 0.95;

double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;

    for (int k = 1; k < 50; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;

        if (term < 1.0e-12 * sum)
            break;
    }

    return sum;
}

// The prototype: an interpolating sinc (cutoff at the input's Nyquist frequency) under a
// Kaiser window H input frames wide on each side.
double prototype (double x)
{
    if (std::abs (x) >= (double) H)
        return 0.0;

    const double r = x / (double) H;
    const double window = besselI0 (kaiserBeta * std::sqrt (1.0 - r * r)) / besselI0 (kaiserBeta);
    const double sinc = x == 0.0 ? 1.0 : std::sin (M_PI * x) / (M_PI * x);
    return sinc * window;
}

struct Tables
{
    // rows[phase][tap]: the weights for a read position `phase / P` past a whole frame, tap j
    // standing for the input frame `whole - H + 1 + j`. Each row sums to 1, so a constant
    // passes unchanged. P + 1 rows, so that the row after the last phase exists.
    std::vector<float> rows;

    // The prototype sampled P times per input frame over [-H, H], for stretched kernels.
    std::vector<float> flat;

    Tables() : rows ((size_t) (P + 1) * taps), flat ((size_t) (2 * H * P + 2))
    {
        for (int phase = 0; phase <= P; ++phase)
        {
            double weights[taps], sum = 0.0;

            for (int j = 0; j < taps; ++j)
                sum += weights[j] = prototype ((double) (j - H + 1) - (double) phase / P);

            for (int j = 0; j < taps; ++j)
                rows[(size_t) (phase * taps + j)] = (float) (weights[j] / sum);
        }

        for (size_t m = 0; m < flat.size(); ++m)
            flat[m] = (float) prototype ((double) m / P - H);
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// Input frames a kernel of this stretch reaches on each side of the read position.
int reachFor (double stretch) { return stretch <= 1.0 ? H : (int) std::ceil (H * stretch / antiAliasMargin); }
} // namespace

SincResampler::SincResampler (int maxOutputFrames, double maxRatio)
{
    tables();   // built here, on the constructing thread, never on the audio thread

    const int reach = reachFor (maxStretch);
    capacity = 2 * reach + 4 + (int) std::ceil (maxOutputFrames * maxRatio) * 2;
    left.assign ((size_t) capacity, 0.0f);
    right.assign ((size_t) capacity, 0.0f);
    stretchedRows.assign ((size_t) (P + 1) * (size_t) (2 * reach), 0.0f);
    reset();
}

int SincResampler::historyFrames() const noexcept { return reachFor (maxStretch) + 1; }

void SincResampler::reset() noexcept
{
    std::fill (left.begin(), left.end(), 0.0f);
    std::fill (right.begin(), right.end(), 0.0f);
    position = historyFrames();
    end = historyFrames();
}

double SincResampler::fraction() const noexcept { return position - std::floor (position); }

void SincResampler::snapToWholeFrame (double tolerance) noexcept
{
    const double nearest = std::round (position);

    if (std::abs (position - nearest) <= tolerance)
        position = nearest;
}

double SincResampler::nearestWholeFrameAfter (int frames) const noexcept { return std::round (position + frames) - position; }

int SincResampler::inputNeeded (int outputFrames, double ratio, double stretch) const noexcept
{
    if (outputFrames <= 0)
        return 0;

    const double last = position + (outputFrames - 1) * ratio;
    const bool wholeFramesOnly = ratio == 1.0 && position == std::floor (position);

    // At whole frames the output is the frame itself; elsewhere the kernel reaches ahead.
    const double needEnd = wholeFramesOnly ? last + 1.0 : std::floor (last) + 1.0 + reachFor (stretch);
    return std::max (0, (int) std::ceil (needEnd) - end);
}

void SincResampler::buildStretchedRows (double stretch) noexcept
{
    // The prototype widened by `stretch` (its cutoff lowered below the output's Nyquist
    // frequency), in polyphase rows like the unstretched table, each normalised.
    const auto& flat = tables().flat;
    const int reach = reachFor (stretch);
    const int count = 2 * reach;
    const double scale = antiAliasMargin / stretch;

    for (int phase = 0; phase <= P; ++phase)
    {
        float* row = stretchedRows.data() + (size_t) phase * (size_t) count;
        double sum = 0.0;

        for (int j = 0; j < count; ++j)
        {
            const double tablePosition = (((double) (j - reach + 1) - (double) phase / P) * scale + H) * P;
            double w = 0.0;

            if (tablePosition > 0.0 && tablePosition < 2.0 * H * P)
            {
                const auto m = (size_t) tablePosition;
                w = flat[m] + (tablePosition - (double) m) * (flat[m + 1] - flat[m]);
            }

            row[j] = (float) w;
            sum += w;
        }

        for (int j = 0; j < count; ++j)
            row[j] = (float) (row[j] / sum);
    }

    builtStretch = stretch;
}

void SincResampler::render (float* outLeft, float* outRight, int frames, double ratio, double stretch) noexcept
{
    stretch = std::clamp (stretch, 1.0, maxStretch);
    const bool stretched = stretch > 1.0;

    if (stretched && stretch != builtStretch)
        buildStretchedRows (stretch);

    const int reach = stretched ? reachFor (stretch) : H;
    const int count = 2 * reach;
    const float* rows = stretched ? stretchedRows.data() : tables().rows.data();
    const double start = position;

    for (int i = 0; i < frames; ++i)
    {
        const double p = start + i * ratio;
        const int whole = (int) p;
        const double frac = p - whole;

        if (frac == 0.0 && ! stretched)
        {
            // On a whole frame the interpolating kernel is the frame itself.
            outLeft[i] = left[(size_t) whole];
            outRight[i] = right[(size_t) whole];
            continue;
        }

        // Weights between two neighbouring table rows, then one dot product per channel.
        const double rowPosition = frac * P;
        const int row = (int) rowPosition;
        const float mix = (float) (rowPosition - row);
        const float* a = rows + (size_t) row * (size_t) count;
        const float* b = a + count;
        const float* l = left.data() + whole - reach + 1;
        const float* r = right.data() + whole - reach + 1;
        float sumLeft = 0.0f, sumRight = 0.0f;

        for (int j = 0; j < count; ++j)
        {
            const float w = a[j] + mix * (b[j] - a[j]);
            sumLeft += w * l[j];
            sumRight += w * r[j];
        }

        outLeft[i] = sumLeft;
        outRight[i] = sumRight;
    }

    position = start + frames * ratio;
    compact();
}

void SincResampler::compact() noexcept
{
    // Keep the history the widest kernel reaches back to; move it and what follows to the front.
    const int keepFrom = (int) std::floor (position) - historyFrames();

    if (keepFrom <= 0)
        return;

    const int kept = end - keepFrom;

    if (kept > 0)
    {
        std::memmove (left.data(), left.data() + keepFrom, sizeof (float) * (size_t) kept);
        std::memmove (right.data(), right.data() + keepFrom, sizeof (float) * (size_t) kept);
    }

    end = std::max (0, kept);
    position -= keepFrom;
}

} // namespace tonvia::receive
