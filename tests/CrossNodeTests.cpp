// Rooms whose members sit on different nodes, meeting over a private Redis: frames arrive
// whole and in order, announcements reach newcomers, a node publishes only while another
// listens, a node that loses Redis keeps its own rooms, and what Redis brings is checked.

#include <gtest/gtest.h>

#include "cluster/ShardedRoomBus.h"
#include "support/AccountClient.h"
#include "support/AccountTestServer.h"
#include "support/ChildProcess.h"
#include "support/Frames.h"
#include "support/MetricsReader.h"
#include "support/RawWebSocket.h"
#include "support/RedisServer.h"
#include "support/RelayMember.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <hiredis/hiredis.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testing_support::Member;
using testing_support::RedisServer;
using testing_support::stereoFrame;
using testing_support::TestServer;
using testing_support::waitUntil;

namespace
{
tonvia::server::ServerOptions nodeOn (const RedisServer& redis)
{
    tonvia::server::ServerOptions options;
    options.redisAddresses = { redis.addressText() };
    return options;
}

// A plain client of the test's Redis, for what a node does not say itself.
class RedisClient
{
public:
    explicit RedisClient (const RedisServer& redis) : context (redisConnect ("127.0.0.1", redis.address().port), &redisFree) {}

    long long integer (const std::vector<std::string>& arguments)
    {
        std::vector<const char*> pointers;
        std::vector<size_t> lengths;

        for (const auto& a : arguments)
        {
            pointers.push_back (a.data());
            lengths.push_back (a.size());
        }

        auto* reply = static_cast<redisReply*> (redisCommandArgv (context.get(), (int) arguments.size(), pointers.data(), lengths.data()));
        long long value = -1;

        if (reply != nullptr && reply->type == REDIS_REPLY_INTEGER)
            value = reply->integer;
        else if (reply != nullptr && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 && reply->element[1]->type == REDIS_REPLY_INTEGER)
            value = reply->element[1]->integer;   // PUBSUB NUMSUB's one channel

        freeReplyObject (reply);
        return value;
    }

    long long listeners (const std::string& channel) { return integer ({ "PUBSUB", "NUMSUB", channel }); }
    long long publish (const std::string& channel, const std::string& message) { return integer ({ "PUBLISH", channel, message }); }

private:
    std::unique_ptr<redisContext, decltype (&redisFree)> context;
};

// Two nodes whose rooms meet over a private Redis, and a plain client of that Redis.
struct TwoNodes
{
    RedisServer redis;
    TestServer first { nodeOn (redis) }, second { nodeOn (redis) };
    RedisClient client { redis };
};

std::string audioChannel (const std::string& room) { return tonvia::server::RedisRoomBus::channelFor (room) + ":audio"; }
std::string textChannel (const std::string& room) { return tonvia::server::RedisRoomBus::channelFor (room) + ":text"; }

const tonvia::server::RoomBusStats& busOf (const TestServer& node) { return node.server.roomBus()->instance (0).stats(); }

// Whether the last `count` frames a member received are stereoFrame (first), (first + 1)... in order.
bool receivedInOrder (const Member& member, int first, int count)
{
    const auto frames = member.receivedFrames();

    if ((int) frames.size() < count)
        return false;

    for (int i = 0; i < count; ++i)
        if (frames[frames.size() - (std::size_t) count + (std::size_t) i] != stereoFrame (first + i))
            return false;

    return true;
}
// POST /api/sessions/end with the friend's id; the reply's status.
unsigned endSession (int port, const std::string& bearer, const std::string& friendId)
{
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context ioc;
    beast::tcp_stream stream (ioc);
    stream.connect (boost::asio::ip::tcp::endpoint { boost::asio::ip::make_address ("127.0.0.1"), (unsigned short) port });
    http::request<http::string_body> request (http::verb::post, "/api/sessions/end", 11);
    request.set (http::field::host, "127.0.0.1");
    request.set (http::field::authorization, "Bearer " + bearer);
    request.set (http::field::content_type, "application/json");
    request.body() = R"({"friendId":")" + friendId + "\"}";
    request.prepare_payload();
    http::write (stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read (stream, buffer, response);
    return response.result_int();
}
} // namespace

