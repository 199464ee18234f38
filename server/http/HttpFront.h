#pragma once

#include "http/ConnectionRegistry.h"
#include "http/HttpSession.h"
#include "http/Metrics.h"
#include "http/Routing.h"
#include "http/ServerCertificate.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tonvia::server
{
struct FrontOptions
{
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 80;                    // 0 picks a free port
    std::size_t maxConnections = 0;             // 0: what the process's descriptor limit allows
    std::size_t maxConnectionsPerAddress = 64;  // an IPv4 address or an IPv6 /64, or a client the trusted proxy names
    std::size_t healthCheckReserve = 8;         // past maxConnections, places for GET /api/health alone
    std::shared_ptr<ServerCertificate> tls;     // null: clear text; else HTTPS and WSS only
    std::chrono::milliseconds tlsHandshakeTimeout { 10000 };   // a handshake that never ends holds a connection this long
    // A reverse proxy in front (nginx on loopback, say): the only peer whose X-Forwarded-For is
    // believed. Its connections carry many clients: each is counted under the client its request
    // names, against the same limit per address.
    std::string trustedProxy;
};

// The server's front door on one I/O context: listens on one port, keeps the connection limits
// (in all with a reserve for health checks, and per address or per client), runs each connection as an HttpSession in clear text or TLS, and
// sends its requests to `requests` and its upgrades to `upgrades`. Everything but the
// constructor runs on the I/O thread. The connections count in `registry`, which must outlive
// the I/O context (connections still queued on it go when it does).
class HttpFront
{
public:
    // Binds and listens, and starts accepting; throws when it cannot.
    HttpFront (boost::asio::io_context& ioc, ConnectionRegistry& registry, FrontOptions options, HttpHandler requests, UpgradeHandler& upgrades);

    std::uint16_t port() const noexcept { return boundPort; }
    std::size_t connectionLimit() const noexcept { return options.maxConnections; }
    bool usesTls() const noexcept { return options.tls != nullptr; }
    std::size_t connectionCount() const noexcept { return registry.size(); }

    // Stops accepting and asks every connection to close; `whenEmpty` runs once none is left.
    void closeAll (std::function<void()> whenEmpty);

    // Reads the TLS certificate and key again for connections made from now on; the open ones
    // keep theirs. False, and the old certificate kept, when the new one cannot be used.
    bool reloadCertificate();

    // Connections open and refused, and failed TLS handshakes.
    void writeMetrics (PrometheusText& text) const;

private:
    void accept();
    void refuse (boost::asio::ip::tcp::socket& socket, const std::string& why);

    FrontOptions options;
    ConnectionRegistry& registry;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer acceptBackoff;
    std::shared_ptr<HttpSettings> settings;
    std::uint16_t boundPort = 0;
};

} // namespace tonvia::server
