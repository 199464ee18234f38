#pragma once

// The composition: one I/O context, the front on it, the relay behind the front, rooms across
// nodes when Redis is named, and whatever the options bring (the account service's requests
// and room admission).

#include "cluster/ShardedRoomBus.h"
#include "http/HttpFront.h"
#include "http/Metrics.h"
#include "relay/Relay.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tonvia::server
{
// The front's own options (address, port, connection limits, TLS, the trusted proxy), then the
// rest of the server's.
struct ServerOptions : FrontOptions
{
    RelayLimits relay;
    RoomAdmission* rooms = nullptr;     // null: any non-empty token names a room, and rooms are not renewed
    std::chrono::milliseconds roomRenewalInterval { std::chrono::minutes (10) };
    HttpHandler httpHandler;            // empty: every other HTTP request gets a JSON 404

    // Who may read /metrics besides loopback (a client through the trusted proxy counts as the client).
    std::vector<std::string> metricsAllowedFrom;
    std::function<void (PrometheusText&)> moreMetrics;   // the account service's, for one

    // Several nodes behind one load balancer: rooms whose members sit on different nodes meet
    // over these Redis instances ("HOST:PORT"), each room on one of them. Every node must name
    // the same instances, written the same way, in any order. Empty: this node alone.
    std::vector<std::string> redisAddresses;
    NameLookup redisHostLookup;   // how a Redis host name is looked up; empty: the system's resolver
};

class AccountService;

// tonvia-server's network side on one I/O thread: one port, HTTP requests for the account
// service and WebSocket upgrades for the relay, in clear text or all over TLS. It answers
// GET /api/health (for load balancers and service managers), /metrics and the listening page
// (/listen) itself.
class Server
{
public:
    explicit Server (ServerOptions options);   // binds and listens; throws when it cannot
    ~Server();

    std::uint16_t port() const noexcept { return front->port(); }
    std::size_t connectionLimit() const noexcept { return front->connectionLimit(); }
    bool usesTls() const noexcept { return front->usesTls(); }

    // Runs the I/O loop on the calling thread until shutdown has closed every connection.
    void run();

    // Runs the I/O loop on a thread of its own.
    void start();

    // Stops accepting and closes every connection ("going away" for relay members). Safe from
    // any thread; run() returns once the connections are gone (or after a grace period).
    void shutdown();

    // shutdown() and wait for the I/O thread started by start().
    void stop();

    // Closes down cleanly on SIGTERM or SIGINT; reads the TLS certificate again on SIGHUP.
    void handleSignals();

    // Reads the TLS certificate and key again for connections made from now on; the open ones
    // keep theirs. False, and the old certificate kept, when the new one cannot be used.
    bool reloadCertificate();

    Relay& relay() noexcept { return relayCore; }

    // Rooms across nodes; null when this node runs alone.
    const ShardedRoomBus* roomBus() const noexcept { return bus.get(); }

    // These ask the I/O thread, so they are safe from any other thread while it runs.
    std::size_t connectionCount();
    std::size_t roomCount();
    std::size_t memberCount (const std::string& roomToken);

private:
    void renewRoomsLater();
    void waitForSignal();
    void answer (HttpRequest request, const std::string& client, std::function<void (HttpResponse)> reply);
    HttpResponse health (unsigned version) const;
    HttpResponse metrics (unsigned version);

    ServerOptions options;
    ConnectionRegistry registry;            // before the I/O context: its connections leave it as they go
    boost::asio::io_context ioc { 1 };
    boost::asio::steady_timer graceTimer { ioc };
    boost::asio::steady_timer renewalTimer { ioc };
    std::optional<boost::asio::signal_set> signals;
    Relay relayCore;
    std::unique_ptr<ShardedRoomBus> bus;   // after the I/O context: its connections live on it
    std::unique_ptr<HttpFront> front;      // after the relay, which takes its upgrades
    std::atomic<bool> shuttingDown { false };
    std::thread thread;
};

// Gives a server's options the account service's HTTP endpoints, their metrics and its room
// admission. The service must outlive the server.
void serveAccounts (ServerOptions& options, AccountService& accounts);

} // namespace tonvia::server