TEST (CrossNode, ARoomAcrossTwoNodesForwardsBitExactAndInOrder)
{
    TwoNodes nodes;
    auto& [redis, first, second, client] = nodes;

    Member sender (first.url()), receiver (second.url());
    ASSERT_TRUE (sender.opened && receiver.opened);
    sender.join ("room-1", "send", 7);
    ASSERT_TRUE (waitUntil ([&] { return first.server.memberCount ("room-1") == 1; }));

    // A newcomer on the other node hears of the stream announced before it came.
    receiver.join ("room-1", "receive", 8, true);   // it decodes compressed frames too
    ASSERT_TRUE (waitUntil ([&] { return client.listeners (audioChannel ("room-1")) == 1; }));
    ASSERT_TRUE (waitUntil ([&] { return ! receiver.receivedTexts().empty(); }));
    EXPECT_EQ (R"({"direction":"send","name":"Stream 7","streamId":7,"type":"stream"})", receiver.receivedTexts().front());

    std::vector<std::string> sent;

    // Every tenth a compressed frame: Redis carries both kinds.
    for (int i = 0; i < 300; ++i)
    {
        sent.push_back (i % 10 == 9 ? testing_support::compressedFrame ((std::uint32_t) i) : stereoFrame (i * 1000));
        sender.sendFrame (sent.back());
    }

    ASSERT_TRUE (waitUntil ([&] { return receiver.frameCount() == sent.size(); })) << receiver.frameCount();
    EXPECT_TRUE (receiver.receivedFrames() == sent);   // every byte, in the order sent
    EXPECT_EQ (300u, busOf (second).framesReceived.load());
    EXPECT_EQ (0u, busOf (second).messagesRefused.load());
    EXPECT_EQ (0u, first.server.relay().stats().framesForwarded.load());   // nobody to forward to on the first node

    // The sender hears of the receiver on the other node, and of its leaving.
    const auto departure = R"({"type":"left","streamId":8})";
    ASSERT_TRUE (waitUntil ([&] { return ! sender.receivedTexts().empty(); }));
    receiver.client.stop();
    EXPECT_TRUE (waitUntil ([&] { return sender.receivedTexts().back() == departure; }));
}

TEST (CrossNode, ANodePublishesOnlyWhileAnotherNodeListens)
{
    TwoNodes nodes;
    auto& [redis, first, second, client] = nodes;

    Member sender (first.url());
    ASSERT_TRUE (sender.opened);
    sender.join ("room-2", "send");
    ASSERT_TRUE (waitUntil ([&] { return first.server.memberCount ("room-2") == 1; }));

    // Alone in its room: once Redis has said nobody else listens, nothing more is published.
    for (int i = 0; i < 20; ++i)
        sender.sendFrame (stereoFrame (i));

    ASSERT_TRUE (waitUntil ([&] { return first.server.relay().stats().joins.load() == 1 && busOf (first).framesPublished.load() > 0; }));
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    const auto publishedAlone = busOf (first).framesPublished.load();

    for (int i = 0; i < 100; ++i)
        sender.sendFrame (stereoFrame (i));

    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (publishedAlone, busOf (first).framesPublished.load());

    // A receiver on the other node: its node says hello, and the frames go out again.
    Member receiver (second.url());
    ASSERT_TRUE (receiver.opened);
    receiver.join ("room-2", "receive");
    ASSERT_TRUE (waitUntil ([&] { return client.listeners (audioChannel ("room-2")) == 1; }));

    // Once the hello has reached the first node, frames go through: probes until one does.
    ASSERT_TRUE (waitUntil ([&]
    {
        sender.sendFrame (stereoFrame (999));
        return receiver.frameCount() > 0;
    }));

    for (int i = 0; i < 20; ++i)
        sender.sendFrame (stereoFrame (1000 + i));

    EXPECT_TRUE (waitUntil ([&] { return receivedInOrder (receiver, 1000, 20); })) << receiver.frameCount();
}

