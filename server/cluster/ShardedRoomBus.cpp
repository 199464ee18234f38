/*
 * Spreads rooms over one RedisRoomBus per Redis address, forwarding each RoomBus call to the
 * instance that carries the room's token. instanceFor picks that instance from the token and the
 * full address list alone. busFor remembers the choice per room until membersChanged reports no
 * members. start and stop reach every instance, and writeMetrics sums their counters into one set
 * of metrics plus one connection gauge per instance.
 */
#include "cluster/ShardedRoomBus.h"

#include "http/Metrics.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace tonvia::server
{
namespace
{
// Plain sums of each instance's atomic counters, made fresh for one write.
struct Totals
{
    std::uint64_t framesPublished = 0, framesReceived = 0, publishDropped = 0, messagesRefused = 0, connectionsLost = 0;
};
} // namespace

// instances[i] is built for addresses[i], so an index means the same Redis in both vectors, as
// writeMetrics and instanceAddress rely on.
ShardedRoomBus::ShardedRoomBus (boost::asio::io_context& ioc, Relay& relay, const std::vector<RedisAddress>& addressesIn, const NameLookup& lookup)
    : addresses (addressesIn)
{
    if (addresses.empty())
        throw std::invalid_argument ("rooms across nodes need at least one Redis");

    for (const auto& address : addresses)
        instances.push_back (std::make_unique<RedisRoomBus> (ioc, relay, address, lookup));
}

std::size_t ShardedRoomBus::instanceFor (const std::string& token, const std::vector<RedisAddress>& addresses)
{
    // A single address needs no hashing.
    if (addresses.size() < 2)
        return 0;

    // Called here because this static function can be used without any RedisRoomBus having started
    // libsodium.
    if (sodium_init() < 0)
        throw std::runtime_error ("libsodium could not start");

    // Each instance scores the room by a hash of its address and the token; the highest wins.
    std::size_t best = 0;
    std::uint64_t bestScore = 0;

    for (std::size_t i = 0; i < addresses.size(); ++i)
    {
        const auto address = addresses[i].text();
        crypto_generichash_state state;
        // Unkeyed, with an 8-byte output that is read as one 64-bit score.
        crypto_generichash_init (&state, nullptr, 0, sizeof (std::uint64_t));
        // The NUL keeps address and token apart. Without it, "h:1" with token "2x" and "h:12" with
        // token "x" would hash the same bytes.
        crypto_generichash_update (&state, reinterpret_cast<const unsigned char*> (address.data()), address.size() + 1);   // with its NUL
        crypto_generichash_update (&state, reinterpret_cast<const unsigned char*> (token.data()), token.size());
        unsigned char hash[sizeof (std::uint64_t)];
        crypto_generichash_final (&state, hash, sizeof (hash));
        std::uint64_t score;
        std::memcpy (&score, hash, sizeof (score));

        // The first address seeds the best; a later one wins only with a strictly higher score.
        if (i == 0 || score > bestScore)
        {
            best = i;
            bestScore = score;
        }
    }

    return best;
}

RedisRoomBus& ShardedRoomBus::busFor (const std::string& token)
{
    // With one instance there is nothing to choose or remember.
    if (instances.size() == 1)
        return *instances.front();

    auto found = roomInstances.find (token);

    // Hashed once per room, then only looked up.
    if (found == roomInstances.end())
        found = roomInstances.emplace (token, instanceFor (token, addresses)).first;

    return *instances[found->second];
}

void ShardedRoomBus::start()
{
    for (auto& bus : instances)
        bus->start();
}

void ShardedRoomBus::stop()
{
    for (auto& bus : instances)
        bus->stop();
}

void ShardedRoomBus::membersChanged (const std::string& token, std::size_t members, std::size_t receivers)
{
    busFor (token).membersChanged (token, members, receivers);

    // The entry goes with the room, matching RedisRoomBus dropping its record at zero members. A
    // later member hashes again and gets the same instance.
    if (members == 0)
        roomInstances.erase (token);
}

void ShardedRoomBus::joined (const std::string& token, const std::shared_ptr<RelaySession>& newcomer) { busFor (token).joined (token, newcomer); }

void ShardedRoomBus::publishFrame (const std::string& token, std::string_view payload) { busFor (token).publishFrame (token, payload); }

void ShardedRoomBus::publishAnnouncement (const std::string& token, std::string_view text) { busFor (token).publishAnnouncement (token, text); }

// Not through busFor(): the room may have no members here, and nothing would forget its entry.
void ShardedRoomBus::publishRoomEnded (const std::string& token) { instances[instanceFor (token, addresses)]->publishRoomEnded (token); }

void ShardedRoomBus::writeMetrics (PrometheusText& text) const
{
    // The combined gauge is 1 only when every instance has both of its connections up.
    bool allConnected = true;
    Totals totals;

    for (const auto& bus : instances)
    {
        const auto& stats = bus->stats();
        allConnected = allConnected && stats.connected;
        totals.framesPublished += stats.framesPublished;
        totals.framesReceived += stats.framesReceived;
        totals.publishDropped += stats.publishDropped;
        totals.messagesRefused += stats.messagesRefused;
        totals.connectionsLost += stats.connectionsLost;
    }

    text.family ("tonvia_redis_connected", "gauge", "1 while this node reaches every Redis (rooms across nodes work).");
    text.sample ("tonvia_redis_connected", "", allConnected ? 1 : 0);
    text.family ("tonvia_redis_frames_published_total", "counter", "Frames of this node's senders published for other nodes.");
    text.sample ("tonvia_redis_frames_published_total", "", (double) totals.framesPublished);
    text.family ("tonvia_redis_frames_received_total", "counter", "Frames from other nodes passed to this node's receivers.");
    text.sample ("tonvia_redis_frames_received_total", "", (double) totals.framesReceived);
    text.family ("tonvia_redis_publish_dropped_total", "counter", "Frames not published because Redis fell behind.");
    text.sample ("tonvia_redis_publish_dropped_total", "", (double) totals.publishDropped);
    text.family ("tonvia_redis_messages_refused_total", "counter", "Messages from Redis dropped: malformed, or for a room not asked for.");
    text.sample ("tonvia_redis_messages_refused_total", "", (double) totals.messagesRefused);
    text.family ("tonvia_redis_connections_lost_total", "counter", "Times this node lost a Redis.");
    text.sample ("tonvia_redis_connections_lost_total", "", (double) totals.connectionsLost);

    text.family ("tonvia_redis_instance_connected", "gauge", "1 while this node reaches this Redis (its rooms across nodes work).");

    // One sample per instance, labelled with its escaped address text; index i matches
    // addresses[i].
    for (std::size_t i = 0; i < instances.size(); ++i)
        text.sample ("tonvia_redis_instance_connected", "redis=\"" + PrometheusText::escaped (addresses[i].text()) + "\"",
                     instances[i]->stats().connected ? 1 : 0);
}

} // namespace tonvia::server
