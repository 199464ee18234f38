// The receive side of the link: frame checks, the ring's write rules, pullAudio's read rules,
// and a real producer/consumer pair.

#include <gtest/gtest.h>

#include "WebRTCBridge.h"
#include "support/Frames.h"

#include <thread>

using testing_support::counting;
using testing_support::makeFrame;

namespace
{
float ringAt (const WebRTCBridge& b, int index) { return b.ring[(size_t) index]; }
} // namespace

TEST (BridgeState, FreshLinkHasItsDefaults)
{
    WebRTCBridge b;
    EXPECT_FALSE (b.connected.load());
    EXPECT_TRUE (b.isSender.load());
    EXPECT_EQ (juce::String ("Disconnected"), b.getStatus());
    EXPECT_EQ (192000, b.ringCapacity);
    EXPECT_EQ ((size_t) 192000, b.ring.size());
    EXPECT_EQ (0, b.heldSamples());
    EXPECT_TRUE (b.getRemoteStreams().empty());
    EXPECT_EQ (0, b.selectedStreamId.load());
    EXPECT_GE (b.localStreamId.load(), 1);
    EXPECT_LE (b.localStreamId.load(), 42355);
    EXPECT_NE (38848, b.localStreamId.load());
    EXPECT_EQ (juce::String ("Stream"), b.localStreamName);
    EXPECT_EQ (juce::String (TONVIA_DEFAULT_SIGNALING_URL), b.signalingUrl);
}

TEST (BridgeState, StreamIdIsTheUnsignedHashModulo42356)
{
    EXPECT_EQ (38848, WebRTCBridge::streamIdForName ("Stream"));
    EXPECT_EQ (0, WebRTCBridge::streamIdForName (""));
    EXPECT_EQ ((int) ('A' % 42356), WebRTCBridge::streamIdForName ("A"));

    // A name whose hash has the top bit set must still reduce as unsigned.
    const juce::String longName ("Vocals");
    const auto h = (juce::uint32) longName.hashCode();
    ASSERT_GE (h, 0x80000000u);
    EXPECT_EQ ((int) (h % 42356u), WebRTCBridge::streamIdForName (longName));
}

TEST (BridgeState, DisconnectOnANeverConnectedLinkResetsEverything)
{
    WebRTCBridge b;
    b.handleBinaryFrame (makeFrame (1, 1, 4, counting (4)));
    b.handleTextMessage (R"({"type":"stream","name":"Guitar","streamId":7,"direction":"send"})");
    b.selectedStreamId = 7;
    b.setStatus ("something else");

    b.disconnect();
    b.disconnect();   // twice is harmless

    EXPECT_EQ (juce::String ("Disconnected"), b.getStatus());
    EXPECT_FALSE (b.connected.load());
    EXPECT_EQ (0, b.heldSamples());
    EXPECT_EQ (0.0f, ringAt (b, 0));
    EXPECT_TRUE (b.getRemoteStreams().empty());
    EXPECT_EQ (0, b.selectedStreamId.load());

    // Nothing from before plays; what arrives next plays from its first sample.
    std::vector<float> mono (4, -1.0f);
    float* outs[] = { mono.data() };
    EXPECT_FALSE (b.pullAudio (outs, 1, 4));
    b.handleBinaryFrame (makeFrame (1, 1, 4, counting (4, 101)));
    ASSERT_TRUE (b.pullAudio (outs, 1, 4));
    EXPECT_EQ ((std::vector<float> { 101, 102, 103, 104 }), mono);
}

