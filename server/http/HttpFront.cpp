#include "http/HttpFront.h"

#include "http/AddressKey.h"
#include "http/Log.h"

#include <sys/resource.h>

namespace tonvia::server
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace
{
// Connections the process's descriptor limit leaves room for: each takes one, and the
// database, the log and the workers need a few of their own.
std::size_t connectionsTheDescriptorLimitAllows()
{
    constexpr rlim_t reserved = 64;
    rlimit limit {};

    if (getrlimit (RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 65536;

    return limit.rlim_cur > reserved * 2 ? (std::size_t) (limit.rlim_cur - reserved) : (std::size_t) limit.rlim_cur / 2;
}
} // namespace

HttpFront::HttpFront (asio::io_context& ioc, ConnectionRegistry& registryIn, FrontOptions optionsIn, HttpHandler requests, UpgradeHandler& upgrades)
    : options (std::move (optionsIn)), registry (registryIn), acceptor (ioc), acceptBackoff (ioc)
{
    if (options.maxConnections == 0)
    {
        const auto allowed = connectionsTheDescriptorLimitAllows();
        options.maxConnections = allowed > options.healthCheckReserve * 2 ? allowed - options.healthCheckReserve : allowed / 2;
    }

    const tcp::endpoint endpoint (asio::ip::make_address (options.listenAddress), options.port);
    acceptor.open (endpoint.protocol());
    acceptor.set_option (asio::socket_base::reuse_address (true));
    acceptor.bind (endpoint);
    acceptor.listen (asio::socket_base::max_listen_connections);
    boundPort = acceptor.local_endpoint().port();

    settings = std::make_shared<HttpSettings>();
    settings->handler = std::move (requests);
    settings->upgrades = &upgrades;
    settings->tlsHandshakeTimeout = options.tlsHandshakeTimeout;
    settings->trustedProxy = options.trustedProxy;
    settings->maxConnectionsPerClient = options.maxConnectionsPerAddress;

    accept();
}

void HttpFront::accept()
{
    acceptor.async_accept ([this] (boost::beast::error_code ec, tcp::socket socket)
    {
        if (ec == asio::error::operation_aborted || ! acceptor.is_open())
            return;

        if (ec)
        {
            // Out of descriptors, most likely: the pending connection stays in the backlog, so
            // trying again at once would spin this thread. Try again shortly.
            logLine ("accept failed: " + ec.message() + "; trying again in 100 ms");
            acceptBackoff.expires_after (std::chrono::milliseconds (100));
            acceptBackoff.async_wait ([this] (boost::beast::error_code timerError)
            {
                if (! timerError)
                    accept();
            });
            return;
        }

        boost::beast::error_code endpointError;
        const auto remote = socket.remote_endpoint (endpointError);
        const auto from = limitKeyForAddress (endpointError ? "?" : remote.address().to_string());

        const bool fromTheProxy = ! options.trustedProxy.empty() && from == limitKeyForAddress (options.trustedProxy);

        // Past the limit in all, a few more places are kept for health checks, so a balancer
        // still hears that a full node is alive.
        const auto open = registry.size();

        if (open >= options.maxConnections + options.healthCheckReserve)
            refuse (socket, std::to_string (open) + " connections open");
        else if (! fromTheProxy && registry.countFrom (from) >= options.maxConnectionsPerAddress)
            refuse (socket, std::to_string (registry.countFrom (from)) + " connections open from " + from);
        else
            std::make_shared<HttpSession> (options.tls != nullptr ? Transport (boost::beast::tcp_stream (std::move (socket)), options.tls->current())
                                                                  : Transport (boost::beast::tcp_stream (std::move (socket))),
                                           registry, settings,
                                           open >= options.maxConnections ? HttpSession::Admits::onlyHealthChecks : HttpSession::Admits::anything)
                ->run();

        accept();
    });
}

// A short answer the client can show, written without waiting: a fresh socket's send buffer
// takes it whole. Whatever the client sent is left unread.
void HttpFront::refuse (tcp::socket& socket, const std::string& why)
{
    ++settings->connectionsRefused;
    logLine ("refuse connection: " + why);
    static const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                     "Retry-After: 10\r\nConnection: close\r\nContent-Length: "
        + std::to_string (tooManyConnectionsBody.size()) + "\r\n\r\n" + std::string (tooManyConnectionsBody);
    boost::beast::error_code ignored;
    socket.non_blocking (true, ignored);
    socket.write_some (asio::buffer (reply), ignored);

    // Closing with the client's request unread would reset the connection, and some systems
    // then drop the reply unread: take in what has arrived first.
    char discard[4096];

    for (int i = 0; i < 4 && socket.read_some (asio::buffer (discard), ignored) > 0;)
        ++i;

    socket.shutdown (tcp::socket::shutdown_send, ignored);
    socket.close (ignored);
}

void HttpFront::closeAll (std::function<void()> whenEmpty)
{
    boost::beast::error_code ignored;
    acceptor.close (ignored);
    acceptBackoff.cancel();
    registry.closeAll (std::move (whenEmpty));
}

bool HttpFront::reloadCertificate()
{
    if (options.tls == nullptr)
        return false;

    std::string problem;

    if (! options.tls->reload (problem))
    {
        logLine ("certificate not reloaded, the one in use stays: " + problem);
        return false;
    }

    logLine ("certificate reloaded for new connections");
    return true;
}

void HttpFront::writeMetrics (PrometheusText& text) const
{
    text.family ("tonvia_connections", "gauge", "Connections open, HTTP and relay.");
    text.sample ("tonvia_connections", "", (double) registry.size());
    text.family ("tonvia_connections_refused_total", "counter", "Connections refused for a connection limit.");
    text.sample ("tonvia_connections_refused_total", "", (double) settings->connectionsRefused.load());
    text.family ("tonvia_tls_handshake_failures_total", "counter", "TLS handshakes that failed or took too long.");
    text.sample ("tonvia_tls_handshake_failures_total", "", (double) settings->tlsHandshakeFailures.load());
}

} // namespace tonvia::server
