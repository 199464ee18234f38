#pragma once

// Who may join a room, asked of whoever opens rooms (the account service). The relay calls
// these on its I/O thread, which they must never block.

#include <functional>
#include <string>
#include <vector>

namespace tonvia::server
{
class RoomAdmission
{
public:
    virtual ~RoomAdmission() = default;

    // Whether a join's room token names a room that was opened (renewing it when it does).
    // `answer` runs once, later or at once, on any thread.
    virtual void checkRoomToken (const std::string& token, std::function<void (bool valid)> answer) = 0;

    // Keeps open the rooms that have members, so a long rehearsal outlives its session's
    // lifetime. Called now and then.
    virtual void renewRooms (std::vector<std::string> tokens) = 0;

    // From now on, `closed` runs (on any thread) with the token of each room whose session is
    // ended, so its members can be sent away; empty: nobody is told. Whatever `closed` refers to
    // may go once this returns with another.
    virtual void watchClosedRooms (std::function<void (const std::string& token)> closed) = 0;
};

} // namespace tonvia::server
