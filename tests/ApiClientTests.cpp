// The account client against a scripted HTTP server: the transport's rules, and how each
// operation reads its reply.

#include <gtest/gtest.h>

#include "support/Loopback.h"

#include "ApiClient.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestCertificates.h"
#include "support/TestServer.h"

#include <boost/asio.hpp>

#include <atomic>
#include <sstream>

using testing_support::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

using testing_support::unusedLoopbackPort;

namespace
{
// Captures what the client writes to standard error while it is alive.
struct CapturedStderr
{
    // Declared before previous so that, by member order, the buffer already exists when previous's
    // initializer hands it to std::cerr.
    std::stringstream text;
    // The swap happens in the initializer, so capture starts at construction; the destructor body
    // runs before text is destroyed, so std::cerr gets its old buffer back before this one
    // disappears.
    std::streambuf* previous = std::cerr.rdbuf (text.rdbuf());
    ~CapturedStderr() { std::cerr.rdbuf (previous); }
};

// The empty default token is passed through to setToken as well. Returning the named client by
// value needs ApiClient to have an accessible copy or move constructor.
ApiClient clientFor (const ScriptedHttpServer& server, const juce::String& token = {})
{
    ApiClient client;
    client.setBaseUrl (server.baseUrl());
    client.setToken (token);
    return client;
}

} // namespace

TEST (ApiTransport, RepliesAndTheirErrors)
{
    // One row per scripted reply: the status, body and content type served, the error requestJson
    // must leave (empty meaning success), and whether the result must be a JSON object or an
    // array.
    struct Case
    {
        const char* what;
        unsigned status;
        std::string body, contentType;
        const char* expectedError;
        bool expectObject, expectArray;
    };

    // The status code alone decides nothing: the 401 row gives no error because its body is an
    // object. Any scalar, empty, HTML or malformed body must give bad_json, and so must the three
    // numeric rows that sit past the limits, while the last row sits just inside them and is read.
    const Case cases[] = {
        { "401 with a JSON object", 401, R"({"ok":false,"error":"unauthorized"})", "application/json", "", true, false },
        { "200 with an object", 200, R"({"ok":true})", "application/json", "", true, false },
        { "top-level array", 200, R"([1,2])", "application/json", "", false, true },
        { "500 with an HTML page", 500, "<html><body>Internal error</body></html>", "text/html", "bad_json", false, false },
        { "204 with no body", 204, "", "application/json", "bad_json", false, false },
        { "null", 200, "null", "application/json", "bad_json", false, false },
        { "true", 200, "true", "application/json", "bad_json", false, false },
        { "42", 200, "42", "application/json", "bad_json", false, false },
        { "a bare string", 200, "\"hello\"", "application/json", "bad_json", false, false },
        { "only white space", 200, "  \n ", "application/json", "bad_json", false, false },
        { "malformed", 200, "{\"ok\": tru", "application/json", "bad_json", false, false },
        // What the framework's parser must never see: it overflows on a 19-digit integer and
        // recurses once per level.
        { "a 19-digit integer", 200, R"({"ok":true,"user":{"userId":9999999999999999999}})", "application/json", "bad_json", false, false },
        { "nested 100000 deep", 200, std::string (100000, '['), "application/json", "bad_json", false, false },
        { "a 10-digit exponent", 200, R"({"ok":true,"e":1e-1234567890})", "application/json", "bad_json", false, false },
        { "18 integer digits, a long fraction, 9 exponent digits", 200, R"({"ok":true,"n":999999999999999999,"f":0.12345678901234567890123,"e":1e-123456789})",
          "application/json", "", true, false },
    };

    // Each row gets a fresh server, client and capture, so requests and stderr output never mix
    // between rows.
    for (const auto& c : cases)
    {
        ScriptedHttpServer server (ScriptedHttpServer::always (c.status, c.body, c.contentType));
        auto client = clientFor (server);
        CapturedStderr captured;
        // Seeded with "stale" so that an expected empty error proves requestJson clears it on
        // success rather than leaving it as it was.
        juce::String error ("stale");
        const auto result = client.requestJson ("/api/me", "GET", {}, error);

        // c.what is streamed into every failure message to name the row that failed.
        EXPECT_EQ (juce::String (c.expectedError), error) << c.what;
        EXPECT_EQ (c.expectObject, result.getDynamicObject() != nullptr) << c.what;
        EXPECT_EQ (c.expectArray, result.isArray()) << c.what;

        // On bad_json there must be exactly one log line: the prefix, the body's first 200
        // characters and a newline. For the 100000-bracket row that is 200 '[' characters. On
        // success nothing may be written.
        if (error == "bad_json")
            EXPECT_EQ ("ApiClient bad_json: " + c.body.substr (0, 200) + "\n", captured.text.str()) << c.what;
        else
            EXPECT_EQ ("", captured.text.str()) << c.what;
    }
}

