// tonvia-server's relay, with real WebSocket clients on loopback.

#include <gtest/gtest.h>

#include "ApiClient.h"
#include "AudioFrame.h"
#include "RoomKey.h"
#include "WebSocketClient.h"
#include "StallingProxy.h"
#include "support/AccountTestServer.h"
#include "support/RawWebSocket.h"
#include "support/RelayMember.h"
#include "support/Frames.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

using testing_support::AccountTestServer;
using testing_support::makeFrame;
using testing_support::compressedFrame;
using testing_support::stereoFrame;
using testing_support::Member;
using testing_support::counting;
using testing_support::TestServer;
using testing_support::waitUntil;
using tonvia::WebSocketClient;
using tonvia::WebSocketMessage;

namespace
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A raw WebSocket that completes the handshake and then does whatever the test wants, such as
// never reading again.
struct RawSocket
{
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws { ioc };

    explicit RawSocket (int port)
    {
        ws.next_layer().connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) port });
        ws.handshake ("127.0.0.1", "/");
    }

    void text (const std::string& t)
    {
        ws.text (true);
        ws.write (asio::buffer (t));
    }

    void shrinkReceiveBuffer() { ws.next_layer().set_option (asio::socket_base::receive_buffer_size (4096)); }
};

// A sender and a receiver that reads nothing, in one room of a relay whose queued audio goes
// stale after 100 ms.
struct StalledReceiverRoom
{
    static constexpr int stalledFrames = 40;

    static tonvia::server::ServerOptions staleAfter100ms()
    {
        tonvia::server::ServerOptions options;
        options.relay.maxQueuedAudio = std::chrono::milliseconds (100);
        return options;
    }

    TestServer server { staleAfter100ms() };
    RawSocket sender { server.port() }, receiver { server.port() };

    bool join()
    {
        receiver.shrinkReceiveBuffer();
        receiver.text (R"({"type":"join","token":"room","role":"receive"})");
        sender.text (R"({"type":"join","token":"room","role":"send"})");
        return waitUntil ([&] { return server.server.memberCount ("room") == 2; });
    }

    // 40 frames of 4096 stereo samples, 1.3 MB in all, go out while the receiver reads nothing:
    // well within the queue's byte bound, far beyond its time bound. They grow old; then
    // `frame (1000)` comes. True once the relay drops stale frames: its write to the receiver
    // is stuck.
    bool stall (const std::function<std::string (int)>& frame)
    {
        sender.ws.binary (true);

        for (int i = 0; i < stalledFrames; ++i)
            sender.ws.write (asio::buffer (frame (i)));

        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        sender.ws.write (asio::buffer (frame (1000)));
        return waitUntil ([&] { return server.server.relay().stats().framesDropped.load() > 0; });
    }
};

long residentKilobytes()
{
    std::ifstream status ("/proc/self/status");
    std::string line;

    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::stol (line.substr (6));

    return -1;
}
} // namespace

TEST (Relay, FramesGoFromSendersToTheReceiversOfTheSameRoomOnly)
{
    TestServer server;
    Member sender (server), receiver (server), otherReceiver (server), otherRoom (server), secondSender (server);
    ASSERT_TRUE (sender.opened && receiver.opened && otherReceiver.opened && otherRoom.opened && secondSender.opened);

    receiver.join ("room", "receive");
    otherReceiver.join ("room", "receive");
    otherRoom.join ("elsewhere", "receive");
    secondSender.join ("room", "send");
    sender.join ("room", "send");
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 4; }));

    for (int i = 0; i < 10; ++i)
        sender.sendFrame (stereoFrame (i * 1000));

    ASSERT_TRUE (waitUntil ([&] { return receiver.frameCount() == 10 && otherReceiver.frameCount() == 10; }));
    std::this_thread::sleep_for (std::chrono::milliseconds (100));

    // Unchanged and in order; not echoed to the sender nor to the other sender; not to other rooms.
    EXPECT_EQ (stereoFrame (0), receiver.receivedFrames().front());
    EXPECT_EQ (stereoFrame (9000), receiver.receivedFrames().back());
    EXPECT_EQ (0u, sender.frameCount());
    EXPECT_EQ (0u, secondSender.frameCount());
    EXPECT_EQ (0u, otherRoom.frameCount());
}