TEST (CrossNode, ANodeThatLosesRedisKeepsItsOwnRoomsAndMeetsTheOthersAgain)
{
    TwoNodes nodes;
    auto& [redis, first, second, client] = nodes;

    Member localSender (first.url()), localReceiver (first.url()), farReceiver (second.url());
    ASSERT_TRUE (localSender.opened && localReceiver.opened && farReceiver.opened);
    localSender.join ("room-3", "send");
    localReceiver.join ("room-3", "receive");
    farReceiver.join ("room-3", "receive");
    ASSERT_TRUE (waitUntil ([&] { return client.listeners (audioChannel ("room-3")) == 2; }));

    redis.stop();
    ASSERT_TRUE (waitUntil ([&] { return ! busOf (first).connected.load() && ! busOf (second).connected.load(); }));

    for (int i = 0; i < 20; ++i)
        localSender.sendFrame (stereoFrame (i));

    EXPECT_TRUE (waitUntil ([&] { return localReceiver.frameCount() == 20; })) << localReceiver.frameCount();
    EXPECT_EQ (0u, farReceiver.frameCount());
    EXPECT_FALSE (localSender.hasEnded() || localReceiver.hasEnded() || farReceiver.hasEnded());
    EXPECT_GE (busOf (first).connectionsLost.load(), 1u);

    // Redis is back: both nodes reconnect, subscribe again, and the room meets across them.
    redis.start();
    RedisClient again (redis);
    ASSERT_TRUE (waitUntil ([&] { return busOf (first).connected.load() && busOf (second).connected.load(); }, std::chrono::seconds (60)));
    ASSERT_TRUE (waitUntil ([&] { return again.listeners (audioChannel ("room-3")) == 2; }));

    // Once the nodes have met again, frames go across: probes until one does.
    ASSERT_TRUE (waitUntil ([&]
    {
        localSender.sendFrame (stereoFrame (99));
        return farReceiver.frameCount() > 0;
    }));

    for (int i = 0; i < 20; ++i)
        localSender.sendFrame (stereoFrame (100 + i));

    EXPECT_TRUE (waitUntil ([&] { return receivedInOrder (farReceiver, 100, 20); })) << farReceiver.frameCount();
    EXPECT_TRUE (waitUntil ([&] { return receivedInOrder (localReceiver, 100, 20); })) << localReceiver.frameCount();
}

