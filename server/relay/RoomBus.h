#pragma once

// What a room's members on this node need from its members on other nodes. The relay calls
// these on its I/O thread, which they must never block; what comes from the other nodes goes
// back through Relay::deliverFrame, Relay::deliverAnnouncement and Relay::endRoom on that thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tonvia::server
{
class RelaySession;

class RoomBus
{
public:
    virtual ~RoomBus() = default;

    // The room's members on this node, after each join and leave (zero: none left here).
    virtual void membersChanged (const std::string& token, std::size_t members, std::size_t receivers) = 0;

    // A member joined here: the streams announced on other nodes are owed to it.
    virtual void joined (const std::string& token, const std::shared_ptr<RelaySession>& newcomer) = 0;

    // A sender's frame (the payload as the member sent it) and a member's announcement.
    virtual void publishFrame (const std::string& token, std::string_view payload) = 0;
    virtual void publishAnnouncement (const std::string& token, std::string_view text) = 0;

    // The room's session was ended: its members on the other nodes are sent away too (through
    // Relay::endRoom there).
    virtual void publishRoomEnded (const std::string& token) = 0;
};

} // namespace tonvia::server