// Compressed frames go through as float frames do, to the receivers that said they decode them
// and to no other; a malformed one is counted and goes nowhere. When a member that announced
// leaves, the others are told its stream is gone.
TEST (Relay, CompressedFramesGoOnlyToReceiversThatDecodeThem)
{
    TestServer server;
    Member sender (server), decoding (server), floatOnly (server);
    ASSERT_TRUE (sender.opened && decoding.opened && floatOnly.opened);
    decoding.join ("room", "receive", 21, true);
    floatOnly.join ("room", "receive", 22);
    sender.join ("room", "send", 11);
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 3 && sender.receivedTexts().size() == 2; }));

    auto noChannels = compressedFrame (3);
    noChannels[8] = 0;
    const auto emptyPacket = compressedFrame (4, 0);

    sender.sendFrame (compressedFrame (1));
    sender.sendFrame (stereoFrame (5));
    sender.sendFrame (noChannels);
    sender.sendFrame (emptyPacket);
    sender.sendFrame (compressedFrame (2));

    ASSERT_TRUE (waitUntil ([&] { return decoding.frameCount() == 3 && floatOnly.frameCount() == 1; }));
    ASSERT_TRUE (waitUntil ([&] { return server.server.relay().stats().framesRejected.load() == 2; }));
    const std::vector<std::string> expected { compressedFrame (1), stereoFrame (5), compressedFrame (2) };
    EXPECT_EQ (expected, decoding.receivedFrames());
    EXPECT_EQ (std::vector<std::string> { stereoFrame (5) }, floatOnly.receivedFrames());
    EXPECT_EQ (2u, server.server.relay().stats().compressedFramesWithheld.load());

    floatOnly.client.stop();
    ASSERT_TRUE (waitUntil ([&] { return sender.receivedTexts().size() == 3; }));
    EXPECT_EQ (R"({"type":"left","streamId":22})", sender.receivedTexts().back());
}

TEST (Relay, ReceiversFramesReachNobody)
{
    TestServer server;
    Member sender (server), receiver (server), other (server);
    sender.join ("room", "send");
    receiver.join ("room", "receive");
    other.join ("room", "receive");
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 3; }));

    receiver.sendFrame (stereoFrame (1));
    ASSERT_TRUE (waitUntil ([&] { return server.server.relay().stats().framesRejected.load() == 1; }));
    EXPECT_EQ (0u, sender.frameCount());
    EXPECT_EQ (0u, other.frameCount());
    EXPECT_FALSE (receiver.hasEnded());
}

TEST (Relay, AnnouncementsReachTheOthersAndNewcomersHearOfEarlierOnes)
{
    TestServer server;
    Member first (server), second (server);
    first.join ("room", "send", 11);
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 1; }));
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

    second.join ("room", "receive", 22);
    ASSERT_TRUE (waitUntil ([&] { return ! first.receivedTexts().empty() && ! second.receivedTexts().empty(); }));
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

    const auto toSecond = second.receivedTexts();
    ASSERT_EQ (1u, toSecond.size());
    const auto a = nlohmann::json::parse (toSecond[0]);
    EXPECT_EQ ("stream", a["type"]);
    EXPECT_EQ (11, a["streamId"]);
    EXPECT_EQ ("send", a["direction"]);
    EXPECT_EQ ("Stream 11", a["name"]);

    const auto toFirst = first.receivedTexts();
    ASSERT_EQ (1u, toFirst.size());
    EXPECT_EQ (22, nlohmann::json::parse (toFirst[0])["streamId"]);
}

// What an announcement carries on: the four keys every peer knows, a sender's rate and a
// receiver's formats when they are well formed, and nothing else.
TEST (Relay, AnnouncementsCarryTheRateAndTheFormatsButNothingElse)
{
    const struct
    {
        const char* what;
        const char* sent;
        const char* passedOn;
    } cases[] = {
        { "a sender's rate", R"({"type":"stream","name":"a","streamId":3,"direction":"send","sampleRate":44100})",
          R"({"direction":"send","name":"a","sampleRate":44100,"streamId":3,"type":"stream"})" },
        { "a receiver's formats", R"({"type":"stream","name":"b","streamId":4,"direction":"receive","decodes":["pcm","opus"]})",
          R"({"decodes":["pcm","opus"],"direction":"receive","name":"b","streamId":4,"type":"stream"})" },
        { "other keys", R"({"type":"stream","name":"c","streamId":5,"direction":"send","secret":"x","nested":{"a":1}})",
          R"({"direction":"send","name":"c","streamId":5,"type":"stream"})" },
        { "a rate out of range", R"({"type":"stream","streamId":6,"sampleRate":1e9})", R"({"streamId":6,"type":"stream"})" },
        { "a rate that is text", R"({"type":"stream","streamId":7,"sampleRate":"48000"})", R"({"streamId":7,"type":"stream"})" },
        { "formats that are not short names", R"({"type":"stream","streamId":8,"decodes":["pcm",{"a":1}]})", R"({"streamId":8,"type":"stream"})" },
        { "too many formats", R"({"type":"stream","streamId":9,"decodes":["a","b","c","d","e","f","g","h","i"]})", R"({"streamId":9,"type":"stream"})" },
        { "a format name too long", R"({"type":"stream","streamId":10,"decodes":["abcdefghijklmnopq"]})", R"({"streamId":10,"type":"stream"})" },
    };

    TestServer server;
    Member from (server), to (server);
    from.join ("room", "send");
    to.join ("room", "receive");
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 2; }));

    for (const auto& c : cases)
        from.client.sendText (c.sent);

    ASSERT_TRUE (waitUntil ([&] { return to.receivedTexts().size() == std::size (cases); })) << to.receivedTexts().size();
    const auto texts = to.receivedTexts();

    for (std::size_t i = 0; i < std::size (cases); ++i)
        EXPECT_EQ (cases[i].passedOn, texts[i]) << cases[i].what;
}

