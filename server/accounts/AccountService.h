#pragma once

// The account service's HTTP endpoints. Requests are answered on a small pool of worker
// threads, so that password hashing never holds up the relay's I/O thread.

#include "accounts/AccountStore.h"
#include "http/AddressKey.h"
#include "http/Metrics.h"
#include "http/Routing.h"
#include "http/WorkerThreads.h"
#include "relay/RoomAdmission.h"

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace tonvia::server
{
// Limits per window, counted in the account database so that nodes sharing it share them. An
// address is an IPv4 address or an IPv6 /64 (what one household or
// venue is given). Failed logins are counted per account and address together, so one
// musician mistyping behind a shared address locks out only that account from there, and more
// loosely per address alone, which still stops one address guessing at many accounts.
struct AccountLimits
{
    int failedLoginsPerAccountAndAddress = 10;
    int failedLoginsPerAddress = 100;
    int loginsPerAccount = 30;           // successful ones
    int loginsPerAddress = 300;          // successful ones
    int registrationsPerAddress = 10;
    int friendAddsPerAccount = 30;       // each one also reveals whether an address has an account
    int sessionStartsPerAccount = 120;
    std::chrono::seconds window { std::chrono::minutes (10) };

    // Requests waiting for or on a worker; beyond this a request is answered 429 at once, so a
    // flood never makes every request wait past a client's timeout.
    int maxQueuedRequests = 64;

    // How often expired bearer tokens and sessions are deleted.
    std::chrono::seconds purgeInterval { std::chrono::hours (1) };
};

// The service answers the front's HTTP requests, and it is the relay's room admission: it
// opened the rooms, so it checks (and renews) their tokens.
class AccountService : public RoomAdmission
{
public:
    AccountService (AccountStore& store, AccountLimits limits = {}, int threads = 2);
    ~AccountService() override;

    // The HTTP handler to give the server.
    HttpHandler handler();

    // The replies counted by endpoint, status and error, for /metrics.
    void writeMetrics (PrometheusText& text) const;

    // The relay's room-token check (renews a valid token) and its renewal of rooms in use.
    // Both run on a thread of their own, so neither the relay's I/O thread nor a join ever
    // waits behind the requests (and their password hashes) of the HTTP workers.
    void checkRoomToken (const std::string& token, std::function<void (bool valid)> answer) override;
    void renewRooms (std::vector<std::string> tokens) override;
    void watchClosedRooms (std::function<void (const std::string& token)> closed) override;

    // Answers one request synchronously (the worker threads call this).
    HttpResponse answer (const HttpRequest& request, const std::string& remoteAddress);

    // Stops taking work and waits for the requests in progress. Call it before the server
    // that was given the room-token check is destroyed: an answer goes back to its I/O context.
    void stop();

private:
    HttpResponse login (const std::string& key, const std::string& password, const std::string& from);
    void purgeLater();
    void roomClosed (const std::string& token);

    AccountStore& store;
    AccountLimits limits;
    ReplyMetrics replyMetrics;
    bool takeRateLimit (const std::string& key, int limit);
    void giveBackRateEvents (const std::vector<std::int64_t>& eventIds);

    // Requests (and their password hashes) run below the relay's priority; the relay's room
    // checks have a thread of their own at normal priority, never queued behind a request.
    WorkerThreads workers;
    WorkerThreads roomWork { 1, 0 };
    boost::asio::steady_timer purgeTimer { roomWork.executor() };
    bool stopping = false;   // on the room thread
    std::mutex closedRoomsLock;
    std::function<void (const std::string& token)> closedRooms;
};

} // namespace tonvia::server