//==============================================================================
TEST (FrameAcceptance, ChecksAndFilters)
{
    struct Case
    {
        const char* what;
        std::string frame;
        int selected;
        int expectedWritePos;
    };

    const auto stereo512 = makeFrame (9, 2, 512, counting (1024));
    const Case cases[] = {
        { "stereo 512 into an empty ring", stereo512, 0, 1024 },
        { "header only, zero counts", makeFrame (5, 0, 0, {}), 0, 0 },
        { "zero channels with samples and no payload", makeFrame (5, 0, 100, {}), 0, 0 },
        { "eleven bytes", stereo512.substr (0, 11), 0, 0 },
        { "one byte short", stereo512.substr (0, stereo512.size() - 1), 0, 0 },
        { "one byte long", stereo512 + 'x', 0, 0 },
        { "wrong magic", "XNVA" + stereo512.substr (4), 0, 0 },
        { "other stream while one is selected", makeFrame (7, 1, 4, counting (4)), 38848, 0 },
        { "selected stream", makeFrame (38848, 1, 4, counting (4)), 38848, 4 },
        { "any stream while none is selected", makeFrame (7, 1, 4, counting (4)), 0, 4 },
        { "absurd counts in a short message", makeFrame (1, 0xffff, 0xffff, counting (8)).substr (0, 44), 0, 0 },
    };

    for (const auto& c : cases)
    {
        WebRTCBridge b;
        b.selectedStreamId = c.selected;
        b.handleBinaryFrame (c.frame);
        EXPECT_EQ (c.expectedWritePos, b.writePos.load()) << c.what;
        EXPECT_EQ (0, b.readPos.load()) << c.what;
    }
}

TEST (FrameAcceptance, EveryShortLengthIsDropped)
{
    const auto frame = makeFrame (3, 2, 16, counting (32));

    for (size_t n = 0; n < frame.size(); ++n)
    {
        WebRTCBridge b;
        b.handleBinaryFrame (frame.substr (0, n));
        EXPECT_EQ (0, b.writePos.load()) << n << " bytes";
    }
}

TEST (FrameAcceptance, RingWriteRules)
{
    struct Case
    {
        const char* what;
        int readPos, writePos, floats;
        int expectedWritePos, expectedStored;
    };

    const Case cases[] = {
        { "wraps: 100 at the end, 200 at the start", 500, 191900, 300, 200, 300 },
        { "one slot stays free", 110, 100, 100, 109, 9 },
        { "full ring accepts nothing", 0, 191999, 10, 191999, 0 },
        { "full ring across the wrap", 5000, 4999, 64, 4999, 0 },
        { "fills up to one free slot", 0, 0, 191999 - 1, 191998, 191998 },
        { "ends exactly at the storage end", 10, 191000, 1000, 0, 1000 },
    };

    for (const auto& c : cases)
    {
        WebRTCBridge b;
        b.readPos = c.readPos;
        b.writePos = c.writePos;
        // Mono frames carry `floats` samples; keep each under the 16-bit sample count.
        const auto values = counting (c.floats);
        int written = 0;

        for (int offset = 0; offset < c.floats; offset += 65535)
        {
            const int n = std::min (65535, c.floats - offset);
            const std::vector<float> part (values.begin() + offset, values.begin() + offset + n);
            const int before = b.writePos.load();
            b.handleBinaryFrame (makeFrame (1, 1, n, part));
            const int after = b.writePos.load();
            written += after >= before ? after - before : after + b.ringCapacity - before;
        }

        EXPECT_EQ (c.expectedWritePos, b.writePos.load()) << c.what;
        EXPECT_EQ (c.expectedStored, written) << c.what;

        // The stored samples are the frame's first ones, in order, from the old write position.
        for (int i = 0; i < c.expectedStored; i += std::max (1, c.expectedStored / 50))
            EXPECT_EQ ((float) (i + 1), ringAt (b, (c.writePos + i) % b.ringCapacity)) << c.what << " at " << i;
    }
}

TEST (FrameAcceptance, NeverHoldsMoreThanCapacityMinusOne)
{
    WebRTCBridge b;
    const auto frame = makeFrame (1, 1, 4096, counting (4096));

    for (int i = 0; i < 60; ++i)
        b.handleBinaryFrame (frame);

    EXPECT_EQ (191999, b.heldSamples());
}

