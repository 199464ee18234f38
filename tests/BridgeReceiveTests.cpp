// The receive side of the link: frame checks, the ring's write rules (stereo frames, whatever the
// sender's channel count), its reader side, and a real producer/consumer pair.

#include <gtest/gtest.h>

#include "WebRTCBridge.h"
#include "support/Frames.h"
#include "support/Wait.h"

#include <thread>

using testing_support::counting;
using testing_support::makeFrame;

namespace
{
float ringAt (const WebRTCBridge& b, int index) { return b.ring[(size_t) index]; }

// Takes up to `frames` frames from the ring's reader side, as the player would.
struct Taken
{
    std::vector<float> left, right;
};

Taken take (WebRTCBridge& b, int frames)
{
    Taken t { std::vector<float> ((size_t) frames), std::vector<float> ((size_t) frames) };
    const int n = b.takeRingFrames (t.left.data(), t.right.data(), frames);
    t.left.resize ((size_t) n);
    t.right.resize ((size_t) n);
    return t;
}
} // namespace

TEST (BridgeState, FreshLinkHasItsDefaults)
{
    WebRTCBridge b;
    EXPECT_FALSE (b.connected.load());
    EXPECT_TRUE (b.isSender.load());
    EXPECT_EQ (juce::String ("Disconnected"), b.getStatus());
    EXPECT_EQ (192000, b.ringCapacity);
    EXPECT_EQ ((size_t) 192000, b.ring.size());
    EXPECT_EQ (0, b.heldFrames());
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
    EXPECT_EQ (0, b.heldFrames());
    EXPECT_EQ (0.0f, ringAt (b, 0));
    EXPECT_TRUE (b.getRemoteStreams().empty());
    EXPECT_EQ (0, b.selectedStreamId.load());

    // Nothing from before is read; what arrives next is read from its first sample.
    EXPECT_TRUE (take (b, 4).left.empty());
    b.handleBinaryFrame (makeFrame (1, 1, 4, counting (4, 101)));
    EXPECT_EQ ((std::vector<float> { 101, 102, 103, 104 }), take (b, 4).left);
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

    // The ring holds stereo frames: two floats a sample, whatever the sender's channel count.
    const auto stereo512 = makeFrame (9, 2, 512, counting (1024));
    const Case cases[] = {
        { "stereo 512 into an empty ring", stereo512, 0, 1024 },
        { "mono 512: both sides", makeFrame (9, 1, 512, counting (512)), 0, 1024 },
        { "four channels: the first two kept", makeFrame (9, 4, 8, counting (32)), 0, 16 },
        { "header only, zero counts", makeFrame (5, 0, 0, {}), 0, 0 },
        { "zero channels with samples and no payload", makeFrame (5, 0, 100, {}), 0, 0 },
        { "eleven bytes", stereo512.substr (0, 11), 0, 0 },
        { "one byte short", stereo512.substr (0, stereo512.size() - 1), 0, 0 },
        { "one byte long", stereo512 + 'x', 0, 0 },
        { "wrong magic", "XNVA" + stereo512.substr (4), 0, 0 },
        { "other stream while one is selected", makeFrame (7, 1, 4, counting (4)), 38848, 0 },
        { "selected stream", makeFrame (38848, 1, 4, counting (4)), 38848, 8 },
        { "any stream while none is selected", makeFrame (7, 1, 4, counting (4)), 0, 8 },
        { "absurd counts in a short message", makeFrame (1, 0xffff, 0xffff, counting (8)).substr (0, 44), 0, 0 },
    };

    for (const auto& c : cases)
    {
        WebRTCBridge b;
        b.selectedStreamId = c.selected;
        b.handleBinaryFrame (c.frame);
        EXPECT_EQ (c.expectedWritePos, b.writePos.load()) << c.what;
        EXPECT_EQ ((std::uint64_t) c.expectedWritePos / 2, b.framesWritten.load()) << c.what;
        EXPECT_EQ (0, b.readPos.load()) << c.what;
    }
}