TEST (Relay, BadInputClosesOnlyTheOffenderAndTheRoomGoesOn)
{
    TestServer server;
    Member sender (server), receiver (server);
    sender.join ("room", "send");
    receiver.join ("room", "receive");
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 2; }));

    // clang-format off: a table of cases, one to a row
    struct Case { const char* what; std::function<void (Member&)> act; bool closes; };
    const Case cases[] = {
        { "binary before the join", [] (Member& m) { m.sendFrame (stereoFrame (1)); }, true },
        { "non-JSON text first", [] (Member& m) { m.client.sendText ("hello"); }, true },
        { "unknown role", [] (Member& m) { m.join ("room", "conductor"); }, true },
        { "empty token", [] (Member& m) { m.join ("", "send"); }, true },
        { "token of the wrong type", [] (Member& m) { m.client.sendText (R"({"type":"join","token":5,"role":"send"})"); }, true },
        { "second join is ignored", [] (Member& m) { m.join ("room", "receive"); m.join ("other", "send"); }, false },
        { "non-JSON text after the join", [] (Member& m) { m.join ("room", "send"); m.client.sendText ("{{{"); }, false },
        { "malformed frame from a sender", [] (Member& m)
          {
              m.join ("room", "send");
              auto frame = stereoFrame (5);
              frame.pop_back();
              m.sendFrame (frame);
              m.sendFrame ("TNVA");
          }, false },
        { "oversized message", [] (Member& m)
          {
              m.join ("room", "send");
              const std::string huge (2 * 1024 * 1024, 'x');
              m.client.sendText (huge);
          }, true },
        { "a large message before the join", [] (Member& m) { m.client.sendText (std::string (5000, ' ') + "{}"); }, true },
        { "an announcement beyond the text limit", [] (Member& m)
          {
              m.join ("room", "send");
              m.client.sendText (nlohmann::json { { "type", "stream" }, { "name", std::string (5000, 'n') }, { "streamId", 7 } }.dump());
          }, true },
        { "an announcement within it", [] (Member& m)
          {
              m.join ("room", "send");
              m.client.sendText (nlohmann::json { { "type", "stream" }, { "name", std::string (1000, 'n') }, { "streamId", 7 } }.dump());
          }, false },
    };
    // clang-format on

    int expectedFrames = 0;

    for (const auto& c : cases)
    {
        Member offender (server);
        ASSERT_TRUE (offender.opened) << c.what;
        c.act (offender);

        if (c.closes)
            EXPECT_TRUE (waitUntil ([&] { return offender.hasEnded(); })) << c.what;
        else
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            EXPECT_FALSE (offender.hasEnded()) << c.what;
        }

        // The room's members still hear each other.
        sender.sendFrame (stereoFrame (++expectedFrames));
        EXPECT_TRUE (waitUntil ([&] { return receiver.frameCount() == (size_t) expectedFrames; })) << c.what;
        EXPECT_FALSE (sender.hasEnded()) << c.what;
        EXPECT_FALSE (receiver.hasEnded()) << c.what;
    }

    // No malformed frame was forwarded: every frame the receiver got is one the sender sent.
    for (const auto& f : receiver.receivedFrames())
        EXPECT_TRUE (tonvia::wire::parseFrame (reinterpret_cast<const std::uint8_t*> (f.data()), f.size()).has_value());
}

TEST (Relay, ASilentJoinerIsClosedAfterTheJoinTimeout)
{
    tonvia::server::ServerOptions options;
    options.relay.joinTimeout = std::chrono::milliseconds (200);
    TestServer server (options);
    Member quiet (server);
    ASSERT_TRUE (quiet.opened);
    EXPECT_TRUE (waitUntil ([&] { return quiet.hasEnded(); }));
}

namespace
{
// A sender far faster than a stream, let through so that the relay's queues are what is tried.
tonvia::server::ServerOptions sendersUnbudgeted (tonvia::server::ServerOptions options = {})
{
    options.relay.budget.samplesPerSecond = 1e9;
    options.relay.budget.framesPerSecond = 1e9;
    return options;
}
} // namespace

TEST (Relay, AReceiverThatStopsReadingStallsNobodyAndMemoryStaysBounded)
{
    TestServer server (sendersUnbudgeted());
    Member sender (server), goodReceiver (server, false);
    sender.join ("room", "send");
    goodReceiver.join ("room", "receive");

    RawSocket stuck (server.port());
    stuck.shrinkReceiveBuffer();
    stuck.text (R"({"type":"join","token":"room","role":"receive"})");
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 3; }));

    // About 20 MB of frames towards a receiver that reads nothing, at 16 MB/s: far above an
    // audio stream's rate, yet a receiver that reads keeps up with it.
    const auto frame = makeFrame (38848, 2, 4096, counting (8192));
    const long before = residentKilobytes();
    constexpr int frames = 600;

    for (int i = 0; i < frames; ++i)
    {
        while (! sender.client.sendBinary (frame.data(), frame.size()))
            std::this_thread::sleep_for (std::chrono::microseconds (200));

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    ASSERT_TRUE (waitUntil ([&] { return goodReceiver.frameCount() == (size_t) frames; }, std::chrono::seconds (30))) << goodReceiver.frameCount();

    const auto& stats = server.server.relay().stats();
    EXPECT_GT (stats.framesDropped.load(), 0u);
    EXPECT_LE (stats.largestQueueBytes.load(), server.server.relay().limits().maxQueuedBytes);

#if ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)   // sanitizers keep memory of their own
    const long grown = residentKilobytes() - before;
    EXPECT_LT (grown, 16 * 1024) << "kB grown while queueing for a stuck receiver";
#else
    (void) before;
#endif
}

