/*
 * Keeps rooms as a map from room token to the shared sessions in it, and passes announcements and
 * audio frames between the members of each room. A room is created by the first join under its
 * token and erased when its last member leaves. With a room bus set, joins, leaves, announcements
 * and frames are also published to it, and what other nodes send comes back in through
 * deliverFrame and deliverAnnouncement. Free functions rebuild announcements and departures from
 * their known keys only, and give each token a hashed label for logs.
 */
#include "relay/Relay.h"

#include "relay/RelaySession.h"
#include "relay/WebSocketFrames.h"

#include "AudioFrame.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace tonvia::server
{
Relay::Relay (RelayLimits limits, RoomAdmission* admissionIn) : relayLimits (limits), admission (admissionIn) {}

// Without an admission the answer comes at once, inside this call; with one it may come later, and
// the session posts it back to its own executor.
void Relay::checkToken (const std::string& token, std::function<void (bool valid)> answer) const
{
    if (admission != nullptr)
        admission->checkRoomToken (token, std::move (answer));
    else
        answer (! token.empty());
}

void Relay::takeUpgrade (Transport stream, HttpRequest request, const std::string& client, ConnectionRegistry& registry)
{
    // The session keeps itself alive through the handlers that run starts, so this temporary
    // shared pointer can be dropped at once.
    std::make_shared<RelaySession> (std::move (stream), *this, registry)->run (std::move (request), client);
}

bool Relay::join (const std::shared_ptr<RelaySession>& member)
{
    // A token not yet seen gets an empty room here, before the size check.
    auto& room = rooms[member->roomToken()];

    // The check comes before any announcement is sent, so a member turned away hears nothing from
    // the room.
    if (room.size() >= relayLimits.maxRoomMembers)
        return false;

    // A newcomer hears of the streams already in the room.
    for (const auto& other : room)
        if (const auto& announcement = other->announcement())
            member->sendText (announcement);

    room.push_back (member);
    ++relayStats.joins;

    if (roomBus != nullptr)
    {
        // Called after the newcomer is pushed, so the counts sent to the bus include it.
        tellBus (member->roomToken(), &room);
        roomBus->joined (member->roomToken(), member);
    }

    return true;
}

void Relay::tellBus (const std::string& token, const Room* room)
{
    // Receivers are counted apart because the bus is told both the room's size and how many of its
    // members receive.
    std::size_t receivers = 0;

    if (room != nullptr)
        for (const auto& m : *room)
            receivers += m->role() == Role::receive ? 1 : 0;

    // A null room means the room is gone and is reported as zero members and zero receivers.
    roomBus->membersChanged (token, room != nullptr ? room->size() : 0, receivers);
}

void Relay::leave (RelaySession& member)
{
    const auto found = rooms.find (member.roomToken());

    if (found == rooms.end())
        return;

    auto& room = found->second;
    // Members are matched by address, so a session not in the room removes nothing.
    room.erase (std::remove_if (room.begin(), room.end(), [&] (const auto& m) { return m.get() == &member; }), room.end());

    // The token is copied because erasing the map entry below would destroy the key it refers to.
    const auto token = found->first;
    const bool empty = room.empty();

    // The others learn that its stream is gone (a sender choosing a format needs to know who
    // still listens).
    if (! member.announcedStreamId().empty())
    {
        // The id is already JSON text: a stream id of "a1" arrives as "\"a1\"" and gives
        // {"type":"left","streamId":"a1"}.
        const auto text = departureOf (member.announcedStreamId());

        if (! empty)
        {
            // The message is framed only when someone is left here to hear it; the bus still gets
            // the plain text.
            const auto departure = frameMessage (*pool, websocket::Opcode::text, text);

            for (const auto& other : room)
                other->sendText (departure);
        }

        if (roomBus != nullptr)
            roomBus->publishAnnouncement (token, text);
    }

    if (empty)
        rooms.erase (found);

    // After the erase the room reference would dangle, so null is passed and the bus hears zero.
    if (roomBus != nullptr)
        tellBus (token, empty ? nullptr : &room);
}

void Relay::endRoom (const std::string& token)
{
    const auto found = rooms.find (token);

    if (found == rooms.end())
        return;

    // Copied because each endSession reaches leave, which erases from this vector and may erase
    // the room, so iterating the original would break.
    const auto members = found->second;   // each leaves the room as it closes

    for (const auto& member : members)
        member->endSession();
}

void Relay::announce (RelaySession& from, const SharedFrame& announcement)
{
    const auto found = rooms.find (from.roomToken());

    if (found == rooms.end())
        return;

    for (const auto& member : found->second)
        if (member.get() != &from)
            member->sendText (announcement);

    if (roomBus != nullptr)
        roomBus->publishAnnouncement (found->first, websocket::serverFramePayload (announcement.view()));
}

bool Relay::receivesFrame (const RelaySession& member, bool compressed) noexcept
{
    // Only receivers get frames, and a withheld compressed frame is counted only for a receiver.
    if (member.role() != Role::receive)
        return false;

    if (compressed && ! member.decodesCompressed())
    {
        ++relayStats.compressedFramesWithheld;
        return false;
    }

    return true;
}

void Relay::forwardFrame (RelaySession& from, const SharedFrame& frame, std::chrono::steady_clock::time_point now, bool compressed)
{
    const auto found = rooms.find (from.roomToken());

    if (found == rooms.end())
        return;

    for (const auto& member : found->second)
    {
        // The sender never gets its own frame back.
        if (member.get() == &from || ! receivesFrame (*member, compressed))
            continue;

        if (member->sendAudio (frame, now))
            ++relayStats.framesForwarded;
        else
            ++relayStats.framesDropped;
    }

    if (roomBus != nullptr)
        roomBus->publishFrame (found->first, websocket::serverFramePayload (frame.view()));
}

bool Relay::deliverFrame (const std::string& token, std::string_view payload, bool compressed)
{
    const auto found = rooms.find (token);

    if (found == rooms.end())
        return false;

    SharedFrame frame;
    const auto now = std::chrono::steady_clock::now();

    for (const auto& member : found->second)
    {
        if (! receivesFrame (*member, compressed))
            continue;

        // A room with no matching receiver here never builds the message, and that is what the
        // return value reports.
        if (! frame)
            frame = frameMessage (*pool, websocket::Opcode::binary, payload);   // built once, for the first receiver

        if (member->sendAudio (frame, now))
            ++relayStats.framesForwarded;
        else
            ++relayStats.framesDropped;
    }

    return static_cast<bool> (frame);
}

bool Relay::deliverAnnouncement (const std::string& token, std::string_view text, const RelaySession* onlyTo)
{
    const auto found = rooms.find (token);

    if (found == rooms.end())
        return false;

    // Built once and shared by every member it goes to; when onlyTo names someone absent, nothing
    // is delivered and false is returned.
    const auto announcement = frameMessage (*pool, websocket::Opcode::text, text);
    bool delivered = false;

    for (const auto& member : found->second)
    {
        if (onlyTo != nullptr && member.get() != onlyTo)
            continue;

        member->sendText (announcement);
        delivered = true;
    }

    return delivered;
}

std::vector<std::string> Relay::announcementsIn (const std::string& token) const
{
    std::vector<std::string> texts;

    if (const auto found = rooms.find (token); found != rooms.end())
        for (const auto& member : found->second)
            if (const auto& announcement = member->announcement())
                texts.emplace_back (websocket::serverFramePayload (announcement.view()));

    return texts;
}

std::optional<Announcement> readAnnouncement (std::string_view text)
{
    // With exceptions turned off, text that is not JSON parses to a discarded value, which fails
    // the object check.
    const auto message = nlohmann::json::parse (text, nullptr, false);

    // Anything but a stream announcement (a second join included) is ignored.
    if (! message.is_object() || message.value ("type", nlohmann::json()) != "stream")
        return std::nullopt;

    // Rebuilt from its known members only, so that whatever else a client put in its message
    // never reaches the others.
    nlohmann::json clean = { { "type", "stream" } };

    // Only strings, numbers and booleans are kept; an object, array or null under these keys is
    // left out.
    for (const char* key : { "name", "streamId", "direction" })
        if (const auto found = message.find (key); found != message.end() && found->is_primitive() && ! found->is_null())
            clean[key] = *found;

    // The extensions Tonvia's peers add beside those keys, when well formed: the rate a sender's
    // samples are at, and the formats a receiver decodes (a few short names).
    if (const auto rate = message.find ("sampleRate");
        rate != message.end() && rate->is_number() && *rate >= wire::minAnnouncedRate && *rate <= wire::maxAnnouncedRate)
        clean["sampleRate"] = *rate;

    // The list is kept whole or not at all: one to eight entries, each a non-empty string of at
    // most 16 bytes.
    if (const auto formats = message.find ("decodes"); formats != message.end() && formats->is_array() && ! formats->empty() && formats->size() <= 8
        && std::all_of (formats->begin(), formats->end(),
                        [] (const nlohmann::json& f) { return f.is_string() && ! f.empty() && f.get_ref<const std::string&>().size() <= 16; }))
        clean["decodes"] = *formats;

    const auto formats = clean.value ("decodes", nlohmann::json::array());
    // The stream id is kept as its JSON text, so 7 gives "7" and "a" gives "\"a\"", and a receiver
    // counts as decoding compressed frames only when "opus" is among its formats.
    return Announcement { clean.dump(), clean.contains ("streamId") ? clean["streamId"].dump() : std::string(),
                          std::find (formats.begin(), formats.end(), "opus") != formats.end() };
}

std::optional<std::string> cleanAnnouncement (std::string_view text)
{
    if (auto announcement = readAnnouncement (text))
        return std::move (announcement->text);

    return std::nullopt;
}

// streamIdText must already be valid JSON text, since it is pasted in unquoted.
std::string departureOf (const std::string& streamIdText) { return R"({"type":"left","streamId":)" + streamIdText + "}"; }

std::optional<std::string> cleanDeparture (std::string_view text)
{
    const auto message = nlohmann::json::parse (text, nullptr, false);

    if (! message.is_object() || message.value ("type", nlohmann::json()) != "left")
        return std::nullopt;

    const auto id = message.find ("streamId");

    if (id == message.end() || ! id->is_primitive() || id->is_null())
        return std::nullopt;

    // Rebuilt from the id alone, so any other key the remote node put in the message is dropped.
    return departureOf (id->dump());
}

std::vector<std::string> Relay::roomTokens() const
{
    std::vector<std::string> tokens;
    tokens.reserve (rooms.size());

    // The map is ordered, so the tokens come out sorted.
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

    // "room-" plus eight hex digits plus the terminator takes 14 bytes, which fits.
    char label[16];
    std::snprintf (label, sizeof (label), "room-%08x", h);
    return label;
}

} // namespace tonvia::server
