#pragma once

// The account service's HTTP endpoints. Requests are answered on a small pool of worker
// threads, so that password hashing never holds up the relay's I/O thread.

#include "AccountStore.h"
#include "HttpSession.h"
#include "RateLimiter.h"
#include "Relay.h"
#include "Server.h"

#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace tonvia::server
{
struct AccountLimits
{
    int failedLoginsPerWindow = 10;
    int registrationsPerWindow = 10;
    std::chrono::seconds window { std::chrono::minutes (10) };
};

class AccountService
{
public:
    AccountService (AccountStore& store, AccountLimits limits = {}, int threads = 2);
    ~AccountService();

    // Gives a server's options this service's HTTP handler, room-token check and renewal.
    void attachTo (ServerOptions& options);

    // The HTTP handler to give the server.
    HttpHandler handler();

    // The relay's room-token check (renews a valid token) and its renewal of rooms in use.
    // Both run on a thread of their own, so neither the relay's I/O thread nor a join ever
    // waits behind the requests (and their password hashes) of the HTTP workers.
    RoomTokenCheck roomTokenCheck();
    RoomRenewal roomRenewal();

    // Answers one request synchronously (the worker threads call this).
    HttpResponse answer (const HttpRequest& request, const std::string& remoteAddress);

    // Stops taking work and waits for the requests in progress. Call it before the server
    // that was given the room-token check is destroyed: an answer goes back to its I/O context.
    void stop();

private:
    AccountStore& store;
    AccountLimits limits;
    RateLimiter failedLogins, registrations;
    boost::asio::thread_pool workers;
    boost::asio::thread_pool roomWork { 1 };
};

} // namespace tonvia::server