TEST (Relay, ARoomTakesItsMemberCapAndRoomFreesUp)
{
    tonvia::server::ServerOptions options;
    options.relay.maxRoomMembers = 2;
    TestServer server (options);
    auto first = std::make_unique<Member> (server);
    Member second (server), third (server), elsewhere (server);
    first->join ("room", "send");
    second.join ("room", "receive");
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 2; }));

    third.join ("room", "receive");
    elsewhere.join ("other room", "receive");
    EXPECT_TRUE (waitUntil ([&] { return third.hasEnded(); }));
    EXPECT_EQ ("1008 room full", third.howClosed());   // the closing handshake completes: the reason arrives
    EXPECT_TRUE (waitUntil ([&] { return server.server.memberCount ("other room") == 1; }));
    EXPECT_EQ (2u, server.server.memberCount ("room"));

    first.reset();
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 1; }));
    Member fourth (server);
    fourth.join ("room", "send");
    EXPECT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 2; }));
    EXPECT_FALSE (fourth.hasEnded());
}

// A member that came with its room's key in the address joins that room; a key for another
// room is refused at the join, and no key at all is fine.
TEST (Relay, ARoomKeyInTheAddressMustMatchTheJoinsToken)
{
    TestServer server;
    Member keyed (server.url() + "/?room=" + tonvia::roomKeyFor ("room")), plain (server), wrong (server.url() + "/?room=" + tonvia::roomKeyFor ("elsewhere"));
    ASSERT_TRUE (keyed.opened && plain.opened && wrong.opened);
    keyed.join ("room", "send");
    plain.join ("room", "receive");
    EXPECT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 2; }));

    wrong.join ("room", "receive");
    EXPECT_TRUE (waitUntil ([&] { return wrong.hasEnded(); }));
    EXPECT_EQ ("1008 room key does not match", wrong.howClosed());
    EXPECT_EQ (2u, server.server.memberCount ("room"));
}

TEST (Relay, ConnectionCapsRefuseWithAnAnswerAndRecover)
{
    tonvia::server::ServerOptions options;
    options.maxConnections = 5;
    options.maxConnectionsPerAddress = 3;
    options.healthCheckReserve = 0;   // refused at once past the five (the reserve has a test of its own)
    TestServer server (options);

    asio::io_context ioc;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> open;   // goes before the context its sockets use

    // A connection from this address: the server's first words to it, if it says any at once.
    auto connectFrom = [&] (const char* from)
    {
        auto socket = std::make_unique<asio::ip::tcp::socket> (ioc);
        socket->open (asio::ip::tcp::v4());
        socket->bind ({ asio::ip::make_address (from), 0 });
        socket->connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) server.port() });
        open.push_back (std::move (socket));
    };

    auto refusedLast = [&]
    {
        std::string reply;
        char chunk[512];
        beast::error_code ec;

        while (! ec)
            reply.append (chunk, open.back()->read_some (asio::buffer (chunk), ec));

        return reply.rfind ("HTTP/1.1 503", 0) == 0 && reply.find (R"("error":"too_many_connections")") != std::string::npos;
    };

    struct Step
    {
        const char* from;
        bool refused;
        const char* what;
    };
    const Step steps[] = {
        { "127.0.0.2", false, "first from a venue" },
        { "127.0.0.2", false, "" },
        { "127.0.0.2", false, "third" },
        { "127.0.0.2", true, "a fourth from one address" },
        { "127.0.0.3", false, "another address" },
        { "127.0.0.4", false, "the fifth connection" },
        { "127.0.0.5", true, "a sixth in all" },
    };

    size_t accepted = 0;

    for (const auto& step : steps)
    {
        connectFrom (step.from);

        if (step.refused)
        {
            EXPECT_TRUE (refusedLast()) << step.what;
            open.pop_back();
        }
        else
        {
            ++accepted;
            EXPECT_TRUE (waitUntil ([&] { return server.server.connectionCount() == accepted; })) << step.what;
        }
    }

    // One from the venue leaves: the venue may connect again, and the server answers it.
    open.front().reset();
    open.erase (open.begin());
    ASSERT_TRUE (waitUntil ([&] { return server.server.connectionCount() == accepted - 1; }));
    connectFrom ("127.0.0.2");
    EXPECT_TRUE (waitUntil ([&] { return server.server.connectionCount() == accepted; }));
    const std::string get = "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write (*open.back(), asio::buffer (get));
    std::string reply;
    char chunk[512];
    beast::error_code ec;

    while (! ec)
        reply.append (chunk, open.back()->read_some (asio::buffer (chunk), ec));

    EXPECT_EQ (0u, reply.rfind ("HTTP/1.1 404", 0)) << reply;
}