TEST (ApiTransport, LogLineIsCutAfter200CharactersNeverInsideOne)
{
    // 150 ASCII characters, then two-byte and four-byte characters past the cut.
    std::string body (150, 'a');
    // 150 one-byte characters, then 40 two-byte ones, bring the count to 190 characters, or 230
    // bytes.
    for (int i = 0; i < 40; ++i)
        body += "\xc3\xa9";   // é
    // Four-byte characters from character 191 onward, so the cut at 200 falls among them.
    for (int i = 0; i < 40; ++i)
        body += "\xf0\x9f\x8e\xb5";   // a musical note

    ScriptedHttpServer server (ScriptedHttpServer::always (500, body, "text/plain; charset=utf-8"));
    auto client = clientFor (server);
    CapturedStderr captured;
    juce::String error;
    client.requestJson ("/x", "GET", {}, error);
    // Stops here if the plain-text 500 reply was not rejected, since the log check below would
    // then mean nothing.
    ASSERT_EQ (juce::String ("bad_json"), error);

    // 150 + 40 + 10 = 200 characters, or 150 + 80 + 40 = 270 bytes. The cut therefore counts whole
    // UTF-8 characters and never splits a multi-byte sequence.
    std::string expected = std::string (150, 'a');
    for (int i = 0; i < 40; ++i)
        expected += "\xc3\xa9";
    for (int i = 0; i < 10; ++i)
        expected += "\xf0\x9f\x8e\xb5";

    EXPECT_EQ ("ApiClient bad_json: " + expected + "\n", captured.text.str());
}

TEST (ApiTransport, NoReplyIsANetworkError)
{
    {
        // Nothing listens on this port, so the connection is refused. That must give a void result
        // and network_error, and unlike bad_json it writes nothing to stderr.
        ApiClient client;
        client.setBaseUrl ("http://127.0.0.1:" + juce::String (unusedLoopbackPort()));
        CapturedStderr captured;
        juce::String error;
        EXPECT_TRUE (client.requestJson ("/api/me", "GET", {}, error).isVoid());
        EXPECT_EQ (juce::String ("network_error"), error);
        EXPECT_EQ ("", captured.text.str());
    }
    {
        // A listener that takes the request and never answers: given up after the timeout.
        ScriptedHttpServer server ([] (const auto&)
        {
            // silent makes the scripted server read the request and never send anything back.
            Reply r;
            r.silent = true;
            return r;
        });
        auto client = clientFor (server);
        juce::String error;
        const auto started = juce::Time::getMillisecondCounterHiRes();
        EXPECT_TRUE (client.requestJson ("/api/me", "GET", {}, error).isVoid());
        EXPECT_EQ (juce::String ("network_error"), error);
        // The client may give up only after at least 7000 ms, so its timeout must not be shorter
        // than that.
        EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - started, 7000.0);
    }
}

TEST (ApiTransport, AnHttpsServerWhoseCertificateCannotBeCheckedIsNeverAsked)
{
    // The framework's HTTP checks certificates against the system's authorities, which do not
    // include the one this test process made: the request must fail before it is sent.
    const auto files = testing_support::trustedTestAuthority().issue ("api", {}, { "127.0.0.1" });
    // TLS server options built from the certificate files just issued for 127.0.0.1.
    auto options = testing_support::tlsServerOptions (files);
    // Atomic, so the test thread can read the count whatever thread the handler runs on.
    std::atomic<int> asked { 0 };
    // Would answer as a signed-in user; the test passes only if it is never reached.
    options.httpHandler = [&] (tonvia::server::HttpRequest, const std::string&, std::function<void (tonvia::server::HttpResponse)> reply)
    {
        ++asked;
        reply (tonvia::server::jsonResponse (200, R"({"ok":true,"user":{"userId":"1","email":"a@b.c","displayName":"a"}})"));
    };
    testing_support::TestServer server (options);
    ASSERT_EQ (0u, server.httpUrl().rfind ("https://", 0));

    ApiClient client;
    client.setBaseUrl (server.httpUrl());
    // A token is set so that any call reaching the handler would mean the bearer token had gone to
    // a server whose certificate was not verified.
    client.setToken ("secret bearer token");
    juce::String error;
    EXPECT_TRUE (client.requestJson ("/api/me", "GET", {}, error).isVoid());
    EXPECT_EQ (juce::String ("network_error"), error);
    // Zero handled requests shows the failure came during the handshake, before any header or
    // token was sent.
    EXPECT_EQ (0, asked.load());
}

