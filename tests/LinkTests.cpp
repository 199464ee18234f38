// The link's life against the real relay server: the status road, reconnecting, resets, and
// audio from one instance to another.

#include <gtest/gtest.h>

#include "support/Loopback.h"

#include "MessageLoop.h"
#include "PluginProcessor.h"
#include "SameSamples.h"
#include "support/Frames.h"
#include "support/Signals.h"
#include "support/LoopbackPeer.h"
#include "support/StallingPeer.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <boost/asio.hpp>

#include <functional>
#include <mutex>

using testing_support::LoopbackPeer;
using testing_support::TestServer;
using testing_support::waitUntil;

using testing_support::unusedLoopbackPort;

namespace
{
const juce::String connecting = juce::String (juce::CharPointer_UTF8 ("Connecting\xe2\x80\xa6"));

bool waitForStatus (TonviaProcessor& p, const juce::String& status)
{
    return waitUntil ([&] { return p.bridge.getStatus() == status; });
}

struct Instance
{
    TonviaProcessor processor;

    Instance (const std::string& url, const juce::String& token, bool sender, double rate = 48000.0)
    {
        processor.bridge.signalingUrl = url;
        processor.sessionToken = token;
        processor.mode = sender ? 0 : 1;
        processor.prepareToPlay (rate, 512);
    }

    bool connect()
    {
        processor.toggleConnection();
        return waitForStatus (processor, "Connected");
    }
};

// Processes `input` through the sender block by block and collects what the receiver plays of
// the stream (the receiver is silent until it holds its target; that is a delay, not audio).
juce::AudioBuffer<float> streamThrough (Instance& sender, Instance& receiver, const juce::AudioBuffer<float>& input, int block,
                                        const std::function<void (int start)>& beforeBlock = {})
{
    const int channels = input.getNumChannels();
    juce::AudioBuffer<float> played (channels, input.getNumSamples());
    played.clear();
    juce::MidiBuffer midi;
    int writeAt = 0;
    const auto& stats = receiver.processor.bridge.receiveStats();

    auto pull = [&]
    {
        juce::AudioBuffer<float> out (channels, block);
        out.clear();
        const auto before = stats.blocksPlayed.load();
        receiver.processor.processBlock (out, midi);

        if (stats.blocksPlayed.load() != before)
        {
            const int n = std::min (block, played.getNumSamples() - writeAt);

            for (int c = 0; c < channels && n > 0; ++c)
                played.copyFrom (c, writeAt, out, c, 0, n);

            writeAt += std::max (n, 0);
        }
    };

    for (int start = 0; start < input.getNumSamples(); start += block)
    {
        if (beforeBlock)
            beforeBlock (start);

        juce::AudioBuffer<float> work (channels, block);

        for (int c = 0; c < channels; ++c)
            work.copyFrom (c, 0, input, c, start, block);

        sender.processor.processBlock (work, midi);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

        // These blocks go ten times faster than real time, so a late frame here is a far longer
        // gap for the receiver than it looks: it plays when the block has come (before that,
        // a host's callback would have faded it out; that is tested elsewhere).
        if (receiver.processor.bridge.heldFrames() >= block)
            pull();
    }

    // Drain what is still on its way.
    waitUntil ([&]
    {
        if (receiver.processor.bridge.heldFrames() >= block)
            pull();

        return writeAt >= input.getNumSamples();
    });

    return played;
}
} // namespace

TEST (LinkStatus, ConnectingConnectedDisconnected)
{
    TestServer server;
    Instance a (server.url(), "room", true);

    a.processor.toggleConnection();
    const auto first = a.processor.bridge.getStatus();
    EXPECT_TRUE (first == connecting || first == "Connected" || first.startsWith ("Connected (")) << first;
    ASSERT_TRUE (waitForStatus (a.processor, "Connected"));
    EXPECT_TRUE (a.processor.bridge.connected.load());

    a.processor.toggleConnection();   // the button reads "Disconnect" now
    EXPECT_EQ (juce::String ("Disconnected"), a.processor.bridge.getStatus());
    EXPECT_FALSE (a.processor.bridge.connected.load());
}

TEST (LinkStatus, ErrorWithTheReasonWhenNothingListens)
{
    Instance a ("ws://127.0.0.1:" + std::to_string (unusedLoopbackPort()), "room", true);
    a.processor.toggleConnection();
    ASSERT_TRUE (waitUntil ([&] { return a.processor.bridge.getStatus().startsWith ("Error: "); }));
    EXPECT_TRUE (a.processor.bridge.getStatus().containsIgnoreCase ("refused")) << a.processor.bridge.getStatus();
    EXPECT_FALSE (a.processor.bridge.connected.load());

    // No second attempt of its own.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_TRUE (a.processor.bridge.getStatus().startsWith ("Error: "));
}

