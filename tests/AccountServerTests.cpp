// The account service: the plug-in's own client against the real server, the road from an
// account to streaming on a room token, and the server's answers to bad input.

#include <gtest/gtest.h>

#include "ApiClient.h"
#include "accounts/AccountSchema.h"
#include "PluginProcessor.h"
#include "RoomKey.h"
#include "support/AccountClient.h"
#include "support/AccountTestServer.h"
#include "support/Frames.h"
#include "support/RelayMember.h"
#include "support/Wait.h"

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

using testing_support::AccountTestServer;
using testing_support::clientFor;
using testing_support::Member;
using testing_support::waitUntil;
using json = nlohmann::json;

namespace
{
// One HTTP reply as the test saw it on the socket; status stays 0 when the reply does not start
// with an HTTP/1.1 status line.
struct RawReply
{
    // Parsed from the three characters after "HTTP/1.1 ".
    int status = 0;
    // Whatever followed the blank line after the headers, parsed without exceptions, so a body
    // that is not JSON is not an object.
    json body;
    // The whole reply, headers included, for failure messages.
    std::string raw;
};

// Sends the bytes as they are and reads the whole reply (the request asks to close).
RawReply rawRequest (int port, const std::string& bytes, const std::string& from = "127.0.0.1")
{
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket (ioc);
    socket.open (boost::asio::ip::tcp::v4());
    socket.bind ({ boost::asio::ip::make_address (from), 0 });
    socket.connect ({ boost::asio::ip::make_address ("127.0.0.1"), (unsigned short) port });
    boost::system::error_code ec;
    boost::asio::write (socket, boost::asio::buffer (bytes), ec);
    RawReply reply;
    char chunk[4096];

    // Reads until an error, normally end of stream when the server closes the connection as the
    // request asked; bytes from the last read are appended before the error ends the loop.
    for (;;)
    {
        const auto n = socket.read_some (boost::asio::buffer (chunk), ec);
        reply.raw.append (chunk, n);
        if (ec)
            break;
    }

    // The status is taken only when the reply starts with the status line; "HTTP/1.1 429 ..."
    // gives the characters at offsets 9 to 11, 429.
    if (reply.raw.rfind ("HTTP/1.1 ", 0) == 0)
        reply.status = std::stoi (reply.raw.substr (9, 3));

    // With exceptions off, a malformed body parses to a discarded value, which the tests see as
    // not an object.
    if (const auto start = reply.raw.find ("\r\n\r\n"); start != std::string::npos)
        reply.body = json::parse (reply.raw.substr (start + 4), nullptr, false);

    return reply;
}

// Builds a complete HTTP/1.1 request with a JSON content type and an exact Content-Length;
// `extraHeaders` must supply whole header lines, each ending in CRLF, because it is pasted in
// before the length line.
RawReply request (int port, const std::string& method, const std::string& path, const std::string& body, const std::string& bearer = {},
                  const std::string& extraHeaders = {}, const std::string& from = "127.0.0.1")
{
    // Connection: close is what makes the server end the stream, which is how rawRequest knows the
    // reply is complete.
    std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n";

    // No Authorization header at all when no bearer is given, so the unauthenticated cases send
    // nothing rather than an empty token.
    if (! bearer.empty())
        bytes += "Authorization: Bearer " + bearer + "\r\n";

    bytes += extraHeaders;
    bytes += "Content-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body;
    return rawRequest (port, bytes, from);
}

// The login and registration bodies have the same two members, so this serves both.
std::string loginBody (const std::string& email, const std::string& password) { return json { { "email", email }, { "password", password } }.dump(); }

// Only the status matters to the rate-limit steps, which vary the source address per call.
int loginFrom (const AccountTestServer& server, const std::string& from, const std::string& email, const std::string& password)
{
    return request (server.port(), "POST", "/api/auth/login", loginBody (email, password), {}, {}, from).status;
}

// Rows of one table of the server's database, read through a connection of its own.
std::int64_t rowsIn (const AccountTestServer& server, const std::string& table)
{
    // Opens its own connection to the database file, so the counts do not go through the store
    // under test; the table name is pasted into the SQL, so only fixed names are passed.
    return tonvia::server::openDatabase (server.database)->query ("SELECT count(*) FROM " + table).integer (0, 0);
}
} // namespace