TEST (ApiTransport, HeadersBodyAndUrl)
{
    // One server is shared by three clients in turn; requests() keeps them in arrival order, which
    // the indices below rely on because the calls run one after another.
    ScriptedHttpServer server (ScriptedHttpServer::always (200, R"({"ok":true})"));

    {   // No token: the content type, and no Authorization header at all.
        auto client = clientFor (server);
        juce::String error;
        // The result is ignored; only the request as the server received it is checked.
        client.requestJson ("/api/me", "GET", {}, error);
    }
    {   // A token and a body, sent on one line.
        auto client = clientFor (server, "tok-123");
        // Ptr is reference counted, and the var made from body.get() refers to the same object.
        juce::DynamicObject::Ptr body (new juce::DynamicObject());
        body->setProperty ("email", "a@b.c");
        body->setProperty ("password", "p w");
        juce::String error;
        client.requestJson ("/api/auth/login", "POST", juce::var (body.get()), error);
    }
    {   // A base URL ending in a slash gives two slashes, sent as they are.
        ApiClient client;
        client.setBaseUrl (server.baseUrl() + "/");
        juce::String error;
        client.requestJson ("/api/me", "GET", {}, error);
    }

    const auto requests = server.requests();
    // Exactly one request per block; any extra or retried request would change the count and shift
    // the indices.
    ASSERT_EQ (3u, requests.size());

    EXPECT_EQ ("GET", requests[0].method);
    EXPECT_EQ ("/api/me", requests[0].target);
    // Header names are looked up in lower case. The content type is sent even on a GET with no
    // body.
    EXPECT_EQ ("application/json", requests[0].headers.at ("content-type"));
    EXPECT_FALSE (requests[0].hasHeader ("authorization"));
    EXPECT_EQ ("", requests[0].body);

    EXPECT_EQ ("POST", requests[1].method);
    EXPECT_EQ ("Bearer tok-123", requests[1].headers.at ("authorization"));
    EXPECT_EQ ("application/json", requests[1].headers.at ("content-type"));
    // The exact text fixes the serialised form: one line, ": " after each key, and properties in
    // the order they were set.
    EXPECT_EQ (R"({"email": "a@b.c", "password": "p w"})", requests[1].body);

    // The path is appended to the base URL without normalising, so a trailing slash on the base
    // yields "//api/me".
    EXPECT_EQ ("//api/me", requests[2].target);
}

TEST (ApiTransport, FollowsThreeRedirectsButNotFour)
{
    for (const int hops : { 3, 4 })
    {
        // The handler needs the server's own base URL, which exists only once the server is
        // constructed, so it reads it through this pointer, which is set below.
        ScriptedHttpServer* self = nullptr;
        ScriptedHttpServer server ([&] (const ScriptedHttpServer::Request& r)
        {
            Reply reply;
            // The step is the last character of the target as a digit: /hop0 gives 0. Single
            // digits are enough because hops is at most 4.
            const int step = r.target.back() - '0';

            // With hops 3 the chain /hop0 → /hop1 → /hop2 → /hop3 takes three redirects before
            // /hop3 answers. With 4, a fourth redirect to /hop4 is needed, and the client must not
            // follow it.
            if (step < hops)
            {
                reply.status = 302;
                // The Location header is absolute and built from the server's base URL.
                reply.location = self->baseUrl() + "/hop" + std::to_string (step + 1);
            }
            else
            {
                // The final body reports hops, so the result shows which run it came from.
                reply.body = R"({"ok":true,"hops":)" + std::to_string (hops) + "}";
            }

            return reply;
        });
        // Set before any request is made, so the handler never dereferences a null pointer.
        self = &server;

        auto client = clientFor (server);
        juce::String error;
        const auto result = client.requestJson ("/hop0", "GET", {}, error);

        if (hops == 3)
        {
            EXPECT_EQ (juce::String(), error);
            EXPECT_EQ (3, (int) result["hops"]);
        }
        else
        {
            // For four hops any error is accepted; only a non-empty error and a void result are
            // required.
            EXPECT_NE (juce::String(), error);
            EXPECT_TRUE (result.isVoid());
        }
    }
}

