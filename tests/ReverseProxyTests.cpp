// The server behind a real nginx, configured from deploy/nginx/tonvia.conf: TLS ends at nginx,
// the account service and the relay are reached through it, and the server sees each client's
// own address.

#include <gtest/gtest.h>

#include "support/Loopback.h"

#include "TlsClient.h"
#include "Transport.h"
#include "support/ChildProcess.h"
#include "support/Frames.h"
#include "support/RelayMember.h"
#include "support/TestCertificates.h"
#include "support/Wait.h"

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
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
    return "worker_processes 1;\ndaemon off;\npid " + at ("nginx.pid") + ";\nerror_log " + at ("error.log") + ";\n"
           "events { worker_connections 256; }\n"
           "http {\n  access_log " + at ("access.log") + ";\n"
           "  client_body_temp_path " + at ("body") + ";\n  proxy_temp_path " + at ("proxy") + ";\n"
           "  fastcgi_temp_path " + at ("fastcgi") + ";\n  uwsgi_temp_path " + at ("uwsgi") + ";\n"
           "  scgi_temp_path " + at ("scgi") + ";\n  include " + at ("tonvia.conf") + ";\n}\n";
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

Reply httpsRequest (int port, const std::string& from, http::verb method, const std::string& target,
                    const json& body = {}, const std::string& bearer = {}, const std::string& forwardedFor = {})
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

    ASSERT_TRUE (waitUntil ([&]
    {
        asio::io_context ioc;
        asio::ip::tcp::socket probe (ioc);
        boost::system::error_code ec;
        probe.connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) port }, ec);
        return ! ec;
    })) << readFile (dir / "error.log");

    // Two musicians, through nginx, each from an address of their own.
    const auto alice = httpsRequest (port, "127.0.0.3", http::verb::post, "/api/auth/register", { { "email", "alice@example.com" }, { "password", "alice's password" } });
    const auto bob = httpsRequest (port, "127.0.0.4", http::verb::post, "/api/auth/register", { { "email", "bob@example.com" }, { "password", "bob's password" } });
    ASSERT_EQ (200, alice.status) << alice.body.dump();
    ASSERT_EQ (200, bob.status) << bob.body.dump();
    const auto aliceToken = alice.body["token"].get<std::string>();

    EXPECT_EQ (200, httpsRequest (port, "127.0.0.3", http::verb::post, "/api/friends/add", { { "email", "bob@example.com" } }, aliceToken).status);
    const json startBody = { { "friendId", bob.body.at ("user").at ("userId") } };
    const auto session = httpsRequest (port, "127.0.0.3", http::verb::post, "/api/sessions/start", startBody, aliceToken);
    ASSERT_EQ (200, session.status) << session.body.dump() << " for " << startBody.dump();
    const auto room = session.body["roomToken"].get<std::string>();

    // Two instances' sockets stream through it, bit-exact.
    const auto url = "wss://tonvia.test:" + std::to_string (port) + "/";
    Member sender (url, true, testing_support::lookUpAsLoopback), receiver (url, true, testing_support::lookUpAsLoopback);
    ASSERT_TRUE (sender.opened && receiver.opened) << sender.errorReason() << receiver.errorReason();
    receiver.join (room, "receive");
    sender.join (room, "send");
    std::this_thread::sleep_for (std::chrono::milliseconds (200));   // both joins checked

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
