#include "http/HttpSession.h"

#include "http/AddressKey.h"

#include "http/ConnectionRegistry.h"
#include "http/Log.h"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

namespace tonvia::server
{
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

namespace
{
constexpr auto readTimeout = std::chrono::seconds (30);
constexpr auto healthCheckReadTimeout = std::chrono::seconds (5);   // a reserve place is not held for long

bool isHealthCheck (const HttpRequest& request)
{
    return (request.method() == http::verb::get || request.method() == http::verb::head) && request.target() == "/api/health";
}
} // namespace

HttpResponse jsonResponse (unsigned status, const std::string& body, unsigned version, bool keepAlive)
{
    HttpResponse response (static_cast<http::status> (status), version);
    response.set (http::field::server, "tonvia-server");
    response.set (http::field::content_type, "application/json");
    response.set (http::field::cache_control, "no-store");
    response.keep_alive (keepAlive);
    response.body() = body;
    response.prepare_payload();
    return response;
}

HttpSession::HttpSession (Transport streamIn, ConnectionRegistry& registryIn, std::shared_ptr<const HttpSettings> settingsIn, Admits admitsIn)
    : stream (std::move (streamIn)), registry (registryIn), settings (std::move (settingsIn)), admits (admitsIn)
{}

HttpSession::~HttpSession()
{
    if (connectionId != 0)
        registry.remove (connectionId);
}

void HttpSession::run()
{
    beast::error_code ec;
    const auto endpoint = stream.next_layer().socket().remote_endpoint (ec);
    peerAddress = ec ? std::string ("?") : endpoint.address().to_string();
    stream.next_layer().socket().set_option (asio::ip::tcp::no_delay (true), ec);   // audio frames must not wait for Nagle

    connectionId = registry.add (limitKeyForAddress (peerAddress), [weak = weak_from_this()]
    {
        if (auto self = weak.lock())
            self->close();
    });

    handshake();
}

void HttpSession::handshake()
{
    if (! stream.isSecure())
        return readNext();

    stream.next_layer().expires_after (settings->tlsHandshakeTimeout);
    stream.async_handshake (asio::ssl::stream_base::server, [self = shared_from_this()] (beast::error_code ec)
    {
        if (ec)
        {
            ++self->settings->tlsHandshakeFailures;
            return self->close();   // not TLS, a certificate the client refused, or too slow
        }

        self->readNext();
    });
}

void HttpSession::readNext()
{
    parser.emplace();
    parser->body_limit (maxBodyBytes);
    parser->header_limit (maxHeaderBytes);
    stream.next_layer().expires_after (admits == Admits::onlyHealthChecks ? healthCheckReadTimeout : readTimeout);

    http::async_read (stream, buffer, *parser, [self = shared_from_this()] (beast::error_code ec, std::size_t)
    {
        if (ec == http::error::body_limit)
            return self->write (jsonResponse (413, R"({"ok":false,"error":"too_large"})", 11, false));

        if (ec == http::error::header_limit)
            return self->write (jsonResponse (431, R"({"ok":false,"error":"headers_too_large"})", 11, false));

        if (ec)
            return self->close();

        self->onRequest();
    });
}

void HttpSession::onRequest()
{
    auto request = parser->release();
    const auto client = clientAddress (peerAddress, settings->trustedProxy, request["X-Forwarded-For"]);

    if (! admitted (request, client))
    {
        auto refusal = jsonResponse (503, std::string (tooManyConnectionsBody), request.version(), false);
        refusal.set (http::field::retry_after, "10");
        return write (std::move (refusal));
    }

    if (beast::websocket::is_upgrade (request) && settings->upgrades != nullptr)
    {
        // The connection becomes the upgrade handler's (a relay member); this session's part ends here.
        stream.next_layer().expires_never();
        settings->upgrades->takeUpgrade (std::move (stream), std::move (request), client, registry);
        registry.remove (std::exchange (connectionId, 0));
        closed = true;
        return;
    }

    const auto version = request.version();
    const auto keepAlive = request.keep_alive();

    // The reply may come from another thread. The session's reference travels with it and is
    // handed straight back to the session's own thread, so the session lives until its answer
    // is written and is only ever touched (and destroyed) there.
    settings->handler (std::move (request), client,
                       [self = shared_from_this(), executor = stream.get_executor(), version, keepAlive] (HttpResponse response) mutable
    {
        response.version (version);
        response.keep_alive (keepAlive && response.keep_alive() && self->admits == Admits::anything);
        asio::post (executor, [self = std::move (self), response = std::move (response)]() mutable { self->write (std::move (response)); });
    });
}

// Within the limits: a reserve connection asks for the health check, and a client the trusted
// proxy names holds no more connections than one connecting directly may (the connection counts
// under that client from now on; a direct client was counted when it connected).
bool HttpSession::admitted (const HttpRequest& request, const std::string& client)
{
    const char* refusal = nullptr;

    if (admits == Admits::onlyHealthChecks && ! isHealthCheck (request))
        refusal = "every place is taken and this is not a health check";
    else if (! registry.countUnder (connectionId, limitKeyForAddress (client), settings->maxConnectionsPerClient))
        refusal = "too many connections from this client";

    if (refusal == nullptr)
        return true;

    ++settings->connectionsRefused;
    logLine (std::string ("refuse request from ") + client + (client == peerAddress ? "" : " (through " + peerAddress + ")") + ": " + refusal);
    return false;
}

void HttpSession::write (HttpResponse response)
{
    if (closed)
        return;

    pending = std::make_shared<HttpResponse> (std::move (response));
    stream.next_layer().expires_after (readTimeout);

    http::async_write (stream, *pending, [self = shared_from_this()] (beast::error_code ec, std::size_t)
    {
        const bool keepAlive = self->pending->keep_alive();
        self->pending.reset();

        if (ec || ! keepAlive)
            return self->close();

        self->readNext();
    });
}

void HttpSession::close()
{
    if (closed)
        return;

    closed = true;
    beast::error_code ignored;
    stream.next_layer().socket().shutdown (asio::ip::tcp::socket::shutdown_send, ignored);
    stream.next_layer().close();
}

} // namespace tonvia::server