//==============================================================================
TEST (ApiOperations, ReadingRules)
{
    // Login with ok true and no token: the client's token is cleared, and later requests carry none.
    {
        ScriptedHttpServer server (ScriptedHttpServer::always (200, R"({"ok":true})"));
        auto client = clientFor (server, "old-token");
        // ok true with no token in the reply must clear the client's token rather than keep the
        // old one.
        const auto result = client.login ("a@b.c", "password1");
        EXPECT_TRUE (result.ok);
        EXPECT_TRUE (result.token.isEmpty());
        EXPECT_TRUE (result.userId.isEmpty() && result.email.isEmpty() && result.displayName.isEmpty());
        EXPECT_TRUE (client.getToken().isEmpty());
        ASSERT_EQ (1u, server.requests().size());
        // The request went out before the reply was read, so it still carried the token that was
        // current then.
        EXPECT_EQ ("Bearer old-token", server.requests()[0].headers.at ("authorization"));   // the older token went along

        // Issued after the token was cleared, so this second request must have no Authorization
        // header.
        client.me();
        EXPECT_FALSE (server.requests()[1].hasHeader ("authorization"));
    }
    // A successful login sets the token and reads the user; a numeric userId becomes its digits.
    {
        // userId arrives as the number 42 and must be read as the string "42".
        ScriptedHttpServer server (ScriptedHttpServer::always (200, R"({"ok":true,"token":"T1","user":{"userId":42,"email":"a@b.c","displayName":"A"}})"));
        auto client = clientFor (server);
        const auto result = client.registerUser ("a@b.c", "password1");
        EXPECT_TRUE (result.ok);
        EXPECT_EQ (juce::String ("T1"), result.token);
        EXPECT_EQ (juce::String ("42"), result.userId);
        EXPECT_EQ (juce::String ("A"), result.displayName);
        EXPECT_EQ (juce::String ("T1"), client.getToken());
        // registerUser posts to its own path, but its reply is read the same way as a login reply,
        // setting the token.
        EXPECT_EQ ("/api/auth/register", server.requests()[0].target);
    }
    // ok false without error; a failed login keeps the token.
    {
        // A 401 with ok false and no error field leaves error empty; no default error is filled
        // in.
        ScriptedHttpServer server (ScriptedHttpServer::always (401, R"({"ok":false})"));
        auto client = clientFor (server, "keep");
        const auto result = client.login ("a@b.c", "x");
        EXPECT_FALSE (result.ok);
        EXPECT_TRUE (result.error.isEmpty());
        EXPECT_EQ (juce::String ("keep"), client.getToken());
    }
    // Add friend ignores "error".
    {
        // Although the reply carries an error, addFriend returns false and clears the error seeded
        // with "stale".
        ScriptedHttpServer server (ScriptedHttpServer::always (404, R"({"ok":false,"error":"unknown_user"})"));
        auto client = clientFor (server, "t");
        juce::String error ("stale");
        EXPECT_FALSE (client.addFriend ("x@y.z", error));
        EXPECT_TRUE (error.isEmpty());
        EXPECT_EQ (R"({"email": "x@y.z"})", server.requests()[0].body);
    }
    // Friend lists: objects kept in order, others skipped; missing list; ok false.
    {
        // Five entries: the two objects are kept in order, and "junk", null and 7 are skipped
        // without any error.
        ScriptedHttpServer server (ScriptedHttpServer::always (
            200, R"({"ok":true,"friends":[{"userId":"1","email":"a@x"},"junk",{"userId":2,"email":"b@x","displayName":"B"},null,7]})"));
        auto client = clientFor (server, "t");
        juce::String error;
        const auto friends = client.getFriends (error);
        ASSERT_EQ (2, friends.size());
        EXPECT_EQ (juce::String ("a@x"), friends[0].email);
        // The numeric userId 2 is read as "2", as in login.
        EXPECT_EQ (juce::String ("2"), friends[1].userId);
        EXPECT_EQ (juce::String ("B"), friends[1].displayName);
        EXPECT_TRUE (error.isEmpty());
    }
    {
        // ok true with no friends field gives an empty list and no error.
        ScriptedHttpServer server (ScriptedHttpServer::always (200, R"({"ok":true})"));
        auto client = clientFor (server, "t");
        juce::String error;
        EXPECT_TRUE (client.getFriends (error).isEmpty());
        EXPECT_TRUE (error.isEmpty());
    }
    {
        // ok false passes the reply's error field through to the caller.
        ScriptedHttpServer server (ScriptedHttpServer::always (401, R"({"ok":false,"error":"unauthorized"})"));
        auto client = clientFor (server, "t");
        juce::String error;
        EXPECT_TRUE (client.getFriends (error).isEmpty());
        EXPECT_EQ (juce::String ("unauthorized"), error);
    }
    // Session: ok true without roomToken; friendId always a JSON string; "ok" as a number.
    {
        // "ok":1 counts as true, and the numeric sessionId 5 is read as "5".
        ScriptedHttpServer server (ScriptedHttpServer::always (200, R"({"ok":1,"sessionId":5})"));
        auto client = clientFor (server, "t");
        const auto result = client.startSession ("42");
        EXPECT_TRUE (result.ok);
        EXPECT_EQ (juce::String ("5"), result.sessionId);
        EXPECT_TRUE (result.roomToken.isEmpty());
        // friendId is always sent as a JSON string, even though it holds digits.
        EXPECT_EQ (R"({"friendId": "42"})", server.requests()[0].body);
    }
    {
        ScriptedHttpServer server (ScriptedHttpServer::always (200, R"({"ok":0,"error":"nope"})"));
        auto client = clientFor (server, "t");
        // An empty friendId is still sent, as "".
        const auto result = client.startSession ("");
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (juce::String ("nope"), result.error);
        EXPECT_EQ (R"({"friendId": ""})", server.requests()[0].body);
    }
}

