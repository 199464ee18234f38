#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Transport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tonvia::server
{
class ConnectionRegistry;
class Relay;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Answers one plain HTTP request. `reply` may be called later, from any thread; the session
// carries the answer back to its own I/O thread.
using HttpHandler = std::function<void (HttpRequest request, const std::string& remoteAddress,
                                        std::function<void (HttpResponse)> reply)>;

// What every HTTP session of a server shares.
struct HttpSettings
{
    HttpHandler handler;                                        // every request that is not an upgrade
    std::chrono::milliseconds tlsHandshakeTimeout { 10000 };    // a handshake that never ends holds a connection this long
    std::string trustedProxy;                                   // the only peer whose X-Forwarded-For is believed
    mutable std::atomic<std::uint64_t> tlsHandshakeFailures { 0 };
};

// A JSON reply in the form every endpoint uses.
HttpResponse jsonResponse (unsigned status, const std::string& body, unsigned version = 11, bool keepAlive = true);

// One HTTP connection, in clear text or TLS: reads requests (bounded in size), hands WebSocket upgrades to the relay
// and everything else to the HTTP handler, and writes the replies.
class HttpSession : public std::enable_shared_from_this<HttpSession>
{
public:
    static constexpr std::size_t maxBodyBytes = 64 * 1024;
    static constexpr std::size_t maxHeaderBytes = 16 * 1024;

    HttpSession (Transport stream, Relay& relay, ConnectionRegistry& registry, std::shared_ptr<const HttpSettings> settings);
    ~HttpSession();

    void run();

private:
    void handshake();   // TLS first, when the connection has it
    void readNext();
    void onRequest();
    void write (HttpResponse response);
    void close();

    Transport stream;
    Relay& relay;
    ConnectionRegistry& registry;
    std::shared_ptr<const HttpSettings> settings;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
    std::shared_ptr<HttpResponse> pending;
    std::uint64_t connectionId = 0;
    std::string peerAddress;   // who is connected: a client, or the trusted proxy
    bool closed = false;
};

} // namespace tonvia::server