TEST (CrossNode, WhatRedisBringsIsCheckedAndOnlyForRoomsHere)
{
    RedisServer redis;
    TestServer node (nodeOn (redis));
    RedisClient client (redis);

    Member receiver (node.url());
    ASSERT_TRUE (receiver.opened);
    receiver.join ("room-4", "receive");
    ASSERT_TRUE (waitUntil ([&] { return client.listeners (audioChannel ("room-4")) == 1 && client.listeners (textChannel ("room-4")) == 1; }));

    const std::string otherNode ("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    auto message = [&] (char kind, const std::string& body) { return std::string (1, kind) + otherNode + body; };

    struct Case
    {
        const char* what;
        std::string channel, message;
    };

    const std::vector<Case> refused = {
        { "shorter than its header", audioChannel ("room-4"), "F123" },
        { "not a frame", audioChannel ("room-4"), message ('F', "not audio at all") },
        { "a frame cut short", audioChannel ("room-4"), message ('F', stereoFrame (1).substr (0, 40)) },
        { "an announcement on the audio channel", audioChannel ("room-4"), message ('A', R"({"type":"stream","streamId":9})") },
        { "a frame on the text channel", textChannel ("room-4"), message ('F', stereoFrame (1)) },
        { "text that is not an announcement", textChannel ("room-4"), message ('A', R"({"type":"join","token":"x"})") },
        { "an unknown kind", textChannel ("room-4"), message ('Z', "") },
        { "a hello of the wrong length", textChannel ("room-4"), message ('H', "1234") },
    };

    for (const auto& c : refused)
        EXPECT_EQ (1, client.publish (c.channel, c.message)) << c.what;

    // A good frame for a room this node has no member in never reaches Redis's subscribers here.
    EXPECT_EQ (0, client.publish (audioChannel ("room-5"), message ('F', stereoFrame (5))));

    // Then one good frame: it alone arrives.
    EXPECT_EQ (1, client.publish (audioChannel ("room-4"), message ('F', stereoFrame (4))));
    ASSERT_TRUE (waitUntil ([&] { return receiver.frameCount() == 1; }));
    EXPECT_EQ (stereoFrame (4), receiver.receivedFrames().front());
    EXPECT_TRUE (receiver.receivedTexts().empty());
    EXPECT_TRUE (waitUntil ([&] { return busOf (node).messagesRefused.load() == refused.size(); })) << busOf (node).messagesRefused.load();
    EXPECT_FALSE (receiver.hasEnded());
}

TEST (CrossNode, ARedisThatCannotBeReachedAtStartIsAClearError)
{
    int closedPort = 0;
    {
        RedisServer gone;
        closedPort = gone.address().port;
    }

    tonvia::server::ServerOptions options;
    options.listenAddress = "127.0.0.1";
    options.port = 0;
    options.redisAddresses = { "127.0.0.1:" + std::to_string (closedPort) };

    try
    {
        tonvia::server::Server server (options);
        ADD_FAILURE() << "a node started without its Redis";
    }
    catch (const std::exception& e)
    {
        EXPECT_EQ ("cannot reach Redis at 127.0.0.1:" + std::to_string (closedPort) + ": Connection refused", std::string (e.what()));
    }

    options.redisAddresses = { "redis://:6379" };
    EXPECT_THROW (tonvia::server::Server server (options), std::invalid_argument);
}

// The program itself, given several Redis instances: one that cannot be reached, one named
// twice or an address that is none stops it at once, with a message and a non-zero exit.
TEST (CrossNode, TheServerProgramRefusesARedisListItCannotUse)
{
    RedisServer live;
    std::string closed;
    {
        RedisServer gone;
        closed = gone.addressText();
    }

    struct Case
    {
        std::vector<std::string> redis;
        int status;
        std::string message;
    };

    const Case cases[] = {
        { { closed, live.addressText() }, 1, "tonvia-server: cannot reach Redis at " + closed + ": Connection refused" },
        { { live.addressText(), "redis://" + live.addressText() }, 2, "tonvia-server: --redis redis://" + live.addressText() + " is given twice" },
        { { "redis://:6379" }, 2, "tonvia-server: --redis wants HOST:PORT, not redis://:6379" },
    };

    const auto dir = std::filesystem::temp_directory_path() / ("tonvia-redis-list-" + std::to_string (::getpid()));
    std::filesystem::create_directories (dir);

    for (const auto& c : cases)
    {
        std::vector<std::string> command { TONVIA_SERVER_PATH, "--port", "0", "--db", (dir / "accounts.db").string() };

        for (const auto& r : c.redis)
        {
            command.push_back ("--redis");
            command.push_back (r);
        }

        testing_support::ChildProcess server (command, (dir / "errors.log").string());
        ASSERT_TRUE (server.started());
        int status = 0;
        ASSERT_TRUE (waitUntil ([&] { return waitpid (server.processId(), &status, WNOHANG) == server.processId(); })) << c.message;
        EXPECT_EQ ("", server.readLine (std::chrono::milliseconds (100))) << c.message;   // it never printed a port
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == c.status) << c.message << ": status " << status;

        std::ifstream in (dir / "errors.log");
        const std::string errors ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        EXPECT_NE (std::string::npos, errors.find (c.message)) << errors;
    }

    std::filesystem::remove_all (dir);
}

