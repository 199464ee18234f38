#pragma once

// Where the front sends what a connection asks for: a plain HTTP request to a request handler,
// a WebSocket upgrade to an upgrade handler. The front owns these; the services above it
// (accounts, relay) implement them, so the front knows none of them.

#include "Transport.h"

#include <boost/beast/http.hpp>

#include <functional>
#include <string>

namespace tonvia::server
{
class ConnectionRegistry;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Answers one plain HTTP request. `reply` may be called later, from any thread; the session
// carries the answer back to its own I/O thread.
using HttpHandler = std::function<void (HttpRequest request, const std::string& remoteAddress, std::function<void (HttpResponse)> reply)>;

// Takes over a connection whose request asked for a WebSocket upgrade. Called on the I/O
// thread; from then on the connection is the handler's, counted in `registry` as its own.
// `client` is who asked: the peer, or the client a trusted proxy named.
class UpgradeHandler
{
public:
    virtual ~UpgradeHandler() = default;
    virtual void takeUpgrade (Transport stream, HttpRequest request, const std::string& client, ConnectionRegistry& registry) = 0;
};

// A JSON reply in the form every endpoint uses.
HttpResponse jsonResponse (unsigned status, const std::string& body, unsigned version = 11, bool keepAlive = true);

} // namespace tonvia::server
