// The connection limits as a client behind the trusted proxy meets them: each client the proxy
// names is held to the limit per address, and a full server keeps places for health checks.

#include <gtest/gtest.h>

#include "support/MetricsReader.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <memory>
#include <string>
#include <vector>

using testing_support::TestServer;
using testing_support::waitUntil;

namespace
{
namespace asio = boost::asio;
namespace beast = boost::beast;

// Raw connections from chosen loopback addresses, kept open until the fixture goes.
struct Connections
{
    asio::io_context ioc;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> open;   // goes before the context its sockets use
    int port = 0;

    asio::ip::tcp::socket& connectFrom (const std::string& from)
    {
        auto socket = std::make_unique<asio::ip::tcp::socket> (ioc);
        socket->open (asio::ip::tcp::v4());
        socket->bind ({ asio::ip::make_address (from), 0 });
        socket->connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) port });
        open.push_back (std::move (socket));
        return *open.back();
    }

    // Sends `request` on a new connection from `from` and reads the reply's head and, when the
    // server closes, the rest: what the client would see.
    std::string ask (const std::string& from, const std::string& request)
    {
        auto& socket = connectFrom (from);
        asio::write (socket, asio::buffer (request));
        std::string reply;
        char chunk[512];
        beast::error_code ec;

        while (! ec && reply.find ("\r\n\r\n") == std::string::npos)
            reply.append (chunk, socket.read_some (asio::buffer (chunk), ec));

        if (reply.rfind ("HTTP/1.1 101", 0) != 0)
            while (! ec)
                reply.append (chunk, socket.read_some (asio::buffer (chunk), ec));

        return reply;
    }
};

std::string upgradeFor (const std::string& forwardedFor)
{
    return "GET / HTTP/1.1\r\nHost: tonvia.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "X-Forwarded-For: "
        + forwardedFor + "\r\n\r\n";
}

std::string get (const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: tonvia.test\r\n\r\n"; }

bool isTooManyConnections (const std::string& reply)
{
    return reply.rfind ("HTTP/1.1 503", 0) == 0 && reply.find (R"("error":"too_many_connections")") != std::string::npos;
}
} // namespace

TEST (ConnectionLimits, EachClientBehindTheTrustedProxyIsLimitedAndHealthChecksKeepAPlace)
{
    tonvia::server::ServerOptions options;
    options.trustedProxy = "127.0.0.1";
    options.maxConnectionsPerAddress = 3;
    options.maxConnections = 6;
    options.healthCheckReserve = 1;
    options.relay.joinTimeout = std::chrono::minutes (5);   // the members below never join
    TestServer server (options);
    Connections connections;
    connections.port = server.port();

    struct Step
    {
        std::string from, request;
        bool upgraded;
        const char* what;
    };
    const Step steps[] = {
        { "127.0.0.1", upgradeFor ("198.51.100.7"), true, "a client through the proxy" },
        { "127.0.0.1", upgradeFor ("198.51.100.7"), true, "" },
        { "127.0.0.1", upgradeFor ("10.1.1.1, 198.51.100.7"), true, "its third (the proxy's entry is the last)" },
        { "127.0.0.1", upgradeFor ("198.51.100.7"), false, "its fourth" },
        { "127.0.0.1", upgradeFor ("198.51.100.8"), true, "another client through the same proxy" },
        { "127.0.0.2", upgradeFor ("198.51.100.7"), true, "a direct client: what it forwards is not believed" },
    };

    for (const auto& step : steps)
    {
        const auto reply = connections.ask (step.from, step.request);

        if (step.upgraded)
            EXPECT_EQ (0u, reply.rfind ("HTTP/1.1 101", 0)) << step.what << ": " << reply;
        else
            EXPECT_TRUE (isTooManyConnections (reply)) << step.what << ": " << reply;
    }

    // Five members hold places; one more fills the table. The next connection has one thing
    // it may ask for.
    connections.connectFrom ("127.0.0.3");
    ASSERT_TRUE (waitUntil ([&] { return server.server.connectionCount() == 6; })) << server.server.connectionCount();
    EXPECT_TRUE (isTooManyConnections (connections.ask ("127.0.0.4", get ("/nothing"))));
    EXPECT_EQ (0u, connections.ask ("127.0.0.1", get ("/api/health")).rfind ("HTTP/1.1 200", 0));

    // While the reserve is held, nothing more is taken.
    connections.connectFrom ("127.0.0.5");
    ASSERT_TRUE (waitUntil ([&] { return server.server.connectionCount() == 7; }));
    EXPECT_TRUE (isTooManyConnections (connections.ask ("127.0.0.1", get ("/api/health"))));

    // The client that was refused may come back once one of its own has gone.
    connections.open.clear();
    ASSERT_TRUE (waitUntil ([&] { return server.server.connectionCount() == 0; })) << server.server.connectionCount();
    EXPECT_EQ (0u, connections.ask ("127.0.0.1", upgradeFor ("198.51.100.7")).rfind ("HTTP/1.1 101", 0));
    EXPECT_EQ (3, testing_support::metricOn (server.port(), "tonvia_connections_refused_total"));
}