// Many members coming and going on both nodes while a room plays across them: every join is
// taken, the playing room loses nothing and keeps its order, and the nodes leave Redis's
// channels of the rooms that emptied.
TEST (CrossNode, ABurstOfJoinsAcrossNodesHoldsUpNoRoom)
{
    TwoNodes nodes;
    auto& [redis, first, second, client] = nodes;

    Member sender (first.url()), receiver (second.url());
    ASSERT_TRUE (sender.opened && receiver.opened);
    sender.join ("playing", "send", 3);
    receiver.join ("playing", "receive");
    ASSERT_TRUE (waitUntil ([&] { return ! receiver.receivedTexts().empty(); }));

    std::vector<std::string> sent;
    std::vector<std::unique_ptr<Member>> burst;

    for (int i = 0; i < 60; ++i)
    {
        // A receiver and a sender of a room of their own, on different nodes.
        const auto room = "burst-" + std::to_string (i);
        burst.push_back (std::make_unique<Member> ((i % 2 == 0 ? first : second).url(), false));
        burst.push_back (std::make_unique<Member> ((i % 2 == 0 ? second : first).url(), false));
        burst[burst.size() - 2]->join (room, "receive");
        burst.back()->join (room, "send", 100 + i);

        sent.push_back (stereoFrame (i));
        sender.sendFrame (sent.back());
    }

    ASSERT_TRUE (waitUntil ([&]
    {
        for (int i = 0; i < 60; ++i)
        {
            const auto room = "burst-" + std::to_string (i);
            if (first.server.memberCount (room) + second.server.memberCount (room) != 2)
                return false;
        }
        return true;
    }));

    ASSERT_TRUE (waitUntil ([&] { return receiver.frameCount() == sent.size(); })) << receiver.frameCount();
    EXPECT_TRUE (receiver.receivedFrames() == sent);

    // Each burst room's receiver hears its own sender's announcement, across nodes.
    EXPECT_TRUE (waitUntil ([&]
    {
        for (std::size_t i = 0; i < burst.size(); i += 2)
            if (burst[i]->receivedTexts().empty())
                return false;
        return true;
    }));

    burst.clear();
    ASSERT_TRUE (waitUntil ([&] { return first.server.roomCount() == 1 && second.server.roomCount() == 1; }));
    EXPECT_TRUE (waitUntil ([&]
    {
        return client.listeners (textChannel ("burst-0")) == 0 && client.listeners (audioChannel ("burst-0")) == 0
            && client.listeners (textChannel ("burst-59")) == 0;
    }));
    EXPECT_EQ (1, client.listeners (audioChannel ("playing")));
}

// Which Redis carries a room depends on the room and the instances' addresses alone: every node
// picks the same one whatever order it was given them in, rooms spread evenly, and an instance
// added later takes rooms only for itself.
TEST (CrossNode, RoomsSpreadOverSeveralRedisByAHashOfTheRoom)
{
    using tonvia::server::RedisAddress;
    using tonvia::server::ShardedRoomBus;
    const std::vector<RedisAddress> three { { "10.0.0.5", 6379 }, { "10.0.0.6", 6379 }, { "10.0.0.6", 6380 } };
    const std::vector<RedisAddress> reversed (three.rbegin(), three.rend());
    auto four = three;
    four.push_back ({ "10.0.0.7", 6379 });

    constexpr int rooms = 3000;
    std::vector<int> perInstance (three.size());
    int movedToTheNewOne = 0;

    for (int i = 0; i < rooms; ++i)
    {
        const auto token = "room-" + std::to_string (i);
        const auto& chosen = three[ShardedRoomBus::instanceFor (token, three)];
        ++perInstance[ShardedRoomBus::instanceFor (token, three)];
        EXPECT_EQ (chosen.text(), reversed[ShardedRoomBus::instanceFor (token, reversed)].text()) << token;

        const auto& afterAdding = four[ShardedRoomBus::instanceFor (token, four)];

        if (afterAdding.text() != chosen.text())
        {
            EXPECT_EQ (four.back().text(), afterAdding.text()) << token << " moved between two old instances";
            ++movedToTheNewOne;
        }
    }

    for (std::size_t i = 0; i < three.size(); ++i)
    {
        EXPECT_GT (perInstance[i], rooms / 3 - 200) << three[i].text();
        EXPECT_LT (perInstance[i], rooms / 3 + 200) << three[i].text();
    }

    EXPECT_GT (movedToTheNewOne, rooms / 4 - 200);
    EXPECT_LT (movedToTheNewOne, rooms / 4 + 200);
    EXPECT_EQ (0u, ShardedRoomBus::instanceFor ("any room", { three.front() }));
}