TEST (Relay, AStalledReceiverGetsTheNewestAudioNotABacklog)
{
    StalledReceiverRoom room;
    auto& [server, sender, receiver] = room;
    constexpr int stalledFrames = StalledReceiverRoom::stalledFrames;
    ASSERT_TRUE (room.join());

    // The receiver's link stalls while frames numbered 0 to 39 go out and grow old; then frame
    // 1000 comes, the link recovers and the receiver reads.
    ASSERT_TRUE (room.stall ([] (int number) { return makeFrame (38848, 2, 4096, std::vector<float> (8192, (float) number)); }));

    std::vector<int> heard;   // the reading thread's until it is joined
    std::atomic<bool> readingDone { false };
    std::thread reading ([&]
    {
        beast::flat_buffer buffer;
        beast::error_code ec;

        while (! ec && (heard.empty() || heard.back() != 1000))
        {
            receiver.ws.read (buffer, ec);

            if (! ec && receiver.ws.got_binary())
            {
                float number;
                std::memcpy (&number, static_cast<const char*> (buffer.cdata().data()) + tonvia::wire::headerSize, sizeof (number));
                heard.push_back ((int) number);
            }

            buffer.consume (buffer.size());
        }

        readingDone = true;
    });

    EXPECT_TRUE (waitUntil ([&] { return readingDone.load(); }));
    ::shutdown (receiver.ws.next_layer().native_handle(), SHUT_RDWR);   // ends the read if it still waits
    reading.join();

    // What the kernels held when the link stalled comes first, in order; the rest of the old
    // frames were dropped; the newest frame arrives.
    ASSERT_FALSE (heard.empty());
    EXPECT_EQ (1000, heard.back());
    const auto oldHeard = (int) heard.size() - 1;
    EXPECT_LE (oldHeard, 8) << "old frames delivered after the stall";

    for (int i = 0; i < oldHeard; ++i)
        EXPECT_EQ (i, heard[(size_t) i]);

    EXPECT_GE ((int) server.server.relay().stats().framesDropped.load(), stalledFrames - oldHeard);
}

TEST (Relay, EachSendersFramesArriveWholeAndInOrderAmongOthers)
{
    // Nothing may be dropped here however slowly the receiver's thread gets to read.
    tonvia::server::ServerOptions options;
    options.relay.maxQueuedAudio = std::chrono::milliseconds (0);
    options.relay.maxQueuedBytes = 64 << 20;
    TestServer server (options);
    Member first (server), second (server), receiver (server);
    first.join ("room", "send");
    second.join ("room", "send");
    receiver.join ("room", "receive");
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 3; }));

    // Two senders at once, frames of several sizes (one beyond a read's usual size), so that
    // reads split and join frames and writes gather frames of both senders.
    constexpr int perSender = 150;
    auto frameOf = [] (int sender, int i) { return makeFrame ((std::uint16_t) (100 + sender), 2, 64 << (i % 7), counting (128 << (i % 7), i)); };
    std::thread other ([&]
    {
        for (int i = 0; i < perSender; ++i)
            second.sendFrame (frameOf (2, i));
    });

    for (int i = 0; i < perSender; ++i)
        first.sendFrame (frameOf (1, i));

    other.join();
    ASSERT_TRUE (waitUntil ([&] { return receiver.frameCount() == 2u * perSender; })) << receiver.frameCount();

    int next[3] = { 0, 0, 0 };

    for (const auto& f : receiver.receivedFrames())
    {
        const auto header = tonvia::wire::parseFrame (reinterpret_cast<const std::uint8_t*> (f.data()), f.size());
        ASSERT_TRUE (header.has_value());
        const int sender = (int) header->streamId - 100;
        ASSERT_TRUE (sender == 1 || sender == 2);
        EXPECT_EQ (frameOf (sender, next[sender]), f) << "sender " << sender << ", frame " << next[sender];
        ++next[sender];
    }
}

