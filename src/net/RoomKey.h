#pragma once

// A room's key for the relay address ("?room=…"): a short hash of the room token, so that a load
// balancer can send a room's members to one node without the token itself reaching its logs.
// The same on both sides: the plug-in adds it, the server checks it against the join's token.

#include <string>
#include <string_view>

namespace tonvia
{
// The first 8 bytes of BLAKE2b-512 of the token, as 16 lower-case hex digits.
std::string roomKeyFor (std::string_view roomToken);

// The value of "room" in a request target's query ("/relay?room=…"), or "" when there is none.
std::string roomKeyInTarget (std::string_view target);
} // namespace tonvia