// Two nodes over two Redis instances, named in opposite orders: a room on each instance meets
// across the nodes bit-exact, each instance carries only its own room's channels, and losing
// one instance holds up only its rooms across nodes.
TEST (CrossNode, RoomsOnTwoRedisInstancesMeetAndALostInstanceHoldsUpOnlyItsOwn)
{
    RedisServer redisA, redisB;
    tonvia::server::ServerOptions firstOptions, secondOptions;
    firstOptions.redisAddresses = { redisA.addressText(), redisB.addressText() };
    secondOptions.redisAddresses = { redisB.addressText(), redisA.addressText() };
    TestServer first (firstOptions), second (secondOptions);
    RedisClient clientA (redisA), clientB (redisB);

    // One room carried by each instance.
    const std::vector<tonvia::server::RedisAddress> addresses { redisA.address(), redisB.address() };
    std::string roomOnA, roomOnB;

    for (int i = 0; roomOnA.empty() || roomOnB.empty(); ++i)
    {
        const auto token = "room-" + std::to_string (i);
        (tonvia::server::ShardedRoomBus::instanceFor (token, addresses) == 0 ? roomOnA : roomOnB) = token;
    }

    struct Pair
    {
        std::string room;
        RedisClient& carrier;
        RedisClient& other;
        std::unique_ptr<Member> sender, receiver;
        std::vector<std::string> sent;
    };

    Pair pairs[] = { { roomOnA, clientA, clientB, {}, {}, {} }, { roomOnB, clientB, clientA, {}, {}, {} } };

    for (auto& pair : pairs)
    {
        pair.sender = std::make_unique<Member> (first.url());
        pair.receiver = std::make_unique<Member> (second.url());
        ASSERT_TRUE (pair.sender->opened && pair.receiver->opened);
        pair.sender->join (pair.room, "send");
        pair.receiver->join (pair.room, "receive");
        ASSERT_TRUE (waitUntil ([&] { return pair.carrier.listeners (audioChannel (pair.room)) == 1; })) << pair.room;
        EXPECT_EQ (0, pair.other.listeners (audioChannel (pair.room))) << pair.room;
        EXPECT_EQ (0, pair.other.listeners (textChannel (pair.room))) << pair.room;
    }

    auto playAndCheck = [] (Pair& pair, int frames, int from)
    {
        for (int i = 0; i < frames; ++i)
        {
            pair.sent.push_back (stereoFrame (from + i));
            pair.sender->sendFrame (pair.sent.back());
        }

        return waitUntil ([&] { return pair.receiver->frameCount() == pair.sent.size(); }) && pair.receiver->receivedFrames() == pair.sent;
    };

    for (auto& pair : pairs)
        EXPECT_TRUE (playAndCheck (pair, 100, 0)) << pair.room << ": " << pair.receiver->frameCount();

    // Instance A goes: its room waits, the room on B plays on across the nodes.
    const auto instanceConnected = [&] (const RedisServer& redis)
    { return testing_support::metricOn (first.port(), "tonvia_redis_instance_connected{redis=\"" + redis.addressText() + "\"}"); };

    EXPECT_EQ (1, testing_support::metricOn (first.port(), "tonvia_redis_connected"));
    redisA.stop();
    ASSERT_TRUE (waitUntil ([&] { return instanceConnected (redisA) == 0; }));
    EXPECT_EQ (1, instanceConnected (redisB));
    EXPECT_EQ (0, testing_support::metricOn (first.port(), "tonvia_redis_connected"));
    EXPECT_TRUE (playAndCheck (pairs[1], 100, 1000)) << pairs[1].receiver->frameCount();
    EXPECT_FALSE (pairs[0].sender->hasEnded() || pairs[0].receiver->hasEnded());
}