TEST (Relay, QueuedFramesGoBackToThePoolWhenAReceiverLeavesOrTheRoomEnds)
{
    // Frames wait for the stuck receivers up to the byte bound; the good one loses none.
    tonvia::server::ServerOptions options;
    options.relay.maxQueuedAudio = std::chrono::milliseconds (0);
    auto server = std::make_unique<TestServer> (sendersUnbudgeted (options));
    const auto pool = server->server.relay().framePool();
    Member sender (*server), goodReceiver (*server, false);
    sender.join ("room", "send", 7);
    goodReceiver.join ("room", "receive");

    // Receivers that read nothing: frames wait for them, one of them half written.
    auto stuck = std::make_unique<RawSocket> (server->port());
    RawSocket alsoStuck (server->port());

    for (auto* s : { stuck.get(), &alsoStuck })
    {
        s->shrinkReceiveBuffer();
        s->text (R"({"type":"join","token":"room","role":"receive"})");
    }

    ASSERT_TRUE (waitUntil ([&] { return server->server.memberCount ("room") == 4; }));
    const auto frame = makeFrame (38848, 2, 4096, counting (8192));
    int sent = 0;

    auto sendFrames = [&] (int n)
    {
        for (int i = 0; i < n; ++i, ++sent)
        {
            while (! sender.client.sendBinary (frame.data(), frame.size()))
                std::this_thread::sleep_for (std::chrono::microseconds (200));

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    };

    sendFrames (100);
    ASSERT_TRUE (waitUntil ([&] { return goodReceiver.frameCount() == (size_t) sent; }));
    EXPECT_GT (pool->buffersInUse(), 10u) << "frames wait for the stuck receivers";

    // One leaves without a word in the middle of a write; the room goes on.
    stuck->ws.next_layer().close();
    stuck.reset();
    ASSERT_TRUE (waitUntil ([&] { return server->server.memberCount ("room") == 3; }));
    sendFrames (20);
    ASSERT_TRUE (waitUntil ([&] { return goodReceiver.frameCount() == (size_t) sent; }));

    // The server shuts down with frames still queued for the other.
    EXPECT_GT (pool->buffersInUse(), 10u);
    server->server.stop();
    EXPECT_EQ (0u, pool->buffersInUse()) << "every queued frame went back to the pool";
}

TEST (Relay, AMemberThatAnswersNoPingIsLetGoAndOneThatAnswersStays)
{
    tonvia::server::ServerOptions options;
    options.relay.idleTimeout = std::chrono::milliseconds (400);
    TestServer server (options);
    Member answering (server);
    answering.join ("room", "receive");
    const int silent = testing_support::raw::connectAndJoin (server.port(), "room", false);
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 2; }));

    // Neither says anything: both are pinged; the one that never answers is gone within
    // one and a half idle times.
    std::vector<int> opcodes;
    testing_support::raw::ServerFrames frames;

    for (;;)
    {
        pollfd p { silent, POLLIN, 0 };
        ASSERT_EQ (1, ::poll (&p, 1, (int) testing_support::eventTimeout.count())) << "neither a ping nor the end came";
        const auto n = ::recv (silent, frames.space(), frames.spaceLeft(), 0);

        if (n <= 0)
            break;

        frames.filled += (std::size_t) n;
        frames.take ([&] (std::uint8_t opcode, std::string_view) { opcodes.push_back (opcode); });
    }

    ::close (silent);
    EXPECT_EQ (std::vector<int> { 0x9 }, opcodes);
    EXPECT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 1; }));

    std::this_thread::sleep_for (std::chrono::milliseconds (800));
    EXPECT_FALSE (answering.hasEnded());
    EXPECT_EQ (1u, server.server.memberCount ("room"));
}

TEST (Relay, OneMembersFloodDoesNotHoldUpTheOthers)
{
    namespace raw = testing_support::raw;
    TestServer server;
    const int other = raw::connectAndJoin (server.port(), "room", false);
    const int flooding = raw::connectAndJoin (server.port(), "room", false);
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 2; }));

    // Pongs nobody asked for are read and ignored: the cheapest flood there is, and one that
    // keeps the server's side of the socket full for as long as it lasts.
    std::string burst;

    while (burst.size() < (1u << 20))
        burst += raw::clientFrame (0xA, {});

    constexpr int bursts = 32;
    std::atomic<int> burstsSent { 0 };
    std::thread flood ([&]
    {
        for (int i = 0; i < bursts && raw::sendAll (flooding, burst); ++i)
            ++burstsSent;
    });

    // Once the flood is under way the other member pings, and must be answered during it.
    EXPECT_TRUE (waitUntil ([&] { return burstsSent.load() >= 2; }));
    raw::sendAll (other, raw::clientFrame (0x9, "still there?"));
    raw::ServerFrames frames;
    bool answered = false;

    while (! answered)
    {
        pollfd p { other, POLLIN, 0 };

        if (::poll (&p, 1, 60000) != 1)
            break;

        const auto n = ::recv (other, frames.space(), frames.spaceLeft(), 0);

        if (n <= 0)
            break;

        frames.filled += (std::size_t) n;
        frames.take ([&] (std::uint8_t opcode, std::string_view payload) { answered |= opcode == 0xA && payload == "still there?"; });
    }

    const int sentWhenAnswered = burstsSent.load();
    flood.join();
    ::close (other);
    ::close (flooding);

    ASSERT_TRUE (answered);
    EXPECT_LT (sentWhenAnswered, bursts) << "the ping was answered only once the flood was over";
}

TEST (Relay, APeerThatClosesAndThenReadsNothingIsLetGo)
{
    StalledReceiverRoom room;
    auto& [server, sender, receiver] = room;
    ASSERT_TRUE (room.join());

    // The receiver reads nothing until the relay's write to it is stuck and frames go stale...
    const auto frame = makeFrame (38848, 2, 4096, counting (8192));
    ASSERT_TRUE (room.stall ([&] (int) { return frame; }));

    // ...then says goodbye and still reads nothing: the relay's answer can never be written.
    const auto close = testing_support::raw::clientFrame (0x8, std::string ("\x03\xe8", 2));
    asio::write (receiver.ws.next_layer(), asio::buffer (close));
    EXPECT_TRUE (waitUntil ([&] { return server.server.connectionCount() == 1; })) << "the receiver's connection is still held";
    EXPECT_EQ (1u, server.server.memberCount ("room"));
}