// What the ring holds of each channel layout: mono on both sides, stereo as sent, the first two
// of more.
TEST (FrameAcceptance, ChannelsBecomeStereoFrames)
{
    const struct
    {
        int channels;
        std::vector<float> interleaved, left, right;
    } cases[] = {
        { 1, { 1, 2, 3 }, { 1, 2, 3 }, { 1, 2, 3 } },
        { 2, { 1, -1, 2, -2, 3, -3 }, { 1, 2, 3 }, { -1, -2, -3 } },
        { 3, { 1, -1, 9, 2, -2, 9, 3, -3, 9 }, { 1, 2, 3 }, { -1, -2, -3 } },
    };

    for (const auto& c : cases)
    {
        WebRTCBridge b;
        b.handleBinaryFrame (makeFrame (1, c.channels, 3, c.interleaved));
        const auto t = take (b, 8);
        EXPECT_EQ (c.left, t.left) << c.channels << " channels";
        EXPECT_EQ (c.right, t.right) << c.channels << " channels";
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
    // Positions count floats; a frame is two of them, so they stay even and a frame never
    // straddles the end of the storage.
    struct Case
    {
        const char* what;
        int readPos, writePos, frames;
        int expectedWritePos, expectedStored;   // floats
    };

    const Case cases[] = {
        { "wraps: 50 frames at the end, 100 at the start", 500, 191900, 150, 200, 300 },
        { "one slot stays free: 4 frames fit of 50", 110, 100, 50, 108, 8 },
        { "full ring accepts nothing", 0, 191998, 5, 191998, 0 },
        { "full ring across the wrap", 5000, 4998, 32, 4998, 0 },
        { "fills up to whole frames with one slot free", 0, 0, 95999, 191998, 191998 },
        { "ends exactly at the storage end", 10, 191000, 500, 0, 1000 },
    };

    for (const auto& c : cases)
    {
        WebRTCBridge b;
        b.readPos = c.readPos;
        b.writePos = c.writePos;
        // Stereo frames: left counts up from 1, right down from -1; each message under 65536.
        int written = 0;

        for (int offset = 0; offset < c.frames; offset += 65535)
        {
            const int n = std::min (65535, c.frames - offset);
            std::vector<float> interleaved;

            for (int i = 0; i < n; ++i)
            {
                interleaved.push_back ((float) (offset + i + 1));
                interleaved.push_back ((float) -(offset + i + 1));
            }

            const int before = b.writePos.load();
            b.handleBinaryFrame (makeFrame (1, 2, n, interleaved));
            const int after = b.writePos.load();
            written += after >= before ? after - before : after + b.ringCapacity - before;
        }

        EXPECT_EQ (c.expectedWritePos, b.writePos.load()) << c.what;
        EXPECT_EQ (c.expectedStored, written) << c.what;

        // The stored frames are the message's first ones, in order, from the old write position.
        for (int i = 0; i < c.expectedStored / 2; i += std::max (1, c.expectedStored / 100))
        {
            EXPECT_EQ ((float) (i + 1), ringAt (b, (c.writePos + 2 * i) % b.ringCapacity)) << c.what << " at " << i;
            EXPECT_EQ ((float) -(i + 1), ringAt (b, (c.writePos + 2 * i + 1) % b.ringCapacity)) << c.what << " at " << i;
        }
    }
}

TEST (FrameAcceptance, NeverHoldsMoreThanCapacityMinusOne)
{
    WebRTCBridge b;
    const auto frame = makeFrame (1, 1, 4096, counting (4096));

    for (int i = 0; i < 30; ++i)
        b.handleBinaryFrame (frame);

    EXPECT_EQ (95999, b.heldFrames());   // 191998 floats: whole frames, one float left free
}

//==============================================================================
TEST (RingReader, ReadsAcrossTheWrapAndEmptiesTheRing)
{
    for (const int startFromEnd : { 100, 2, 192000 })
    {
        WebRTCBridge b;
        const int start = b.ringCapacity - startFromEnd;
        b.readPos = start;
        b.writePos = start;
        b.handleBinaryFrame (makeFrame (1, 2, 128, counting (256)));
        ASSERT_EQ ((start + 256) % b.ringCapacity, b.writePos.load());

        const auto t = take (b, 200);
        ASSERT_EQ (128u, t.left.size()) << startFromEnd;

        for (int i = 0; i < 128; ++i)
        {
            ASSERT_EQ ((float) (2 * i + 1), t.left[(size_t) i]) << startFromEnd;
            ASSERT_EQ ((float) (2 * i + 2), t.right[(size_t) i]) << startFromEnd;
        }

        EXPECT_EQ (b.writePos.load(), b.readPos.load());
    }
}

TEST (RingReader, AStreamChoiceEmptiesTheRing)
{
    WebRTCBridge b;
    b.handleBinaryFrame (makeFrame (1, 2, 64, counting (128)));
    ASSERT_EQ (16u, take (b, 16).left.size());   // the reader has moved on from 0

    b.selectStream (7);
    EXPECT_EQ (7, b.selectedStreamId.load());
    EXPECT_EQ (0, b.heldFrames());
    EXPECT_TRUE (take (b, 16).left.empty());   // what was there before the choice is never read

    b.handleBinaryFrame (makeFrame (1, 2, 16, counting (32, 1000)));   // another stream: dropped
    EXPECT_EQ (0, b.heldFrames());
    b.handleBinaryFrame (makeFrame (7, 2, 16, counting (32, 501)));
    EXPECT_EQ (16, b.heldFrames());
    const auto t = take (b, 16);
    ASSERT_EQ (16u, t.left.size());
    EXPECT_EQ (501.0f, t.left[0]);
    EXPECT_EQ (502.0f, t.right[0]);
    EXPECT_EQ (0, b.heldFrames());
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
            while (b.ringCapacity / 2 - 1 - b.heldFrames() < samplesPerFrame / 2)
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
    float expected = 0.0f;
    long mismatches = 0;
    const long total = (long) frames * samplesPerFrame;

    while (expected < (float) total)
    {
        const int n = b.takeRingFrames (left.data(), right.data(), blockSamples / 2);

        if (n == 0)
        {
            if (done && b.heldFrames() == 0)
                break;

            std::this_thread::yield();
            continue;
        }

        for (int i = 0; i < n; ++i)
        {
            mismatches += left[(size_t) i] != expected++;
            mismatches += right[(size_t) i] != expected++;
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
    struct Choice
    {
        std::uint32_t stream = 0;
        long firstFrame = 0;
    };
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

        while (! stop)
        {
            const int applying = completed.load();
            const int n = b.takeRingFrames (left.data(), right.data(), 32);

            if (n == 0)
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

            for (size_t i = 0; i < (size_t) n; ++i)
            {
                const auto tag = (long) left[i];
                const auto stream = (tag % 2 == 1) ? streamB : streamA;

                // One frame may already have had its number when the choice was made.
                if (tag / 2 < choice.firstFrame - 1 || (! laterChoiceBegun && stream != choice.stream) || right[i] != left[i])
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

    EXPECT_TRUE (testing_support::waitUntil ([&] { return blocksChecked.load() > 0; }));
    stop = true;
    producer.join();
    audio.join();

    EXPECT_EQ (0, violations.load());
    EXPECT_GT (blocksChecked.load(), 0);
}