// A ring that fills keeps only whole sample frames: left stays left after it overflows,
// wherever the overflow falls, and when the reader drains it and more arrives.
TEST (FrameAcceptance, AFullRingKeepsChannelsAligned)
{
    for (const int samplesPerFrame : { 512, 333, 4096 })
    {
        WebRTCBridge b;
        int sequence = 1;

        // Left carries +n, right -n for the n-th sample frame.
        auto nextFrame = [&]
        {
            std::vector<float> interleaved;

            for (int i = 0; i < samplesPerFrame; ++i, ++sequence)
            {
                interleaved.push_back ((float) sequence);
                interleaved.push_back ((float) -sequence);
            }

            return makeFrame (1, 2, samplesPerFrame, interleaved);
        };

        for (int i = 0; i < 200000 / samplesPerFrame + 3; ++i)   // past full
            b.handleBinaryFrame (nextFrame());

        EXPECT_EQ (0, b.heldSamples() % 2) << samplesPerFrame;

        std::vector<float> left (256), right (256);
        float* outs[] = { left.data(), right.data() };
        long misaligned = 0;

        for (int block = 0; block < 2000; ++block)
        {
            if (! b.pullAudio (outs, 2, 256))
                break;

            for (size_t i = 0; i < left.size(); ++i)
                misaligned += left[i] <= 0.0f || right[i] != -left[i];

            if (block % 3 == 0)   // keep feeding while draining
                b.handleBinaryFrame (nextFrame());
        }

        EXPECT_EQ (0, misaligned) << samplesPerFrame;
    }
}

//==============================================================================
TEST (PullAudio, UnderrunLeavesOutputsAndRingAlone)
{
    WebRTCBridge b;
    b.handleBinaryFrame (makeFrame (1, 2, 100, counting (200)));

    std::vector<float> left (128, -5.0f), right (128, -5.0f);
    float* outs[] = { left.data(), right.data() };

    EXPECT_FALSE (b.pullAudio (outs, 2, 128));
    EXPECT_EQ (0, b.readPos.load());
    EXPECT_EQ (-5.0f, left[0]);

    // More arrives: the next block plays from where the samples began.
    b.handleBinaryFrame (makeFrame (1, 2, 100, counting (200, 201)));
    ASSERT_TRUE (b.pullAudio (outs, 2, 128));
    EXPECT_EQ (1.0f, left[0]);
    EXPECT_EQ (2.0f, right[0]);
    EXPECT_EQ (255.0f, left[127]);
    EXPECT_EQ (256.0f, right[127]);
    EXPECT_EQ (256, b.readPos.load());
}

TEST (PullAudio, ReadsAcrossTheWrapAndEmptiesTheRing)
{
    // Start positions that put the wrap between pairs, inside a pair, or nowhere.
    for (const int startFromEnd : { 100, 101, 1, 2, 192000 })
    {
        for (const int channels : { 1, 2 })
        {
            WebRTCBridge b;
            const int start = b.ringCapacity - startFromEnd;
            b.readPos = start;
            b.writePos = start;
            b.handleBinaryFrame (makeFrame (1, channels, 128, counting (128 * channels)));
            ASSERT_EQ ((start + 128 * channels) % b.ringCapacity, b.writePos.load());

            std::vector<float> left (128), right (128);
            float* outs[] = { left.data(), right.data() };
            ASSERT_TRUE (b.pullAudio (outs, channels, 128));

            for (int i = 0; i < 128; ++i)
            {
                ASSERT_EQ ((float) (channels * i + 1), left[(size_t) i]) << startFromEnd << " " << channels;

                if (channels == 2)
                {
                    ASSERT_EQ ((float) (2 * i + 2), right[(size_t) i]) << startFromEnd;
                }
            }

            EXPECT_EQ (b.writePos.load(), b.readPos.load());
        }
    }
}

