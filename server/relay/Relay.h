#pragma once

// The relay: rooms keyed by the join's room token, members in the send or the receive role,
// stream announcements passed between members, audio frames from senders forwarded unchanged
// to the receivers of the same room. Everything here runs on the server's one I/O thread.

#include "http/Routing.h"
#include "relay/FramePool.h"
#include "relay/InboundBudget.h"
#include "relay/RoomAdmission.h"
#include "relay/RoomBus.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonvia::server
{
class RelaySession;

struct RelayLimits
{
    std::size_t maxMessageBytes = 1024 * 1024;          // a frame of 65535 stereo samples is 512 KiB
    std::size_t maxQueuedBytes = 2 * 1024 * 1024;       // per connection, before frames are dropped

    // A receiver hears what is played now, not what was played before its link stalled: audio
    // frames that have waited this long for a receiver are dropped, oldest first. Its socket
    // keeps at most 16 KiB unsent (about 40 ms of 48 kHz stereo) and a send buffer of this size,
    // which bounds only what is in flight: the kernel no longer grows it to megabytes, and it
    // still carries a few streams over a link with a long round trip. Zero leaves either
    // unbounded.
    std::chrono::milliseconds maxQueuedAudio { 250 };
    int receiverSendBufferBytes = 256 * 1024;
    std::size_t maxJoinBytes = 4096;                    // any message before the join
    std::size_t maxTextBytes = 4096;                    // an announcement, or any text after the join
    std::size_t maxQueuedTextBytes = 256 * 1024;        // texts waiting for a member that does not read
    std::size_t maxRoomMembers = 16;
    std::chrono::milliseconds idleTimeout { 30000 };    // a ping goes out after half of it
    std::chrono::milliseconds joinTimeout { 10000 };    // the join must come within this
    InboundBudgetLimits budget;                         // what each member may send
};

struct RelayStats
{
    std::atomic<std::uint64_t> framesForwarded { 0 };   // one per receiver a frame was queued for
    std::atomic<std::uint64_t> framesDropped { 0 };     // refused by a full outgoing queue, or too old to play
    std::atomic<std::uint64_t> framesRejected { 0 };    // malformed, or sent by a receiver
    std::atomic<std::uint64_t> compressedFramesWithheld { 0 };   // from receivers that did not say they decode them
    std::atomic<std::uint64_t> joins { 0 };
    std::atomic<std::uint64_t> roomRenewals { 0 };      // times the rooms in use were sent for renewal
    std::atomic<std::uint64_t> largestQueueBytes { 0 };   // the most any connection held unsent
    std::atomic<std::uint64_t> framesOverBudget { 0 };
    std::atomic<std::uint64_t> announcementsOverBudget { 0 };
    std::atomic<std::uint64_t> membersClosedForFlooding { 0 };
};

// Takes the front's WebSocket upgrades: each becomes a RelaySession, a member once it joins.
class Relay : public UpgradeHandler
{
public:
    enum class Role
    {
        send,
        receive
    };

    // `admission` checks the joins' room tokens; null: any non-empty token names a room.
    Relay (RelayLimits limits, RoomAdmission* admission);

    const RelayLimits& limits() const noexcept { return relayLimits; }
    RelayStats& stats() noexcept { return relayStats; }

    void checkToken (const std::string& token, std::function<void (bool valid)> answer) const;

    void takeUpgrade (Transport stream, HttpRequest request, const std::string& client, ConnectionRegistry& registry) override;

    // False, and nobody joins, when the room is full.
    bool join (const std::shared_ptr<RelaySession>& member);
    void leave (RelaySession& member);

    // A member's announcement goes to the room's other members.
    void announce (RelaySession& from, const SharedFrame& announcement);

    // A sender's frame goes, unchanged and shared, to the room's receivers; `now` is when it came.
    // A compressed frame goes only to receivers that said they decode it.
    void forwardFrame (RelaySession& from, const SharedFrame& frame, std::chrono::steady_clock::time_point now, bool compressed = false);

    // Rooms whose members sit on other nodes too reach them through `bus` (null: this node
    // alone). It must outlive the relay's rooms.
    void setBus (RoomBus* bus) noexcept { roomBus = bus; }

    // From the other nodes: a frame for this node's receivers of the room (compressed or not),
    // an announcement for its members (or for one newcomer). False when the room has nobody here
    // to take it.
    bool deliverFrame (const std::string& token, std::string_view payload, bool compressed);
    bool deliverAnnouncement (const std::string& token, std::string_view text, const RelaySession* onlyTo = nullptr);

    // The room's session was ended: its members here are closed with the reason "session ended".
    void endRoom (const std::string& token);

    // The announcements of this node's members of the room, for a newcomer on another node.
    std::vector<std::string> announcementsIn (const std::string& token) const;

    // Where the messages the relay writes are built; its members hold it too, so that it
    // outlives every message in their queues.
    const std::shared_ptr<FramePool>& framePool() const noexcept { return pool; }

    std::size_t roomCount() const noexcept { return rooms.size(); }
    std::vector<std::string> roomTokens() const;
    std::size_t memberCount (const std::string& token) const;
    std::size_t memberCount (Role role) const;   // in every room

private:
    using Room = std::vector<std::shared_ptr<RelaySession>>;

    void tellBus (const std::string& token, const Room* room);

    // Whether `member` is sent an audio frame: a receiver, and for a compressed frame one that
    // said it decodes it (a frame withheld is counted).
    bool receivesFrame (const RelaySession& member, bool compressed) noexcept;

    RelayLimits relayLimits;
    RoomAdmission* admission;
    RelayStats relayStats;
    std::shared_ptr<FramePool> pool = std::make_shared<FramePool>();
    std::map<std::string, Room> rooms;
    RoomBus* roomBus = nullptr;
};

// A member's stream announcement as it is passed on, with what the relay itself reads of it.
struct Announcement
{
    std::string text;           // rebuilt from its known keys only
    std::string streamIdText;   // the JSON text of its "streamId"; empty without one
    bool decodesCompressed = false;   // a receiver that says it decodes Opus
};

// Nothing when the text is not a stream announcement.
std::optional<Announcement> readAnnouncement (std::string_view text);

// The text alone of the announcement passed on.
std::optional<std::string> cleanAnnouncement (std::string_view text);

// What the relay tells a room when a member that announced a stream leaves:
// {"type":"left","streamId":<its id>}. Peers that do not know the type ignore it.
std::string departureOf (const std::string& streamIdText);

// Such a departure from another node, rebuilt; nothing for anything else. Never taken from a
// member: a member cannot say another has left.
std::optional<std::string> cleanDeparture (std::string_view text);

// A short, non-secret label for a room token, for log lines.
std::string roomLabel (const std::string& token);

} // namespace tonvia::server
