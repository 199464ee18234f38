// The Opus encoder and decoder a compressed stream goes through, and the compressed frame's
// wire format.

#include <gtest/gtest.h>

#include "AudioFrame.h"
#include "OpusFrame.h"
#include "codec/OpusStreamDecoder.h"
#include "codec/OpusStreamEncoder.h"
#include "support/Signals.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

using tonvia::codec::OpusSettings;
using tonvia::codec::OpusStreamDecoder;
using tonvia::codec::OpusStreamEncoder;
using testing_support::interleavedSine;
using testing_support::rmsOf;
using testing_support::upwardZeroCrossings;

namespace
{
constexpr int rate = 48000;
constexpr int blockSamples = 512;

// A sweep from 200 Hz to 8 kHz over `samples`: it matches itself at one lag only.
std::vector<float> sweep (double amplitude, int samples, int channels)
{
    std::vector<float> out ((std::size_t) (samples * channels));
    const double from = 200.0, to = 8000.0, seconds = (double) samples / rate, k = std::log (to / from);

    for (int i = 0; i < samples; ++i)
    {
        const double t = (double) i / rate;
        const double phase = 2.0 * std::numbers::pi * from * seconds / k * (std::exp (t / seconds * k) - 1.0);

        for (int c = 0; c < channels; ++c)
            out[(std::size_t) (i * channels + c)] = (float) (amplitude * std::sin (phase));
    }

    return out;
}

struct Packet
{
    std::vector<std::uint8_t> bytes;
    int samples = 0;
};

// Everything the encoder makes of `input`, fed in host-sized blocks.
std::vector<Packet> encode (OpusStreamEncoder& encoder, const std::vector<float>& input)
{
    const int channels = encoder.channelCount();
    const int total = (int) input.size() / channels;
    std::vector<Packet> packets;

    for (int at = 0; at < total; at += blockSamples)
    {
        const bool ok = encoder.push (input.data() + at * channels, std::min (blockSamples, total - at), [&] (const std::uint8_t* p, std::size_t n, int samples)
        { packets.push_back ({ std::vector<std::uint8_t> (p, p + n), samples }); });
        EXPECT_TRUE (ok);
    }

    return packets;
}

// Decodes every packet in turn; those whose index is in `lost` are concealed instead.
std::vector<float> decode (OpusStreamDecoder& decoder, const std::vector<Packet>& packets, const std::vector<std::size_t>& lost = {})
{
    const int channels = decoder.channelCount();
    std::vector<float> out, block (5760 * 2);

    for (std::size_t i = 0; i < packets.size(); ++i)
    {
        const bool isLost = std::find (lost.begin(), lost.end(), i) != lost.end();
        const int n = isLost ? decoder.conceal (packets[i].samples, block.data(), 5760)
                             : decoder.decode (packets[i].bytes.data(), packets[i].bytes.size(), block.data(), 5760);
        EXPECT_EQ (packets[i].samples, n) << "packet " << i;
        out.insert (out.end(), block.begin(), block.begin() + std::max (0, n) * channels);
    }

    return out;
}

// The lag (in samples, up to `maxLag`) at which `out` best matches `in`, channel 0.
int bestLag (const std::vector<float>& in, const std::vector<float>& out, int channels, int from, int count, int maxLag)
{
    int best = 0;
    double bestScore = -1e30;

    for (int lag = 0; lag <= maxLag; ++lag)
    {
        double score = 0;

        for (int i = from; i < from + count; ++i)
            score += (double) in[(std::size_t) (i * channels)] * out[(std::size_t) ((i + lag) * channels)];

        if (score > bestScore)
        {
            bestScore = score;
            best = lag;
        }
    }

    return best;
}

} // namespace

