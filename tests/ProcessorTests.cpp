// The processor: defaults, host answers, the audio callback in both modes, the sample-rate
// warning, and the frames it sends to a loopback peer.

#include <gtest/gtest.h>

#include <set>

#include "PluginProcessor.h"
#include "SameSamples.h"
#include "support/Frames.h"
#include "support/LoopbackPeer.h"
#include "support/Wait.h"

using testing_support::counting;
using testing_support::LoopbackPeer;
using testing_support::makeFrame;
using testing_support::waitUntil;

namespace
{
// Each sample gets its own nonzero value, c * 100000 + i + 1, so channel 1's first sample is
// 100001 and channel 0's last of 512 is 512; a dropped, moved or zeroed sample always shows, and
// allZero cannot pass by chance.
juce::AudioBuffer<float> countingBuffer (int channels, int samples)
{
    juce::AudioBuffer<float> buffer (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, (float) (c * 100000 + i + 1));

    return buffer;
}

using tonvia_tools::sameSamples;

// Exact comparison against 0.0f; a buffer with no channels or no samples counts as all zero.
bool allZero (const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (b.getSample (c, i) != 0.0f)
                return false;

    return true;
}

// A processor whose link is connected to a loopback peer in the given role.
struct ConnectedProcessor
{
    // Members are destroyed in reverse order, so the processor and its link go before the peer
    // they talk to.
    LoopbackPeer peer;
    TonviaProcessor processor;

    // Mode 0 is send and 1 is receive; URL, mode and token are all written before
    // toggleConnection() so the connection it opens uses them, and a later mode change does not
    // alter the role (see ConnectedInTheReceiveRoleSendModeSendsNothing).
    explicit ConnectedProcessor (bool asSender)
    {
        processor.bridge.signalingUrl = peer.url();
        processor.mode = asSender ? 0 : 1;
        processor.sessionToken = "room-1";
        processor.toggleConnection();
    }

    // Returns waitUntil's result, so callers can ASSERT on it rather than hang on a link that
    // never reports "Connected".
    bool waitConnected()
    {
        return waitUntil ([this] { return processor.bridge.getStatus() == "Connected"; });
    }
};
} // namespace

TEST (Processor, FreshInstanceDefaults)
{
    TonviaProcessor p;
    EXPECT_EQ (0, p.mode.load());
    EXPECT_TRUE (p.sessionToken.isEmpty());
    EXPECT_TRUE (p.authToken.isEmpty());
    EXPECT_EQ (juce::String (TONVIA_DEFAULT_API_URL), p.apiBaseUrl);
    EXPECT_EQ (juce::String ("Disconnected"), p.bridge.getStatus());
    EXPECT_EQ (juce::String ("Stream"), p.bridge.getLocalStreamName());

    // Every instance has its own id, in 1 to 42355, never 38848 (which the first version's
    // instances all stamp), fixed for its life.
    std::set<int> ids;
    for (int i = 0; i < 8; ++i)
    {
        TonviaProcessor other;
        const auto id = other.bridge.localStreamId.load();
        EXPECT_GE (id, 1);
        EXPECT_LE (id, 42355);
        EXPECT_NE (38848, id);
        ids.insert (id);
    }
    EXPECT_GE (ids.size(), 7u);
}

TEST (Processor, HostAnswers)
{
    TonviaProcessor p;
    EXPECT_EQ (juce::String ("Tonvia"), p.getName());
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (0.0, p.getTailLengthSeconds());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (1, p.getNumPrograms());
    // The single program ignores requests for any other index, so the current program stays 0.
    p.setCurrentProgram (3);
    EXPECT_EQ (0, p.getCurrentProgram());
    EXPECT_TRUE (p.getProgramName (0).isEmpty());
    EXPECT_TRUE (p.getProgramName (7).isEmpty());
    EXPECT_TRUE (p.getParameters().isEmpty());

    ASSERT_EQ (1, p.getBusCount (true));
    ASSERT_EQ (1, p.getBusCount (false));
    EXPECT_EQ (juce::String ("Input"), p.getBus (true, 0)->getName());
    EXPECT_EQ (juce::String ("Output"), p.getBus (false, 0)->getName());
    EXPECT_EQ (juce::AudioChannelSet::stereo(), p.getBus (true, 0)->getDefaultLayout());
    EXPECT_TRUE (p.getBus (false, 0)->isEnabledByDefault());
}

