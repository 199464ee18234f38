#include "ReceivePlayer.h"

#include <algorithm>
#include <cmath>

namespace tonvia::receive
{
namespace
{
constexpr int maxFade = 1024;

// A raised-cosine ramp from 0 to 1 over `length` frames, at frame `index`.
float rampUp (int index, int length) noexcept
{
    const double x = (index + 0.5) / length;
    return (float) (0.5 - 0.5 * std::cos (M_PI * x));
}
} // namespace

ReceivePlayer::ReceivePlayer()
    : resampler (maxChunk, maxRatio * (1.0 + 2 * maxCorrection)), chunkLeft ((size_t) maxChunk), chunkRight ((size_t) maxChunk), historyLeft ((size_t) maxFade),
      historyRight ((size_t) maxFade), spliceLeft ((size_t) 2 * maxFade), spliceRight ((size_t) 2 * maxFade)
{
    newStream (0);
}

void ReceivePlayer::interrupt() noexcept
{
    if (state == State::playing)
        concealAt = 0;

    state = State::buffering;
    afterUnderrun = false;
    statistics.playing.store (false, std::memory_order_relaxed);
}

void ReceivePlayer::newStream (std::uint64_t framesBefore, bool linkStart) noexcept
{
    interrupt();

    if (linkStart)
        playedOnThisLink = false;

    freshStream = ! playedOnThisLink;
    fadeInLeft = 0;
    resampler.reset();
    arrivals.reset();
    readPoint = firstFrame = (double) framesBefore;
    lastArrived = framesBefore;
    drift.reset();
    driftInUse = false;
    guessCushionMs = initialCushionMs;
    gapCushionMs = 0;
    audioBack = false;
    statistics.driftPpm.store (0, std::memory_order_relaxed);
    statistics.ratio.store (1.0, std::memory_order_relaxed);
}

//==============================================================================
double ReceivePlayer::nominalRatioFor (double outputRate, double streamRate) noexcept
{
    const double ratio = streamRate > 0 ? streamRate / outputRate : 1.0;

    // Beyond what the resampler is made for: played unconverted.
    return ratio > maxRatio || ratio < 1.0 / 64 ? 1.0 : ratio;
}

ReceivePlayer::Plan ReceivePlayer::plan (double outputRate, double streamRate, int numSamples, int streamFrameSize) const noexcept
{
    Plan p;
    p.nominalRatio = nominalRatioFor (outputRate, streamRate);

    p.streamRate = outputRate * p.nominalRatio;
    p.stretch = std::max (1.0, p.nominalRatio);
    p.needed = numSamples * p.nominalRatio;
    p.block = std::max (p.needed, (double) streamFrameSize);

    p.cushionMs = std::max ({ arrivals.quantileMilliseconds (lateQuantile), guessCushionMs, gapCushionMs });
    const double reach = SincResampler::halfLength * p.stretch + 1.0;
    p.floor = p.needed + reach + std::max (0, streamFrameSize) + p.cushionMs * p.streamRate / 1000.0;

    const bool calm = lastSeconds - troubleAt >= calmSeconds;
    p.tolerance = calm ? p.block / 8 : std::max (2 * p.block, startToleranceMs * p.streamRate / 1000.0);

    // Whatever the link did, the band must fit in the ring, or nothing would ever start.
    const double room = 0.75 * capacityFrames;
    p.floor = std::min (p.floor, room / 2);
    p.tolerance = std::min (p.tolerance, room - p.floor);
    return p;
}

void ReceivePlayer::takeArrivals (FrameSource& source, double rate) noexcept
{
    FrameSource::Arrival a;

    while (source.nextArrival (a))
    {
        if ((double) a.frames <= firstFrame)
            continue;   // before this stream began

        lastArrived = a.frames;

        // After a silence longer than the line remembers, the line starts again from this arrival:
        // the drift measured against the old one no longer joins up.
        if (! arrivals.arrival ((double) a.frames, a.seconds, rate))
            drift.reset();

        // A stall the gap's cushion rode out shows that it is still needed.
        if (gapCushionMs > 0 && arrivals.lastLatenessMs() >= 0.5 * gapCushionMs)
            gapNeededAt = a.seconds;

        if (afterUnderrun && ! audioBack)
        {
            audioBack = true;

            // The longer the audio stayed away, the bigger the cushion it showed was needed; a
            // stream that stopped altogether says nothing about the link.
            const double dry = a.seconds - dryFrom;

            if (dry <= longestJitterGapSeconds)
                gapCushionMs = std::max (gapCushionMs, std::min (maxCushionMs, gapMargin * (cushionAtUnderrunMs + 1000.0 * dry)));
        }
    }
}

double ReceivePlayer::onTimeFill (double seconds, double rate) const noexcept
{
    const double reading = readPoint - resampler.framesAhead();

    if (! arrivals.hasLine())
        return (double) lastArrived - reading;

    return arrivals.lineAt (seconds, rate) - reading;
}

bool ReceivePlayer::render (FrameSource& source, float* const* outputs, int numChannels, int numSamples, double seconds, double outputRate, double streamRate,
                            int streamFrameSize) noexcept
{
    if (numChannels < 1)
        return false;

    if (numSamples <= 0)
        return true;

    if (outputRate <= 0)
        outputRate = 48000.0;

    fadeLength = std::clamp ((int) std::lround (fadeMilliseconds * outputRate / 1000.0), 16, maxFade);
    capacityFrames = source.capacityFrames();
    const double sinceLast = seconds - lastSeconds;
    const double elapsed = std::clamp (sinceLast, 0.0, 1.0);
    lastSeconds = seconds;

    // The host paused its callbacks (or its transport): the frames asked for no longer say how
    // far our clock went, so the drift is measured afresh.
    if (sinceLast > std::max (0.1, 4.0 * numSamples / outputRate))
        drift.reset();

    // The arrivals first; the plan is made once they are in and the cushions have shrunk.
    const double nominalRatio = nominalRatioFor (outputRate, streamRate);
    const double rate = outputRate * nominalRatio;
    takeArrivals (source, rate);

    if (arrivals.hasLine())
        drift.update (numSamples * nominalRatio, arrivals.lineAt (seconds, rate), rate);

    if (state == State::playing)
    {
        const double calmFor = lastSeconds - troubleAt;

        if (calmFor >= calmSeconds)
            guessCushionMs = std::max (0.0, guessCushionMs - cushionShrinkMsPerSecond * elapsed);

        if (calmFor >= gapMemorySeconds && lastSeconds - gapNeededAt >= gapMemorySeconds)
            gapCushionMs = std::max (0.0, gapCushionMs - cushionShrinkMsPerSecond * elapsed);
    }

    auto p = plan (outputRate, streamRate, numSamples, streamFrameSize);

    if (state == State::buffering)
    {
        // Not before what played has faded out, and not before the floor is held.
        const double held = source.framesHeld() + resampler.framesAhead();

        if (concealAt >= 0 || held < p.floor)
        {
            publish (p, held);
            return concealOrSilence (outputs, numChannels, numSamples);
        }

        start (source, p, seconds);
        p = plan (outputRate, streamRate, numSamples, streamFrameSize);   // the band of a start
    }

    // The fill the corrections follow: as if on time, and smoothed over a fraction of a second,
    // so that messages that come two at a time, or a brief burst, move nothing.
    smoothedFill += (onTimeFill (seconds, p.streamRate) - smoothedFill) * std::min (1.0, elapsed / fillSmoothingSeconds);
    double fill = smoothedFill;

    // Audio far beyond the band (held up behind a stall, and played late since): drop it.
    if (fill - (p.floor + p.tolerance) > dropBeyondMs * p.streamRate / 1000.0)
    {
        const int excess = (int) (fill - (p.floor + p.tolerance / 2));
        const int available = source.framesHeld() - (int) std::ceil (p.needed + p.block) - 2 * fadeLength;
        const int frames = std::min (excess, available);

        if (frames > fadeLength)
        {
            dropExcess (source, frames);
            fill -= frames;
            smoothedFill -= frames;
        }
    }

    const double ratio = chooseRatio (p, fill, numSamples);
    publish (p, fill);

    if (source.framesHeld() < resampler.inputNeeded (numSamples, ratio, p.stretch))
    {
        underrun (p.cushionMs);
        return concealOrSilence (outputs, numChannels, numSamples);
    }

    playBlock (source, outputs, numChannels, numSamples, ratio, p.stretch);
    return true;
}

void ReceivePlayer::start (FrameSource& source, const Plan& p, double seconds) noexcept
{
    // A backlog after an underrun (audio that piled up behind a stall) is stale: start near the
    // floor. A new stream starts from its first frame; what it has too much is dropped as it plays.
    const int held = source.framesHeld();
    const double backlog = held + resampler.framesAhead() - (p.floor + p.tolerance);

    if (! freshStream && backlog > p.block)
    {
        const int skip = std::min (held, (int) (backlog + p.tolerance / 2));
        source.skipFrames (skip);
        readPoint += skip;
    }

    state = State::playing;
    statistics.playing.store (true, std::memory_order_relaxed);
    fadeInLeft = freshStream ? 0 : fadeLength;
    freshStream = false;
    playedOnThisLink = true;

    afterUnderrun = false;
    troubleAt = seconds;
    smoothedFill = onTimeFill (seconds, p.streamRate);
}

double ReceivePlayer::chooseRatio (const Plan& p, double fill, int numSamples) noexcept
{
    // How far the fill lies outside its band (within a frame of it counts as inside).
    const double top = p.floor + p.tolerance;
    double outside = fill < p.floor ? fill - p.floor : (fill > top ? fill - top : 0.0);

    if (std::abs (outside) < 1.0)
        outside = 0.0;

    driftInUse = driftInUse || outside != 0.0;

    const double gain = maxCorrection / (fullCorrectionMs * p.streamRate / 1000.0);
    const double correction = std::clamp (outside * gain, -maxCorrection, maxCorrection);

    // Below a part per million the drift is noise, not a clock: keep the ratio exactly nominal.
    const double measured = driftInUse ? std::clamp (drift.drift(), -maxDrift, maxDrift) : 0.0;
    const double used = std::abs (measured) < 1.0e-6 ? 0.0 : measured;
    double ratio = p.nominalRatio * (1.0 + used) * (1.0 + correction);

    if (ratio == 1.0 && resampler.fraction() != 0.0)
        ratio = resampler.nearestWholeFrameAfter (numSamples) / numSamples;   // back onto a whole frame

    return ratio;
}

void ReceivePlayer::playBlock (FrameSource& source, float* const* outputs, int numChannels, int numSamples, double ratio, double stretch) noexcept
{
    const bool fadingIn = fadeInLeft > 0;

    for (int offset = 0; offset < numSamples; offset += maxChunk)
    {
        const int frames = std::min (maxChunk, numSamples - offset);
        const int need = std::min (resampler.inputNeeded (frames, ratio, stretch), resampler.spaceForInput());

        if (need > 0)
        {
            source.readFrames (resampler.leftInput(), resampler.rightInput(), need);
            resampler.commitInput (need);
            readPoint += need;
        }

        resampler.render (chunkLeft.data(), chunkRight.data(), frames, ratio, stretch);

        for (int i = 0; fadeInLeft > 0 && i < frames; ++i, --fadeInLeft)
        {
            const float gain = rampUp (fadeLength - fadeInLeft, fadeLength);
            chunkLeft[(size_t) i] *= gain;
            chunkRight[(size_t) i] *= gain;
        }

        writeOut (outputs, numChannels, offset, frames);
        remember (frames);
    }

    // A block meant to land on a whole frame lands there exactly, whatever the rounding.
    resampler.snapToWholeFrame (1.0e-7);
    concealAt = -1;
    statistics.ratio.store (ratio, std::memory_order_relaxed);

    if (! fadingIn)
        statistics.blocksPlayed.fetch_add (1, std::memory_order_relaxed);
}

void ReceivePlayer::underrun (double cushionMs) noexcept
{
    state = State::buffering;
    statistics.playing.store (false, std::memory_order_relaxed);
    statistics.dropouts.fetch_add (1, std::memory_order_relaxed);
    afterUnderrun = true;
    audioBack = false;
    dryFrom = troubleAt = lastSeconds;
    cushionAtUnderrunMs = cushionMs;
    concealAt = 0;
}

void ReceivePlayer::dropExcess (FrameSource& source, int frames) noexcept
{
    // Splice: the next fadeLength frames cross-fade into the fadeLength frames that follow the
    // dropped ones, and the stream goes on from there. The splice joins the input behind what the
    // resampler already holds, so it plays a little later, at the same ratio.
    const int n = std::min (fadeLength, resampler.spaceForInput());
    float* aLeft = spliceLeft.data();
    float* aRight = spliceRight.data();
    float* bLeft = spliceLeft.data() + maxFade;
    float* bRight = spliceRight.data() + maxFade;

    source.readFrames (aLeft, aRight, n);
    source.skipFrames (frames - n);
    source.readFrames (bLeft, bRight, n);
    readPoint += frames + n;

    float* intoLeft = resampler.leftInput();
    float* intoRight = resampler.rightInput();

    for (int i = 0; i < n; ++i)
    {
        const float in = rampUp (i, n), out = 1.0f - in;
        intoLeft[i] = aLeft[i] * out + bLeft[i] * in;
        intoRight[i] = aRight[i] * out + bRight[i] * in;
    }

    resampler.commitInput (n);
    statistics.drops.fetch_add (1, std::memory_order_relaxed);
}

bool ReceivePlayer::concealOrSilence (float* const* outputs, int numChannels, int numSamples) noexcept
{
    if (concealAt < 0)
        return false;

    // The last frames played, mirrored in time and faded out: no step, and no click.
    for (int written = 0; written < numSamples;)
    {
        const int frames = std::min (maxChunk, numSamples - written);

        for (int i = 0; i < frames; ++i)
        {
            if (concealAt >= 0 && concealAt < fadeLength)
            {
                const auto from = (size_t) ((historyEnd - 1 - concealAt + maxFade) % maxFade);
                const float gain = 1.0f - rampUp (concealAt, fadeLength);
                chunkLeft[(size_t) i] = historyLeft[from] * gain;
                chunkRight[(size_t) i] = historyRight[from] * gain;
                ++concealAt;
            }
            else
            {
                chunkLeft[(size_t) i] = chunkRight[(size_t) i] = 0.0f;
            }
        }

        writeOut (outputs, numChannels, written, frames);
        written += frames;
    }

    if (concealAt >= fadeLength)
    {
        concealAt = -1;
        std::fill (historyLeft.begin(), historyLeft.end(), 0.0f);
        std::fill (historyRight.begin(), historyRight.end(), 0.0f);
    }

    return true;
}

void ReceivePlayer::writeOut (float* const* outputs, int numChannels, int offset, int frames) noexcept
{
    if (numChannels == 1)
    {
        // Mono: the average of both sides; a mono stream (both sides equal) passes unchanged.
        float* out = outputs[0] + offset;

        for (int i = 0; i < frames; ++i)
        {
            const float l = chunkLeft[(size_t) i], r = chunkRight[(size_t) i];
            out[i] = l == r ? l : 0.5f * (l + r);
        }

        return;
    }

    std::copy_n (chunkLeft.data(), frames, outputs[0] + offset);
    std::copy_n (chunkRight.data(), frames, outputs[1] + offset);

    for (int c = 2; c < numChannels; ++c)
        std::fill_n (outputs[c] + offset, frames, 0.0f);
}

void ReceivePlayer::remember (int frames) noexcept
{
    // The last frames played, in a ring ending just before historyEnd.
    const int keep = std::min (frames, maxFade);

    for (int i = frames - keep; i < frames; ++i)
    {
        historyLeft[(size_t) historyEnd] = chunkLeft[(size_t) i];
        historyRight[(size_t) historyEnd] = chunkRight[(size_t) i];
        historyEnd = (historyEnd + 1) % maxFade;
    }
}

void ReceivePlayer::publish (const Plan& p, double fill) noexcept
{
    const double toMs = 1000.0 / p.streamRate;
    statistics.delayMs.store ((float) (fill * toMs), std::memory_order_relaxed);
    statistics.targetMs.store ((float) ((p.floor + p.tolerance / 2) * toMs), std::memory_order_relaxed);
    statistics.driftPpm.store ((float) (drift.drift() * 1.0e6), std::memory_order_relaxed);
}

} // namespace tonvia::receive