TEST (LinkStatus, EmptyTokenDoesNothing)
{
    LoopbackPeer peer;
    Instance a (peer.url(), "", true);
    a.processor.bridge.setStatus ("as before");
    a.processor.toggleConnection();
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_EQ (juce::String ("as before"), a.processor.bridge.getStatus());
    EXPECT_FALSE (a.processor.bridge.connected.load());
    EXPECT_EQ (0, peer.connectionCount());
}

TEST (LinkStatus, ConnectAgainBeforeTheOpenEventOnlyTheSecondJoins)
{
    // A listener that accepts TCP but holds the handshake: the first attempt never opens.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor silent (ioc, { boost::asio::ip::make_address ("127.0.0.1"), 0 });
    Instance a ("ws://127.0.0.1:" + std::to_string (silent.local_endpoint().port()), "room", true);
    a.processor.toggleConnection();
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_EQ (connecting, a.processor.bridge.getStatus());

    LoopbackPeer peer;
    a.processor.bridge.signalingUrl = peer.url();
    a.processor.toggleConnection();   // not connected yet, so this connects anew
    ASSERT_TRUE (waitForStatus (a.processor, "Connected"));
    ASSERT_TRUE (peer.waitForMessages (2));
    EXPECT_EQ (1, peer.connectionCount());
}

// A relay that closes the connection: going away or failing, the link comes back by itself and
// joins again as it did; saying no (a refused token) or closing normally, it stays closed and
// says why.
TEST (LinkLife, AClosedLinkComesBackByItselfUnlessTheCloseIsFinal)
{
    const struct
    {
        std::uint16_t code;
        const char* reason;
        bool comesBack;
        const char* status;   // once closed for good
    } cases[] = {
        { 1001, "going away", true, "" },
        { 1011, "server error", true, "" },
        { 1008, "room token refused", false, "Disconnected: room token refused" },
        { 1000, "done", false, "Disconnected" },
    };

    for (const auto& c : cases)
    {
        LoopbackPeer peer;
        Instance a (peer.url(), "room", false);
        ASSERT_TRUE (a.connect()) << c.code;
        ASSERT_TRUE (peer.waitForMessages (2)) << c.code;   // the join and the announcement
        a.processor.bridge.handleTextMessage (R"({"type":"stream","name":"x","streamId":3,"direction":"send"})");
        a.processor.chooseRemoteStream (3);

        peer.close (c.code, c.reason);

        if (! c.comesBack)
        {
            ASSERT_TRUE (waitForStatus (a.processor, c.status)) << c.code << ": " << a.processor.bridge.getStatus();
            std::this_thread::sleep_for (std::chrono::milliseconds (1500));   // longer than the first retry's wait
            EXPECT_EQ (1, peer.connectionCount()) << c.code;
            EXPECT_FALSE (a.processor.bridge.linkActive()) << c.code;
            continue;
        }

        EXPECT_TRUE (waitUntil ([&] { return a.processor.bridge.getStatus().startsWith ("Connection lost (" + juce::String (c.reason) + ")"); }))
            << c.code << ": " << a.processor.bridge.getStatus();
        EXPECT_TRUE (a.processor.bridge.linkActive()) << c.code;   // the button says Disconnect meanwhile
        ASSERT_TRUE (peer.waitForConnections (2)) << c.code;
        ASSERT_TRUE (waitForStatus (a.processor, "Connected")) << c.code;
        ASSERT_TRUE (peer.waitForMessages (4)) << c.code;

        // The same join again, and the choice kept.
        const auto messages = peer.messages();
        EXPECT_EQ (messages[0].data, messages[2].data) << c.code;
        EXPECT_EQ (3, a.processor.bridge.selectedStreamId.load()) << c.code;

        // Disconnect ends it for good.
        a.processor.toggleConnection();
        EXPECT_EQ (juce::String ("Disconnected"), a.processor.bridge.getStatus());
        std::this_thread::sleep_for (std::chrono::milliseconds (1500));
        EXPECT_EQ (2, peer.connectionCount()) << c.code;
    }
}