TEST (ApiOperations, ATopLevelArrayIsBadRespEverywhere)
{
    // A top-level array gets through the transport, as the earlier array row shows, but every
    // operation must then report bad_resp.
    ScriptedHttpServer server (ScriptedHttpServer::always (200, "[]"));
    auto client = clientFor (server, "t");
    juce::String error;

    EXPECT_EQ (juce::String ("bad_resp"), client.login ("a", "b").error);
    EXPECT_EQ (juce::String ("bad_resp"), client.registerUser ("a", "b").error);
    EXPECT_EQ (juce::String ("bad_resp"), client.me().error);
    EXPECT_EQ (juce::String ("bad_resp"), client.startSession ("1").error);
    client.getFriends (error);
    EXPECT_EQ (juce::String ("bad_resp"), error);
    EXPECT_FALSE (client.addFriend ("x", error));
    EXPECT_EQ (juce::String ("bad_resp"), error);
    // The rejected login and register replies leave the token unchanged.
    EXPECT_EQ (juce::String ("t"), client.getToken());
}

TEST (ApiOperations, TransportErrorsReachEveryRecord)
{
    ApiClient client;
    // Nothing listens on this port, so every operation meets a refused connection.
    client.setBaseUrl ("http://127.0.0.1:" + juce::String (unusedLoopbackPort()));
    juce::String error;

    EXPECT_EQ (juce::String ("network_error"), client.login ("a", "b").error);
    EXPECT_EQ (juce::String ("network_error"), client.me().error);
    EXPECT_EQ (juce::String ("network_error"), client.startSession ("1").error);
    client.getFriends (error);
    EXPECT_EQ (juce::String ("network_error"), error);
}

TEST (ApiClientThreads, FieldsAreReadWholeWhileOthersWrite)
{
    // Every reply carries the token "fresh", so each login on a worker thread also overwrites the
    // token while the writer keeps setting it.
    ScriptedHttpServer server (ScriptedHttpServer::always (200, R"({"ok":true,"token":"fresh"})"));
    // Shared ownership lets the worker lambdas capture the client by value, while the writer
    // captures it by reference.
    auto client = std::make_shared<ApiClient> (clientFor (server));
    std::atomic<bool> stop { false };

    // The writer keeps replacing the token and base URL until the workers finish, racing with the
    // reads inside login.
    std::thread writer ([&]
    {
        for (int i = 0; ! stop; ++i)
        {
            client->setToken ("token-" + juce::String (i));
            client->setBaseUrl (server.baseUrl());
        }
    });

    std::vector<std::thread> workers;
    // Four workers times five logins makes 20 requests.
    for (int i = 0; i < 4; ++i)
        workers.emplace_back ([client]
        {
            for (int k = 0; k < 5; ++k)
                client->login ("a@b.c", "password1");
        });

    for (auto& w : workers)
        w.join();

    // stop is set only after every worker has joined, so every login overlaps with the writes.
    stop = true;
    writer.join();

    for (const auto& r : server.requests())
    {
        const auto& auth = r.headers.count ("authorization") ? r.headers.at ("authorization") : std::string();
        // Each header must hold a whole value: absent while the token is empty, a "token-" value
        // from the writer, or "fresh" from a login reply. Any mix of two strings fails the check.
        EXPECT_TRUE (auth.empty() || auth.rfind ("Bearer token-", 0) == 0 || auth == "Bearer fresh") << auth;
    }
}
