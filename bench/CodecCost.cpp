// What compressing a stream costs and gives, at each Opus setting the window offers, beside
// float PCM:
//
//   tonvia_bench_codec [RUNS]     default: 5 runs of 20 s of audio each
//
// - the encoder's and the decoder's CPU per 512-sample stereo block (the median of the runs),
//   as a share of the block's 10.67 ms at 48 kHz;
// - bytes per second on the wire per stream: packets, their 16-byte frame headers and the
//   WebSocket header a relay puts before each;
// - the delay the codec adds: the wait for a whole frame plus the encoder's lookahead;
// - the signal-to-noise ratio after the codec (aligned by the lookahead) of a sine sweep, of a
//   chord with a slow swell, and of that chord over soft noise with drum-like noise bursts. A
//   waveform's SNR is harsh on noise: Opus keeps a noisy band's energy, not its waveform, so the
//   last figure says little of how it sounds and much of how little of a noise's shape survives.

#include "OpusFrame.h"
#include "codec/OpusStreamDecoder.h"
#include "codec/OpusStreamEncoder.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

namespace
{
using tonvia::codec::OpusSettings;
using tonvia::codec::OpusStreamDecoder;
using tonvia::codec::OpusStreamEncoder;

constexpr int rate = 48000, block = 512, channels = 2;
constexpr double blockSeconds = (double) block / rate;

double threadSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
}

std::vector<float> sweep (int samples)
{
    std::vector<float> out ((std::size_t) (samples * channels));
    const double from = 20.0, to = 20000.0, seconds = (double) samples / rate, k = std::log (to / from);

    for (int i = 0; i < samples; ++i)
    {
        const double t = (double) i / rate;
        const auto v = (float) (0.5 * std::sin (2.0 * std::numbers::pi * from * seconds / k * (std::exp (t / seconds * k) - 1.0)));
        out[(std::size_t) (i * 2)] = out[(std::size_t) (i * 2 + 1)] = v;
    }

    return out;
}

// A chord (A minor, each note with a few harmonics) swelling over two seconds, different in each
// channel; `withNoise` lays it over soft noise, with a drum-like noise burst every half second.
std::vector<float> musicLike (int samples, bool withNoise)
{
    std::vector<float> out ((std::size_t) (samples * channels));
    std::mt19937 random (7);
    std::normal_distribution<float> noise (0.0f, 1.0f);
    const double notes[] = { 220.0, 261.63, 329.63, 440.0 };

    for (int i = 0; i < samples; ++i)
    {
        const double t = (double) i / rate;
        const double swell = 0.6 + 0.4 * std::sin (2.0 * std::numbers::pi * 0.5 * t);
        const double sinceHit = std::fmod (t, 0.5);
        const double hit = std::exp (-sinceHit / 0.02);

        for (int c = 0; c < channels; ++c)
        {
            double v = 0;

            for (int n = 0; n < 4; ++n)
                for (int h = 1; h <= 4; ++h)
                    v += 0.04 / h * std::sin (2.0 * std::numbers::pi * notes[n] * h * t * (1.0 + 0.001 * c) + n);

            v *= swell;

            if (withNoise)
                v += 0.01 * noise (random) + 0.25 * hit * noise (random);

            out[(std::size_t) (i * 2 + c)] = (float) v;
        }
    }

    return out;
}

struct Pass
{
    double encodeSeconds = 0, decodeSeconds = 0;
    std::size_t packets = 0, packetBytes = 0;
    std::vector<float> decoded;
};

Pass runThrough (const OpusSettings& settings, const std::vector<float>& input)
{
    OpusStreamEncoder encoder (channels, settings);
    OpusStreamDecoder decoder (channels);
    Pass pass;
    pass.decoded.reserve (input.size());
    std::vector<float> out (5760 * channels);
    std::vector<std::vector<std::uint8_t>> packets;
    const int total = (int) input.size() / channels;

    // Encoding and decoding timed apart, each over the whole signal.
    auto started = threadSeconds();

    for (int at = 0; at + block <= total; at += block)
        encoder.push (input.data() + at * channels, block, [&] (const std::uint8_t* p, std::size_t n, int) { packets.emplace_back (p, p + n); });

    pass.encodeSeconds = threadSeconds() - started;
    started = threadSeconds();

    for (const auto& p : packets)
    {
        const int n = decoder.decode (p.data(), p.size(), out.data(), 5760);
        pass.decoded.insert (pass.decoded.end(), out.begin(), out.begin() + std::max (0, n) * channels);
    }

    pass.decodeSeconds = threadSeconds() - started;
    pass.packets = packets.size();

    for (const auto& p : packets)
        pass.packetBytes += p.size();

    return pass;
}

