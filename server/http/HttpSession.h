#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/Routing.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tonvia::server
{
class ConnectionRegistry;

// What every HTTP session of a server shares.
struct HttpSettings
{
    HttpHandler handler;                                        // every request that is not an upgrade
    UpgradeHandler* upgrades = nullptr;                         // every upgrade; null: none taken (404)
    std::chrono::milliseconds tlsHandshakeTimeout { 10000 };    // a handshake that never ends holds a connection this long
    std::string trustedProxy;                                   // the only peer whose X-Forwarded-For is believed
    std::size_t maxConnectionsPerClient = 64;                   // for a client the trusted proxy names
    mutable std::atomic<std::uint64_t> tlsHandshakeFailures { 0 };
    mutable std::atomic<std::uint64_t> connectionsRefused { 0 };
};

// What a connection past a limit is told, at once or in answer to its request.
inline constexpr std::string_view tooManyConnectionsBody = "{\"ok\":false,\"error\":\"too_many_connections\"}\n";

// One HTTP connection, in clear text or TLS: reads requests (bounded in size), hands WebSocket
// upgrades to the upgrade handler and everything else to the HTTP handler, and writes the replies.
class HttpSession : public std::enable_shared_from_this<HttpSession>
{
public:
    static constexpr std::size_t maxBodyBytes = 64 * 1024;
    static constexpr std::size_t maxHeaderBytes = 16 * 1024;

    // A connection taken into the health-check reserve (every other place was taken) has its
    // GET /api/health answered and anything else refused.
    enum class Admits
    {
        anything,
        onlyHealthChecks
    };

    HttpSession (Transport stream, ConnectionRegistry& registry, std::shared_ptr<const HttpSettings> settings, Admits admits = Admits::anything);
    ~HttpSession();

    void run();

private:
    void handshake();   // TLS first, when the connection has it
    void readNext();
    void onRequest();
    bool admitted (const HttpRequest& request, const std::string& client);
    void write (HttpResponse response);
    void close();

    Transport stream;
    ConnectionRegistry& registry;
    std::shared_ptr<const HttpSettings> settings;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
    std::shared_ptr<HttpResponse> pending;
    std::uint64_t connectionId = 0;
    std::string peerAddress;   // who is connected: a client, or the trusted proxy
    Admits admits;
    bool closed = false;
};

} // namespace tonvia::server