// The mode changed while the first connection is still being made: the link that opens joins in
// the new role, not the one it set out with.
TEST (LinkLife, AModeChangeWhileConnectingJoinsInTheNewRole)
{
    LoopbackPeer peer;
    Instance a ("ws://slow-name.invalid:" + std::to_string (peer.port()), "room", true);
    a.processor.bridge.ws->socket.setNameLookup ([] (const std::string&, const std::string&, std::string&)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        return std::vector<std::string> { "127.0.0.1" };
    });

    a.processor.toggleConnection();
    ASSERT_EQ (connecting, a.processor.bridge.getStatus());
    a.processor.setMode (1);

    ASSERT_TRUE (waitForStatus (a.processor, "Connected"));
    ASSERT_TRUE (peer.waitForMessages (2));
    EXPECT_EQ (1, peer.connectionCount());
    EXPECT_FALSE (a.processor.bridge.isSender.load());
    EXPECT_EQ (juce::String ("receive"), juce::JSON::parse (juce::String (peer.messages()[0].data))["role"].toString());
}

// A relay that goes silent (it took the connection, then reads nothing and answers no ping):
// the status says so within seconds, and the link keeps trying.
TEST (LinkLife, ASilentRelayIsNoticed)
{
    testing_support::StallingPeer peer (testing_support::StallingPeer::Behaviour::neverReads);

    for (const bool sender : { true })
    {
        Instance a (peer.url(), "room", sender);
        ASSERT_TRUE (a.connect());
        EXPECT_TRUE (waitUntil ([&] { return a.processor.bridge.getStatus().startsWith ("Connection lost (no answer for 4 s)"); }))
            << a.processor.bridge.getStatus();
        EXPECT_FALSE (a.processor.bridge.connected.load());
        EXPECT_TRUE (a.processor.bridge.linkActive());
    }
}

// A relay restarted under a streaming pair: both come back to the room, the receiver plays its
// chosen stream again within seconds, and what it played never stepped: it faded out when the
// audio stopped and in when it came back.
TEST (LinkLife, ARelayRestartIsPlayedThroughWithoutAClick)
{
    auto server = std::make_unique<TestServer>();
    const auto port = (std::uint16_t) server->port();
    Instance receiver (server->url(), "band", false), sender (server->url(), "band", true);
    sender.processor.setAccountName ("alice");
    ASSERT_TRUE (receiver.connect());
    ASSERT_TRUE (sender.connect());
    ASSERT_TRUE (waitUntil ([&] { return receiver.processor.bridge.getRemoteStreams().size() == 1; }));
    const int streamId = sender.processor.bridge.localStreamId.load();
    receiver.processor.chooseRemoteStream (streamId);

    // Both audio callbacks at the pace of a real device, on a thread of their own.
    std::atomic<bool> running { true };
    std::vector<float> heard;
    std::atomic<std::uint64_t> blocksAfterRestart { 0 };
    std::atomic<bool> restarted { false };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> out (2, 512), in (2, 512);
        juce::MidiBuffer midi;
        long index = 0;
        auto next = std::chrono::steady_clock::now();

        while (running)
        {
            for (int i = 0; i < 512; ++i, ++index)
                for (int c = 0; c < 2; ++c)
                    in.setSample (c, i, 0.5f * (float) std::sin (2 * M_PI * 440.0 * (double) index / 48000.0));

            sender.processor.processBlock (in, midi);
            const auto before = receiver.processor.bridge.receiveStats().blocksPlayed.load();
            receiver.processor.processBlock (out, midi);

            if (restarted && receiver.processor.bridge.receiveStats().blocksPlayed.load() != before)
                ++blocksAfterRestart;

            heard.insert (heard.end(), out.getReadPointer (0), out.getReadPointer (0) + 512);
            next += std::chrono::microseconds (10667);
            std::this_thread::sleep_until (next);
        }
    });

    EXPECT_TRUE (waitUntil ([&] { return receiver.processor.bridge.receiveStats().blocksPlayed.load() > 50; }));

    server.reset();   // every member is told "going away"
    server = std::make_unique<TestServer> (tonvia::server::ServerOptions {}, false, port);
    restarted = true;

    EXPECT_TRUE (waitUntil ([&] { return blocksAfterRestart.load() > 50; }, std::chrono::seconds (60)))
        << receiver.processor.bridge.getStatus() << " / " << sender.processor.bridge.getStatus();
    running = false;
    audio.join();

    EXPECT_EQ (juce::String ("Connected"), receiver.processor.bridge.getStatus());
    EXPECT_EQ (juce::String ("Connected"), sender.processor.bridge.getStatus());
    EXPECT_EQ (streamId, receiver.processor.bridge.selectedStreamId.load());
    EXPECT_GE (receiver.processor.bridge.receiveStats().dropouts.load(), 1u);

    // A 440 Hz sine at half scale moves at most 0.03 from one sample to the next.
    EXPECT_LT (testing_support::largestStep (heard), 0.06f);
}

