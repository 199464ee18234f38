/*
 * Links this node's rooms to the same rooms on other nodes through one Redis. It uses one
 * connection for publishing and one for subscribing, since a Redis connection in subscribe mode
 * takes only subscription commands. membersChanged creates or drops a room's record and keeps its
 * subscriptions matched to its members and receivers. Subscription confirmations trigger hellos,
 * and hellos from other nodes reset what this node knows of its listeners. Each publish carries a
 * number that comes back with its reply, so onPublished can ignore listener counts that a later
 * hello made stale. Incoming messages are checked by kind and size, then handed to the Relay or
 * counted as refused.
 */
#include "cluster/RedisRoomBus.h"

#include "AnyAudioFrame.h"
#include "http/Log.h"
#include "relay/Relay.h"
#include "relay/RelaySession.h"

#include <hiredis/hiredis.h>
#include <sodium.h>

#include <cstring>

namespace tonvia::server
{
namespace
{
// Every message starts with a kind byte followed by the sender's node id, so the header is 9 bytes
// before the body.
constexpr std::size_t nodeIdBytes = 8;
constexpr std::size_t headerBytes = 1 + nodeIdBytes;
// joined() prunes newcomers older than this, or whose session has gone, so a late 'R' for them is
// no longer delivered.
constexpr auto newcomerPatience = std::chrono::seconds (10);   // answers to a hello come within this

// Writes value as 8 bytes, least significant first: 1 becomes 01 00 00 00 00 00 00 00.
void appendNumber (std::string& out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back ((char) (value >> (8 * i)));
}

// Inverse of appendNumber; bytes must hold at least 8 bytes, which each caller checks first.
std::uint64_t readNumber (std::string_view bytes)
{
    std::uint64_t value = 0;

    for (int i = 0; i < 8; ++i)
        value |= (std::uint64_t) (std::uint8_t) bytes[(std::size_t) i] << (8 * i);

    return value;
}

// An empty view stands for a missing element or one without a string, so comparisons against
// "message" or a channel name simply fail.
std::string_view textOf (const redisReply* reply)
{
    return reply != nullptr && reply->str != nullptr ? std::string_view (reply->str, reply->len) : std::string_view();
}
} // namespace

std::string RedisRoomBus::channelFor (const std::string& token)
{
    // A hash, so that the room's token itself is not written to Redis.
    unsigned char hash[16];
    // A 16-byte unkeyed libsodium generic hash, so every node derives the same channel from the
    // same token.
    crypto_generichash (hash, sizeof (hash), reinterpret_cast<const unsigned char*> (token.data()), token.size(), nullptr, 0);
    // Two hex digits per byte plus the terminator that sodium_bin2hex writes: 33 characters,
    // giving "tonvia:room:" followed by 32 hex digits.
    char hex[sizeof (hash) * 2 + 1];
    sodium_bin2hex (hex, sizeof (hex), hash, sizeof (hash));
    return std::string ("tonvia:room:") + hex;
}

// Both connections share the address and lookup, and each reports its connections and losses to
// onConnectionChange, which judges the pair together.
RedisRoomBus::RedisRoomBus (boost::asio::io_context& ioc, Relay& relayIn, RedisAddress addressIn, NameLookup lookup)
    : relay (relayIn), address (addressIn), publisher (ioc, addressIn,
                                                       { [this] { onConnectionChange(); },
                                                         [this] (const std::string& why)
{
    logLine ("redis: publishing connection to " + address.text() + " lost (" + why + ")");
    onConnectionChange();
} },
                                                       lookup),
      subscriber (ioc, addressIn,
                  { [this] { onConnectionChange(); },
                    [this] (const std::string& why)
{
    logLine ("redis: subscribing connection to " + address.text() + " lost (" + why + ")");
    onConnectionChange();
} },
                  lookup)
{
    // Needed before randombytes_buf here and before the hashing in channelFor.
    if (sodium_init() < 0)
        throw std::runtime_error ("libsodium could not start");

    // A random id per bus, so onMessage can tell its own messages, heard back, from another
    // node's.
    randombytes_buf (nodeId.data(), nodeId.size());
}

RedisRoomBus::~RedisRoomBus() { stop(); }

void RedisRoomBus::start()
{
    publisher.start();
    subscriber.start();
}

void RedisRoomBus::stop()
{
    publisher.stop();
    subscriber.stop();
    busStats.connected = false;
}

void RedisRoomBus::onConnectionChange()
{
    // Rooms across nodes need both connections: frames go out on one and come in on the other.
    const bool up = publisher.isConnected() && subscriber.isConnected();

    for (auto& [token, room] : rooms)
    {
        // Any change of either connection may change who listens. Every room therefore goes back
        // to publishing until a reply counts its listeners again.
        listenersMayHaveChanged (room);

        // Subscriptions die with their connection; they are asked for again on the next one.
        if (! subscriber.isConnected())
            room.textSubscribed = room.audioSubscribed = room.textConfirmed = room.audioConfirmed = false;
        else
            subscribeAsNeeded (room);
    }

    // Logged and counted only when the combined state changes. Losing the second connection while
    // the first is already down adds nothing to connectionsLost.
    if (up != wasConnected)
    {
        if (up)
            logLine ("redis: connected to " + address.text() + "; rooms reach their members on other nodes");
        else
        {
            ++busStats.connectionsLost;
            logLine ("redis: not connected to " + address.text() + "; rooms on this node go on, rooms across nodes wait for it");
        }
    }

    wasConnected = up;
    busStats.connected = up;
}

void RedisRoomBus::membersChanged (const std::string& token, std::size_t members, std::size_t receivers)
{
    // A record is made only when members arrive; a call with zero members for an unknown room does
    // nothing.
    auto found = rooms.find (token);

    if (found == rooms.end())
    {
        if (members == 0)
            return;

        Room room;
        room.token = token;
        const auto base = channelFor (token);
        room.audioChannel = base + ":audio";
        room.textChannel = base + ":text";
        // Each publish's reply handler carries the serial, not the token, and tokensBySerial turns
        // it back into the room.
        room.serial = nextSerial++;
        // Both channels map back to the token, with the flag telling audio from text.
        channels[room.audioChannel] = { token, true };
        channels[room.textChannel] = { token, false };
        tokensBySerial[room.serial] = token;
        found = rooms.emplace (token, std::move (room)).first;
    }

    auto& room = found->second;
    room.members = members;
    room.receivers = receivers;
    // Runs before the erase, so a room left with no members sends its UNSUBSCRIBEs: wantText and
    // wantAudio are then both false.
    subscribeAsNeeded (room);

    if (members == 0)
    {
        // From here on, messages and confirmations on these channels find no room; they are
        // dropped or counted as refused.
        channels.erase (room.audioChannel);
        channels.erase (room.textChannel);
        tokensBySerial.erase (room.serial);
        rooms.erase (found);
    }
}

void RedisRoomBus::subscribeAsNeeded (Room& room)
{
    // With the subscriber down nothing is sent; onConnectionChange calls this again once the
    // subscriber is back.
    if (! subscriber.isConnected())
        return;

    const bool wantText = room.members > 0, wantAudio = room.receivers > 0;
    auto handler = [this] (const redisReply* reply) { onSubscriptionReply (reply); };

    // The flags change only when the command was queued. If it was refused, the difference remains
    // and the next call tries again. Confirmed stays false until Redis answers.
    if (wantText != room.textSubscribed && subscriber.command ({ wantText ? "SUBSCRIBE" : "UNSUBSCRIBE", room.textChannel }, handler))
    {
        room.textSubscribed = wantText;
        room.textConfirmed = false;
    }

    if (wantAudio != room.audioSubscribed && subscriber.command ({ wantAudio ? "SUBSCRIBE" : "UNSUBSCRIBE", room.audioChannel }, handler))
    {
        room.audioSubscribed = wantAudio;
        room.audioConfirmed = false;
    }
}

void RedisRoomBus::joined (const std::string& token, const std::shared_ptr<RelaySession>& newcomer)
{
    const auto now = std::chrono::steady_clock::now();

    // Prunes on each join: entries older than newcomerPatience, or whose session is gone, are
    // removed.
    for (auto it = newcomers.begin(); it != newcomers.end();)
        it = now - it->second.since > newcomerPatience || it->second.session.expired() ? newcomers.erase (it) : std::next (it);

    const auto found = rooms.find (token);

    // Only rooms already recorded by membersChanged get a hello.
    if (found == rooms.end())
        return;

    const auto requestId = nextRequest++;
    newcomers[requestId] = { token, newcomer, now, false };

    // Before the text subscription is confirmed, this node would miss the answers. The request
    // waits in helloesOwed until onSubscriptionReply sends it.
    if (found->second.textConfirmed)
        sayHello (found->second, requestId);
    else
        found->second.helloesOwed.push_back (requestId);
}

void RedisRoomBus::sayHello (Room& room, std::uint64_t requestId)
{
    std::string body;
    appendNumber (body, requestId);
    // Resetting before publishing makes the hello's own reply count. If textSent was 7,
    // textResetAt becomes 7 and the hello is publish 8, whose reply passes the check in
    // onPublished.
    listenersMayHaveChanged (room);
    publish (room, false, 'H', body);
}

void RedisRoomBus::publish (Room& room, bool audio, char kind, std::string_view body, std::string_view extra)
{
    // Nothing is queued or numbered while the publisher is down.
    if (! publisher.isConnected())
        return;

    // Layout: kind, node id, then extra (the addressed node and request of an 'R'), then body.
    message.clear();
    message.push_back (kind);
    message.append (nodeId.data(), nodeId.size());
    message.append (extra);
    message.append (body);

    // The reply's count of listeners decides whether publishing goes on. A hello resets that
    // decision, and replies to what was sent before it must not undo the reset: each publish is
    // numbered, and the number travels with its reply (packed with the room, so the handler
    // fits in std::function's own storage and nothing is allocated per frame).
    auto& sent = audio ? room.audioSent : room.textSent;
    // Example: for room serial 3 and its fifth audio publish, (3 << 32) | (5 << 1) | 1 unpacks in
    // the handler to serial 3, audio true, sequence 5. The sequence keeps 31 bits.
    const auto packed = (room.serial << 32) | ((++sent & 0x7fffffffu) << 1) | (audio ? 1u : 0u);

    publisher.command ({ "PUBLISH", audio ? room.audioChannel : room.textChannel, message }, [this, packed] (const redisReply* reply)
    {
        // A null reply means the connection went; an error reply is ignored too. Either way the
        // room's listener state stays as it was.
        if (reply != nullptr && reply->type == REDIS_REPLY_INTEGER)
            onPublished (packed >> 32, (packed & 1) != 0, (packed >> 1) & 0x7fffffffu, reply->integer);
    });
}

void RedisRoomBus::onPublished (std::uint64_t serial, bool audio, std::uint64_t sequence, long long listeners)
{
    auto* room = roomBySerial (serial);

    // Replies to publishes made up to the last reset are stale, as are replies for a room gone
    // since.
    if (room == nullptr || sequence <= (audio ? room->audioResetAt : room->textResetAt))
        return;

    // This node's own subscription hears what it publishes too.
    const bool selfListening = audio ? room->audioConfirmed : room->textConfirmed;
    // Example: PUBLISH answers 1 and this node's text subscription is confirmed. Then no other
    // node listens, so text publishing stops until the next reset.
    const auto others = listeners - (selfListening ? 1 : 0);
    (audio ? room->audioListeners : room->textListeners) = others > 0 ? Listeners::some : Listeners::none;
}

void RedisRoomBus::listenersMayHaveChanged (Room& room)
{
    // Unknown lets publishing go on, and resetAt marks every publish made so far as stale.
    room.audioListeners = room.textListeners = Listeners::unknown;
    room.audioResetAt = room.audioSent & 0x7fffffffu;
    room.textResetAt = room.textSent & 0x7fffffffu;
}

RedisRoomBus::Room* RedisRoomBus::roomBySerial (std::uint64_t serial)
{
    const auto token = tokensBySerial.find (serial);

    if (token == tokensBySerial.end())
        return nullptr;

    const auto room = rooms.find (token->second);
    return room == rooms.end() ? nullptr : &room->second;
}

void RedisRoomBus::publishFrame (const std::string& token, std::string_view payload)
{
    const auto found = rooms.find (token);

    // Listeners::unknown still publishes; that is how a reply finds out who listens.
    if (found == rooms.end() || found->second.audioListeners == Listeners::none || ! publisher.isConnected())
        return;

    // Checked after the cheaper tests, so a dropped frame is counted only when it would otherwise
    // have been sent.
    if (publisherIsBehind())
        return;

    publish (found->second, true, 'F', payload);
    // Counted when handed to the connection, not when Redis confirms it.
    ++busStats.framesPublished;
}

void RedisRoomBus::publishAnnouncement (const std::string& token, std::string_view text)
{
    const auto found = rooms.find (token);

    if (found != rooms.end() && found->second.textListeners != Listeners::none && ! publisherIsBehind())
        publish (found->second, false, 'A', text);
}

bool RedisRoomBus::publisherIsBehind()
{
    if (publisher.repliesAwaited() < maxRepliesAwaited && publisher.bytesAwaited() < maxBytesAwaited)
        return false;

    ++busStats.publishDropped;
    return true;
}

// Whether or not the room has members here: the nodes that have some listen on its channel.
void RedisRoomBus::publishRoomEnded (const std::string& token)
{
    // Built directly rather than through publish(), since the room may have no record here and no
    // reply is tracked.
    std::string ended (1, 'E');
    ended.append (nodeId.data(), nodeId.size());

    // Sent whatever the listeners or the backlog; the only refusal comes from a publisher that is
    // not connected.
    if (! publisher.command ({ "PUBLISH", channelFor (token) + ":text", ended }))
        logLine ("redis: not connected to " + address.text() + "; room " + roomLabel (token) + " ended on this node only");
}

void RedisRoomBus::onSubscriptionReply (const redisReply* reply)
{
    // Subscription replies are three-element arrays: kind, channel, then the message or the
    // subscription count.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3)
        return;

    const auto kind = textOf (reply->element[0]);
    const auto channel = textOf (reply->element[1]);

    // Messages arrive through the same handler as confirmations.
    if (kind == "message")
        return onMessage (channel, textOf (reply->element[2]));

    // Unsubscribe confirmations and any other kind end here.
    if (kind != "subscribe")
        return;

    const auto found = channels.find (channel);

    if (found == channels.end())
        return;

    // A channel entry and its room are erased together, so at() finds the room.
    auto& room = rooms.at (found->second.first);
    const bool audio = found->second.second;
    (audio ? room.audioConfirmed : room.textConfirmed) = true;

    // Now listening: the other nodes' senders are told, and newcomers' announcements asked for.
    if (! audio && ! room.helloesOwed.empty())
    {
        // A text confirmation with owed hellos sends each of them, and std::exchange empties the
        // list first. Otherwise, once text is confirmed (by this confirmation or an earlier one),
        // a hello with request 0 only tells senders elsewhere to publish again.
        for (const auto requestId : std::exchange (room.helloesOwed, {}))
            sayHello (room, requestId);
    }
    else if (room.textConfirmed)
        sayHello (room, 0);
}

void RedisRoomBus::onMessage (std::string_view channel, std::string_view bytes)
{
    // Messages still in flight for channels that membersChanged erased land here as refused.
    const auto found = channels.find (channel);

    // Only rooms this node listens to; anything else was not asked for.
    if (found == channels.end() || bytes.size() < headerBytes)
    {
        ++busStats.messagesRefused;
        return;
    }

    const auto& token = found->second.first;
    const bool audioChannel = found->second.second;
    const char kind = bytes[0];
    const auto from = bytes.substr (1, nodeIdBytes);
    const auto body = bytes.substr (headerBytes);

    // Skipped without being counted as refused.
    if (from == std::string_view (nodeId.data(), nodeId.size()))
        return;   // our own, heard back

    if (audioChannel)
    {
        // Only 'F' is valid on the audio channel, and only with a payload that
        // wire::audioFrameFacts accepts. A refusal by deliverFrame is also counted as refused.
        const auto frame = kind == 'F' ? wire::audioFrameFacts (reinterpret_cast<const std::uint8_t*> (body.data()), body.size()) : std::nullopt;

        if (! frame || ! relay.deliverFrame (token, body, frame->compressed))
        {
            ++busStats.messagesRefused;
            return;
        }

        ++busStats.framesReceived;
        return;
    }

    auto& room = rooms.at (token);

    switch (kind)
    {
        // Tried first as an announcement, then as a departure, and the Relay must also take it.
        case 'A':
            // A stream announced, or gone with its member, on another node.
            if (auto text = cleanAnnouncement (body); (text || (text = cleanDeparture (body))) && relay.deliverAnnouncement (token, *text))
                return;
            break;

        case 'H':
            if (body.size() == 8)
            {
                // Another node has members here now: publishing is worth trying again, and a
                // newcomer there hears the streams announced here.
                listenersMayHaveChanged (room);

                // Request 0 is a plain hello with no newcomer to answer. Otherwise each
                // announcement here goes back as 'R', addressed by the sender's node id and its
                // request id.
                if (const auto requestId = readNumber (body); requestId != 0)
                {
                    std::string addressed (from);
                    appendNumber (addressed, requestId);

                    for (const auto& announcement : relay.announcementsIn (token))
                        publish (room, false, 'R', announcement, addressed);
                }

                // Two nodes that got their first members of a room at the same moment: the one
                // that subscribed first said hello before the other listened. Hearing the later
                // one's hello, it asks once more for its newcomers (once each, so two nodes
                // cannot keep answering each other).
                for (auto& [requestId, newcomer] : newcomers)
                {
                    // askedAgain limits each newcomer to one repeated hello.
                    if (newcomer.token == token && ! newcomer.askedAgain && ! newcomer.session.expired())
                    {
                        newcomer.askedAgain = true;
                        sayHello (room, requestId);
                    }
                }

                return;
            }
            break;

        case 'E':   // the room's session was ended on another node
            // 'E' carries no body; anything more is refused.
            if (body.empty())
            {
                relay.endRoom (token);
                return;
            }
            break;

        case 'R':
            if (body.size() >= nodeIdBytes + 8)
            {
                // Every node on the channel hears each 'R'. Only the asking node acts on it, and
                // the others drop it without counting.
                if (body.substr (0, nodeIdBytes) != std::string_view (nodeId.data(), nodeId.size()))
                    return;   // an answer to another node's newcomer

                // The request must still be pending, for this room, with its session alive;
                // otherwise the valid announcement is quietly not delivered.
                const auto newcomer = newcomers.find (readNumber (body.substr (nodeIdBytes, 8)));
                const auto announcement = cleanAnnouncement (body.substr (nodeIdBytes + 8));

                if (newcomer != newcomers.end() && newcomer->second.token == token && announcement)
                    if (const auto session = newcomer->second.session.lock())
                        relay.deliverAnnouncement (token, *announcement, session.get());

                // A valid announcement is not counted as refused, even when no newcomer took it.
                if (announcement)
                    return;
            }
            break;

        default: break;
    }

    // Reached by every kind with a wrong size or content, and by unknown kinds.
    ++busStats.messagesRefused;
}

} // namespace tonvia::server
