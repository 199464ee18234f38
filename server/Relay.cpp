/*
 * Keeps rooms of relay sessions keyed by room token: members join up to a size limit,
 * announcements reach every other member, and audio frames reach only the room's receivers. A room
 * is erased when its last member leaves, and relayStats counts joins and forwarded and dropped
 * frames.
 */
#include "Relay.h"

#include "RelaySession.h"

#include <algorithm>
#include <cstdio>

namespace tonvia::server
{
Relay::Relay (RelayLimits limits, RoomTokenCheck check)
    : relayLimits (limits), tokenCheck (std::move (check))
{
}

bool Relay::join (const std::shared_ptr<RelaySession>& member)
{
    // operator[] creates the room on the first join attempt.
    auto& room = rooms[member->roomToken()];

    if (room.size() >= relayLimits.maxRoomMembers)
        return false;

    // A newcomer hears of the streams already in the room.
    for (const auto& other : room)
        if (const auto& announcement = other->announcement())
            member->sendText (announcement);

    room.push_back (member);
    ++relayStats.joins;
    return true;
}

void Relay::leave (RelaySession& member)
{
    const auto found = rooms.find (member.roomToken());

    if (found == rooms.end())
        return;

    auto& room = found->second;
    // Members are matched by address, since leave gets a reference; an absent member changes
    // nothing.
    room.erase (std::remove_if (room.begin(), room.end(), [&] (const auto& m) { return m.get() == &member; }), room.end());

    // Erasing empty rooms keeps the map and roomTokens from holding rooms no one is in.
    if (room.empty())
        rooms.erase (found);
}

void Relay::announce (RelaySession& from, const SharedFrame& announcement)
{
    const auto found = rooms.find (from.roomToken());

    if (found == rooms.end())
        return;

    for (const auto& member : found->second)
        if (member.get() != &from)
            member->sendText (announcement);
}

void Relay::forwardFrame (RelaySession& from, const SharedFrame& frame)
{
    const auto found = rooms.find (from.roomToken());

    if (found == rooms.end())
        return;

    // Taken once before the loop, so every receiver's send sees the same time.
    const auto now = std::chrono::steady_clock::now();

    for (const auto& member : found->second)
    {
        // Senders, the origin included, get no audio; a false from sendAudio counts as a drop.
        if (member.get() == &from || member->role() != Role::receive)
            continue;

        if (member->sendAudio (frame, now))
            ++relayStats.framesForwarded;
        else
            ++relayStats.framesDropped;
    }
}

std::vector<std::string> Relay::roomTokens() const
{
    std::vector<std::string> tokens;
    tokens.reserve (rooms.size());

    for (const auto& [token, room] : rooms)
        tokens.push_back (token);

    return tokens;
}

std::size_t Relay::memberCount (Role role) const
{
    std::size_t count = 0;

    for (const auto& [token, room] : rooms)
        for (const auto& member : room)
            count += member->role() == role ? 1 : 0;

    return count;
}

std::size_t Relay::memberCount (const std::string& token) const
{
    const auto found = rooms.find (token);
    return found == rooms.end() ? 0 : found->second.size();
}

std::string roomLabel (const std::string& token)
{
    // FNV-1a: a stable label that does not reveal the token.
    std::uint32_t h = 2166136261u;

    for (const unsigned char c : token)
        h = (h ^ c) * 16777619u;

    char label[16];
    // "room-" plus eight hex digits and the terminator is 14 bytes, so the 16-byte buffer never
    // truncates.
    std::snprintf (label, sizeof (label), "room-%08x", h);
    return label;
}

} // namespace tonvia::server
