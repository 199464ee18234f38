#pragma once

// Rooms whose members sit on several nodes, over Redis publish/subscribe. Each room has two
// channels named by a hash of its token: "…:audio" carries its senders' frames, "…:text" its
// announcements and the nodes' hellos. A node subscribes to a room's text channel while it has
// members there and to its audio channel while it has receivers there, and publishes only while
// another node listens: PUBLISH answers how many listen, and a node that starts listening says
// hello. What comes in is checked as a member's messages are, and goes to this node's members
// as a local frame would. Without Redis, rooms on this node go on; rooms across nodes wait.
//
// A message is one kind byte, the sending node's 8-byte id, then:
//   'F' a frame's payload (audio channel)      'A' an announcement's text
//   'H' an 8-byte request id (0: none)          'R' the 8-byte node and request id it answers, then
//                                                   an announcement's text for that newcomer
//   'E' nothing: the room's session was ended, and its members everywhere are closed

#include "cluster/RedisConnection.h"
#include "relay/RoomBus.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace tonvia::server
{
class Relay;

struct RoomBusStats
{
    std::atomic<bool> connected { false };                  // both connections up
    std::atomic<std::uint64_t> framesPublished { 0 };
    std::atomic<std::uint64_t> framesReceived { 0 };        // delivered to this node's receivers
    std::atomic<std::uint64_t> publishDropped { 0 };        // Redis did not keep up: not sent
    std::atomic<std::uint64_t> messagesRefused { 0 };       // malformed, or for a room not asked for
    std::atomic<std::uint64_t> connectionsLost { 0 };
};

class RedisRoomBus final : public RoomBus
{
public:
    // Replies awaited from Redis, or their commands' bytes, beyond which frames and
    // announcements are not published: about a second of 100 stereo streams at 48 kHz.
    static constexpr std::size_t maxRepliesAwaited = 9600;
    static constexpr std::size_t maxBytesAwaited = 40 * 1024 * 1024;

    RedisRoomBus (boost::asio::io_context& ioc, Relay& relay, RedisAddress address, NameLookup lookup = {});
    ~RedisRoomBus() override;

    // Connects; on the I/O thread, or before it runs.
    void start();
    // Closes both connections; on the I/O thread, or after it stopped.
    void stop();

    void membersChanged (const std::string& token, std::size_t members, std::size_t receivers) override;
    void joined (const std::string& token, const std::shared_ptr<RelaySession>& newcomer) override;
    void publishFrame (const std::string& token, std::string_view payload) override;
    void publishAnnouncement (const std::string& token, std::string_view text) override;
    void publishRoomEnded (const std::string& token) override;

    const RoomBusStats& stats() const noexcept { return busStats; }

    // The room's channel name without its ":audio" or ":text".
    static std::string channelFor (const std::string& token);

    using NodeId = std::array<char, 8>;

private:
    enum class Listeners
    {
        unknown,
        none,
        some
    };

    struct Room
    {
        std::string token, audioChannel, textChannel;
        std::uint64_t serial = 0;
        std::size_t members = 0, receivers = 0;
        bool textSubscribed = false, audioSubscribed = false;   // asked for
        bool textConfirmed = false, audioConfirmed = false;     // Redis said so
        Listeners audioListeners = Listeners::unknown, textListeners = Listeners::unknown;
        std::uint64_t audioSent = 0, textSent = 0;         // publishes numbered, per channel
        std::uint64_t audioResetAt = 0, textResetAt = 0;   // replies to these and earlier are stale
        std::vector<std::uint64_t> helloesOwed;                 // newcomers' requests, sent once subscribed
    };

    struct Newcomer
    {
        std::string token;
        std::weak_ptr<RelaySession> session;
        std::chrono::steady_clock::time_point since;
        bool askedAgain = false;
    };

    void subscribeAsNeeded (Room& room);
    void publish (Room& room, bool audio, char kind, std::string_view body, std::string_view extra = {});
    void sayHello (Room& room, std::uint64_t requestId);
    void onSubscriptionReply (const redisReply* reply);
    void onMessage (std::string_view channel, std::string_view message);
    void onPublished (std::uint64_t serial, bool audio, std::uint64_t sequence, long long listeners);
    void listenersMayHaveChanged (Room& room);
    bool publisherIsBehind();   // counts what it stops
    void onConnectionChange();
    Room* roomBySerial (std::uint64_t serial);

    Relay& relay;
    RedisAddress address;
    RedisConnection publisher, subscriber;
    NodeId nodeId {};
    std::unordered_map<std::string, Room> rooms;                       // by token
    // channel: token, is audio. Looked up by the view hiredis hands over, without a copy.
    std::map<std::string, std::pair<std::string, bool>, std::less<>> channels;
    std::map<std::uint64_t, std::string> tokensBySerial;
    std::map<std::uint64_t, Newcomer> newcomers;                       // by request id
    std::uint64_t nextSerial = 1, nextRequest = 1;
    std::string message;                                               // reused for each publish
    bool wasConnected = false;
    RoomBusStats busStats;
};

} // namespace tonvia::server