// Only matching mono or stereo pairs pass; mismatched, multichannel, discrete and disabled buses
// are refused.
TEST (Processor, LayoutTable)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        const char* what;
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        { "mono -> mono", Set::mono(), Set::mono(), true },
        { "stereo -> stereo", Set::stereo(), Set::stereo(), true },
        { "mono -> stereo", Set::mono(), Set::stereo(), false },
        { "stereo -> mono", Set::stereo(), Set::mono(), false },
        { "5.1 -> 5.1", Set::create5point1(), Set::create5point1(), false },
        { "disabled input", Set::disabled(), Set::stereo(), false },
        { "disabled output", Set::stereo(), Set::disabled(), false },
        { "both disabled", Set::disabled(), Set::disabled(), false },
        { "discrete pair", Set::discreteChannels (2), Set::discreteChannels (2), false },
    };

    TonviaProcessor p;

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (c.accepted, p.checkBusesLayoutSupported (layout)) << c.what;
    }
}

TEST (Processor, SampleRateWarning)
{
    TonviaProcessor p;
    p.prepareToPlay (48000.0, 512);
    EXPECT_EQ (juce::String ("Disconnected"), p.bridge.getStatus());

    p.prepareToPlay (44100.0, 512);
    EXPECT_EQ (juce::String ("Warning: best at 48kHz (current 44100 Hz)"), p.bridge.getStatus());

    // Going back to 48 kHz leaves the earlier warning in place; only another wrong rate replaces
    // it, with that rate in the text.
    p.prepareToPlay (48000.0, 512);
    EXPECT_EQ (juce::String ("Warning: best at 48kHz (current 44100 Hz)"), p.bridge.getStatus());

    p.prepareToPlay (96000.0, 512);
    EXPECT_EQ (juce::String ("Warning: best at 48kHz (current 96000 Hz)"), p.bridge.getStatus());
}

//==============================================================================
TEST (ProcessBlock, SendModeWithoutConnectionPassesAudioThrough)
{
    TonviaProcessor p;
    juce::MidiBuffer midi;

    // The processor stays in its default mode 0, so the link's role flag alone must not change
    // pass-through.
    for (bool isSender : { true, false })
    {
        p.bridge.isSender = isSender;
        auto buffer = countingBuffer (2, 512);
        const auto original = buffer;
        p.processBlock (buffer, midi);
        EXPECT_TRUE (sameSamples (original, buffer));
    }
}

TEST (ProcessBlock, ReceiveModeIsSilentUnlessTheLinkReceives)
{
    TonviaProcessor p;
    p.mode = 1;
    // One stereo frame of 512 samples is queued before any block, so the cases below check that it
    // is not consumed: readPos stays 0.
    p.bridge.handleBinaryFrame (makeFrame (1, 2, 512, counting (1024)));
    juce::MidiBuffer midi;

    // A link in the send role (connected or not) plays nothing and reads nothing; a receiving
    // one with less than its target held plays silence and reads nothing yet.
    struct Case
    {
        bool connected, isSender;
    };

    // Three cases: not connected as sender, connected as sender, connected as receiver still below
    // its target.
    for (const auto c : { Case { false, true }, Case { true, true }, Case { true, false } })
    {
        p.bridge.connected = c.connected;
        p.bridge.isSender = c.isSender;
        auto buffer = countingBuffer (2, 512);
        p.processBlock (buffer, midi);
        EXPECT_TRUE (allZero (buffer));
        EXPECT_EQ (0, p.bridge.readPos.load());
    }

    p.bridge.connected = false;
}

