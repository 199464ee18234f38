#include "Server.h"

#include "AddressKey.h"
#include "Log.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>

#include <sys/resource.h>

namespace tonvia::server
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace
{
constexpr auto shutdownGrace = std::chrono::seconds (5);

RoomTokenCheck anyNonEmptyToken()
{
    return [] (const std::string& token, std::function<void (bool)> answer) { answer (! token.empty()); };
}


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

Server::Server (ServerOptions optionsIn)
    : options ([&]
      {
          if (optionsIn.maxConnections == 0)
              optionsIn.maxConnections = connectionsTheDescriptorLimitAllows();
          return std::move (optionsIn);
      }()),
      relayCore (options.relay, options.roomTokenCheck ? options.roomTokenCheck : anyNonEmptyToken())
{
    const tcp::endpoint endpoint (asio::ip::make_address (options.listenAddress), options.port);
    acceptor.open (endpoint.protocol());
    acceptor.set_option (asio::socket_base::reuse_address (true));
    acceptor.bind (endpoint);
    acceptor.listen (asio::socket_base::max_listen_connections);
    boundPort = acceptor.local_endpoint().port();

    httpSettings = std::make_shared<HttpSettings>();
    httpSettings->handler = [this] (HttpRequest request, const std::string& client, std::function<void (HttpResponse)> reply)
    {
        answer (std::move (request), client, std::move (reply));
    };
    httpSettings->tlsHandshakeTimeout = options.tlsHandshakeTimeout;
    httpSettings->trustedProxy = options.trustedProxy;

    if (! options.redisAddresses.empty())
    {
        std::vector<RedisAddress> addresses;

        for (const auto& text : options.redisAddresses)
        {
            RedisAddress address;

            if (! RedisAddress::parse (text, address))
                throw std::invalid_argument ("not a Redis address (HOST:PORT): " + text);

            // A node that cannot reach a Redis says so now, rather than serving rooms that never
            // meet their members on other nodes.
            checkRedisReachable (address, std::chrono::seconds (5));
            addresses.push_back (address);
        }

        bus = std::make_unique<ShardedRoomBus> (ioc, relayCore, addresses);
        relayCore.setBus (bus.get());
        bus->start();
    }

    accept();

    if (options.roomRenewal)
        renewRoomsLater();
}

void Server::renewRoomsLater()
{
    renewalTimer.expires_after (options.roomRenewalInterval);
    renewalTimer.async_wait ([this] (boost::beast::error_code ec)
    {
        if (ec || shuttingDown)
            return;

        if (relayCore.roomCount() > 0)
        {
            options.roomRenewal (relayCore.roomTokens());
            ++relayCore.stats().roomRenewals;
        }

        renewRoomsLater();
    });
}

Server::~Server()
{
    stop();
    relayCore.setBus (nullptr);

    if (bus != nullptr)
        bus->stop();

    registry.clearOnEmpty();   // connections destroyed with the I/O context must not reach the timer
}

void Server::accept()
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
            acceptBackoff.async_wait ([this] (boost::beast::error_code timerError) { if (! timerError) accept(); });
            return;
        }

        boost::beast::error_code endpointError;
        const auto remote = socket.remote_endpoint (endpointError);
        const auto from = limitKeyForAddress (endpointError ? "?" : remote.address().to_string());

        const bool fromTheProxy = ! options.trustedProxy.empty() && from == limitKeyForAddress (options.trustedProxy);

        if (registry.size() >= options.maxConnections)
            refuse (socket, std::to_string (registry.size()) + " connections open");
        else if (! fromTheProxy && registry.countFrom (from) >= options.maxConnectionsPerAddress)
            refuse (socket, std::to_string (registry.countFrom (from)) + " connections open from " + from);
        else
            std::make_shared<HttpSession> (options.tls != nullptr ? Transport (boost::beast::tcp_stream (std::move (socket)), options.tls->current())
                                                                  : Transport (boost::beast::tcp_stream (std::move (socket))),
                                           relayCore, registry, httpSettings)->run();

        accept();
    });
}

