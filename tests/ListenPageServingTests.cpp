// The listening page as the server serves it: its files, and the headers that keep it to its own
// origin and isolate it.

#include <gtest/gtest.h>

#include "support/TestServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>

namespace http = boost::beast::http;
using testing_support::TestServer;

namespace
{
// Opens a new connection for each call, sends one HTTP/1.1 request with no body, and blocks until
// one whole reply is parsed; there is no timeout, so a server that never answers hangs the test.
http::response<http::string_body> fetch (int port, http::verb method, const std::string& target)
{
    boost::asio::io_context ioc;
    boost::beast::tcp_stream stream (ioc);
    stream.connect ({ boost::asio::ip::make_address ("127.0.0.1"), (unsigned short) port });
    http::request<http::string_body> request { method, target, 11 };
    request.set (http::field::host, "127.0.0.1");
    // Sets the length headers to match the empty body, so that POST and DELETE cases are
    // well-formed requests.
    request.prepare_payload();
    http::write (stream, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip (method == http::verb::head);   // a reply to HEAD announces a body it does not send
    http::read (stream, buffer, parser);
    return parser.release();
}
} // namespace

// Each case checks the status, the exact content type, a marker text that shows the right file was
// served, and the same set of security headers.
TEST (ListenPage, EachFileComesWithItsTypeAndTheHeadersThatKeepThePageToItsOrigin)
{
    TestServer server;

    struct Case
    {
        const char* target;
        const char* contentType;
        const char* holds;
    };
    // Both spellings of the page's path must serve the module script, and the query form must
    // still serve a page with the sign-in form.
    const Case cases[] = {
        { "/listen", "text/html; charset=utf-8", "<script type=\"module\" src=\"/listen/listen.js\">" },
        { "/listen/", "text/html; charset=utf-8", "<script type=\"module\" src=\"/listen/listen.js\">" },
        { "/listen?test", "text/html; charset=utf-8", "<form id=\"signIn\">" },
        { "/listen/listen.js", "text/javascript; charset=utf-8", "crossOriginIsolated" },
        { "/listen/player-worklet.js", "text/javascript; charset=utf-8", "registerProcessor('tonvia-player'" },
        { "/listen/listen.css", "text/css; charset=utf-8", "main {" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target);
        const auto reply = fetch (server.port(), http::verb::get, c.target);
        EXPECT_EQ (200u, reply.result_int());
        EXPECT_EQ (c.contentType, reply[http::field::content_type]);
        EXPECT_NE (std::string::npos, reply.body().find (c.holds));

        const auto policy = std::string (reply["Content-Security-Policy"]);
        EXPECT_NE (std::string::npos, policy.find ("default-src 'none'"));
        EXPECT_NE (std::string::npos, policy.find ("script-src 'self'"));
        EXPECT_NE (std::string::npos, policy.find ("connect-src 'self'"));
        // Searching for "unsafe" anywhere catches both unsafe-inline and unsafe-eval, whichever
        // directive they appear in.
        EXPECT_EQ (std::string::npos, policy.find ("unsafe")) << policy;
        EXPECT_EQ ("same-origin", reply["Cross-Origin-Opener-Policy"]);
        EXPECT_EQ ("require-corp", reply["Cross-Origin-Embedder-Policy"]);
        EXPECT_EQ ("nosniff", reply["X-Content-Type-Options"]);
    }

    // HEAD: the same headers and length, no body.
    const auto get = fetch (server.port(), http::verb::get, "/listen/listen.js");
    const auto head = fetch (server.port(), http::verb::head, "/listen/listen.js");
    EXPECT_EQ (200u, head.result_int());
    // The HEAD reply's Content-Length must equal the GET body's size; reading it works only
    // because fetch tells the parser to skip the body.
    EXPECT_EQ (std::to_string (get.body().size()), head[http::field::content_length]);
    EXPECT_EQ (get["Content-Security-Policy"], head["Content-Security-Policy"]);
    EXPECT_TRUE (head.body().empty());
}

// Missing files, a dot-dot escape, a trailing slash after a file, a near-miss name and wrong
// methods must each get a JSON error naming its code.
TEST (ListenPage, WhatThePageDoesNotHaveIsAJsonRefusal)
{
    TestServer server;

    struct Case
    {
        http::verb method;
        const char* target;
        unsigned status;
        const char* error;
    };
    // The target is sent exactly as written, so the server itself must refuse the dot segment
    // rather than resolve it to the health route.
    const Case cases[] = {
        { http::verb::get, "/listen/missing.js", 404, "not_found" },
        { http::verb::get, "/listen/../api/health", 404, "not_found" },
        { http::verb::get, "/listen/listen.js/", 404, "not_found" },
        { http::verb::get, "/listening", 404, "not_found" },   // not the page's: no account service here
        { http::verb::post, "/listen", 405, "method_not_allowed" },
        { http::verb::delete_, "/listen/listen.js", 405, "method_not_allowed" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target);
        const auto reply = fetch (server.port(), c.method, c.target);
        EXPECT_EQ (c.status, reply.result_int());
        // An exact match, so a charset suffix here would fail, unlike the page's own files.
        EXPECT_EQ ("application/json", reply[http::field::content_type]);
        EXPECT_NE (std::string::npos, reply.body().find (c.error)) << reply.body();
    }
}