// A new stream starts once the receiver holds its target, and then plays exactly what was sent,
// block after block, at one clock and one rate.
TEST (ProcessBlock, ReceiveModePlaysTheStreamOnceItsTargetIsHeld)
{
    TonviaProcessor p;
    p.prepareToPlay (48000.0, 512);
    p.mode = 1;
    p.bridge.connected = true;
    p.bridge.isSender = false;
    juce::MidiBuffer midi;

    // Frames come in until the first callback plays; the stream's first sample leads the block.
    int sent = 0;
    auto buffer = countingBuffer (2, 512);

    // Stops at the first played block or after 20 frames; the same buffer is overwritten by each
    // call, so after the loop it holds the first played block.
    for (; sent < 20 && p.bridge.receiveStats().blocksPlayed.load() == 0; ++sent)
    {
        // counting (1024, start) interleaves start, start + 1, ...: with sent 0 channel 0 gets 1,
        // 3, ... 1023 and channel 1 gets 2, 4, ... 1024, which the checks below read back.
        p.bridge.handleBinaryFrame (makeFrame (1, 2, 512, counting (1024, 1 + 1024 * sent)));
        p.processBlock (buffer, midi);

        if (p.bridge.receiveStats().blocksPlayed.load() == 0)
        {
            EXPECT_TRUE (allZero (buffer)) << "before the start, block " << sent;
        }
    }

    ASSERT_EQ (1u, p.bridge.receiveStats().blocksPlayed.load());
    EXPECT_GE (sent, 2);   // a cushion is held before anything plays
    EXPECT_EQ (1.0f, buffer.getSample (0, 0));
    EXPECT_EQ (2.0f, buffer.getSample (1, 0));
    EXPECT_EQ (1023.0f, buffer.getSample (0, 511));
    EXPECT_EQ (1024.0f, buffer.getSample (1, 511));

    // Then one block per block, in order.
    for (int block = 1; block < 50; ++block, ++sent)
    {
        p.bridge.handleBinaryFrame (makeFrame (1, 2, 512, counting (1024, 1 + 1024 * sent)));
        p.processBlock (buffer, midi);
        ASSERT_EQ (1.0f + 1024.0f * (float) block, buffer.getSample (0, 0)) << block;
        ASSERT_EQ (1024.0f * (float) (block + 1), buffer.getSample (1, 511)) << block;
    }

    // Fifty blocks with a frame arriving before each must never starve the ring.
    EXPECT_EQ (0u, p.bridge.receiveStats().dropouts.load());

    // A block of no samples takes nothing.
    const int before = p.bridge.readPos.load();
    juce::AudioBuffer<float> empty (2, 0);
    p.processBlock (empty, midi);
    EXPECT_EQ (before, p.bridge.readPos.load());

    p.bridge.connected = false;
}

//==============================================================================
TEST (SendPath, FramesOnTheWireMatchTheBlock)
{
    ConnectedProcessor fixture (true);
    ASSERT_TRUE (fixture.waitConnected());
    // The join and announcement messages come first, so the block frames are counted from the
    // third message on.
    ASSERT_TRUE (fixture.peer.waitForMessages (2));   // join and announcement
    auto& p = fixture.processor;
    juce::MidiBuffer midi;

    struct Case
    {
        int channels, samples;
        size_t expectedBytes;
        int wireChannels;
    };
    const Case cases[] = {
        { 2, 512, 4108, 2 }, { 1, 256, 1036, 1 }, { 4, 64, 12 + 4 * 2 * 64, 2 },   // only the first two channels travel
    };

    size_t expectedMessages = 2;

    for (const auto& c : cases)
    {
        auto buffer = countingBuffer (c.channels, c.samples);
        const auto original = buffer;
        p.processBlock (buffer, midi);
        EXPECT_TRUE (sameSamples (original, buffer));

        ++expectedMessages;
        ASSERT_TRUE (fixture.peer.waitForMessages (expectedMessages));
        const auto frame = fixture.peer.messages().back();
        ASSERT_TRUE (frame.binary);
        ASSERT_EQ (c.expectedBytes, frame.data.size());

        const auto* bytes = reinterpret_cast<const std::uint8_t*> (frame.data.data());
        EXPECT_EQ (0, std::memcmp (bytes, "TNVA", 4));
        const auto id = (std::uint32_t) fixture.processor.bridge.localStreamId.load();
        // The id fits in 16 bits (at most 42355), so bytes 6 and 7 of the 4-byte field are zero.
        EXPECT_EQ (id & 0xff, bytes[4]);   // the instance's id, least significant byte first
        EXPECT_EQ ((id >> 8) & 0xff, bytes[5]);
        EXPECT_EQ (0x00, bytes[6]);
        EXPECT_EQ (0x00, bytes[7]);
        // Channel count and sample count are 16-bit little-endian fields at offsets 8 and 10; 512
        // samples give bytes 0x00 and 0x02.
        EXPECT_EQ (c.wireChannels, bytes[8]);
        EXPECT_EQ (0, bytes[9]);
        EXPECT_EQ (c.samples & 0xff, bytes[10]);
        EXPECT_EQ (c.samples >> 8, bytes[11]);

        for (int i = 0; i < c.samples; ++i)
        {
            for (int ch = 0; ch < c.wireChannels; ++ch)
            {
                float value;
                // The payload is interleaved: sample i of channel ch sits at 12 + 4 * (i *
                // channels + ch); memcpy avoids an unaligned float read.
                std::memcpy (&value, bytes + 12 + 4 * (size_t) (i * c.wireChannels + ch), 4);
                ASSERT_EQ (original.getSample (ch, i), value) << "sample " << i << " channel " << ch;
            }
        }
    }

    // A block of no samples sends nothing.
    juce::AudioBuffer<float> empty (2, 0);
    p.processBlock (empty, midi);
    // An absence cannot be waited for, so the test sleeps briefly and then checks that the count
    // did not grow.
    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    EXPECT_EQ (expectedMessages, fixture.peer.messageCount());
}