// A short answer the client can show, written without waiting: a fresh socket's send buffer
// takes it whole. Whatever the client sent is left unread.
void Server::refuse (tcp::socket& socket, const std::string& why)
{
    ++connectionsRefused;
    logLine ("refuse connection: " + why);
    static const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                     "Retry-After: 10\r\nConnection: close\r\nContent-Length: 44\r\n\r\n"
                                     R"({"ok":false,"error":"too_many_connections"})" "\n";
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

void Server::run()
{
    ioc.run();
}

void Server::start()
{
    thread = std::thread ([this] { run(); });
}

void Server::shutdown()
{
    if (shuttingDown.exchange (true))
        return;

    asio::post (ioc, [this]
    {
        logLine ("shutting down: closing " + std::to_string (registry.size()) + " connections");
        boost::beast::error_code ignored;
        acceptor.close (ignored);
        renewalTimer.cancel();
        acceptBackoff.cancel();

        // Redis's connections would keep the I/O loop running; members leaving from here on
        // are this node's business only.
        relayCore.setBus (nullptr);

        if (bus != nullptr)
            bus->stop();

        if (signals)
            signals->cancel (ignored);

        graceTimer.expires_after (shutdownGrace);
        graceTimer.async_wait ([this] (boost::beast::error_code ec)
        {
            if (! ec)
                ioc.stop();   // someone did not answer the close in time
        });

        registry.closeAll ([this] { graceTimer.cancel(); });
    });
}

void Server::stop()
{
    if (! thread.joinable())
        return;

    shutdown();
    thread.join();
}

void Server::handleSignals()
{
    signals.emplace (ioc, SIGTERM, SIGINT, SIGHUP);
    waitForSignal();
}

void Server::waitForSignal()
{
    signals->async_wait ([this] (boost::beast::error_code ec, int signal)
    {
        if (ec)
            return;

        if (signal == SIGHUP)
        {
            logLine ("received SIGHUP");
            reloadCertificate();
            return waitForSignal();
        }

        logLine (std::string ("received ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        shutdown();
    });
}

void Server::answer (HttpRequest request, const std::string& client, std::function<void (HttpResponse)> reply)
{
    const auto target = std::string_view (request.target());
    const auto path = target.substr (0, target.find ('?'));

    if (path == "/api/health" || path == "/metrics")
    {
        if (request.method() != boost::beast::http::verb::get)
            return reply (jsonResponse (405, R"({"ok":false,"error":"method_not_allowed"})", request.version()));

        if (path == "/api/health")
            return reply (health (request.version()));

        boost::system::error_code ec;
        const auto address = asio::ip::make_address (client, ec);
        const bool allowed = (! ec && address.is_loopback())
                             || std::find (options.metricsAllowedFrom.begin(), options.metricsAllowedFrom.end(), client) != options.metricsAllowedFrom.end();

        if (! allowed)
            return reply (jsonResponse (403, R"({"ok":false,"error":"forbidden"})", request.version()));

        return reply (metrics (request.version()));
    }

    if (! options.httpHandler)
        return reply (jsonResponse (404, R"({"ok":false,"error":"not_found"})", request.version(), request.keep_alive()));

    options.httpHandler (std::move (request), client, std::move (reply));
}

// Up, and not on its way down: a load balancer stops sending new musicians here once it says 503.
HttpResponse Server::health (unsigned version) const
{
    if (shuttingDown)
        return jsonResponse (503, R"({"ok":false,"error":"shutting_down","version":")" TONVIA_VERSION R"("})", version, false);

    return jsonResponse (200, R"({"ok":true,"status":"ok","version":")" TONVIA_VERSION R"("})", version);
}

HttpResponse Server::metrics (unsigned version)
{
    PrometheusText text;
    const auto& stats = relayCore.stats();

    text.family ("tonvia_build_info", "gauge", "The server's version.");
    text.sample ("tonvia_build_info", "version=\"" TONVIA_VERSION "\"", 1);
    text.family ("tonvia_connections", "gauge", "Connections open, HTTP and relay.");
    text.sample ("tonvia_connections", "", (double) registry.size());
    text.family ("tonvia_connections_refused_total", "counter", "Connections refused at once for a connection limit.");
    text.sample ("tonvia_connections_refused_total", "", (double) connectionsRefused.load());
    text.family ("tonvia_tls_handshake_failures_total", "counter", "TLS handshakes that failed or took too long.");
    text.sample ("tonvia_tls_handshake_failures_total", "", (double) httpSettings->tlsHandshakeFailures.load());
    text.family ("tonvia_rooms", "gauge", "Rooms with members.");
    text.sample ("tonvia_rooms", "", (double) relayCore.roomCount());
    text.family ("tonvia_members", "gauge", "Room members by role.");
    text.sample ("tonvia_members", "role=\"send\"", (double) relayCore.memberCount (Relay::Role::send));
    text.sample ("tonvia_members", "role=\"receive\"", (double) relayCore.memberCount (Relay::Role::receive));
    text.family ("tonvia_joins_total", "counter", "Members that joined a room.");
    text.sample ("tonvia_joins_total", "", (double) stats.joins.load());
    text.family ("tonvia_frames_forwarded_total", "counter", "Audio frames queued for a receiver (one per receiver).");
    text.sample ("tonvia_frames_forwarded_total", "", (double) stats.framesForwarded.load());
    text.family ("tonvia_frames_dropped_total", "counter", "Audio frames dropped for a receiver that did not keep up, or too old to play.");
    text.sample ("tonvia_frames_dropped_total", "", (double) stats.framesDropped.load());
    text.family ("tonvia_frames_rejected_total", "counter", "Frames refused: malformed, or sent by a receiver.");
    text.sample ("tonvia_frames_rejected_total", "", (double) stats.framesRejected.load());
    text.family ("tonvia_queue_high_water_bytes", "gauge", "The most any connection has held unsent.");
    text.sample ("tonvia_queue_high_water_bytes", "", (double) stats.largestQueueBytes.load());

    if (bus != nullptr)
        bus->writeMetrics (text);

    if (options.moreMetrics)
        options.moreMetrics (text);

    HttpResponse response (boost::beast::http::status::ok, version);
    response.set (boost::beast::http::field::server, "tonvia-server");
    response.set (boost::beast::http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.set (boost::beast::http::field::cache_control, "no-store");
    response.body() = text.text();
    response.prepare_payload();
    return response;
}

bool Server::reloadCertificate()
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

namespace
{
template <typename Fn>
std::size_t askIoThread (asio::io_context& ioc, Fn&& fn)
{
    std::promise<std::size_t> answer;
    asio::post (ioc, [&] { answer.set_value (fn()); });
    return answer.get_future().get();
}
} // namespace

std::size_t Server::connectionCount()   { return askIoThread (ioc, [this] { return registry.size(); }); }
std::size_t Server::roomCount()         { return askIoThread (ioc, [this] { return relayCore.roomCount(); }); }

std::size_t Server::memberCount (const std::string& roomToken)
{
    return askIoThread (ioc, [this, &roomToken] { return relayCore.memberCount (roomToken); });
}

} // namespace tonvia::server