// Walks one account through registration, login, friends and sessions through ApiClient, and ends
// by sending audio through the relay on the room token it got.
TEST (Accounts, TheClientsWholeRoadAgainstTheRealServer)
{
    AccountTestServer server;
    auto alice = clientFor (server);
    auto bob = clientFor (server);

    // Leading and trailing spaces are sent; the reply's address, once trimmed, keeps Alice's
    // capitals.
    const auto registered = alice.registerUser ("  Alice@Example.com ", "correct horse");
    ASSERT_TRUE (registered.ok) << registered.error;
    // Bearer tokens have 64 characters.
    EXPECT_EQ (64, registered.token.length());
    EXPECT_EQ (juce::String ("Alice@Example.com"), registered.email.trim());
    EXPECT_FALSE (registered.userId.isEmpty());

    // E-mail addresses are compared without regard to case.
    EXPECT_EQ (juce::String ("email_taken"), clientFor (server).registerUser ("alice@example.COM", "another one").error);

    const auto bobRegistered = bob.registerUser ("bob@example.com", "bobs password");
    ASSERT_TRUE (bobRegistered.ok);

    // The login differs from the registration only in case, and finds the same user.
    const auto loggedIn = clientFor (server).login ("ALICE@example.com", "correct horse");
    EXPECT_TRUE (loggedIn.ok);
    EXPECT_EQ (registered.userId, loggedIn.userId);
    EXPECT_EQ (juce::String ("invalid_credentials"), clientFor (server).login ("alice@example.com", "wrong horse").error);

    const auto me = alice.me();
    ASSERT_TRUE (me.ok);
    EXPECT_EQ (registered.userId, me.userId);

    // A stranger: no session.
    EXPECT_EQ (juce::String ("not_friends"), alice.startSession (bobRegistered.userId).error);

    juce::String error;
    EXPECT_TRUE (alice.addFriend ("BOB@example.com", error)) << error;
    // An address with no account cannot be added as a friend.
    EXPECT_FALSE (alice.addFriend ("nobody@example.com", error));

    // Mutual: each sees the other.
    const auto aliceFriends = alice.getFriends (error);
    ASSERT_EQ (1, aliceFriends.size());
    EXPECT_EQ (bobRegistered.userId, aliceFriends[0].userId);
    const auto bobFriends = bob.getFriends (error);
    ASSERT_EQ (1, bobFriends.size());
    EXPECT_EQ (registered.userId, bobFriends[0].userId);
    EXPECT_EQ (juce::String ("Alice@Example.com"), bobFriends[0].email);

    // Both ends of the pair get the same room token; a self session is its own room.
    const auto fromAlice = alice.startSession (bobRegistered.userId);
    const auto fromBob = bob.startSession (registered.userId);
    ASSERT_TRUE (fromAlice.ok && fromBob.ok);
    EXPECT_EQ (fromAlice.roomToken, fromBob.roomToken);
    EXPECT_EQ (fromAlice.sessionId, fromBob.sessionId);
    EXPECT_EQ (64, fromAlice.roomToken.length());

    // me().userId and the registration's userId are the same user, so both calls must land on one
    // self room.
    const auto selfOne = alice.startSession (me.userId);
    const auto selfTwo = alice.startSession (registered.userId);
    ASSERT_TRUE (selfOne.ok);
    EXPECT_EQ (selfOne.roomToken, selfTwo.roomToken);
    EXPECT_NE (selfOne.roomToken, fromAlice.roomToken);

    // The reply names the room's key too, for a client that cannot hash the token (the page).
    const auto raw =
        request (server.port(), "POST", "/api/sessions/start", json { { "friendId", me.userId.toStdString() } }.dump(), alice.getToken().toStdString());
    // The key the server reports must be the same one the plug-in derives from the token itself
    // through roomKeyFor.
    EXPECT_EQ (tonvia::roomKeyFor (selfOne.roomToken.toStdString()), raw.body.value ("roomKey", "")) << raw.raw;

    // The room token opens the relay: audio from one instance reaches the other.
    TonviaProcessor sender, receiver;

    // Each instance is connected and confirmed before the next starts; mode 0 makes the sender and
    // mode 1 the receiver, both on Alice's room token.
    for (auto* p : { &receiver, &sender })
    {
        p->bridge.signalingUrl = server.wsUrl();
        p->sessionToken = fromAlice.roomToken;
        p->mode = p == &sender ? 0 : 1;
        p->toggleConnection();
        ASSERT_TRUE (waitUntil ([p] { return p->bridge.connected.load() && p->bridge.getStatus() == "Connected"; }));
    }

    // Both members must be in the room before the block is processed, or the frame could be
    // forwarded to nobody.
    ASSERT_TRUE (waitUntil ([&] { return server.server->memberCount (fromAlice.roomToken.toStdString()) == 2; }));
    juce::AudioBuffer<float> block (2, 256);
    block.clear();
    // A single non-zero first sample marks the block, so its arrival can be checked at the start
    // of the receiver's ring.
    block.setSample (0, 0, 0.25f);
    juce::MidiBuffer midi;
    sender.processBlock (block, midi);
    // 256 held frames is exactly the one block that was sent.
    ASSERT_TRUE (waitUntil ([&] { return receiver.bridge.heldFrames() == 256; }));
    EXPECT_EQ (0.25f, receiver.bridge.ring[0]);
}

TEST (Accounts, ForgedOrExpiredRoomTokensAreRefusedByTheRelay)
{
    AccountTestServer server;
    auto alice = clientFor (server);
    ASSERT_TRUE (alice.registerUser ("a@example.com", "password one").ok);
    const auto session = alice.startSession (alice.me().userId);
    ASSERT_TRUE (session.ok);

    // Returns whether a fresh instance with this token got into the room; it waits for either the
    // join or the refusal status, then disconnects and waits for the room to empty before
    // returning.
    auto joins = [&] (const juce::String& token)
    {
        TonviaProcessor p;
        p.bridge.signalingUrl = server.wsUrl();
        p.sessionToken = token;
        p.toggleConnection();

        // The relay lets the join in (a member of the room) or refuses it with a close that says why.
        const auto room = token.toStdString();
        EXPECT_TRUE (waitUntil ([&] { return server.server->memberCount (room) == 1 || p.bridge.getStatus() == "Disconnected: room token refused"; }))
            << p.bridge.getStatus();
        const bool joined = server.server->memberCount (room) == 1;

        // The next join of the same token must not count this one.
        p.bridge.disconnect();
        EXPECT_TRUE (waitUntil ([&] { return server.server->memberCount (room) == 0; }));
        return joined;
    };

    EXPECT_TRUE (joins (session.roomToken));
    // The length of a real token, but never issued.
    EXPECT_FALSE (joins (juce::String::repeatedString ("0", 64)));
    EXPECT_FALSE (joins ("forged"));

    // After 13 hours of ageing the same token no longer opens the room.
    server.store->ageEverything (std::chrono::hours (13));
    EXPECT_FALSE (joins (session.roomToken));

    // Starting the session again opens a new room.
    auto again = clientFor (server);
    ASSERT_TRUE (again.login ("a@example.com", "password one").ok);
    // A fresh login's client starts the session again and must get a different token, which then
    // joins.
    const auto renewed = again.startSession (again.me().userId);
    EXPECT_NE (session.roomToken, renewed.roomToken);
    EXPECT_TRUE (joins (renewed.roomToken));
}

