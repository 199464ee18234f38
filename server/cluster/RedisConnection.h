#pragma once

// One connection to Redis driven by an Asio I/O thread through hiredis's asynchronous API: its
// reads and writes wait on the socket's readiness, never block, and a lost connection is
// opened again after a pause. Everything here runs on that I/O thread.

#include "NameLookup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct redisAsyncContext;
struct redisReply;

namespace tonvia::server
{
struct RedisAddress
{
    std::string host;
    int port = 6379;

    // "HOST:PORT", "HOST" or "redis://HOST[:PORT]"; false when it is none of these.
    static bool parse (std::string_view text, RedisAddress& address);
    std::string text() const { return host + ":" + std::to_string (port); }
};

// Connects once, blocking for at most `timeout`, and asks PING: a server that cannot use its
// Redis says so at start. Throws with the reason.
void checkRedisReachable (const RedisAddress& address, std::chrono::milliseconds timeout);

class RedisConnection
{
public:
    // The reply to a command (nullptr when the connection went before it came).
    using ReplyHandler = std::function<void (const redisReply* reply)>;

    struct Callbacks
    {
        std::function<void()> connected;                 // after each (re)connection
        std::function<void (const std::string& why)> lost;   // once per connection lost or failed
    };

    // A host name is looked up with `lookup` (empty: the system's resolver) before each
    // connection, on a thread of its own: the I/O thread never waits on a resolver.
    RedisConnection (boost::asio::io_context& ioc, RedisAddress address, Callbacks callbacks, NameLookup lookup = {});
    ~RedisConnection();
    RedisConnection (const RedisConnection&) = delete;
    RedisConnection& operator= (const RedisConnection&) = delete;

    void start();
    // Closes the connection and stops reconnecting.
    void stop();

    bool isConnected() const noexcept { return connected; }

    // Queues a command of at most `maxArguments` arguments (binary-safe); false when not
    // connected, and nothing sent. A handler given once to a SUBSCRIBE is called for its
    // confirmation and every message. Nothing is allocated here: a PUBLISH goes out per frame.
    static constexpr std::size_t maxArguments = 4;
    bool command (std::initializer_list<std::string_view> arguments, ReplyHandler handler = {});

    // Commands sent whose replies have not come yet, and their arguments' bytes.
    std::size_t repliesAwaited() const noexcept { return awaited; }
    std::size_t bytesAwaited() const noexcept { return bytesAwaitedNow; }

private:
    struct Watcher;
    struct Lookup;

    void connect();
    void connectTo (const std::string& numericHost);
    void retryLater();
    void onDisconnected (const std::string& why);
    static void onReply (redisAsyncContext* context, void* reply, void* privateData);

    boost::asio::io_context& ioc;
    RedisAddress address;
    Callbacks callbacks;
    NameLookup lookup;
    std::shared_ptr<Lookup> lookupUnderway;
    boost::asio::steady_timer retryTimer;
    std::shared_ptr<Watcher> watcher;
    redisAsyncContext* context = nullptr;
    bool connected = false, stopped = false;
    std::size_t awaited = 0, bytesAwaitedNow = 0;

    struct Sent
    {
        ReplyHandler handler;
        std::size_t bytes;
    };
    std::deque<Sent> pending;   // one per command sent, in order
    ReplyHandler subscriptionHandler;
    std::chrono::milliseconds retryDelay { 250 };
};

} // namespace tonvia::server