// A Redis named by its host name is looked up on a thread of the lookup's own: while a lookup
// hangs (a resolver that does not answer), the node forwards its own rooms and answers its
// health check; once the resolver answers, the node finds Redis again.
TEST (CrossNode, AHangingLookupOfRedisHoldsUpNothingOnTheNode)
{
    struct Resolver
    {
        std::mutex lock;
        std::condition_variable changed;
        bool hangs = false;
        int inside = 0;   // lookups waiting on it
    };
    auto resolver = std::make_shared<Resolver>();   // lookups that outlive the test keep it

    RedisServer redis;
    auto options = nodeOn (redis);
    options.redisAddresses = { "localhost:" + std::to_string (redis.address().port) };
    options.redisHostLookup = [resolver] (const std::string& host, const std::string&, std::string& error)
    {
        std::unique_lock hold (resolver->lock);
        ++resolver->inside;
        resolver->changed.wait_for (hold, std::chrono::minutes (2), [&] { return ! resolver->hangs; });
        --resolver->inside;

        if (host != "localhost")
            error = "unknown host";

        return host == "localhost" ? std::vector<std::string> { "127.0.0.1" } : std::vector<std::string>();
    };
    TestServer node (options);
    ASSERT_TRUE (waitUntil ([&] { return busOf (node).connected.load(); }));

    Member sender (node.url()), receiver (node.url());
    ASSERT_TRUE (sender.opened && receiver.opened);
    sender.join ("room-6", "send");
    receiver.join ("room-6", "receive");
    ASSERT_TRUE (waitUntil ([&] { return node.server.memberCount ("room-6") == 2; }));

    auto lookupsWaiting = [&]
    {
        const std::lock_guard hold (resolver->lock);
        return resolver->inside;
    };
    {
        const std::lock_guard hold (resolver->lock);
        resolver->hangs = true;
    }
    redis.stop();
    ASSERT_TRUE (waitUntil ([&] { return lookupsWaiting() > 0; }));   // reconnecting, stuck on the name

    for (int i = 0; i < 20; ++i)
        sender.sendFrame (stereoFrame (i));

    EXPECT_TRUE (waitUntil ([&] { return receivedInOrder (receiver, 0, 20); })) << receiver.frameCount();
    EXPECT_EQ (200u, testing_support::getOn (node.port(), "/api/health").result_int());
    EXPECT_GT (lookupsWaiting(), 0);

    // The resolver answers and Redis is back: the node connects again.
    redis.start();
    {
        const std::lock_guard hold (resolver->lock);
        resolver->hangs = false;
    }
    resolver->changed.notify_all();
    EXPECT_TRUE (waitUntil ([&] { return busOf (node).connected.load(); }, std::chrono::seconds (60)));
    EXPECT_FALSE (sender.hasEnded() || receiver.hasEnded());
}