TEST (PullAudio, ChannelCountsAreNotConverted)
{
    {   // mono frames into a stereo block: samples alternate left and right
        WebRTCBridge b;
        b.handleBinaryFrame (makeFrame (1, 1, 8, counting (8)));
        std::vector<float> left (4), right (4);
        float* outs[] = { left.data(), right.data() };
        ASSERT_TRUE (b.pullAudio (outs, 2, 4));
        EXPECT_EQ ((std::vector<float> { 1, 3, 5, 7 }), left);
        EXPECT_EQ ((std::vector<float> { 2, 4, 6, 8 }), right);
    }
    {   // stereo frames into a mono block: n samples in arrival order
        WebRTCBridge b;
        b.handleBinaryFrame (makeFrame (1, 2, 4, counting (8)));
        std::vector<float> mono (4);
        float* outs[] = { mono.data() };
        ASSERT_TRUE (b.pullAudio (outs, 1, 4));
        EXPECT_EQ ((std::vector<float> { 1, 2, 3, 4 }), mono);
        EXPECT_EQ (4, b.readPos.load());
    }
    {   // four output channels: two filled, the rest zeroed
        WebRTCBridge b;
        b.handleBinaryFrame (makeFrame (1, 2, 2, counting (4)));
        std::vector<std::vector<float>> chans (4, std::vector<float> (2, 9.0f));
        float* outs[] = { chans[0].data(), chans[1].data(), chans[2].data(), chans[3].data() };
        ASSERT_TRUE (b.pullAudio (outs, 4, 2));
        EXPECT_EQ ((std::vector<float> { 1, 3 }), chans[0]);
        EXPECT_EQ ((std::vector<float> { 2, 4 }), chans[1]);
        EXPECT_EQ ((std::vector<float> { 0, 0 }), chans[2]);
        EXPECT_EQ ((std::vector<float> { 0, 0 }), chans[3]);
    }
}

TEST (PullAudio, ZeroSampleBlockConsumesNothing)
{
    WebRTCBridge b;
    b.handleBinaryFrame (makeFrame (1, 2, 4, counting (8)));
    float* outs[] = { nullptr, nullptr };
    EXPECT_TRUE (b.pullAudio (outs, 2, 0));
    EXPECT_EQ (0, b.readPos.load());
}

TEST (PullAudio, StreamChoiceEmptiesTheRing)
{
    WebRTCBridge b;
    b.handleBinaryFrame (makeFrame (1, 2, 64, counting (128)));
    std::vector<float> left (16), right (16);
    float* outs[] = { left.data(), right.data() };
    ASSERT_TRUE (b.pullAudio (outs, 2, 16));   // the reader has moved on from 0

    b.selectStream (7);
    EXPECT_EQ (7, b.selectedStreamId.load());
    EXPECT_EQ (0, b.heldSamples());
    EXPECT_FALSE (b.pullAudio (outs, 2, 16));   // what was there before the choice never plays

    b.handleBinaryFrame (makeFrame (1, 2, 16, counting (32, 1000)));   // another stream: dropped
    EXPECT_EQ (0, b.heldSamples());
    b.handleBinaryFrame (makeFrame (7, 2, 16, counting (32, 501)));
    EXPECT_EQ (32, b.heldSamples());
    ASSERT_TRUE (b.pullAudio (outs, 2, 16));
    EXPECT_EQ (501.0f, left[0]);
    EXPECT_EQ (502.0f, right[0]);
    EXPECT_EQ (0, b.heldSamples());
}

//==============================================================================
// The socket thread writes frames while the audio thread reads blocks: every sample arrives
// once and in order (when the reader keeps up the writer never has to drop).
TEST (RingStress, EverySampleArrivesOnceAndInOrder)
{
    WebRTCBridge b;
    constexpr int frames = 20000;
    constexpr int samplesPerFrame = 96;   // stereo frames of 48 sample pairs
    constexpr int blockSamples = 64;      // the reader takes 32 stereo samples at a time
    std::atomic<bool> done { false };
    std::atomic<long> dropped { 0 };

    std::thread writer ([&]
    {
        std::string frame = makeFrame (1, 2, samplesPerFrame / 2, counting (samplesPerFrame));
        float next = 0.0f;

        for (int f = 0; f < frames; ++f)
        {
            // Wait for room, so that nothing is dropped and order can be checked exactly.
            while (b.ringCapacity - 1 - b.heldSamples() < samplesPerFrame)
                std::this_thread::yield();

            for (int i = 0; i < samplesPerFrame; ++i)
            {
                const float v = next++;
                std::memcpy (frame.data() + 12 + 4 * i, &v, 4);
            }

            const int before = b.writePos.load();
            b.handleBinaryFrame (frame);
            const int after = b.writePos.load();
            const int stored = after >= before ? after - before : after + b.ringCapacity - before;
            dropped += samplesPerFrame - stored;
        }

        done = true;
    });

    std::vector<float> left (blockSamples / 2), right (blockSamples / 2);
    float* outs[] = { left.data(), right.data() };
    float expected = 0.0f;
    long mismatches = 0;
    const long total = (long) frames * samplesPerFrame;

    while (expected < (float) total)
    {
        if (! b.pullAudio (outs, 2, blockSamples / 2))
        {
            if (done && b.heldSamples() < blockSamples)
                break;

            std::this_thread::yield();
            continue;
        }

        for (size_t i = 0; i < left.size(); ++i)
        {
            mismatches += left[i] != expected++;
            mismatches += right[i] != expected++;
        }
    }

    writer.join();
    EXPECT_EQ (0, dropped.load());
    EXPECT_EQ (0, mismatches);
    EXPECT_EQ ((float) total, expected);
}