// A 1 kHz sine keeps its frequency and its level within 0.5 dB through the codec, arrives after
// the encoder's lookahead, and takes the bit rate asked for, at the settings the window offers.
// At the thinnest of them (64 kbit/s in 2.5 ms frames: 20 bytes a frame) the level moves by
// about 0.7 dB, which that case allows.
TEST (OpusCodec, ASineKeepsItsFrequencyAndLevelAndArrivesAfterTheLookahead)
{
    const struct
    {
        int channels, bitsPerSecond, frameSamples;
        double levelToleranceDb = 0.5;
    } cases[] = {
        { 2, 160000, 240 }, { 2, 64000, 120, 1.0 }, { 2, 64000, 480 }, { 2, 256000, 120 }, { 2, 256000, 480 }, { 1, 160000, 240 }, { 1, 64000, 480 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.channels << " channels, " << c.bitsPerSecond << " bit/s, frames of " << c.frameSamples);
        OpusStreamEncoder encoder (c.channels, { c.bitsPerSecond, c.frameSamples });
        OpusStreamDecoder decoder (c.channels);

        const int seconds = 2;
        const auto input = interleavedSine (1000.0, 0.5, seconds * rate, c.channels);
        const auto packets = encode (encoder, input);
        ASSERT_EQ ((std::size_t) (seconds * rate / c.frameSamples), packets.size());

        const auto output = decode (decoder, packets);
        ASSERT_EQ (input.size(), output.size());

        const int lookahead = encoder.lookaheadSamples();
        EXPECT_GT (lookahead, 0);

        // The last second, once the codec has settled.
        for (int channel = 0; channel < c.channels; ++channel)
        {
            const double inLevel = rmsOf (input.data() + (rate - lookahead) * c.channels + channel, rate - 1000, c.channels);
            const double outLevel = rmsOf (output.data() + rate * c.channels + channel, rate - 1000, c.channels);
            EXPECT_NEAR (0.0, 20.0 * std::log10 (outLevel / inLevel), c.levelToleranceDb) << "channel " << channel;
        }

        EXPECT_NEAR (1000, upwardZeroCrossings (output.data() + rate * c.channels, rate, c.channels), 1);

        std::size_t bytes = 0;
        for (const auto& p : packets)
            bytes += p.bytes.size();

        const double bitsPerSecond = (double) bytes * 8.0 / seconds;
        EXPECT_NEAR (c.bitsPerSecond * c.channels / 2, bitsPerSecond, 0.05 * c.bitsPerSecond);

        // The delay, on a signal that matches itself at one lag only.
        OpusStreamEncoder sweepEncoder (c.channels, { c.bitsPerSecond, c.frameSamples });
        OpusStreamDecoder sweepDecoder (c.channels);
        const auto swept = sweep (0.5, rate, c.channels);
        const auto sweptOut = decode (sweepDecoder, encode (sweepEncoder, swept));
        ASSERT_EQ (swept.size(), sweptOut.size());
        EXPECT_EQ (lookahead, bestLag (swept, sweptOut, c.channels, rate / 4, rate / 2, 1000));
    }
}

// A packet that never came is filled with the decoder's concealment, which carries the sine on,
// rather than with silence; the stream goes on in step after it.
TEST (OpusCodec, ALostPacketIsConcealedNotSilence)
{
    OpusStreamEncoder encoder (2, {});
    OpusStreamDecoder decoder (2);
    const auto input = interleavedSine (440.0, 0.5, rate, 2);
    const auto packets = encode (encoder, input);
    const std::size_t lost = 100;
    const auto output = decode (decoder, packets, { lost });
    ASSERT_EQ (input.size(), output.size());

    const int frame = OpusSettings::defaultFrameSamples;
    const double before = rmsOf (output.data() + (lost - 1) * frame * 2, frame, 2);
    const double concealed = rmsOf (output.data() + lost * frame * 2, frame, 2);
    EXPECT_GT (concealed, 0.5 * before) << "the lost packet's place sounds like the sine, not silence";
    EXPECT_LT (concealed, 2.0 * before);

    // A few packets later the decoded stream is the sine again.
    const int lookahead = encoder.lookaheadSamples();
    const int later = (int) (lost + 10) * frame;
    EXPECT_NEAR (0.0, 20.0 * std::log10 (rmsOf (output.data() + later * 2, frame * 10, 2) / rmsOf (input.data() + (later - lookahead) * 2, frame * 10, 2)),
                 0.5);
}

// New settings take effect from the next frame without a new encoder; invalid ones change nothing.
TEST (OpusCodec, SettingsChangeOnTheFly)
{
    OpusStreamEncoder encoder (2, {});
    const auto input = interleavedSine (1000.0, 0.5, rate, 2);
    EXPECT_FALSE (encoder.changeSettings ({ 160000, 100 }));
    EXPECT_EQ (240, encoder.settings().frameSamples);

    ASSERT_TRUE (encoder.changeSettings ({ 64000, 480 }));
    const auto packets = encode (encoder, input);
    ASSERT_EQ ((std::size_t) (rate / 480), packets.size());

    std::size_t bytes = 0;
    for (const auto& p : packets)
    {
        EXPECT_EQ (480, p.samples);
        bytes += p.bytes.size();
    }

    EXPECT_NEAR (64000.0, (double) bytes * 8.0, 0.05 * 64000);
}