TEST (SendPath, BlocksLongerThan65535SamplesTravelAsSeveralValidFrames)
{
    ConnectedProcessor fixture (true);
    ASSERT_TRUE (fixture.waitConnected());
    ASSERT_TRUE (fixture.peer.waitForMessages (2));
    juce::MidiBuffer midi;

    // The 16-bit sample field caps a frame at 65535, so 131170 samples split into 65535, 65535 and
    // 100, the three messages after the first two.
    constexpr int samples = 65535 * 2 + 100;
    auto buffer = countingBuffer (2, samples);
    const auto original = buffer;
    fixture.processor.processBlock (buffer, midi);
    EXPECT_TRUE (sameSamples (original, buffer));

    ASSERT_TRUE (fixture.peer.waitForMessages (5));
    const auto messages = fixture.peer.messages();
    ASSERT_EQ (5u, messages.size());

    // Feed the frames to a receiving link: every sample arrives, in order.
    WebRTCBridge receiver;
    const int expectedCounts[] = { 65535, 65535, 100 };

    for (int f = 0; f < 3; ++f)
    {
        // Offset by two to skip the join and announcement messages.
        const auto& m = messages[(size_t) f + 2];
        ASSERT_TRUE (m.binary);
        const auto header = tonvia::wire::parseFrame (reinterpret_cast<const std::uint8_t*> (m.data.data()), m.data.size());
        ASSERT_TRUE (header.has_value()) << "frame " << f;
        EXPECT_EQ ((std::uint32_t) fixture.processor.bridge.localStreamId.load(), header->streamId);
        EXPECT_EQ (2, header->channels);
        EXPECT_EQ (expectedCounts[f], header->samples);
    }

    // 131170 stereo samples exceed the ring, so check the first two frames through it.
    for (int f = 0; f < 2; ++f)
    {
        // Each frame is fed and then fully taken before the next, so no more than 65535 stereo
        // samples are ever held; takeRingFrames returns how many it copied.
        receiver.handleBinaryFrame (messages[(size_t) f + 2].data);
        std::vector<float> left (65535), right (65535);
        ASSERT_EQ (65535, receiver.takeRingFrames (left.data(), right.data(), 65535));
        // Frame f starts at block sample f * 65535, so its first left value and last right value
        // pin its place in the block.
        EXPECT_EQ (original.getSample (0, f * 65535), left.front());
        EXPECT_EQ (original.getSample (1, f * 65535 + 65534), right.back());
    }
}

TEST (SendPath, ConnectedInTheReceiveRoleSendModeSendsNothing)
{
    ConnectedProcessor fixture (false);
    ASSERT_TRUE (fixture.waitConnected());
    ASSERT_TRUE (fixture.peer.waitForMessages (2));
    // The role is fixed at connect time; switching the mode afterwards must neither send frames
    // nor stop pass-through.
    fixture.processor.mode = 0;   // mode changed after connecting: the role stays "receive"

    juce::MidiBuffer midi;
    auto buffer = countingBuffer (2, 512);
    const auto original = buffer;
    fixture.processor.processBlock (buffer, midi);
    EXPECT_TRUE (sameSamples (original, buffer));
    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    // Still only the join and announcement: the audio block produced no frame.
    EXPECT_EQ (2u, fixture.peer.messageCount());
}

TEST (Processor, DestroyingWhileConnectedClosesTheSocketNormally)
{
    // The peer lives outside the inner scope so it can observe the close sent when the processor
    // is destroyed at its end.
    LoopbackPeer peer;
    {
        TonviaProcessor p;
        p.bridge.signalingUrl = peer.url();
        p.sessionToken = "t";
        p.toggleConnection();
        ASSERT_TRUE (waitUntil ([&] { return p.bridge.connected.load(); }));
    }
    ASSERT_TRUE (peer.waitForClose());
    // 1000 is the WebSocket normal-closure code.
    EXPECT_EQ (1000, peer.lastClose()->code);
    EXPECT_EQ ("Normal closure", peer.lastClose()->reason);
}