// The message thread chooses streams over and over while the socket's thread writes frames of
// two streams and the audio thread plays blocks. After every choice, the reader plays only the
// chosen stream's frames, and only those that came after the choice: a reset never leaves
// audio from before it in the ring.
TEST (RingStress, StreamChoicesNeverLeaveOlderAudioInTheRing)
{
    WebRTCBridge b;
    constexpr std::uint32_t streamA = 11, streamB = 22;
    constexpr int pairsPerFrame = 64;
    constexpr int choices = 4000;
    constexpr long maxFrames = 7000000;   // every tag below stays exact as a float

    // Every sample of a frame carries its frame number and stream: 2 * number + (B ? 1 : 0).
    std::atomic<long> nextFrameNumber { 0 };
    std::atomic<bool> stop { false };

    // Choice k (from 1): its stream, and the first frame number that may follow it. `started`
    // counts the choices begun, `completed` those whose selectStream() has returned.
    struct Choice { std::uint32_t stream = 0; long firstFrame = 0; };
    std::vector<Choice> made (choices + 1);
    std::atomic<int> started { 0 }, completed { 0 };

    std::thread producer ([&]
    {
        std::vector<float> interleaved (2 * pairsPerFrame);

        while (! stop)
        {
            if (nextFrameNumber.load() >= maxFrames)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
                continue;
            }

            const long number = nextFrameNumber.fetch_add (1);
            const auto stream = (number % 2 == 0) ? streamA : streamB;
            std::fill (interleaved.begin(), interleaved.end(), (float) (2 * number + (stream == streamB ? 1 : 0)));
            b.handleBinaryFrame (makeFrame (stream, 2, pairsPerFrame, interleaved));

            if (number % 64 == 0)
                std::this_thread::yield();
        }
    });

    std::atomic<long> violations { 0 }, blocksChecked { 0 };

    std::thread audio ([&]
    {
        std::vector<float> left (32), right (32);
        float* outs[] = { left.data(), right.data() };

        while (! stop)
        {
            const int applying = completed.load();

            if (! b.pullAudio (outs, 2, 32))
            {
                std::this_thread::yield();
                continue;
            }

            if (applying == 0)
                continue;   // nothing chosen yet: every stream plays

            // The choice `applying` was complete before this read began, so it applies. A later
            // one begun meanwhile may apply too: then only the frame numbers are checked.
            const auto& choice = made[(size_t) applying];
            const bool laterChoiceBegun = started.load() != applying;
            ++blocksChecked;

            for (size_t i = 0; i < left.size(); ++i)
            {
                const auto tag = (long) left[i];
                const auto stream = (tag % 2 == 1) ? streamB : streamA;

                // One frame may already have had its number when the choice was made.
                if (tag / 2 < choice.firstFrame - 1
                    || (! laterChoiceBegun && stream != choice.stream)
                    || right[i] != left[i])
                    ++violations;
            }
        }
    });

    for (int k = 1; k <= choices; ++k)
    {
        made[(size_t) k] = { (k % 2 == 0) ? streamA : streamB, nextFrameNumber.load() };
        started.store (k);
        b.selectStream ((int) made[(size_t) k].stream);
        completed.store (k);

        // Sometimes right away, sometimes after a few blocks have played.
        if (k % 4 == 0)
            std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    stop = true;
    producer.join();
    audio.join();

    EXPECT_EQ (0, violations.load());
    EXPECT_GT (blocksChecked.load(), 0);
}