// How many packets went missing, from the sequence numbers that arrive.
TEST (OpusCodec, LossIsCountedFromSequenceNumbers)
{
    const struct
    {
        const char* what;
        std::vector<std::uint32_t> arriving;
        std::vector<std::uint32_t> lost;
    } cases[] = {
        { "in order", { 7, 8, 9 }, { 0, 0, 0 } },
        { "one and then two missing", { 1, 3, 6 }, { 0, 1, 2 } },
        { "across the counter's wrap", { 0xfffffffe, 0xffffffff, 0, 2 }, { 0, 0, 0, 1 } },
        { "a number from the past starts afresh", { 10, 11, 4, 5 }, { 0, 0, 0, 0 } },
        { "a jump too long to conceal starts afresh", { 10, 500, 501 }, { 0, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        OpusStreamDecoder decoder (2);
        std::vector<std::uint32_t> counted;

        for (const auto sequence : c.arriving)
            counted.push_back (decoder.lostBefore (sequence));

        EXPECT_EQ (c.lost, counted) << c.what;
    }
}

TEST (OpusCodec, WhatCannotBeDecodedOrMadeIsRefused)
{
    EXPECT_THROW (OpusStreamEncoder (3, {}), std::invalid_argument);
    EXPECT_THROW (OpusStreamEncoder (2, { 32000, 240 }), std::invalid_argument);
    EXPECT_THROW (OpusStreamEncoder (2, { 160000, 256 }), std::invalid_argument);
    EXPECT_THROW (OpusStreamDecoder (0), std::invalid_argument);

    OpusStreamEncoder encoder (2, {});
    OpusStreamDecoder decoder (2);
    const auto packets = encode (encoder, interleavedSine (1000.0, 0.5, 4800, 2));
    ASSERT_FALSE (packets.empty());
    std::vector<float> out (5760 * 2);

    EXPECT_EQ (-1, decoder.decode (packets[0].bytes.data(), 0, out.data(), 5760)) << "an empty packet";
    EXPECT_EQ (-1, decoder.decode (packets[0].bytes.data(), packets[0].bytes.size(), out.data(), 120)) << "no room for its 240 samples";
    EXPECT_EQ (-1, decoder.conceal (100, out.data(), 5760)) << "not a multiple of 2.5 ms";
    EXPECT_EQ (-1, decoder.conceal (480, out.data(), 240)) << "more than the room";

    // Packets whose table of contents cannot be: no frames at all, and two frames of equal
    // size in an odd number of bytes.
    const std::uint8_t noFrames[] = { 0x03, 0x00 };
    const std::uint8_t unevenPair[] = { 0x01, 0xaa, 0xbb, 0xcc };
    EXPECT_EQ (-1, decoder.decode (noFrames, sizeof (noFrames), out.data(), 5760));
    EXPECT_EQ (-1, decoder.decode (unevenPair, sizeof (unevenPair), out.data(), 5760));

    // After all that the decoder still decodes.
    EXPECT_EQ (240, decoder.decode (packets[1].bytes.data(), packets[1].bytes.size(), out.data(), 5760));
}

// The compressed frame's header, and that a receiver knowing only float frames drops it.
TEST (OpusWire, FramesAreParsedOrRefused)
{
    namespace opus = tonvia::wire::opus;

    const auto frame = [] (opus::FrameHeader h, std::size_t packetBytes, const char* magic = "TNVO")
    {
        std::vector<std::uint8_t> bytes (opus::headerSize + packetBytes, 0xab);
        opus::writeHeader (bytes.data(), h);
        std::copy (magic, magic + 4, bytes.begin());
        return bytes;
    };

    const opus::FrameHeader good { 38848, 2, 240, 0x01020304 };
    const auto wellFormed = frame (good, 120);
    const auto parsed = opus::parseFrame (wellFormed.data(), wellFormed.size());
    ASSERT_TRUE (parsed.has_value());
    EXPECT_EQ (38848u, parsed->streamId);
    EXPECT_EQ (2, parsed->channels);
    EXPECT_EQ (240, parsed->samples);
    EXPECT_EQ (0x01020304u, parsed->sequence);
    EXPECT_EQ (0x04, wellFormed[12]) << "little-endian";

    const struct
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } refused[] = {
        { "no packet", frame (good, 0) },
        { "a packet longer than Opus makes", frame (good, opus::maxPacketBytes + 1) },
        { "no channels", frame ({ 1, 0, 240, 0 }, 10) },
        { "three channels", frame ({ 1, 3, 240, 0 }, 10) },
        { "no samples", frame ({ 1, 2, 0, 0 }, 10) },
        { "more than 120 ms", frame ({ 1, 2, 5761, 0 }, 10) },
        { "the float frame's magic", frame (good, 10, "TNVA") },
        { "a header cut short", std::vector<std::uint8_t> (wellFormed.begin(), wellFormed.begin() + 15) },
    };

    for (const auto& r : refused)
        EXPECT_FALSE (opus::parseFrame (r.bytes.data(), r.bytes.size()).has_value()) << r.what;

    EXPECT_FALSE (tonvia::wire::parseFrame (wellFormed.data(), wellFormed.size()).has_value()) << "a float-only receiver must drop it";
}
