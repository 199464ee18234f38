// The server behind a real nginx, configured from deploy/nginx/tonvia.conf: TLS ends at nginx,
// the account service and the relay are reached through it, and the server sees each client's
// own address. Then several nodes behind a real HAProxy, from deploy/haproxy/tonvia.cfg.

#include <gtest/gtest.h>

#include "support/Loopback.h"
#include "support/MetricsReader.h"

#include "RoomKey.h"
#include "TlsClient.h"
#include "Transport.h"
#include "support/ChildProcess.h"
#include "support/Frames.h"
#include "support/PostgresServer.h"
#include "support/RedisServer.h"
#include "support/RelayMember.h"
#include "support/TestCertificates.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <iostream>
#include <set>
#include <sstream>

using testing_support::ChildProcess;
using testing_support::Member;
using testing_support::waitUntil;
using json = nlohmann::json;

using testing_support::unusedLoopbackPort;

namespace
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using testing_support::acceptsOnLoopback;
using testing_support::metricOn;
namespace fs = std::filesystem;

const char* const nginxProgram = "/usr/sbin/nginx";

std::string readFile (const fs::path& path)
{
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replaced (std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find (from);
    EXPECT_NE (std::string::npos, at) << "the deployed configuration no longer has: " << from;

    if (at != std::string::npos)
        text.replace (at, from.size(), to);

    return text;
}

// The operator's configuration as shipped, with what an operator changes changed: the listening
// address (a loopback port here), the certificate, the server's port.
std::string configurationFor (int nginxPort, int serverPort, const testing_support::CertificateFiles& certificate)
{
    auto text = readFile (fs::path (TONVIA_SOURCE_DIR) / "deploy/nginx/tonvia.conf");
    text = replaced (text, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string (nginxPort) + " ssl;");
    text = replaced (text, "listen [::]:443 ssl;", "");
    text = replaced (text, "server 127.0.0.1:8080;", "server 127.0.0.1:" + std::to_string (serverPort) + ";");
    text = replaced (text, "/etc/letsencrypt/live/tonvia.example.org/fullchain.pem", certificate.certificate);
    text = replaced (text, "/etc/letsencrypt/live/tonvia.example.org/privkey.pem", certificate.key);
    return text;
}

// A private nginx: its own directory for the pid, logs and temporary files.
std::string mainConfiguration (const fs::path& dir)
{
    const auto at = [&] (const char* name) { return (dir / name).string(); };
    return "worker_processes 1;\ndaemon off;\npid " + at ("nginx.pid") + ";\nerror_log " + at ("error.log")
        + ";\n"
          "events { worker_connections 256; }\n"
          "http {\n  access_log "
        + at ("access.log")
        + ";\n"
          "  client_body_temp_path "
        + at ("body") + ";\n  proxy_temp_path " + at ("proxy")
        + ";\n"
          "  fastcgi_temp_path "
        + at ("fastcgi") + ";\n  uwsgi_temp_path " + at ("uwsgi")
        + ";\n"
          "  scgi_temp_path "
        + at ("scgi") + ";\n  include " + at ("tonvia.conf") + ";\n}\n";
}

// A TLS connection to nginx from a chosen loopback address, checked as the plug-in checks one.
struct SecureConnection
{
    asio::io_context ioc;
    std::optional<tonvia::Transport> transport;

    SecureConnection (int port, const std::string& from)
    {
        std::string problem;
        auto settings = tonvia::makeClientTlsSettings (problem);
        beast::tcp_stream tcp (ioc);
        tcp.socket().open (asio::ip::tcp::v4());
        tcp.socket().bind ({ asio::ip::make_address (from), 0 });
        tcp.connect (asio::ip::tcp::endpoint { asio::ip::make_address ("127.0.0.1"), (unsigned short) port });
        transport.emplace (std::move (tcp), std::move (settings));
        EXPECT_TRUE (tonvia::expectServerName (*transport->tls(), "tonvia.test", problem)) << problem;
        transport->tls()->handshake (asio::ssl::stream_base::client);
    }
};

struct Reply
{
    int status = 0;
    json body;
};

Reply httpsRequest (int port, const std::string& from, http::verb method, const std::string& target, const json& body = {}, const std::string& bearer = {},
                    const std::string& forwardedFor = {})
{
    SecureConnection connection (port, from);
    http::request<http::string_body> request (method, target, 11);
    request.set (http::field::host, "tonvia.test");

    if (! bearer.empty())
        request.set (http::field::authorization, "Bearer " + bearer);

    if (! forwardedFor.empty())
        request.set ("X-Forwarded-For", forwardedFor);

    if (! body.is_null())
    {
        request.set (http::field::content_type, "application/json");
        request.body() = body.dump();
    }

    request.prepare_payload();
    http::write (*connection.transport, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read (*connection.transport, buffer, response);
    return { (int) response.result_int(), json::parse (response.body(), nullptr, false) };
}

// Through the proxy on `port`, each request from an address of its own: alice and bob register,
// alice adds bob and starts a session with him. `room` is its room token.
void twoMusiciansStartASession (int port, std::string& room)
{
    const auto alice =
        httpsRequest (port, "127.0.0.3", http::verb::post, "/api/auth/register", { { "email", "alice@example.com" }, { "password", "alice's password" } });
    const auto bob =
        httpsRequest (port, "127.0.0.4", http::verb::post, "/api/auth/register", { { "email", "bob@example.com" }, { "password", "bob's password" } });
    ASSERT_EQ (200, alice.status) << alice.body.dump();
    ASSERT_EQ (200, bob.status) << bob.body.dump();
    const auto aliceToken = alice.body["token"].get<std::string>();

    EXPECT_EQ (200, httpsRequest (port, "127.0.0.3", http::verb::post, "/api/friends/add", { { "email", "bob@example.com" } }, aliceToken).status);
    const json startBody = { { "friendId", bob.body.at ("user").at ("userId") } };
    const auto session = httpsRequest (port, "127.0.0.3", http::verb::post, "/api/sessions/start", startBody, aliceToken);
    ASSERT_EQ (200, session.status) << session.body.dump() << " for " << startBody.dump();
    room = session.body["roomToken"].get<std::string>();
}
} // namespace

TEST (ReverseProxy, TheWholeRoadThroughNginxAndTheServerSeesEachClient)
{
    ASSERT_TRUE (fs::exists (nginxProgram)) << "nginx is installed by scripts/setup.sh";

    const auto dir = fs::temp_directory_path() / ("tonvia-nginx-" + std::to_string (getpid()));
    fs::remove_all (dir);
    fs::create_directories (dir);
    fs::permissions (dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    ChildProcess server ({ TONVIA_SERVER_PATH, "--port", "0", "--db", (dir / "tonvia.db").string(), "--trusted-proxy", "127.0.0.1" },
                         (dir / "server.log").string());
    const int serverPort = std::atoi (server.readLine().c_str());
    ASSERT_GT (serverPort, 0);

    const auto certificate = testing_support::trustedTestAuthority().issue ("nginx", { "tonvia.test" }, {});
    const int port = unusedLoopbackPort();
    std::ofstream (dir / "tonvia.conf") << configurationFor (port, serverPort, certificate);
    std::ofstream (dir / "nginx.conf") << mainConfiguration (dir);
    ChildProcess nginx ({ nginxProgram, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string() },
                        (dir / "nginx.out").string());

    ASSERT_TRUE (waitUntil ([&] { return acceptsOnLoopback (port); })) << readFile (dir / "error.log");

    // Two musicians, through nginx, each from an address of their own.
    std::string room;
    ASSERT_NO_FATAL_FAILURE (twoMusiciansStartASession (port, room));

    // Two instances' sockets stream through it, bit-exact.
    const auto url = "wss://tonvia.test:" + std::to_string (port) + "/";
    Member sender (url, true, testing_support::lookUpAsLoopback), receiver (url, true, testing_support::lookUpAsLoopback);
    ASSERT_TRUE (sender.opened && receiver.opened) << sender.errorReason() << receiver.errorReason();
    receiver.join (room, "receive");
    sender.join (room, "send");
    ASSERT_TRUE (waitUntil ([&]   // both joins checked
    { return metricOn (serverPort, "tonvia_members{role=\"send\"}") == 1 && metricOn (serverPort, "tonvia_members{role=\"receive\"}") == 1; }));

    std::vector<std::string> sent;

    for (int i = 0; i < 100; ++i)
    {
        sent.push_back (testing_support::makeFrame (38848, 2, 128, testing_support::counting (256, i * 7)));
        sender.sendFrame (sent.back());
    }

    ASSERT_TRUE (waitUntil ([&] { return receiver.frameCount() == sent.size(); })) << receiver.frameCount();
    EXPECT_EQ (sent, receiver.receivedFrames());

    // Failed logins count against the client's address, not the proxy's: one address is
    // limited after ten, another is not, and a forged X-Forwarded-For changes nothing.
    const json wrong { { "email", "alice@example.com" }, { "password", "not the password" } };

    for (int i = 0; i < 10; ++i)
        ASSERT_EQ (401, httpsRequest (port, "127.0.0.5", http::verb::post, "/api/auth/login", wrong).status);

    EXPECT_EQ (429, httpsRequest (port, "127.0.0.5", http::verb::post, "/api/auth/login", wrong).status);
    EXPECT_EQ (429, httpsRequest (port, "127.0.0.5", http::verb::post, "/api/auth/login", wrong, {}, "198.51.100.1").status);
    EXPECT_EQ (401, httpsRequest (port, "127.0.0.6", http::verb::post, "/api/auth/login", wrong, {}, "127.0.0.6").status);

    // The health check passes through; the figures do not.
    const auto health = httpsRequest (port, "127.0.0.3", http::verb::get, "/api/health");
    EXPECT_EQ (200, health.status);
    EXPECT_EQ (true, health.body.value ("ok", false));
    EXPECT_EQ (404, httpsRequest (port, "127.0.0.3", http::verb::get, "/metrics").status);

    // A relay member from an address of its own, for the log.
    {
        SecureConnection connection (port, "127.0.0.3");
        beast::websocket::stream<tonvia::Transport&> member (*connection.transport);
        member.handshake ("tonvia.test", "/");
        member.write (asio::buffer (json { { "type", "join" }, { "token", room }, { "role", "receive" } }.dump()));
        ASSERT_TRUE (waitUntil ([&] { return readFile (dir / "server.log").find ("through 127.0.0.1") != std::string::npos; }));
        beast::error_code ignored;   // nginx may reset once the close is answered
        member.close (beast::websocket::close_code::normal, ignored);
    }

    sender.client.stop();
    receiver.client.stop();
    EXPECT_EQ (0, server.stop());
    nginx.stop();

    // The relay's log names the client and the proxy it came through.
    const auto log = readFile (dir / "server.log");
    EXPECT_TRUE (std::regex_search (log, std::regex (R"(connect \d+ from 127\.0\.0\.3 \(through 127\.0\.0\.1\))"))) << log;
    fs::remove_all (dir);
}

namespace
{
const char* const haproxyProgram = "/usr/sbin/haproxy";

// HAProxy as shipped (deploy/haproxy/tonvia.cfg), its addresses from the environment as an
// operator gives them: a free loopback port, a certificate the tests trust, three nodes.
struct ShippedHaproxy
{
    const int port = unusedLoopbackPort();
    std::unique_ptr<ChildProcess> process;

    ShippedHaproxy (const fs::path& dir, const std::vector<int>& nodePorts)
    {
        const auto certificate = testing_support::trustedTestAuthority().issue ("haproxy", { "tonvia.test" }, {});
        std::ofstream (dir / "tonvia.pem") << readFile (certificate.certificate) << readFile (certificate.key);
        setenv ("TONVIA_PUBLIC", ("127.0.0.1:" + std::to_string (port)).c_str(), 1);
        setenv ("TONVIA_TLS_PEM", (dir / "tonvia.pem").c_str(), 1);

        for (std::size_t i = 0; i < 3; ++i)
            setenv (("TONVIA_NODE" + std::to_string (i + 1)).c_str(), ("127.0.0.1:" + std::to_string (nodePorts.at (i))).c_str(), 1);

        process = std::make_unique<ChildProcess> (
            std::vector<std::string> { haproxyProgram, "-db", "-f", (fs::path (TONVIA_SOURCE_DIR) / "deploy/haproxy/tonvia.cfg").string() },
            (dir / "haproxy.log").string());
    }

    void stop() { process->stop(); }
};

// Which of the nodes has a member in this role (the first), or -1.
int nodeWith (const std::vector<int>& nodePorts, const char* role)
{
    for (std::size_t i = 0; i < nodePorts.size(); ++i)
        if (metricOn (nodePorts[i], std::string ("tonvia_members{role=\"") + role + "\"}") > 0)
            return (int) i;

    return -1;
}
} // namespace

// Three nodes behind HAProxy, configured from deploy/haproxy/tonvia.cfg: accounts in one
// PostgreSQL, rooms across nodes over two Redis instances (each node names them in its own
// order). A sender and a receiver land on different nodes
// and hear each other bit-exact; the receiver's node is stopped for a restart, and the receiver,
// reconnecting through HAProxy, lands on another node and finds its room.
TEST (ReverseProxy, ThreeNodesBehindHaproxyShareAccountsAndRooms)
{
    ASSERT_TRUE (fs::exists (haproxyProgram)) << "haproxy is installed by scripts/setup.sh";

    const auto dir = fs::temp_directory_path() / ("tonvia-haproxy-" + std::to_string (getpid()));
    fs::remove_all (dir);
    fs::create_directories (dir);

    testing_support::PostgresServer postgres;
    testing_support::RedisServer redisA, redisB;
    const auto database = postgres.freshDatabase();

    std::vector<std::unique_ptr<ChildProcess>> nodes;
    std::vector<int> nodePorts;

    for (int i = 0; i < 3; ++i)
    {
        nodes.push_back (std::make_unique<ChildProcess> (
            std::vector<std::string> { TONVIA_SERVER_PATH, "--port", "0", "--db", database, "--redis", (i % 2 == 0 ? redisA : redisB).addressText(), "--redis",
                                       (i % 2 == 0 ? redisB : redisA).addressText(), "--trusted-proxy", "127.0.0.1" },
            (dir / ("node" + std::to_string (i + 1) + ".log")).string()));
        nodePorts.push_back (std::atoi (nodes.back()->readLine().c_str()));
        ASSERT_GT (nodePorts.back(), 0) << readFile (dir / ("node" + std::to_string (i + 1) + ".log"));

        for (const auto* redis : { &redisA, &redisB })
            EXPECT_TRUE (
                waitUntil ([&] { return metricOn (nodePorts.back(), "tonvia_redis_instance_connected{redis=\"" + redis->addressText() + "\"}") == 1; }))
                << "node " << i + 1 << " and " << redis->addressText();
    }

    // HAProxy as shipped, its addresses from the environment as an operator gives them.
    ShippedHaproxy haproxy (dir, nodePorts);
    const int port = haproxy.port;
    ASSERT_TRUE (waitUntil ([&] { return acceptsOnLoopback (port); })) << readFile (dir / "haproxy.log");

    // Each request is a connection of its own, so each goes to the next node: the accounts are
    // made on one node and used on the others.
    std::string room;
    ASSERT_NO_FATAL_FAILURE (twoMusiciansStartASession (port, room));

    const auto url = "wss://tonvia.test:" + std::to_string (port) + "/";
    Member sender (url, true, testing_support::lookUpAsLoopback);
    ASSERT_TRUE (sender.opened) << sender.errorReason();
    sender.join (room, "send", 5);
    ASSERT_TRUE (waitUntil ([&] { return nodeWith (nodePorts, "send") >= 0; }));

    auto receiveOnAnotherNode = [&] (Member& receiver, int notOn, std::vector<std::string>& sent)
    {
        ASSERT_TRUE (receiver.opened) << receiver.errorReason();
        receiver.join (room, "receive");
        ASSERT_TRUE (waitUntil ([&] { return nodeWith (nodePorts, "receive") >= 0; }));
        EXPECT_NE (notOn, nodeWith (nodePorts, "receive"));

        // The sender's announcement reaches the newcomer across nodes; then its frames do.
        ASSERT_TRUE (waitUntil ([&] { return ! receiver.receivedTexts().empty(); }));
        EXPECT_NE (std::string::npos, receiver.receivedTexts().front().find (R"("streamId":5)"));

        for (int i = 0; i < 100; ++i)
        {
            sent.push_back (testing_support::makeFrame (38848, 2, 128, testing_support::counting (256, (int) sent.size() * 7)));
            sender.sendFrame (sent.back());
        }
    };

    const int senderNode = nodeWith (nodePorts, "send");
    std::vector<std::string> sent;
    Member receiver (url, true, testing_support::lookUpAsLoopback);
    receiveOnAnotherNode (receiver, senderNode, sent);
    ASSERT_TRUE (waitUntil ([&] { return receiver.frameCount() == sent.size(); })) << receiver.frameCount();
    EXPECT_EQ (sent, receiver.receivedFrames());

    // The receiver's node is stopped for a restart: its members are told it is going away.
    const int receiverNode = nodeWith (nodePorts, "receive");
    ASSERT_GE (receiverNode, 0);
    EXPECT_EQ (0, nodes[(std::size_t) receiverNode]->stop());
    EXPECT_TRUE (waitUntil ([&] { return receiver.hasEnded(); }));

    // Reconnecting through HAProxy: another node, the same room, the stream again.
    std::vector<std::string> sentAgain;
    Member again (url, true, testing_support::lookUpAsLoopback);
    receiveOnAnotherNode (again, receiverNode, sentAgain);
    ASSERT_TRUE (waitUntil ([&] { return again.frameCount() == sentAgain.size(); })) << again.frameCount();
    EXPECT_EQ (sentAgain, again.receivedFrames());
    EXPECT_FALSE (sender.hasEnded());

    sender.client.stop();
    again.client.stop();
    haproxy.stop();

    for (auto& node : nodes)
        node->stop();

    fs::remove_all (dir);
}

// HAProxy as shipped holds each client to 64 connections itself: the 65th from one address is
// told "too_many_connections" while another address goes through, and the node behind never
// sees the surplus, so its place for health checks is never in question.
TEST (ReverseProxy, HaproxyHoldsEachClientToItsShareOfConnections)
{
    ASSERT_TRUE (fs::exists (haproxyProgram)) << "haproxy is installed by scripts/setup.sh";

    const auto dir = fs::temp_directory_path() / ("tonvia-haproxy-limit-" + std::to_string (getpid()));
    fs::remove_all (dir);
    fs::create_directories (dir);

    ChildProcess node ({ TONVIA_SERVER_PATH, "--port", "0", "--db", (dir / "tonvia.db").string(), "--trusted-proxy", "127.0.0.1" },
                       (dir / "node.log").string());
    const int nodePort = std::atoi (node.readLine().c_str());
    ASSERT_GT (nodePort, 0) << readFile (dir / "node.log");

    ShippedHaproxy haproxy (dir, { nodePort, nodePort, nodePort });   // one node on each of the shipped server lines
    const int port = haproxy.port;
    ASSERT_TRUE (waitUntil ([&] { return acceptsOnLoopback (port); })) << readFile (dir / "haproxy.log");
    ASSERT_TRUE (waitUntil ([&] { return httpsRequest (port, "127.0.0.8", http::verb::get, "/api/health").status == 200; }));

    std::vector<std::unique_ptr<SecureConnection>> held;

    for (int i = 0; i < 64; ++i)
        held.push_back (std::make_unique<SecureConnection> (port, "127.0.0.7"));

    const auto refused = httpsRequest (port, "127.0.0.7", http::verb::get, "/api/health");
    EXPECT_EQ (503, refused.status);
    EXPECT_EQ ("too_many_connections", refused.body.value ("error", "")) << refused.body.dump();
    EXPECT_EQ (200, httpsRequest (port, "127.0.0.8", http::verb::get, "/api/health").status);
    EXPECT_LT (metricOn (nodePort, "tonvia_connections"), 8);
    EXPECT_EQ (0, metricOn (nodePort, "tonvia_connections_refused_total"));

    // One of its connections goes: the client gets its turn again.
    held.pop_back();
    EXPECT_TRUE (waitUntil ([&] { return httpsRequest (port, "127.0.0.7", http::verb::get, "/api/health").status == 200; }));

    held.clear();
    haproxy.stop();
    EXPECT_EQ (0, node.stop());
    fs::remove_all (dir);
}

// Members that name their room's key meet on one node behind HAProxy as shipped, room after
// room; members without it are spread round robin, and a room's two then share a node only now
// and then (what Redis would otherwise carry).
TEST (ReverseProxy, HaproxySendsARoomsMembersToOneNodeByItsKey)
{
    ASSERT_TRUE (fs::exists (haproxyProgram)) << "haproxy is installed by scripts/setup.sh";

    const auto dir = fs::temp_directory_path() / ("tonvia-haproxy-rooms-" + std::to_string (getpid()));
    fs::remove_all (dir);
    fs::create_directories (dir);

    std::vector<std::unique_ptr<testing_support::TestServer>> nodes;

    tonvia::server::ServerOptions options;
    options.trustedProxy = "127.0.0.1";

    while (nodes.size() < 3)
        nodes.push_back (std::make_unique<testing_support::TestServer> (options));

    ShippedHaproxy haproxy (dir, { nodes[0]->port(), nodes[1]->port(), nodes[2]->port() });
    const int port = haproxy.port;
    ASSERT_TRUE (waitUntil ([&] { return acceptsOnLoopback (port); })) << readFile (dir / "haproxy.log");

    // The nodes each room's members sit on.
    auto nodesOf = [&] (const std::string& room)
    {
        std::set<std::size_t> on;

        for (std::size_t n = 0; n < nodes.size(); ++n)
            if (nodes[n]->server.memberCount (room) > 0)
                on.insert (n);

        return on;
    };

    auto roomsOnOneNode = [&] (int rooms, bool withKey, std::set<std::size_t>& nodesUsed)
    {
        int together = 0;

        for (int r = 0; r < rooms; ++r)
        {
            const auto room = std::string (withKey ? "keyed-" : "plain-") + std::to_string (r);
            const auto url = "wss://tonvia.test:" + std::to_string (port) + (withKey ? "/?room=" + tonvia::roomKeyFor (room) : std::string ("/"));
            Member sender (url, true, testing_support::lookUpAsLoopback), receiver (url, true, testing_support::lookUpAsLoopback);
            EXPECT_TRUE (sender.opened && receiver.opened) << sender.errorReason() << receiver.errorReason();
            sender.join (room, "send");
            receiver.join (room, "receive");
            EXPECT_TRUE (waitUntil ([&]
            {
                std::size_t members = 0;

                for (const auto& node : nodes)
                    members += node->server.memberCount (room);

                return members == 2;
            })) << room;

            const auto on = nodesOf (room);
            together += on.size() == 1;
            nodesUsed.insert (on.begin(), on.end());
            sender.client.stop();
            receiver.client.stop();
        }

        return together;
    };

    constexpr int rooms = 100;
    std::set<std::size_t> keyedNodes, plainNodes;
    EXPECT_EQ (rooms, roomsOnOneNode (rooms, true, keyedNodes));
    EXPECT_EQ (3u, keyedNodes.size()) << "the rooms are spread over every node";
    const int plainTogether = roomsOnOneNode (rooms, false, plainNodes);
    EXPECT_LT (plainTogether, rooms) << "without the key, round robin parts a room's members";
    std::cout << "rooms whose two members met on one node: " << rooms << " of " << rooms << " with the key, " << plainTogether << " of " << rooms
              << " without\n";

    haproxy.stop();
    fs::remove_all (dir);
}