TEST (Relay, HundredsOfAbruptDropsLeaveNothingBehind)
{
    TestServer server;

    for (int round = 0; round < 300; ++round)
    {
        RawSocket s (server.port());

        if (round % 3 != 0)
            s.text (std::string (R"({"type":"join","token":"room-)") + std::to_string (round % 7) + R"(","role":")" + (round % 2 ? "send" : "receive") + "\"}");

        if (round % 5 == 0)
        {
            const auto frame = stereoFrame (round);
            s.ws.binary (true);
            s.ws.write (asio::buffer (frame));
        }

        // Dropped without a close frame.
        beast::error_code ignored;
        s.ws.next_layer().close (ignored);
    }

    EXPECT_TRUE (waitUntil ([&] { return server.server.connectionCount() == 0; }));
    EXPECT_EQ (0u, server.server.roomCount());
}

TEST (Relay, PlainHttpRequestsGetAJsonAnswer)
{
    TestServer server;
    asio::io_context ioc;
    asio::ip::tcp::socket socket (ioc);
    socket.connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) server.port() });
    const std::string request = "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write (socket, asio::buffer (request));
    std::string reply;
    beast::error_code ec;
    char chunk[1024];

    while (true)
    {
        const auto n = socket.read_some (asio::buffer (chunk), ec);
        reply.append (chunk, n);
        if (ec)
            break;
    }

    EXPECT_EQ (0u, reply.find ("HTTP/1.1 404"));
    EXPECT_NE (std::string::npos, reply.find ("application/json"));
    EXPECT_NE (std::string::npos, reply.find (R"({"ok":false,"error":"not_found"})"));
}

TEST (RelayProcess, SigtermClosesEveryoneWithGoingAwayAndExitsZero)
{
    int out[2];
    ASSERT_EQ (0, pipe (out));
    const pid_t pid = fork();
    ASSERT_GE (pid, 0);

    if (pid == 0)
    {
        dup2 (out[1], 1);
        close (out[0]);
        const int devnull = open ("/dev/null", O_WRONLY);
        dup2 (devnull, 2);
        execl (TONVIA_SERVER_PATH, "tonvia-server", "--port", "0", "--db", ":memory:", (char*) nullptr);
        _exit (127);
    }

    close (out[1]);
    char portText[16] {};
    ASSERT_GT (read (out[0], portText, sizeof (portText) - 1), 0);
    close (out[0]);
    const int port = std::atoi (portText);
    ASSERT_GT (port, 0);

    // The real server admits only room tokens it issued: get one as a user would.
    ApiClient api;
    api.setBaseUrl ("http://127.0.0.1:" + juce::String (port));
    ASSERT_TRUE (api.registerUser ("sigterm@example.com", "password one").ok);
    const auto session = api.startSession (api.me().userId);
    ASSERT_TRUE (session.ok) << session.error;

    std::vector<std::unique_ptr<RawSocket>> members;

    for (int i = 0; i < 3; ++i)
    {
        members.push_back (std::make_unique<RawSocket> (port));
        members.back()->text (R"({"type":"join","token":")" + session.roomToken.toStdString() + R"(","role":")" + (i == 0 ? "send" : "receive") + "\"}");
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    ASSERT_EQ (0, kill (pid, SIGTERM));

    for (auto& m : members)
    {
        beast::flat_buffer buffer;
        beast::error_code ec;
        m->ws.read (buffer, ec);
        EXPECT_EQ (websocket::error::closed, ec) << ec.message();
        EXPECT_EQ (1001, m->ws.reason().code);
        EXPECT_EQ ("going away", std::string (m->ws.reason().reason.c_str()));
    }

    int status = 0;
    ASSERT_EQ (pid, waitpid (pid, &status, 0));
    EXPECT_TRUE (WIFEXITED (status));
    EXPECT_EQ (0, WEXITSTATUS (status));
}

//==============================================================================
namespace
{
// Two users and two rooms in a fresh account database.
struct TwoRooms
{
    explicit TwoRooms (AccountTestServer& server)
    {
        tonvia::server::User a, b;
        server.store->registerUser ("a@example.com", "a@example.com", "password one", a);
        server.store->registerUser ("b@example.com", "b@example.com", "password two", b);
        first = server.store->startSession (a.id, a.id).roomToken;
        second = server.store->startSession (a.id, b.id).roomToken;
    }

    std::string first, second;
};
} // namespace

