/*
 * Builds the server from its options and drives its life on one I/O context. The constructor hands
 * the HTTP front a callback into answer(). When Redis addresses are given, it checks each one can
 * be reached before it starts a sharded room bus and hands the bus to the relay. With room
 * admission, it also watches for ended sessions and renews the tokens of live rooms on a timer.
 * Shutdown is posted onto the I/O thread and closes every front connection, with a grace timer
 * that stops the loop if closes stall. Count queries from other threads block until the I/O thread
 * answers them.
 */
#include "Server.h"

#include "accounts/AccountService.h"
#include "http/Log.h"
#include "pages/ListenPage.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>

namespace tonvia::server
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace
{
// How long shutdown waits for connections to finish closing before the I/O loop is stopped with
// them still open.
constexpr auto shutdownGrace = std::chrono::seconds (5);
} // namespace

Server::Server (ServerOptions optionsIn) : options (std::move (optionsIn)), relayCore (options.relay, options.rooms)
{
    // The front receives only the FrontOptions base of the options. Requests it does not take as
    // relay upgrades come back through answer().
    front = std::make_unique<HttpFront> (ioc, registry, static_cast<const FrontOptions&> (options),
                                         [this] (HttpRequest request, const std::string& client, std::function<void (HttpResponse)> reply)
    { answer (std::move (request), client, std::move (reply)); }, relayCore);

    // With no addresses, bus stays null, and every later use of it checks for that.
    if (! options.redisAddresses.empty())
    {
        std::vector<RedisAddress> addresses;

        for (const auto& text : options.redisAddresses)
        {
            RedisAddress address;

            // The first malformed entry throws out of the constructor before any bus exists.
            if (! RedisAddress::parse (text, address))
                throw std::invalid_argument ("not a Redis address (HOST:PORT): " + text);

            // A node that cannot reach a Redis says so now, rather than serving rooms that never
            // meet their members on other nodes.
            checkRedisReachable (address, std::chrono::seconds (5));
            addresses.push_back (address);
        }

        bus = std::make_unique<ShardedRoomBus> (ioc, relayCore, addresses, options.redisHostLookup);
        relayCore.setBus (bus.get());
        bus->start();
    }

    if (options.rooms != nullptr)
    {
        // A session ended (on any node): its members here, and through Redis on the others, go.
        options.rooms->watchClosedRooms ([this] (const std::string& token)
        {
            // The watcher is called from whichever thread ended the session (the account service's
            // workers), so the work is posted onto the I/O thread, where relayCore is used.
            asio::post (ioc, [this, token]
            {
                relayCore.endRoom (token);

                // Once shutdown has begun, the bus is being stopped, so the room ends on this node
                // only.
                if (bus != nullptr && ! shuttingDown)
                    bus->publishRoomEnded (token);
            });
        });
        // The first renewal comes one interval after construction.
        renewRoomsLater();
    }
}

void Server::renewRoomsLater()
{
    // Re-armed from its own handler, so renewals repeat every roomRenewalInterval until the timer
    // is cancelled or shutdown begins.
    renewalTimer.expires_after (options.roomRenewalInterval);
    renewalTimer.async_wait ([this] (boost::beast::error_code ec)
    {
        // Shutdown's cancel arrives here as an error; returning without re-arming ends the chain.
        if (ec || shuttingDown)
            return;

        // With no rooms, nothing is sent to the admission side and the renewal counter stays as it
        // is.
        if (relayCore.roomCount() > 0)
        {
            options.rooms->renewRooms (relayCore.roomTokens());
            ++relayCore.stats().roomRenewals;
        }

        renewRoomsLater();
    });
}

Server::~Server()
{
    // Cleared first, so that an ended session no longer posts into an I/O context that is being
    // torn down.
    if (options.rooms != nullptr)
        options.rooms->watchClosedRooms (nullptr);

    // Does nothing unless start() made a thread; otherwise it shuts down and joins that thread.
    stop();
    // Detached before the bus stops, so the relay stops publishing to it first.
    relayCore.setBus (nullptr);

    if (bus != nullptr)
        bus->stop();

    registry.clearOnEmpty();   // connections destroyed with the I/O context must not reach the timer
}

void Server::run() { ioc.run(); }

void Server::start()
{
    // The thread uses this object, so stop() or the destructor must join it before the Server goes
    // away.
    thread = std::thread ([this] { run(); });
}