// Either member ends the session: its token admits nobody from then on, its members are sent
// away with the reason, and starting again gives a new room. A session also ends a week after
// it started, however often it was renewed.
TEST (Accounts, AnEndedOrWeekOldSessionAdmitsNobodyAndItsMembersAreSentAway)
{
    AccountTestServer server;
    auto alice = clientFor (server), bob = clientFor (server);
    ASSERT_TRUE (alice.registerUser ("alice@example.com", "alice's password").ok);
    ASSERT_TRUE (bob.registerUser ("bob@example.com", "bob's password").ok);
    juce::String error;
    ASSERT_TRUE (alice.addFriend ("bob@example.com", error)) << error;
    const auto session = alice.startSession (bob.me().userId);
    ASSERT_TRUE (session.ok);
    const auto room = session.roomToken.toStdString();

    // Alice's instance restored from her project with the token, Bob's receiver beside it.
    TonviaProcessor restored;
    restored.bridge.signalingUrl = server.wsUrl();
    restored.sessionToken = session.roomToken;
    restored.toggleConnection();
    Member receiver (server.wsUrl());
    ASSERT_TRUE (receiver.opened);
    receiver.join (room, "receive");
    ASSERT_TRUE (waitUntil ([&] { return server.server->memberCount (room) == 2; })) << restored.bridge.getStatus();

    const auto endBody = json { { "friendId", alice.me().userId.toStdString() } }.dump();
    // Bob ends a session that Alice started, so either member can end it.
    const auto ended = request (server.port(), "POST", "/api/sessions/end", endBody, bob.getToken().toStdString());
    EXPECT_EQ (200, ended.status);
    EXPECT_EQ (json ({ { "ok", true } }), ended.body);

    EXPECT_TRUE (waitUntil ([&] { return receiver.hasEnded(); }));
    // The relay closes with code 1008 and the reason text.
    EXPECT_EQ ("1008 session ended", receiver.howClosed());
    EXPECT_TRUE (waitUntil ([&] { return restored.bridge.getStatus() == "Disconnected: session ended"; })) << restored.bridge.getStatus();
    EXPECT_EQ (0u, server.server->memberCount (room));

    // The token is refused at the next join; ending again is no error.
    Member late (server.wsUrl());
    late.join (room, "receive");
    EXPECT_TRUE (waitUntil ([&] { return late.hasEnded(); }));
    EXPECT_EQ ("1008 room token refused", late.howClosed());
    // A second end of the same session still answers 200.
    EXPECT_EQ (200, request (server.port(), "POST", "/api/sessions/end", endBody, bob.getToken().toStdString()).status);

    // Ending asks what starting asks.
    EXPECT_EQ (401, request (server.port(), "POST", "/api/sessions/end", endBody).status);
    // An unknown friend id is 404, and a body without friendId is 400, as when starting.
    EXPECT_EQ (404, request (server.port(), "POST", "/api/sessions/end", R"({"friendId":"999999"})", bob.getToken().toStdString()).status);
    EXPECT_EQ (400, request (server.port(), "POST", "/api/sessions/end", R"({"friend":1})", bob.getToken().toStdString()).status);

    // Starting again: a new room, and it is renewed by use for a week but not past it.
    const auto again = alice.startSession (bob.me().userId);
    ASSERT_TRUE (again.ok);
    EXPECT_NE (session.roomToken, again.roomToken);
    const auto newRoom = again.roomToken.toStdString();

    // Each six-hour step is followed by a use that renews the token: 27 steps reach 162 hours and
    // all succeed.
    for (int sixHours = 1; sixHours < 28; ++sixHours)
    {
        server.store->ageEverything (std::chrono::hours (6));
        ASSERT_TRUE (server.store->useRoomToken (newRoom)) << "after " << sixHours * 6 << " hours";
    }

    // The 28th step reaches 168 hours, a week from the start, and the renewal no longer helps.
    server.store->ageEverything (std::chrono::hours (6));
    EXPECT_FALSE (server.store->useRoomToken (newRoom));
    Member afterAWeek (server.wsUrl());
    afterAWeek.join (newRoom, "send");
    EXPECT_TRUE (waitUntil ([&] { return afterAWeek.hasEnded(); }));
    EXPECT_EQ ("1008 room token refused", afterAWeek.howClosed());
    // Starting after the week gives a new room, not the expired one.
    EXPECT_NE (again.roomToken, alice.startSession (bob.me().userId).roomToken);
}

TEST (Accounts, EverythingSurvivesARestartOnTheSameDatabase)
{
    const auto path = AccountTestServer::freshDatabase();
    juce::String token, roomToken, userId;

    {
        AccountTestServer first (path);
        auto alice = clientFor (first);
        auto bob = clientFor (first);
        ASSERT_TRUE (alice.registerUser ("a@example.com", "password one").ok);
        ASSERT_TRUE (bob.registerUser ("b@example.com", "password two").ok);
        juce::String error;
        ASSERT_TRUE (alice.addFriend ("b@example.com", error));
        userId = bob.me().userId;
        roomToken = alice.startSession (userId).roomToken;
        token = alice.getToken();
    }

    AccountTestServer second (path);
    auto alice = clientFor (second);
    alice.setToken (token);
    EXPECT_TRUE (alice.me().ok);
    juce::String error;
    EXPECT_EQ (1, alice.getFriends (error).size());
    // Starting the same session after the restart returns the room token stored before it.
    EXPECT_EQ (roomToken, alice.startSession (userId).roomToken);
    EXPECT_TRUE (clientFor (second).login ("b@example.com", "password two").ok);
}

TEST (Accounts, ANewerDatabaseIsRefusedAndAFreshOneMigrated)
{
    const auto newer = AccountTestServer::freshDatabase();
    {
        tonvia::server::AccountStore store (newer);
    }
    // 99 stands for a schema version above the server's own.
    writeAccountSchemaVersion (*tonvia::server::openDatabase (newer), 99);

    try
    {
        tonvia::server::AccountStore store (newer);
        ADD_FAILURE() << "a database of a newer server was opened";
    }
    catch (const tonvia::server::DatabaseError& e)
    {
        EXPECT_NE (std::string::npos, std::string (e.what()).find ("newer tonvia-server")) << e.what();
    }

    const auto fresh = AccountTestServer::freshDatabase();
    {
        // A fresh file is brought to the current schema version just by opening a store on it.
        tonvia::server::AccountStore store (fresh);
    }
    EXPECT_EQ (tonvia::server::accountSchemaVersion, readAccountSchemaVersion (*tonvia::server::openDatabase (fresh)));
}

// Two servers started at once on one fresh database (a service manager starting two nodes):
// both come up, the schema is made once, and both can use it.
TEST (Accounts, TwoServersStartingOnOneFreshDatabaseBothComeUp)
{
    // The race is timing dependent, so it is run 20 times, each on a new file.
    for (int round = 0; round < 20; ++round)
    {
        const auto path = AccountTestServer::freshDatabase();
        std::atomic<int> ready { 0 }, failures { 0 };
        std::string failure;
        std::mutex failureLock;

        auto start = [&]
        {
            // Each thread counts itself in and spins until both have, so the two constructors
            // start as close together as possible.
            ++ready;
            while (ready.load() < 2) {}   // both open the file at the same moment

            try
            {
                tonvia::server::AccountStore store (path);
            }
            catch (const std::exception& e)
            {
                ++failures;
                const std::lock_guard lock (failureLock);
                // Only the last failure's text is kept, under the lock, for the message.
                failure = e.what();
            }
        };

        std::thread first (start), second (start);
        first.join();
        second.join();
        ASSERT_EQ (0, failures.load()) << "round " << round << ": " << failure;

        // Whichever thread created the schema, the file must end at the current version.
        EXPECT_EQ (tonvia::server::accountSchemaVersion, readAccountSchemaVersion (*tonvia::server::openDatabase (path)));
    }
}