// A session ended through one node sends its room's members away on the others too.
TEST (CrossNode, AnEndedSessionSendsItsMembersAwayOnEveryNode)
{
    RedisServer redis;
    const auto database = testing_support::AccountTestServer::freshDatabase();
    testing_support::AccountTestServer first (database, {}, std::chrono::minutes (10), nodeOn (redis)),
        second (database, {}, std::chrono::minutes (10), nodeOn (redis));

    auto alice = testing_support::clientFor (first);
    ASSERT_TRUE (alice.registerUser ("alice@example.com", "alice's password").ok);
    const auto myself = alice.me().userId;
    const auto room = alice.startSession (myself).roomToken.toStdString();
    ASSERT_FALSE (room.empty());

    Member elsewhere (second.wsUrl()), here (first.wsUrl());
    ASSERT_TRUE (elsewhere.opened && here.opened);
    elsewhere.join (room, "receive");
    here.join (room, "send");
    ASSERT_TRUE (waitUntil ([&] { return second.server->memberCount (room) == 1 && first.server->memberCount (room) == 1; }));

    EXPECT_EQ (200, endSession (first.port(), alice.getToken().toStdString(), myself.toStdString()));
    EXPECT_TRUE (waitUntil ([&] { return elsewhere.hasEnded() && here.hasEnded(); }));
    EXPECT_EQ ("1008 session ended", elsewhere.howClosed());
    EXPECT_EQ ("1008 session ended", here.howClosed());
}

// A member that sends far more than a stream needs, or announces without pause, is held to its
// budget and then closed, while a steady room across the same Redis keeps every frame.
TEST (CrossNode, FloodingMembersAreClosedWhileASteadyRoomAcrossRedisKeepsEveryFrame)
{
    namespace raw = testing_support::raw;
    RedisServer redis;
    auto options = nodeOn (redis);
    options.relay.budget.overBeforeClosing = std::chrono::seconds (1);
    TestServer first (options), second (options);
    RedisClient client (redis);

    Member steadySender (first.url()), steadyReceiver (second.url()), floodReceiver (second.url(), false);
    ASSERT_TRUE (steadySender.opened && steadyReceiver.opened && floodReceiver.opened);
    steadyReceiver.join ("steady", "receive");
    floodReceiver.join ("flood", "receive");
    steadySender.join ("steady", "send");
    ASSERT_TRUE (waitUntil ([&] { return client.listeners (audioChannel ("steady")) == 1 && client.listeners (audioChannel ("flood")) == 1; }));

    // Each floods until the relay closes it (or for 20 s at most): one with frames of 8192
    // stereo samples as fast as its socket takes them, one with announcements.
    const auto bigFrame = raw::clientFrame (0x2, testing_support::makeFrame (1, 2, 8192, testing_support::counting (16384)));
    const auto chatter = raw::clientFrame (0x1, R"({"type":"stream","streamId":1,"name":"again and again","direction":"send"})");
    auto flood = [] (int fd, const std::string& message)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (20);

        while (std::chrono::steady_clock::now() < until && raw::sendAll (fd, message)) {}

        ::close (fd);
    };
    std::thread frames (flood, raw::connectAndJoin (first.port(), "flood", true), bigFrame);
    std::thread texts (flood, raw::connectAndJoin (first.port(), "chatter", false), chatter);

    // The steady stream: 300 frames, 10 ms apart, all of them heard in order on the other node.
    for (int i = 0; i < 300; ++i)
    {
        steadySender.sendFrame (stereoFrame (i));
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    EXPECT_TRUE (waitUntil ([&] { return receivedInOrder (steadyReceiver, 0, 300); })) << steadyReceiver.frameCount();
    EXPECT_EQ (300u, steadyReceiver.frameCount());

    frames.join();
    texts.join();
    const auto& stats = first.server.relay().stats();
    EXPECT_EQ (2u, stats.membersClosedForFlooding.load());
    EXPECT_GT (stats.framesOverBudget.load(), 0u);
    EXPECT_GT (stats.announcementsOverBudget.load(), 0u);
    EXPECT_EQ (2, testing_support::metricOn (first.port(), "tonvia_members_closed_for_flooding_total"));
    EXPECT_FALSE (steadySender.hasEnded() || steadyReceiver.hasEnded());
}
