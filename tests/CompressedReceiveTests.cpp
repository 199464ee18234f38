// A receiver's side of compressed streams: Opus frames decoded into the ring at 48 kHz, what was
// lost concealed, and the formats it says it decodes.

#include <gtest/gtest.h>

#include "OpusFrame.h"
#include "WebRTCBridge.h"
#include "codec/OpusStreamEncoder.h"
#include "support/Signals.h"

#include <cmath>
#include <string>
#include <vector>

namespace
{
constexpr int rate = 48000;

// The compressed frames a sender makes of `seconds` of a sine, in host blocks of 512.
std::vector<std::string> compressedSine (int channels, double hz, double seconds, std::uint32_t streamId = 5)
{
    tonvia::codec::OpusStreamEncoder encoder (channels, {});
    std::vector<std::string> frames;
    std::uint32_t sequence = 0;

    for (int at = 0; at < (int) (seconds * rate); at += 512)
    {
        const auto block = testing_support::interleavedSine (hz, 0.5, 512, channels, at);
        encoder.push (block.data(), 512, [&] (const std::uint8_t* packet, std::size_t bytes, int samples)
        {
            std::string frame (tonvia::wire::opus::headerSize + bytes, '\0');
            tonvia::wire::opus::writeHeader (reinterpret_cast<std::uint8_t*> (frame.data()),
                                             { streamId, (std::uint16_t) channels, (std::uint16_t) samples, sequence++ });
            std::memcpy (frame.data() + tonvia::wire::opus::headerSize, packet, bytes);
            frames.push_back (std::move (frame));
        });
    }

    return frames;
}

struct Held
{
    std::vector<float> left, right;
};

Held takeAll (WebRTCBridge& b)
{
    Held h { std::vector<float> (200000), std::vector<float> (200000) };
    const int n = b.takeRingFrames (h.left.data(), h.right.data(), (int) h.left.size());
    h.left.resize ((std::size_t) n);
    h.right.resize ((std::size_t) n);
    return h;
}

double decibels (double ratio) { return 20.0 * std::log10 (ratio); }
} // namespace

// Stereo and mono Opus streams enter the ring as stereo frames at 48 kHz, at the sine's level.
TEST (CompressedReceive, OpusFramesAreDecodedIntoTheRingAtTheirLevel)
{
    for (const int channels : { 2, 1 })
    {
        WebRTCBridge b;
        const auto frames = compressedSine (channels, 1000.0, 1.0);

        for (const auto& f : frames)
            b.handleBinaryFrame (f);

        EXPECT_EQ (48000u, b.ringStreamRate.load()) << "Opus is always at 48 kHz";
        const auto held = takeAll (b);
        ASSERT_EQ (frames.size() * 240, held.left.size()) << channels << " channels";

        const auto sineLevel = 0.5 / std::sqrt (2.0);
        EXPECT_NEAR (0.0, decibels (testing_support::rmsOf (held.left.data() + 24000, 12000) / sineLevel), 0.5) << channels << " channels";
        EXPECT_NEAR (0.0, decibels (testing_support::rmsOf (held.right.data() + 24000, 12000) / sineLevel), 0.5) << channels << " channels";
    }
}

// A packet that never came is concealed in its place: the ring holds as many frames as were
// sent, and the gap sounds like the sine, not silence. One that cannot be decoded is concealed
// too, and so is one that holds more audio than its header says.
TEST (CompressedReceive, LostAndBrokenPacketsAreConcealedNotSilent)
{
    WebRTCBridge b;
    auto frames = compressedSine (2, 440.0, 1.0);
    const std::size_t lost = 100, broken = 150, tooLong = 170;

    // Two frames of equal size in an odd length.
    frames[broken].resize (tonvia::wire::opus::headerSize + 4);
    frames[broken][tonvia::wire::opus::headerSize] = 0x01;

    // Two 10 ms frames of one byte each, 20 ms where the header says 5.
    frames[tooLong].resize (tonvia::wire::opus::headerSize + 3);
    frames[tooLong][tonvia::wire::opus::headerSize] = 0x01;

    for (std::size_t i = 0; i < frames.size(); ++i)
        if (i != lost)
            b.handleBinaryFrame (frames[i]);

    const auto held = takeAll (b);
    ASSERT_EQ (frames.size() * 240, held.left.size());

    for (const auto gap : { lost, broken, tooLong })
    {
        const double before = testing_support::rmsOf (held.left.data() + (gap - 1) * 240, 240);
        const double concealed = testing_support::rmsOf (held.left.data() + gap * 240, 240);
        EXPECT_GT (concealed, 0.5 * before) << "packet " << gap;
    }
}

// Compressed frames pass the same stream filter as float frames do.
TEST (CompressedReceive, AnotherStreamsFramesAreLeftOut)
{
    WebRTCBridge b;
    b.selectStream (9);

    for (const auto& f : compressedSine (2, 1000.0, 0.1, 5))
        b.handleBinaryFrame (f);

    EXPECT_EQ (0, b.heldFrames());

    for (const auto& f : compressedSine (2, 1000.0, 0.1, 9))
        b.handleBinaryFrame (f);

    EXPECT_GT (b.heldFrames(), 0);
}