// A login for an unknown address spends a full password hash, as decoy; the store's lock is
// not held meanwhile, so a room-token check (what a relay join makes) does not wait for it.
TEST (Accounts, APasswordHashInProgressHoldsNothingElseUp)
{
    tonvia::server::AccountPolicy slow;
    // A larger ops limit makes each password hash slow enough to still be running when the
    // room-token check is made.
    slow.passwordOpsLimit = 8;   // a hash of about a second on these machines
    tonvia::server::AccountStore store (AccountTestServer::freshDatabase(), slow);

    std::atomic<int> loginsDone { 0 };
    std::atomic<bool> hashing { false };

    // Logs in to an address that has no account, which still runs the hash.
    std::thread login ([&]
    {
        hashing = true;
        store.checkPassword ("nobody@example.com", "some password");
        ++loginsDone;
    });

    // Spins until the login thread has started, then sleeps so the hash is running when the check
    // is made.
    while (! hashing.load()) {}
    std::this_thread::sleep_for (std::chrono::milliseconds (50));   // the hash is under way
    store.useRoomToken ("no such room");
    // Read as soon as the check returns: if the check had waited for the lock the hash holds, the
    // login would already be counted.
    const int loginsDoneWhenTheCheckReturned = loginsDone.load();
    login.join();

    EXPECT_EQ (0, loginsDoneWhenTheCheckReturned);   // it did not wait for the hash to end
}