void Server::shutdown()
{
    // Only the first call goes on; later calls, from any thread, return at once.
    if (shuttingDown.exchange (true))
        return;

    // Posted so that the front, the timers and the bus are only touched from the I/O thread.
    asio::post (ioc, [this]
    {
        logLine ("shutting down: closing " + std::to_string (front->connectionCount()) + " connections");
        boost::beast::error_code ignored;
        renewalTimer.cancel();

        // Redis's connections would keep the I/O loop running; members leaving from here on
        // are this node's business only.
        relayCore.setBus (nullptr);

        if (bus != nullptr)
            bus->stop();

        if (signals)
            signals->cancel (ignored);

        // If no cancel arrives within the grace period, the handler sees no error and stops the
        // loop, and run() returns with connections still open.
        graceTimer.expires_after (shutdownGrace);
        graceTimer.async_wait ([this] (boost::beast::error_code ec)
        {
            if (! ec)
                ioc.stop();   // someone did not answer the close in time
        });

        // Once every connection has closed, the grace timer is cancelled, and the loop returns by
        // itself when it runs out of work.
        front->closeAll ([this] { graceTimer.cancel(); });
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
    // SIGHUP is taken along with the two stop signals so that it can trigger a certificate reload.
    signals.emplace (ioc, SIGTERM, SIGINT, SIGHUP);
    waitForSignal();
}

void Server::waitForSignal()
{
    // Each wait catches one signal. SIGHUP re-arms it, SIGTERM and SIGINT do not, and shutdown
    // cancels the set.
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
    // The query string is cut off, so "/api/health?probe=1" is routed as "/api/health".
    const auto path = target.substr (0, target.find ('?'));

    // These two paths are answered here and never reach the account handler.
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

    if (isListenPagePath (path))
        return reply (answerListenPage (request, path));

    // Without an account handler, the 404 keeps the client's keep-alive choice.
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
    // Each family line is written before its samples. Every counter is read with its own load(),
    // so the values are not a single snapshot.
    PrometheusText text;
    const auto& stats = relayCore.stats();

    text.family ("tonvia_build_info", "gauge", "The server's version.");
    text.sample ("tonvia_build_info", "version=\"" TONVIA_VERSION "\"", 1);
    front->writeMetrics (text);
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
    text.family ("tonvia_frames_over_budget_total", "counter", "Frames dropped: larger, or faster, than a stream needs.");
    text.sample ("tonvia_frames_over_budget_total", "", (double) stats.framesOverBudget.load());
    text.family ("tonvia_announcements_over_budget_total", "counter", "Announcements dropped: more than a handful a second.");
    text.sample ("tonvia_announcements_over_budget_total", "", (double) stats.announcementsOverBudget.load());
    text.family ("tonvia_members_closed_for_flooding_total", "counter", "Members closed for sending past their budget for seconds on end.");
    text.sample ("tonvia_members_closed_for_flooding_total", "", (double) stats.membersClosedForFlooding.load());
    text.family ("tonvia_queue_high_water_bytes", "gauge", "The most any connection has held unsent.");
    text.sample ("tonvia_queue_high_water_bytes", "", (double) stats.largestQueueBytes.load());

    // The bus's figures appear only when the node runs with Redis; moreMetrics then appends those
    // of the options' owner.
    if (bus != nullptr)
        bus->writeMetrics (text);

    if (options.moreMetrics)
        options.moreMetrics (text);

    HttpResponse response (boost::beast::http::status::ok, version);
    response.set (boost::beast::http::field::server, "tonvia-server");
    // The Prometheus text exposition format, version 0.0.4.
    response.set (boost::beast::http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.set (boost::beast::http::field::cache_control, "no-store");
    response.body() = text.text();
    response.prepare_payload();
    return response;
}

bool Server::reloadCertificate() { return front->reloadCertificate(); }

namespace
{
// Posts fn to the I/O thread and blocks on the future until it has run. The loop must be running
// on another thread: called from the I/O thread itself, the post would wait behind the blocked
// caller forever. Capturing by reference holds because get() outlives the task.
template <typename Fn>
std::size_t askIoThread (asio::io_context& ioc, Fn&& fn)
{
    std::promise<std::size_t> answer;
    asio::post (ioc, [&] { answer.set_value (fn()); });
    return answer.get_future().get();
}
} // namespace

std::size_t Server::connectionCount()
{
    return askIoThread (ioc, [this] { return front->connectionCount(); });
}
std::size_t Server::roomCount()
{
    return askIoThread (ioc, [this] { return relayCore.roomCount(); });
}

std::size_t Server::memberCount (const std::string& roomToken)
{
    // roomToken is captured by reference, which holds because the caller blocks until the lambda
    // has run.
    return askIoThread (ioc, [this, &roomToken] { return relayCore.memberCount (roomToken); });
}

void serveAccounts (ServerOptions& options, AccountService& accounts)
{
    // All three hooks refer to the same service by reference or by pointer.
    options.httpHandler = accounts.handler();
    options.moreMetrics = [&accounts] (PrometheusText& text) { accounts.writeMetrics (text); };
    options.rooms = &accounts;
}

} // namespace tonvia::server