TEST (LinkStatus, DisconnectResetsRingListAndSelection)
{
    TestServer server;
    Instance a (server.url(), "room", false);
    ASSERT_TRUE (a.connect());

    a.processor.bridge.handleTextMessage (R"({"type":"stream","name":"x","streamId":7})");
    a.processor.chooseRemoteStream (7);
    a.processor.bridge.handleBinaryFrame (testing_support::makeFrame (7, 2, 8, testing_support::counting (16)));
    ASSERT_EQ (8, a.processor.bridge.heldFrames());

    a.processor.toggleConnection();
    EXPECT_EQ (juce::String ("Disconnected"), a.processor.bridge.getStatus());
    EXPECT_EQ (0, a.processor.bridge.heldFrames());
    EXPECT_EQ (0.0f, a.processor.bridge.ring[0]);
    EXPECT_TRUE (a.processor.bridge.getRemoteStreams().empty());
    EXPECT_EQ (0, a.processor.bridge.selectedStreamId.load());
}

//==============================================================================
TEST (Streaming, SenderToReceiverBitExactThroughTheRelay)
{
    for (const int channels : { 2, 1 })
    {
        TestServer server;
        Instance receiver (server.url(), "session-1", false);
        Instance sender (server.url(), "session-1", true);
        ASSERT_TRUE (receiver.connect());
        ASSERT_TRUE (sender.connect());

        // The receiver hears of the sender's stream and chooses it.
        ASSERT_TRUE (waitUntil ([&] { return ! receiver.processor.bridge.getRemoteStreams().empty(); }));
        const auto stream = receiver.processor.bridge.getRemoteStreams().front();
        EXPECT_EQ (sender.processor.bridge.localStreamId.load(), stream.streamId);
        EXPECT_TRUE (stream.isSender);
        receiver.processor.chooseRemoteStream (stream.streamId);

        const int block = 480;
        juce::AudioBuffer<float> input (channels, block * 100);

        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < input.getNumSamples(); ++i)
                input.setSample (c, i, (float) std::sin (0.01 * i * (c + 1)) * 0.5f + (float) i * 1.0e-7f);

        const auto played = streamThrough (sender, receiver, input, block);

        for (int c = 0; c < channels; ++c)
            ASSERT_EQ (0, std::memcmp (input.getReadPointer (c), played.getReadPointer (c), sizeof (float) * (size_t) input.getNumSamples()))
                << channels << " channels, channel " << c;
    }
}

// Through Tonvia's own relay, a receiver learns the rate a sender's project runs at, and so
// plays a 44.1 kHz stream at its pitch in a 48 kHz project.
TEST (Streaming, TheSendersRateCrossesTheRelay)
{
    TestServer server;
    Instance receiver (server.url(), "session-1", false, 48000.0);
    Instance sender (server.url(), "session-1", true, 44100.0);
    ASSERT_TRUE (receiver.connect());
    ASSERT_TRUE (sender.connect());

    ASSERT_TRUE (waitUntil ([&] { return ! receiver.processor.bridge.getRemoteStreams().empty(); }));
    EXPECT_EQ (44100, receiver.processor.bridge.getRemoteStreams().front().sampleRate);
}

TEST (Streaming, RoomsAreSeparate)
{
    TestServer server;
    Instance receiver (server.url(), "room-a", false);
    Instance sender (server.url(), "room-b", true);
    ASSERT_TRUE (receiver.connect());
    ASSERT_TRUE (sender.connect());

    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    juce::MidiBuffer midi;

    for (int i = 0; i < 20; ++i)
        sender.processor.processBlock (block, midi);

    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_EQ (0, receiver.processor.bridge.heldFrames());
    EXPECT_TRUE (receiver.processor.bridge.getRemoteStreams().empty());
}