// Signal to noise in dB of `decoded` against `input`, `lag` samples late, past the first second.
double snrDb (const std::vector<float>& input, const std::vector<float>& decoded, int lag)
{
    double signal = 0, noise = 0;
    const std::size_t from = (std::size_t) rate * channels;

    for (std::size_t i = from; i + (std::size_t) (lag * channels) < decoded.size(); ++i)
    {
        const double x = input[i], y = decoded[i + (std::size_t) (lag * channels)];
        signal += x * x;
        noise += (x - y) * (x - y);
    }

    return 10.0 * std::log10 (signal / std::max (noise, 1e-30));
}

double medianOf (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int main (int argc, char* argv[])
{
    const int runs = argc > 1 ? std::max (1, std::atoi (argv[1])) : 5;
    const int seconds = 20;
    const auto swept = sweep (seconds * rate);
    const auto chord = musicLike (seconds * rate, false);
    const auto music = musicLike (seconds * rate, true);
    const double blocks = (double) (seconds * rate / block);

    // A relay's header before each message: 2 bytes up to 125 payload bytes, 4 up to 65535.
    const auto webSocketHeader = [] (std::size_t payload) { return payload < 126 ? 2.0 : 4.0; };
    const double pcmFrame = (double) tonvia::wire::frameSize (2, block);
    std::printf ("%-22s %12s %12s %14s %12s %10s %10s %10s %13s\n", "", "encode/block", "decode/block", "of the block", "wire Mbit/s", "delay ms", "SNR sweep",
                 "SNR chord", "SNR + noise");
    std::printf ("%-22s %12s %12s %14s %12.3f %10.2f %10s %10s %13s\n", "float PCM", "-", "-", "-",
                 (pcmFrame + webSocketHeader ((std::size_t) pcmFrame)) * 8.0 / blockSeconds / 1.0e6, 0.0, "exact", "exact", "exact");

    const OpusSettings settings[] = { { 160000, 240 }, { 160000, 120 }, { 160000, 480 }, { 64000, 240 },
                                      { 96000, 240 },  { 128000, 240 }, { 256000, 240 }, { 64000, 120 } };

    for (const auto& s : settings)
    {
        std::vector<double> encodeMicros, decodeMicros;
        Pass last;

        for (int r = 0; r < runs; ++r)
        {
            last = runThrough (s, music);
            encodeMicros.push_back (last.encodeSeconds / blocks * 1.0e6);
            decodeMicros.push_back (last.decodeSeconds / blocks * 1.0e6);
        }

        const int lookahead = OpusStreamEncoder (channels, s).lookaheadSamples();
        const double perPacket = (double) last.packetBytes / (double) last.packets + (double) tonvia::wire::opus::headerSize;
        const double wireBitsPerSecond = (perPacket + webSocketHeader ((std::size_t) perPacket)) * 8.0 * rate / s.frameSamples;
        const double delayMs = 1000.0 * (s.frameSamples + lookahead) / rate;
        const auto sweptPass = runThrough (s, swept);
        const auto chordPass = runThrough (s, chord);
        const double e = medianOf (encodeMicros), d = medianOf (decodeMicros);

        char name[64];
        std::snprintf (name, sizeof (name), "Opus %3d kbit/s %4.1f ms", s.bitsPerSecond / 1000, 1000.0 * s.frameSamples / rate);
        std::printf ("%-22s %9.1f µs %9.1f µs %13.2f%% %12.3f %10.2f %7.1f dB %7.1f dB %10.1f dB\n", name, e, d, 100.0 * (e + d) * 1.0e-6 / blockSeconds,
                     wireBitsPerSecond / 1.0e6, delayMs, snrDb (swept, sweptPass.decoded, lookahead), snrDb (chord, chordPass.decoded, lookahead),
                     snrDb (music, last.decoded, lookahead));
        std::fflush (stdout);
    }

    return 0;
}