TEST (RelayAccounts, ABusyDatabaseHoldsUpAJoinButNoOtherRoom)
{
    AccountTestServer server;
    const TwoRooms rooms (server);
    Member sender (server.wsUrl()), receiver (server.wsUrl()), joiner (server.wsUrl());
    ASSERT_TRUE (sender.opened && receiver.opened && joiner.opened);
    sender.join (rooms.first, "send");
    receiver.join (rooms.first, "receive");
    ASSERT_TRUE (waitUntil ([&] { return server.server->memberCount (rooms.first) == 2; }));

    // Another process holds the database's write lock (a second server, a backup): checking the
    // join's room token has to wait for it.
    const auto other = tonvia::server::openDatabase (server.database);
    other->exec (other->dialect() == tonvia::server::SqlDialect::sqlite ? "BEGIN IMMEDIATE" : "BEGIN; LOCK TABLE sessions IN EXCLUSIVE MODE");
    joiner.join (rooms.second, "receive");

    for (int i = 0; i < 20; ++i)
        sender.sendFrame (stereoFrame (i));

    const bool flowedWhileLocked = waitUntil ([&] { return receiver.frameCount() == 20; });
    const bool joinedWhileLocked = server.server->memberCount (rooms.second) != 0;
    other->exec ("ROLLBACK");

    EXPECT_TRUE (flowedWhileLocked);
    EXPECT_FALSE (joinedWhileLocked);
    EXPECT_TRUE (waitUntil ([&] { return server.server->memberCount (rooms.second) == 1; }));
    EXPECT_FALSE (joiner.hasEnded());
}

TEST (RelayAccounts, ARoomInUseOutlivesItsSessionsLifetime)
{
    AccountTestServer server ({}, {}, std::chrono::milliseconds (20));
    const TwoRooms rooms (server);
    Member member (server.wsUrl());
    ASSERT_TRUE (member.opened);
    member.join (rooms.first, "receive");
    ASSERT_TRUE (waitUntil ([&] { return server.server->memberCount (rooms.first) == 1; }));

    // Eleven hours into the rehearsal: an hour of the session's twelve is left. The relay sends
    // the rooms in use for renewal; a check queued behind that renewal has been answered once
    // the renewal is done.
    server.store->ageEverything (std::chrono::hours (11));
    const auto renewalsBefore = server.server->relay().stats().roomRenewals.load();
    ASSERT_TRUE (waitUntil ([&] { return server.server->relay().stats().roomRenewals.load() >= renewalsBefore + 2; }));
    std::promise<bool> queuedBehind;
    server.accounts->checkRoomToken ("no such room", [&] (bool valid) { queuedBehind.set_value (valid); });
    ASSERT_FALSE (queuedBehind.get_future().get());

    // Two hours later the room would have expired without the renewal; the member's reconnect
    // (a new join on the same token) is let in. The idle room (the second) was not renewed.
    server.store->ageEverything (std::chrono::hours (2));
    Member reconnect (server.wsUrl()), idle (server.wsUrl());
    reconnect.join (rooms.first, "receive");
    idle.join (rooms.second, "receive");
    EXPECT_TRUE (waitUntil ([&] { return server.server->memberCount (rooms.first) == 2; }));
    EXPECT_TRUE (waitUntil ([&] { return idle.hasEnded(); }));
    EXPECT_EQ (0u, server.server->memberCount (rooms.second));
}

// The misbehaving link the benches put between relay and receiver: with a delay and jitter it
// still delivers every byte, unchanged and in order; a reset ends both sides.
TEST (StallingProxy, DelaysWithJitterButKeepsOrderAndResetsOnDemand)
{
    TestServer server;
    tonvia::tools::LinkBehaviour link;
    link.delay = std::chrono::milliseconds (2);
    link.jitter = std::chrono::milliseconds (5);
    tonvia::tools::StallingProxy proxy ("127.0.0.1", (std::uint16_t) server.port(), link);

    Member sender (server), receiver ("ws://127.0.0.1:" + std::to_string (proxy.port()));
    ASSERT_TRUE (sender.opened && receiver.opened);
    receiver.join ("room", "receive");
    sender.join ("room", "send");
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 2; }));

    std::vector<std::string> sent;

    for (int i = 0; i < 50; ++i)
    {
        sent.push_back (stereoFrame (i * 7));
        sender.sendFrame (sent.back());
    }

    ASSERT_TRUE (waitUntil ([&] { return receiver.frameCount() == sent.size(); }));
    EXPECT_EQ (sent, receiver.receivedFrames());

    proxy.resetAll();
    EXPECT_TRUE (waitUntil ([&] { return receiver.hasEnded(); }));
    EXPECT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 1; }));
    EXPECT_FALSE (sender.hasEnded());
}

// A sender that finishes and closes: everything it sent still arrives, then the end.
TEST (StallingProxy, WhatWasSentBeforeACloseStillArrives)
{
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor (ioc, { asio::ip::make_address ("127.0.0.1"), 0 });
    tonvia::tools::LinkBehaviour link;
    link.delay = std::chrono::milliseconds (30);
    tonvia::tools::StallingProxy proxy ("127.0.0.1", acceptor.local_endpoint().port(), link);

    asio::ip::tcp::socket client (ioc);
    client.connect ({ asio::ip::make_address ("127.0.0.1"), proxy.port() });
    auto server = acceptor.accept();

    std::string sent (100000, '\0');

    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = (char) (i * 31 % 251);

    asio::write (server, asio::buffer (sent));
    server.shutdown (asio::ip::tcp::socket::shutdown_both);
    server.close();

    std::string received;
    char chunk[8192];
    beast::error_code ec;

    while (! ec)
        received.append (chunk, client.read_some (asio::buffer (chunk), ec));

    EXPECT_EQ (asio::error::eof, ec) << ec.message();
    EXPECT_TRUE (received == sent) << received.size() << " of " << sent.size() << " bytes arrived";
}