//==============================================================================
namespace
{
// A test signal of its own for each sender, so a sample of the wrong stream shows.
juce::AudioBuffer<float> signalFor (int which, int channels, int samples)
{
    juce::AudioBuffer<float> b (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample (c, i, (float) std::sin ((0.013 + 0.007 * which) * i * (c + 1)) * 0.4f + (float) (which * 1000 + c) * 1.0e-5f);

    return b;
}

// Runs both senders block by block while both receivers play, and collects what each receiver
// played of its stream.
struct Pair
{
    Instance& sender;
    Instance& receiver;
    const juce::AudioBuffer<float>& input;
    juce::AudioBuffer<float> played;
    int writeAt = 0;
};

void streamBoth (Pair& a, Pair& b, int block)
{
    juce::MidiBuffer midi;

    for (auto* pair : { &a, &b })
    {
        pair->played.setSize (pair->input.getNumChannels(), pair->input.getNumSamples());
        pair->played.clear();
    }

    auto pull = [&] (Pair& p)
    {
        const int channels = p.input.getNumChannels();
        juce::AudioBuffer<float> out (channels, block);
        out.clear();
        const auto& stats = p.receiver.processor.bridge.receiveStats();
        const auto before = stats.blocksPlayed.load();
        p.receiver.processor.processBlock (out, midi);

        if (stats.blocksPlayed.load() != before && p.writeAt < p.played.getNumSamples())
        {
            for (int c = 0; c < channels; ++c)
                p.played.copyFrom (c, p.writeAt, out, c, 0, block);

            p.writeAt += block;
        }
    };

    for (int start = 0; start < a.input.getNumSamples(); start += block)
    {
        for (auto* pair : { &a, &b })
        {
            juce::AudioBuffer<float> work (pair->input.getNumChannels(), block);
            for (int c = 0; c < work.getNumChannels(); ++c)
                work.copyFrom (c, 0, pair->input, c, start, block);
            pair->sender.processor.processBlock (work, midi);
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (1));

        // Faster than real time: each receiver plays when its block has come (see streamThrough).
        for (auto* pair : { &a, &b })
            if (pair->receiver.processor.bridge.heldFrames() >= block)
                pull (*pair);
    }

    // Drain what is still on its way.
    waitUntil ([&]
    {
        for (auto* pair : { &a, &b })
            if (pair->writeAt < pair->input.getNumSamples() && pair->receiver.processor.bridge.heldFrames() >= block)
                pull (*pair);

        return a.writeAt >= a.input.getNumSamples() && b.writeAt >= b.input.getNumSamples();
    });
}

int idOfStreamNamed (const WebRTCBridge& bridge, const juce::String& name)
{
    for (const auto& s : bridge.getRemoteStreams())
        if (s.name == name)
            return s.streamId;

    return 0;
}
} // namespace

// Two musicians, each with a send and a receive instance, in one room: each receiver offers
// both streams, plays nothing until its musician chooses (never a mix), then plays only the
// other musician's stream, bit-exact, while the other stream keeps flowing beside it.
TEST (Jam, TwoSendersTwoReceiversEachPlaysOnlyTheStreamItChose)
{
    TestServer server;
    Instance aliceSends (server.url(), "jam", true), bobSends (server.url(), "jam", true);
    Instance aliceHears (server.url(), "jam", false), bobHears (server.url(), "jam", false);
    aliceSends.processor.setAccountName ("alice");
    bobSends.processor.setAccountName ("bob");

    for (auto* i : { &aliceHears, &bobHears, &aliceSends, &bobSends })
        ASSERT_TRUE (i->connect());

    for (auto* listener : { &aliceHears, &bobHears })
        ASSERT_TRUE (waitUntil ([&] { return listener->processor.bridge.getRemoteStreams().size() == 2; }));

    const int aliceId = idOfStreamNamed (bobHears.processor.bridge, "alice");
    const int bobId = idOfStreamNamed (aliceHears.processor.bridge, "bob");
    EXPECT_EQ (aliceSends.processor.bridge.localStreamId.load(), aliceId);
    EXPECT_EQ (bobSends.processor.bridge.localStreamId.load(), bobId);
    ASSERT_NE (aliceId, bobId);

    // Two senders and no choice yet: nothing enters either ring.
    juce::AudioBuffer<float> silence (2, 512);
    silence.clear();
    juce::MidiBuffer midi;
    for (int i = 0; i < 10; ++i)
    {
        aliceSends.processor.processBlock (silence, midi);
        bobSends.processor.processBlock (silence, midi);
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_EQ (0, aliceHears.processor.bridge.heldFrames());
    EXPECT_EQ (0, bobHears.processor.bridge.heldFrames());

    aliceHears.processor.chooseRemoteStream (bobId);
    bobHears.processor.chooseRemoteStream (aliceId);

    const auto aliceSignal = signalFor (1, 2, 480 * 150);
    const auto bobSignal = signalFor (2, 2, 480 * 150);
    Pair toBob { aliceSends, bobHears, aliceSignal, {} };
    Pair toAlice { bobSends, aliceHears, bobSignal, {} };
    streamBoth (toBob, toAlice, 480);

    EXPECT_TRUE (tonvia_tools::sameSamples (aliceSignal, toBob.played)) << "bob heard " << toBob.writeAt << " samples";
    EXPECT_TRUE (tonvia_tools::sameSamples (bobSignal, toAlice.played)) << "alice heard " << toAlice.writeAt << " samples";
}

namespace
{
// An instance of the first version, as the relay sees it: it joins, announces "Stream" with the
// id 38848 in the framework's multi-line layout, and sends or receives frames stamped 38848.
struct FirstVersionPeer
{
    std::mutex lock;
    std::vector<std::string> texts, frames;
    tonvia::WebSocketClient socket;

    FirstVersionPeer (const std::string& url, const char* room, const char* role)
    {
        socket.setUrl (url);
        socket.setOnMessageCallback ([this] (const tonvia::WebSocketMessage& m)
        {
            const std::lock_guard guard (lock);
            if (m.type == tonvia::WebSocketMessage::Type::message)
                (m.binary ? frames : texts).push_back (m.payload);
        });
        socket.start();

        if (waitUntil ([this] { return socket.isOpen(); }))
        {
            socket.sendText (std::string ("{\r\n  \"type\": \"join\",\r\n  \"token\": \"") + room + "\",\r\n  \"role\": \"" + role + "\"\r\n}");
            socket.sendText (std::string ("{\r\n  \"type\": \"stream\",\r\n  \"name\": \"Stream\",\r\n  \"streamId\": 38848,\r\n  \"direction\": \"") + role
                             + "\"\r\n}");
        }
    }

    ~FirstVersionPeer() { socket.stop(); }
};
} // namespace

// A first-version peer stamps 38848 and calls its stream "Stream"; it speaks the same protocol:
// a new instance plays it, and it receives the new instance's frames as valid frames.
TEST (Jam, AFirstVersionPeerAndANewInstanceHearEachOther)
{
    TestServer server;
    Instance listener (server.url(), "mixed", false), sender (server.url(), "mixed", true);
    sender.processor.setAccountName ("new");
    ASSERT_TRUE (listener.connect());
    ASSERT_TRUE (sender.connect());

    FirstVersionPeer oldSender (server.url(), "mixed", "send"), oldReceiver (server.url(), "mixed", "receive");
    ASSERT_TRUE (oldSender.socket.isOpen());
    ASSERT_TRUE (oldReceiver.socket.isOpen());

    // The listener hears of two senders; it chooses the old one and plays its frames.
    ASSERT_TRUE (waitUntil ([&] { return listener.processor.bridge.getRemoteStreams().size() == 2; }));
    ASSERT_EQ (38848, idOfStreamNamed (listener.processor.bridge, "Stream"));
    listener.processor.chooseRemoteStream (38848);

    // Enough for the listener's target: it plays from the first frame it took.
    const auto frame = testing_support::makeFrame (38848, 2, 256, testing_support::counting (512, 7));
    ASSERT_TRUE (waitUntil ([&]
    {
        oldSender.socket.sendBinary (frame.data(), frame.size());
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        return listener.processor.bridge.heldFrames() >= 4096;
    }));

    juce::AudioBuffer<float> out (2, 256);
    juce::MidiBuffer midi;
    listener.processor.processBlock (out, midi);
    ASSERT_EQ (1u, listener.processor.bridge.receiveStats().blocksPlayed.load());
    EXPECT_EQ (7.0f, out.getSample (0, 0));
    EXPECT_EQ (8.0f, out.getSample (1, 0));

    // The new sender's announcement and frames reach the old receiver in the form it knows.
    juce::AudioBuffer<float> block (2, 128);
    block.clear();

    const auto senderId = sender.processor.bridge.localStreamId.load();
    auto newFrameArrived = [&]
    {
        sender.processor.processBlock (block, midi);
        const std::lock_guard guard (oldReceiver.lock);

        for (const auto& f : oldReceiver.frames)
            if (const auto h = tonvia::wire::parseFrame (reinterpret_cast<const std::uint8_t*> (f.data()), f.size()))
                if (h->streamId == (std::uint32_t) senderId && h->channels == 2 && h->samples == 128)
                    return true;

        return false;
    };
    EXPECT_TRUE (waitUntil (newFrameArrived));

    const std::lock_guard guard (oldReceiver.lock);

    const auto announced = std::find_if (oldReceiver.texts.begin(), oldReceiver.texts.end(),
                                         [&] (const std::string& t) { return (int) juce::JSON::parse (juce::String (t))["streamId"] == senderId; });
    ASSERT_NE (oldReceiver.texts.end(), announced);
    const auto announcement = juce::JSON::parse (juce::String (*announced));
    EXPECT_EQ (juce::String ("stream"), announcement["type"].toString());
    EXPECT_EQ (juce::String ("send"), announcement["direction"].toString());
    EXPECT_EQ (juce::String ("new"), announcement["name"].toString());
}

// The stream's name follows the account and the host's track, and is announced again when it
// changes while connected.
TEST (Jam, TheStreamsNameFollowsAccountAndTrack)
{
    const juce::String dot (juce::CharPointer_UTF8 (" \xc2\xb7 "));
    EXPECT_EQ (juce::String ("Stream"), TonviaProcessor::streamName ({}, {}));
    EXPECT_EQ (juce::String ("alice"), TonviaProcessor::streamName ("alice", "  "));
    EXPECT_EQ (juce::String ("Guitar"), TonviaProcessor::streamName ({}, "Guitar"));
    EXPECT_EQ ("alice" + dot + "Guitar", TonviaProcessor::streamName (" alice ", "Guitar"));

    TestServer server;
    Instance listener (server.url(), "names", false), sender (server.url(), "names", true);
    ASSERT_TRUE (listener.connect());
    ASSERT_TRUE (sender.connect());
    ASSERT_TRUE (waitUntil ([&] { return idOfStreamNamed (listener.processor.bridge, "Stream") != 0; }));

    juce::AudioProcessor::TrackProperties track;
    track.name = "Guitar";
    sender.processor.updateTrackProperties (track);   // the host's track name arrives
    sender.processor.setAccountName ("alice");

    // The announcement goes from the message thread.
    EXPECT_TRUE (tonvia_tools::runMessageLoopUntil ([&] { return idOfStreamNamed (listener.processor.bridge, "alice" + dot + "Guitar") != 0; }));
    EXPECT_EQ (1u, listener.processor.bridge.getRemoteStreams().size());
}

//==============================================================================
namespace
{
juce::AudioBuffer<float> sineBuffer (double hz, int samples)
{
    juce::AudioBuffer<float> b (2, samples);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample (c, i, (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / 48000.0)));

    return b;
}

double rmsDecibelsAgainstTheSine (const juce::AudioBuffer<float>& b, int channel, int from, int count)
{
    return 20.0 * std::log10 (testing_support::rmsOf (b.getReadPointer (channel, from), count) / (0.5 / std::sqrt (2.0)));
}

// The longest run of samples that are all but silent, in a stretch where a 0.5 sine plays.
int longestQuietRun (const juce::AudioBuffer<float>& b, int from, int count)
{
    int longest = 0, run = 0;

    for (int i = from; i < from + count; ++i)
    {
        run = std::abs (b.getSample (0, i)) < 0.02f ? run + 1 : 0;
        longest = std::max (longest, run);
    }

    return longest;
}

// Processes silent blocks through the sender until `done`, as a host keeps calling it.
bool processUntil (Instance& sender, const std::function<bool()>& done)
{
    juce::AudioBuffer<float> block (2, 480);
    juce::MidiBuffer midi;

    return waitUntil ([&]
    {
        block.clear();
        sender.processor.processBlock (block, midi);
        return done();
    });
}
} // namespace

// Two instances with Opus, at each frame length the window offers: a 1 kHz sine arrives
// compressed with its frequency and its level, and the receiver knows the frames' length.
TEST (CompressedStreaming, ASineThroughOpusKeepsItsFrequencyAndLevel)
{
    TestServer server;

    for (const int frameSamples : tonvia::codec::OpusSettings::frameChoices)
    {
        SCOPED_TRACE (testing::Message() << "frames of " << frameSamples);
        const auto room = "opus-1-" + juce::String (frameSamples);
        Instance receiver (server.url(), room, false);
        Instance sender (server.url(), room, true);
        sender.processor.bridge.setCompression (true, { tonvia::codec::OpusSettings::defaultBitsPerSecond, frameSamples });
        ASSERT_TRUE (receiver.connect());
        ASSERT_TRUE (sender.connect());
        ASSERT_TRUE (waitUntil ([&] { return ! receiver.processor.bridge.getRemoteStreams().empty(); }));
        receiver.processor.chooseRemoteStream (receiver.processor.bridge.getRemoteStreams().front().streamId);

        // The sender compresses once it has heard that its one receiver decodes Opus.
        ASSERT_TRUE (processUntil (sender, [&] { return sender.processor.bridge.currentSendingFormat() == WebRTCBridge::SendingFormat::opus; }));
        receiver.processor.bridge.selectStream (sender.processor.bridge.localStreamId.load());   // afresh: only the sine from here

        const auto played = streamThrough (sender, receiver, sineBuffer (1000.0, 48000 * 2), 480);
        EXPECT_EQ (WebRTCBridge::SendingFormat::opus, sender.processor.bridge.currentSendingFormat());
        EXPECT_EQ (WebRTCBridge::SendingFormat::opus, receiver.processor.bridge.currentReceivingFormat());
        EXPECT_EQ (frameSamples, receiver.processor.bridge.receivedFrameLength());
        EXPECT_EQ (0u, server.server.relay().stats().compressedFramesWithheld.load());

        for (int channel = 0; channel < 2; ++channel)
            EXPECT_NEAR (0.0, rmsDecibelsAgainstTheSine (played, channel, 48000, 24000), 0.5) << "channel " << channel;

        EXPECT_NEAR (500, testing_support::upwardZeroCrossings (played.getReadPointer (0, 48000), 24000), 1);
    }
}

// With a receiver in the room that knows only float frames, the sender sends float frames, which
// both play; when that receiver leaves, the sender goes over to Opus and the other plays on with
// no gap longer than one Opus frame.
TEST (CompressedStreaming, AFloatOnlyReceiverKeepsTheRoomOnFloatFramesUntilItLeaves)
{
    TestServer server;
    Instance receiver (server.url(), "opus-2", false);
    Instance sender (server.url(), "opus-2", true);
    sender.processor.bridge.setCompression (true, {});
    ASSERT_TRUE (receiver.connect());
    auto floatOnly = std::make_unique<FirstVersionPeer> (server.url(), "opus-2", "receive");
    ASSERT_TRUE (floatOnly->socket.isOpen());
    ASSERT_TRUE (sender.connect());
    ASSERT_TRUE (waitUntil ([&] { return ! receiver.processor.bridge.getRemoteStreams().empty(); }));
    receiver.processor.chooseRemoteStream (sender.processor.bridge.localStreamId.load());

    // Float frames reach the float-only receiver, and nothing it cannot play.
    ASSERT_TRUE (processUntil (sender, [&]
    {
        const std::lock_guard guard (floatOnly->lock);
        return floatOnly->frames.size() >= 20;
    }));
    EXPECT_EQ (WebRTCBridge::SendingFormat::pcm, sender.processor.bridge.currentSendingFormat());
    EXPECT_EQ (WebRTCBridge::CompressionHeld::receiverCannotDecode, sender.processor.bridge.compressionHeldBack()) << "what the window says why";
    {
        const std::lock_guard guard (floatOnly->lock);

        for (const auto& f : floatOnly->frames)
            EXPECT_TRUE (tonvia::wire::parseFrame (reinterpret_cast<const std::uint8_t*> (f.data()), f.size()).has_value());
    }

    // A sine plays through; halfway, the float-only receiver leaves.
    const int half = 48000;
    receiver.processor.bridge.selectStream (sender.processor.bridge.localStreamId.load());
    bool compressedBeforeTheChange = false;
    const auto played = streamThrough (sender, receiver, sineBuffer (1000.0, half * 2), 480, [&] (int start)
    {
        if (start < half)
            compressedBeforeTheChange |= sender.processor.bridge.currentSendingFormat() == WebRTCBridge::SendingFormat::opus;
        else if (floatOnly != nullptr)
            floatOnly.reset();
    });

    EXPECT_FALSE (compressedBeforeTheChange);
    EXPECT_EQ (WebRTCBridge::SendingFormat::opus, sender.processor.bridge.currentSendingFormat());
    EXPECT_EQ (WebRTCBridge::CompressionHeld::no, sender.processor.bridge.compressionHeldBack());

    // A project at 44.1 kHz sends float frames whoever listens: Opus runs at 48 kHz only.
    Instance at44 (server.url(), "opus-2b", true, 44100.0);
    at44.processor.bridge.setCompression (true, {});
    EXPECT_EQ (WebRTCBridge::CompressionHeld::projectRate, at44.processor.bridge.compressionHeldBack());
    EXPECT_LE (longestQuietRun (played, 4800, 2 * half - 4800), 240) << "a gap longer than one Opus frame at the change";
    EXPECT_NEAR (0.0, rmsDecibelsAgainstTheSine (played, 0, 4800, half - 4800), 0.5);
    EXPECT_NEAR (0.0, rmsDecibelsAgainstTheSine (played, 0, 3 * half / 2, half / 2), 0.5);
}