TEST (Accounts, BadInputGetsAJsonErrorEveryTime)
{
    AccountTestServer server;
    const int port = server.port();
    auto alice = clientFor (server);
    ASSERT_TRUE (alice.registerUser ("a@example.com", "password one").ok);
    const auto token = alice.getToken().toStdString();

    // One request and what must come back: the status, and the error code, or nullptr when the
    // request must succeed.
    struct Case
    {
        const char* what;
        std::string method, path, body, bearer;
        int status;
        const char* error;
    };

    // 200 KiB of body, expected to be refused as too large.
    const std::string huge (200 * 1024, 'x');

    // Typed as an address, it is part of a failed login's rate-limit key: long, and not
    // compressible, as what is stored in an index must be.
    std::string noise;
    // A fixed seed makes the noise the same every run.
    std::uint32_t state = 12345;

    for (int i = 0; i < 4000; ++i)
    {
        // A linear congruential step; the top byte modulo 90 picks one of the 90 characters from
        // '!' onwards.
        state = state * 1664525u + 1013904223u;
        noise += (char) ('!' + (state >> 24) % 90);
    }

    // The SQL cases check that quotes and statements in an address are neither run nor corrupt
    // anything: one such address is refused as malformed, the other registers normally.
    const Case cases[] = {
        { "malformed JSON", "POST", "/api/auth/login", "{\"email\":", "", 400, "bad_json" },
        { "not an object", "POST", "/api/auth/login", "[1,2]", "", 400, "bad_request" },
        { "wrong member types", "POST", "/api/auth/login", R"({"email":5,"password":true})", "", 400, "bad_request" },
        { "missing password", "POST", "/api/auth/register", R"({"email":"x@example.com"})", "", 400, "bad_request" },
        { "short password", "POST", "/api/auth/register", R"({"email":"x@example.com","password":"short"})", "", 400, "weak_password" },
        { "no @", "POST", "/api/auth/register", R"({"email":"nobody","password":"long enough"})", "", 400, "bad_email" },
        { "SQL in the address", "POST", "/api/auth/register", R"({"email":"x'); DROP TABLE users;--@x.com","password":"long enough"})", "", 400, "bad_email" },
        { "SQL quotes, valid", "POST", "/api/auth/register", R"({"email":"o'brien\"--@example.com","password":"long enough"})", "", 200, nullptr },
        { "odd Unicode", "POST", "/api/auth/register", "{\"email\":\"\xe2\x80\xae\xf0\x9f\x8e\xb5@\xe4\xbe\x8b.com\",\"password\":\"long enough\"}", "", 200,
          nullptr },
        { "invalid UTF-8", "POST", "/api/auth/register", "{\"email\":\"\xff\xfe@x.com\",\"password\":\"long enough\"}", "", 400, "bad_json" },
        { "duplicate", "POST", "/api/auth/register", R"({"email":"A@EXAMPLE.com","password":"long enough"})", "", 409, "email_taken" },
        { "wrong password", "POST", "/api/auth/login", R"({"email":"a@example.com","password":"wrong one"})", "", 401, "invalid_credentials" },
        { "4000 characters of noise as the address", "POST", "/api/auth/login", json { { "email", noise }, { "password", "long enough" } }.dump(), "", 401,
          "invalid_credentials" },
        { "a NUL in the address", "POST", "/api/auth/login", R"({"email":"a\u0000b","password":"long enough"})", "", 401, "invalid_credentials" },
        { "no bearer", "GET", "/api/me", "", "", 401, "unauthorized" },
        { "unknown bearer", "GET", "/api/friends", "", std::string (64, 'f'), 401, "unauthorized" },
        { "stranger session", "POST", "/api/sessions/start", R"({"friendId":"999999"})", token, 404, "unknown_user" },
        { "friendId not digits", "POST", "/api/sessions/start", R"({"friendId":"1 OR 1=1"})", token, 404, "unknown_user" },
        { "friendId missing", "POST", "/api/sessions/start", R"({})", token, 400, "bad_request" },
        { "unknown path", "GET", "/api/nothing", "", token, 404, "not_found" },
        { "wrong method", "GET", "/api/auth/login", "", "", 405, "method_not_allowed" },
        { "huge body", "POST", "/api/auth/login", huge, "", 413, "too_large" },
    };

    // Every case, successful or not, must answer with a JSON object whose "ok" is true exactly
    // when no error is expected.
    for (const auto& c : cases)
    {
        const auto reply = request (port, c.method, c.path, c.body, c.bearer);
        EXPECT_EQ (c.status, reply.status) << c.what << "\n" << reply.raw.substr (0, 300);
        ASSERT_TRUE (reply.body.is_object()) << c.what << "\n" << reply.raw.substr (0, 300);
        // value ("ok", false) counts a reply without "ok" as not ok.
        EXPECT_EQ (c.error == nullptr, reply.body.value ("ok", false)) << c.what;

        if (c.error != nullptr)
        {
            // The error code is checked only for the failing cases.
            EXPECT_EQ (c.error, reply.body.value ("error", std::string())) << c.what;
        }
    }

    // Nothing was corrupted: the first account still works, and the server answers others.
    EXPECT_TRUE (clientFor (server).login ("a@example.com", "password one").ok);
    // Alice's existing token still works after all the bad requests.
    EXPECT_TRUE (alice.me().ok);
}

// With three failed logins allowed per account and address, the fourth attempt is refused before
// its password is checked; with two registrations per address, the third is refused.
TEST (Accounts, FailedLoginsAndRegistrationsAreRateLimitedPerAddress)
{
    tonvia::server::AccountLimits limits;
    limits.failedLoginsPerAccountAndAddress = 3;
    limits.registrationsPerAddress = 2;
    AccountTestServer server ({}, limits);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (juce::String ("invalid_credentials"), clientFor (server).login ("x@example.com", "password").error);

    EXPECT_EQ (juce::String ("rate_limited"), clientFor (server).login ("x@example.com", "password").error);

    EXPECT_TRUE (clientFor (server).registerUser ("r1@example.com", "password one").ok);
    EXPECT_TRUE (clientFor (server).registerUser ("r2@example.com", "password one").ok);
    EXPECT_EQ (juce::String ("rate_limited"), clientFor (server).registerUser ("r3@example.com", "password one").error);

    // The same refusal seen raw is status 429.
    const auto reply = request (server.port(), "POST", "/api/auth/register", R"({"email":"r4@example.com","password":"password one"})");
    EXPECT_EQ (429, reply.status);
}

// Three limits are counted separately: failures for one account from one address, failures from
// one address across accounts, and logins per account.
TEST (Accounts, LoginLimitsCountPerAccountAndAddressAndPerAddress)
{
    tonvia::server::AccountLimits limits;
    limits.failedLoginsPerAccountAndAddress = 3;
    limits.failedLoginsPerAddress = 6;
    limits.loginsPerAccount = 3;
    AccountTestServer server ({}, limits);

    for (const auto* email : { "alice@example.com", "bob@example.com", "carol@example.com" })
        ASSERT_TRUE (clientFor (server).registerUser (email, "password one").ok);

    // Three loopback addresses stand for three places the users log in from.
    const auto venue = "127.0.0.2", home = "127.0.0.3", elsewhere = "127.0.0.4";

    struct Step
    {
        const char* from;
        const char* email;
        const char* password;
        int status;
        const char* what;
    };
    // At the venue, Alice's three failures plus three guesses make six failures from that address,
    // so the seventh failure, nobody4, is refused, and from then on so is everyone there. Bob logs
    // in at the venue, at home and elsewhere, three successes, and his fourth is refused.
    const Step steps[] = {
        { venue, "alice@example.com", "mistyped", 401, "alice mistypes at the venue" },
        { venue, "alice@example.com", "mistyped", 401, "" },
        { venue, "alice@example.com", "mistyped", 401, "" },
        { venue, "alice@example.com", "password one", 429, "alice is stopped there, even with her password" },
        { venue, "bob@example.com", "password one", 200, "bob at the same venue is not locked out" },
        { home, "alice@example.com", "password one", 200, "alice from home gets in" },
        { venue, "nobody1@example.com", "guess", 401, "guessing at other accounts from the venue" },
        { venue, "nobody2@example.com", "guess", 401, "" },
        { venue, "nobody3@example.com", "guess", 401, "" },
        { venue, "nobody4@example.com", "guess", 429, "the looser limit of the address alone stops it" },
        { venue, "carol@example.com", "password one", 429, "which now holds everyone at the venue" },
        { home, "bob@example.com", "password one", 200, "bob's second successful login" },
        { elsewhere, "bob@example.com", "password one", 200, "his third" },
        { home, "bob@example.com", "password one", 429, "a fourth within the window is too many for one account" },
        { elsewhere, "carol@example.com", "password one", 200, "carol from elsewhere is unaffected" },
    };

    // Each step is sent from its own source address, in order, since later steps rely on earlier
    // counts.
    for (const auto& step : steps)
        EXPECT_EQ (step.status, loginFrom (server, step.from, step.email, step.password)) << step.what << " (" << step.email << " from " << step.from << ")";
}

namespace
{
// A real database that fails at the first statement starting with `failing`, once: the moment
// between two steps of a request at which the database goes away.
class DatabaseFailingOnce final : public tonvia::server::Database
{
public:
    // Wraps a real database and forwards everything to it, except that the first query or run
    // whose SQL starts with `failing` throws instead.
    DatabaseFailingOnce (std::unique_ptr<tonvia::server::Database> innerIn, std::string failingIn)
        : inner (std::move (innerIn)), failing (std::move (failingIn))
    {}

    // Reports the wrapped database's dialect, so the store writes SQL the wrapped database
    // understands.
    tonvia::server::SqlDialect dialect() const noexcept override { return inner->dialect(); }

    tonvia::server::SqlRows query (std::string_view sql, std::initializer_list<tonvia::server::SqlValue> values = {}) override
    {
        failIfDue (sql);
        return inner->query (sql, values);
    }

    std::int64_t run (std::string_view sql, std::initializer_list<tonvia::server::SqlValue> values = {}) override
    {
        failIfDue (sql);
        return inner->run (sql, values);
    }

    // exec and the transaction statements are never failed; only query and run are checked.
    void exec (std::string_view sql) override { inner->exec (sql); }

protected:
    // On SQLite the transaction takes the write lock at once with BEGIN IMMEDIATE; other dialects
    // use a plain BEGIN.
    void begin (tonvia::server::Durability) override { inner->exec (dialect() == tonvia::server::SqlDialect::sqlite ? "BEGIN IMMEDIATE" : "BEGIN"); }

    void commit() override { inner->exec ("COMMIT"); }

    // Rollback must not throw, so an error from the wrapped database is swallowed here.
    void rollback() noexcept override
    {
        try
        {
            inner->exec ("ROLLBACK");
        }
        catch (...)
        {}
    }

private:
    // Fails only once: after the throw, `failed` lets every later statement through, including a
    // retry of the same one.
    void failIfDue (std::string_view sql)
    {
        if (! failed && sql.starts_with (failing))
        {
            failed = true;
            throw tonvia::server::DatabaseError ("the database went away");
        }
    }

    std::unique_ptr<tonvia::server::Database> inner;
    std::string failing;
    bool failed = false;
};
} // namespace

// A login reserves its events before the password is checked. When the database fails in the
// middle, an attempt without an outcome counts neither way, and a correct password whose
// reservation cannot be given back still gets its token.
TEST (Accounts, ALoginTheDatabaseFailsInCountsNeitherWayAndAGoodOneStillGetsIn)
{
    // Which statement fails, the status the login must get, and how many rate events must be left
    // in the table afterwards.
    struct Case
    {
        const char* failing;
        int status;
        std::int64_t eventsLeft;
        const char* what;
    };
    // The first prefix fails the read of the user's password hash, the second the statement that
    // gives rate events back.
    const Case cases[] = {
        { "SELECT id, email, display_name, password_hash", 500, 0, "checking the password fails: every event is given back" },
        { "DELETE FROM rate_events WHERE id", 200, 4, "giving back fails: the login still succeeds, its events count until their window ends" },
    };

    for (const auto& c : cases)
    {
        const auto path = AccountTestServer::freshDatabase();
        // Each case gets its own file and a store over the failing wrapper, so the failure is
        // armed afresh.
        tonvia::server::AccountStore store (std::make_unique<DatabaseFailingOnce> (tonvia::server::openDatabase (path), c.failing));
        tonvia::server::User alice;
        // The user is registered straight through the store, before any HTTP request is made.
        ASSERT_EQ (tonvia::server::AccountStore::RegisterOutcome::created,
                   store.registerUser ("alice@example.com", "alice@example.com", "password one", alice));
        tonvia::server::AccountService service (store);

        // The request is answered by the service directly, with a fixed client address, instead of
        // going through a listening server.
        tonvia::server::HttpRequest request { boost::beast::http::verb::post, "/api/auth/login", 11 };
        request.body() = loginBody ("alice@example.com", "password one");
        const auto reply = service.answer (request, "192.0.2.7");
        // The service is stopped before its reply and the table are checked.
        service.stop();

        EXPECT_EQ (c.status, reply.result_int()) << c.what << "\n" << reply.body();
        const auto body = json::parse (reply.body(), nullptr, false);
        // A token is in the reply exactly when the login succeeded.
        EXPECT_EQ (c.status == 200, body.contains ("token")) << c.what;
        // The count is read through a new connection, not the wrapper.
        EXPECT_EQ (c.eventsLeft, tonvia::server::openDatabase (path)->query ("SELECT count(*) FROM rate_events").integer (0, 0)) << c.what;
    }
}

// With two friend additions and two session starts allowed per account, the third of each is
// refused, while another account still has its own allowance.
TEST (Accounts, AddingFriendsAndStartingSessionsAreLimitedPerAccount)
{
    tonvia::server::AccountLimits limits;
    limits.friendAddsPerAccount = 2;
    limits.sessionStartsPerAccount = 2;
    AccountTestServer server ({}, limits);
    auto alice = clientFor (server), bob = clientFor (server);
    ASSERT_TRUE (alice.registerUser ("alice@example.com", "password one").ok);
    ASSERT_TRUE (bob.registerUser ("bob@example.com", "password one").ok);

    auto addFriend = [&] (const ApiClient& client, const char* email)
    {
        const auto reply = request (server.port(), "POST", "/api/friends/add", json { { "email", email } }.dump(), client.getToken().toStdString());
        // Turns the reply into "status error", with an empty error on success, so one comparison
        // covers both.
        return std::to_string (reply.status) + " " + reply.body.value ("error", std::string());
    };

    // Probing for addresses counts whether they exist or not.
    EXPECT_EQ ("404 unknown_user", addFriend (alice, "nobody@example.com"));
    EXPECT_EQ ("200 ", addFriend (alice, "bob@example.com"));
    EXPECT_EQ ("429 rate_limited", addFriend (alice, "bob@example.com"));
    EXPECT_EQ ("200 ", addFriend (bob, "alice@example.com"));   // another account has its own count

    const auto bobsId = bob.me().userId;
    EXPECT_TRUE (alice.startSession (bobsId).ok);
    EXPECT_TRUE (alice.startSession (bobsId).ok);
    EXPECT_EQ (juce::String ("rate_limited"), alice.startSession (bobsId).error);
    EXPECT_TRUE (bob.startSession (alice.me().userId).ok);
}

// Address limits key an IPv4 address as itself and an IPv6 address by its first 64 bits; an
// IPv4-mapped IPv6 address keys as its IPv4 form, and text that is not an address keys as it is.
TEST (Accounts, AddressLimitsKeyIPv6OnItsSlash64)
{
    struct Case
    {
        const char* address;
        const char* key;
    };
    const Case cases[] = {
        { "192.0.2.7", "192.0.2.7" },
        { "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64" },
        { "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64" },
        { "2001:db8:1:3::1", "2001:db8:1:3::/64" },
        { "::ffff:192.0.2.7", "192.0.2.7" },
        { "?", "?" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.key, tonvia::server::limitKeyForAddress (c.address)) << c.address;
}

// clientAddress takes the peer, the trusted proxy and the X-Forwarded-For value, and returns the
// address the limits count.
TEST (Accounts, OnlyTheTrustedProxyNamesTheClientsAddress)
{
    struct Case
    {
        const char* peer;
        const char* forwardedFor;
        const char* client;
    };
    // The last address in the header is taken only when the peer is the proxy; a list with
    // anything unparsable, or an empty header, leaves the proxy's own address.
    const Case cases[] = {
        { "127.0.0.2", "198.51.100.7", "198.51.100.7" },
        { "127.0.0.2", "203.0.113.5, 198.51.100.7", "198.51.100.7" },   // what the proxy saw comes last
        { "127.0.0.2", " 198.51.100.7 ", "198.51.100.7" },
        { "127.0.0.2", "2001:db8::1", "2001:db8::1" },
        { "::ffff:127.0.0.2", "198.51.100.7", "198.51.100.7" },         // the proxy, written as IPv6
        { "127.0.0.2", "198.51.100.7, not an address", "127.0.0.2" },
        { "127.0.0.2", "", "127.0.0.2" },
        { "127.0.0.1", "198.51.100.7", "127.0.0.1" },                   // anyone else's header is ignored
        { "192.0.2.1", "127.0.0.2", "192.0.2.1" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.client, tonvia::server::clientAddress (c.peer, "127.0.0.2", c.forwardedFor)) << c.peer << " / " << c.forwardedFor;

    // With no proxy configured the header is never used.
    EXPECT_EQ ("127.0.0.2", tonvia::server::clientAddress ("127.0.0.2", "", "198.51.100.7"));   // no proxy trusted
}

// With two failures allowed, the third from the same client is refused whether or not it arrives
// through the proxy.
TEST (Accounts, BehindTheTrustedProxyLimitsCountTheClientNotTheProxy)
{
    tonvia::server::AccountLimits limits;
    limits.failedLoginsPerAccountAndAddress = 2;
    tonvia::server::ServerOptions options;
    options.trustedProxy = "127.0.0.2";
    AccountTestServer server ({}, limits, std::chrono::minutes (10), options);

    const auto failedLogin = [&] (const std::string& from, const std::string& forwardedFor)
    {
        // Each call names its own forwarded address and connects from the given peer.
        return request (server.port(), "POST", "/api/auth/login", loginBody ("x@example.com", "wrong"), {}, "X-Forwarded-For: " + forwardedFor + "\r\n", from)
            .status;
    };

    // Through the proxy: each client has its own count, whatever it put in front of its address.
    EXPECT_EQ (401, failedLogin ("127.0.0.2", "198.51.100.7"));
    EXPECT_EQ (401, failedLogin ("127.0.0.2", "198.51.100.7"));
    // The third failure for the same last address is refused even with another address put in
    // front of it.
    EXPECT_EQ (429, failedLogin ("127.0.0.2", "10.9.8.7, 198.51.100.7"));
    // A different client behind the same proxy starts its own count.
    EXPECT_EQ (401, failedLogin ("127.0.0.2", "198.51.100.8"));

    // Not through the proxy: a forged header changes nothing.
    EXPECT_EQ (401, failedLogin ("127.0.0.1", "192.0.2.1"));
    EXPECT_EQ (401, failedLogin ("127.0.0.1", "192.0.2.2"));
    EXPECT_EQ (429, failedLogin ("127.0.0.1", "192.0.2.3"));
}

namespace
{
// Checks the text as Prometheus' text format and returns each sample's value by its series
// (name and labels as written); an empty map, with `problem` set, when a line is malformed.
std::map<std::string, double> parsePrometheus (const std::string& text, std::string& problem)
{
    // HELP lines are accepted and otherwise ignored.
    static const std::regex help (R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
    // TYPE lines record each family's type, which later samples must find.
    static const std::regex type (R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    // A sample is a metric name, an optional brace-enclosed list of label="value" pairs with
    // backslash escapes, one space, and a number or +Inf, -Inf or NaN.
    static const std::regex sample (
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*")*\})? ([-+0-9.eE]+|\+Inf|-Inf|NaN))");
    std::map<std::string, double> series;
    std::map<std::string, std::string> typed;
    std::istringstream lines (text);
    std::string line;
    std::smatch m;

    while (std::getline (lines, line))
    {
        if (std::regex_match (line, m, help))
            continue;

        if (std::regex_match (line, m, type))
        {
            typed[m[1]] = m[2];
            continue;
        }

        // Every line that is neither HELP, TYPE nor a sample makes the whole text malformed; the
        // comma operator sets `problem` and returns an empty map.
        if (! std::regex_match (line, m, sample))
            return problem = "not a sample: " + line, std::map<std::string, double> {};

        auto family = m[1].str();

        // A histogram's _bucket, _sum and _count series belong to the family typed under the base
        // name, so a suffix is stripped when the name itself has no TYPE.
        for (const char* suffix : { "_bucket", "_sum", "_count" })
            if (! typed.count (family) && family.size() > strlen (suffix) && family.ends_with (suffix))
                family.resize (family.size() - strlen (suffix));

        if (! typed.count (family))
            return problem = "no TYPE before: " + line, std::map<std::string, double> {};

        // The key is the name with its labels exactly as written, which is how the tests look
        // series up; +Inf is mapped to INFINITY here, other values go through std::stod.
        series[m[1].str() + m[2].str()] = m[3] == "+Inf" ? INFINITY : std::stod (m[3]);
    }

    return series;
}
} // namespace

TEST (Accounts, HealthAndMetricsForTheOperator)
{
    // Metrics are allowed from one extra address, with the proxy trusted to name it.
    tonvia::server::ServerOptions options;
    options.trustedProxy = "127.0.0.2";
    options.metricsAllowedFrom = { "198.51.100.9" };
    AccountTestServer server ({}, {}, std::chrono::minutes (10), options);

    const auto health = request (server.port(), "GET", "/api/health", "");
    EXPECT_EQ (200, health.status);
    EXPECT_EQ (true, health.body.value ("ok", false));
    // The version must have the form of three dot-separated numbers.
    EXPECT_TRUE (std::regex_match (health.body.value ("version", std::string()), std::regex (R"(\d+\.\d+\.\d+)"))) << health.raw;
    EXPECT_EQ (405, request (server.port(), "POST", "/api/health", "").status);

    const auto scrape = [&]
    {
        const auto reply = request (server.port(), "GET", "/metrics", "");
        EXPECT_EQ (200, reply.status);
        EXPECT_NE (std::string::npos, reply.raw.find ("Content-Type: text/plain; version=0.0.4"));
        std::string problem;
        // Only the body, after the blank line, is parsed.
        auto series = parsePrometheus (reply.raw.substr (reply.raw.find ("\r\n\r\n") + 4), problem);
        EXPECT_EQ ("", problem);
        return series;
    };

    const auto before = scrape();
    // at() throws for a series that is missing, so these also check the series exist before any
    // traffic.
    EXPECT_EQ (0, before.at ("tonvia_rooms"));
    EXPECT_EQ (0, before.at ("tonvia_frames_forwarded_total"));

    // Traffic: a failed login, a path nobody serves, a room with a sender and a receiver.
    EXPECT_EQ (401, loginFrom (server, "127.0.0.1", "x@example.com", "wrong password"));
    EXPECT_EQ (404, request (server.port(), "GET", "/nope", "").status);
    tonvia::server::User alice, bob;
    server.store->registerUser ("alice@example.com", "alice@example.com", "alice's password", alice);
    server.store->registerUser ("bob@example.com", "bob@example.com", "bob's password", bob);
    // The session is started directly in the store, without the HTTP API.
    const auto room = server.store->startSession (alice.id, bob.id).roomToken;
    Member sender (server.wsUrl()), receiver (server.wsUrl());
    receiver.join (room, "receive");
    sender.join (room, "send");
    ASSERT_TRUE (waitUntil ([&] { return server.server->memberCount (room) == 2; }));

    // Five frames, each forwarded once to the one receiver.
    for (int i = 0; i < 5; ++i)
        sender.sendFrame (testing_support::stereoFrame (i));

    ASSERT_TRUE (waitUntil ([&] { return receiver.frameCount() == 5; }));

    const auto after = scrape();
    EXPECT_EQ (1, after.at (R"(tonvia_http_replies_total{endpoint="/api/auth/login",status="401",error="invalid_credentials"})"));
    EXPECT_EQ (1, after.at (R"(tonvia_http_replies_total{endpoint="other",status="404",error="not_found"})"));
    EXPECT_EQ (2, after.at ("tonvia_http_request_duration_seconds_count"));
    EXPECT_EQ (2, after.at (R"(tonvia_http_request_duration_seconds_bucket{le="+Inf"})"));
    EXPECT_EQ (1, after.at ("tonvia_rooms"));
    EXPECT_EQ (1, after.at (R"(tonvia_members{role="send"})"));
    EXPECT_EQ (1, after.at (R"(tonvia_members{role="receive"})"));
    EXPECT_EQ (2, after.at ("tonvia_joins_total"));
    EXPECT_EQ (5, after.at ("tonvia_frames_forwarded_total"));
    // At least three, not exactly, since other connections may not have closed yet.
    EXPECT_GE (after.at ("tonvia_connections"), 3);   // two members and the scrape itself

    // Only loopback and the addresses allowed read the figures, through the proxy too.
    const auto through = [&] (const std::string& client)
    { return request (server.port(), "GET", "/metrics", "", {}, "X-Forwarded-For: " + client + "\r\n", "127.0.0.2").status; };

    // An address outside the allowed list is refused with 403 even through the proxy.
    EXPECT_EQ (403, through ("198.51.100.7"));
    EXPECT_EQ (200, through ("198.51.100.9"));
    EXPECT_EQ (200, through ("127.0.0.1"));
}

TEST (Accounts, AFloodGetsBusyRepliesWhileTheRequestsTakenAreAnswered)
{
    tonvia::server::AccountLimits limits;
    // A queue of three requests, and login limits raised to 1000 so the rate limits refuse nothing
    // here.
    limits.maxQueuedRequests = 3;
    limits.failedLoginsPerAccountAndAddress = limits.failedLoginsPerAddress = 1000;
    AccountTestServer server ({}, limits);

    // Forty logins at once, each a password hash: more than the workers and their queue take.
    std::mutex mutex;
    std::map<std::string, int> replies;
    std::vector<std::thread> flood;

    // Forty threads each try an address with no account, so every one that is taken runs a hash
    // and fails with invalid_credentials.
    for (int i = 0; i < 40; ++i)
        flood.emplace_back ([&, i]
        {
            const auto reply = request (server.port(), "POST", "/api/auth/login", loginBody ("nobody" + std::to_string (i) + "@example.com", "password"));
            const std::lock_guard lock (mutex);
            ++replies[std::to_string (reply.status) + " " + reply.body.value ("error", std::string())];
        });

    for (auto& t : flood)
        t.join();

    // Every request was answered: refused at once when the queue was full, else checked.
    EXPECT_EQ (40, replies["429 busy"] + replies["401 invalid_credentials"]);
    EXPECT_GT (replies["429 busy"], 0);
    // At least the three queued requests were checked and answered, not refused.
    EXPECT_GE (replies["401 invalid_credentials"], 3);

    // Once the flood has passed, the service answers as before.
    EXPECT_TRUE (clientFor (server).registerUser ("after@example.com", "password one").ok);
}

// A database written before rate-limited events were kept in it: opening it adds their table
// and keeps every account.
TEST (Accounts, ADatabaseOfTheFirstVersionIsMigratedWithItsAccounts)
{
    const auto path = AccountTestServer::freshDatabase();
    {
        AccountTestServer first (path);
        ASSERT_TRUE (clientFor (first).registerUser ("a@example.com", "password one").ok);
    }
    {
        const auto db = tonvia::server::openDatabase (path);
        // Dropping the table and writing version 1 makes the file look as a first-version database
        // would.
        db->exec ("DROP TABLE rate_events");
        writeAccountSchemaVersion (*db, 1);
    }

    AccountTestServer second (path);
    EXPECT_EQ (tonvia::server::accountSchemaVersion, readAccountSchemaVersion (*tonvia::server::openDatabase (path)));
    EXPECT_TRUE (clientFor (second).login ("a@example.com", "password one").ok);
    // After migration the new table holds the two events of the one login.
    EXPECT_EQ (2, rowsIn (second, "rate_events"));   // the login's, per account and per address
}

TEST (Accounts, ExpiredTokensSessionsAndRateEventsArePurged)
{
    tonvia::server::AccountLimits limits;
    // Purging runs every second, so the test only has to wait for it.
    limits.purgeInterval = std::chrono::seconds (1);
    AccountTestServer server ({}, limits);
    auto alice = clientFor (server);
    ASSERT_TRUE (alice.registerUser ("alice@example.com", "password one").ok);
    ASSERT_TRUE (alice.startSession (alice.me().userId).ok);
    ASSERT_EQ (1, rowsIn (server, "bearer_tokens"));
    ASSERT_EQ (1, rowsIn (server, "sessions"));
    // Registration and session start leave one rate event each.
    ASSERT_EQ (2, rowsIn (server, "rate_events"));   // the registration and the session start

    // A fresh login's token is younger than the others and outlives the aging below.
    server.store->ageEverything (std::chrono::hours (24 * 31));
    auto later = clientFor (server);
    ASSERT_TRUE (later.login ("alice@example.com", "password one").ok);

    // Its events outlive the aging too; the events of the outcome it did not have were given back.
    EXPECT_TRUE (waitUntil ([&] { return rowsIn (server, "sessions") == 0 && rowsIn (server, "bearer_tokens") == 1 && rowsIn (server, "rate_events") == 2; }));
    EXPECT_TRUE (later.me().ok);
    EXPECT_EQ (1, rowsIn (server, "users"));
}
