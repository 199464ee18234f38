// Several servers on one account database: what two nodes answering at the same moment must
// agree on, and a PostgreSQL database that is down at start or goes away while audio flows.
// The SharedDatabase suite runs on SQLite files and again on PostgreSQL (see CMakeLists.txt).

#include <gtest/gtest.h>

#include "accounts/AccountStore.h"
#include "ApiClient.h"
#include "support/AccountClient.h"
#include "support/AccountTestServer.h"
#include "support/ChildProcess.h"
#include "support/Frames.h"
#include "support/PostgresServer.h"
#include "support/RelayMember.h"
#include "support/Wait.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

using testing_support::AccountTestServer;
using testing_support::clientFor;
using testing_support::waitUntil;

namespace
{
// Cheap password hashes: these tests are about the database, not about hashing.
tonvia::server::AccountPolicy quickHashes()
{
    tonvia::server::AccountPolicy policy;
    policy.passwordOpsLimit = 1;
    policy.passwordMemLimit = 8192;
    return policy;
}

// Two account stores on one database, as two nodes behind one load balancer have.
struct TwoNodes
{
    TwoNodes() : database (AccountTestServer::freshDatabase()), first (database, quickHashes()), second (database, quickHashes()) {}

    // Runs each function on its own thread, let go at the same moment.
    static void atOnce (const std::function<void()>& a, const std::function<void()>& b)
    {
        std::atomic<int> ready { 0 };
        auto run = [&ready] (const std::function<void()>& f)
        {
            ++ready;
            while (ready.load() < 2) {}
            f();
        };
        std::thread one (run, a), two (run, b);
        one.join();
        two.join();
    }

    std::string database;
    tonvia::server::AccountStore first, second;
};
} // namespace

TEST (SharedDatabase, TwoNodesStartingOnePairsSessionAtOnceGiveOneRoom)
{
    TwoNodes nodes;
    tonvia::server::User a, b;
    ASSERT_EQ (tonvia::server::AccountStore::RegisterOutcome::created, nodes.first.registerUser ("a@example.com", "a@example.com", "pw a", a));
    ASSERT_EQ (tonvia::server::AccountStore::RegisterOutcome::created, nodes.first.registerUser ("b@example.com", "b@example.com", "pw b", b));

    std::set<std::string> rooms;

    for (int round = 0; round < 40; ++round)
    {
        // The pair's previous session has expired: each round both nodes would make a new one.
        nodes.first.ageEverything (std::chrono::hours (24));
        tonvia::server::AccountStore::Session fromFirst, fromSecond;
        TwoNodes::atOnce ([&] { fromFirst = nodes.first.startSession (a.id, b.id); }, [&] { fromSecond = nodes.second.startSession (b.id, a.id); });

        ASSERT_EQ (fromFirst.roomToken, fromSecond.roomToken) << "round " << round;
        EXPECT_EQ (fromFirst.id, fromSecond.id);
        rooms.insert (fromFirst.roomToken);
    }

    EXPECT_EQ (40u, rooms.size());   // a new room each round, one per round
}

TEST (SharedDatabase, TwoNodesRegisteringOneAddressAtOnceMakeOneAccount)
{
    TwoNodes nodes;

    for (int round = 0; round < 20; ++round)
    {
        const auto email = "musician" + std::to_string (round) + "@example.com";
        tonvia::server::AccountStore::RegisterOutcome first {}, second {};
        tonvia::server::User firstUser, secondUser;
        std::string failure;
        std::mutex failureLock;

        auto attempt = [&] (tonvia::server::AccountStore& store, tonvia::server::AccountStore::RegisterOutcome& outcome, tonvia::server::User& user)
        {
            try
            {
                outcome = store.registerUser (email, email, "password", user);
            }
            catch (const std::exception& e)
            {
                const std::lock_guard lock (failureLock);
                failure = e.what();
            }
        };

        TwoNodes::atOnce ([&] { attempt (nodes.first, first, firstUser); }, [&] { attempt (nodes.second, second, secondUser); });
        ASSERT_EQ ("", failure) << "round " << round;

        using Outcome = tonvia::server::AccountStore::RegisterOutcome;
        EXPECT_EQ (1, (first == Outcome::created) + (second == Outcome::created)) << "round " << round;
        EXPECT_EQ (1, (first == Outcome::emailTaken) + (second == Outcome::emailTaken)) << "round " << round;
        const auto stored = nodes.second.userByEmail (email);
        ASSERT_TRUE (stored.has_value());
        EXPECT_EQ (first == Outcome::created ? firstUser.id : secondUser.id, stored->id);
    }
}

// Two nodes behind one load balancer share every rate limit: a client whose requests are spread
// over both meets each limit once, not once per node, and requests reaching both at the same
// moment cannot together take more than the limit allows.
TEST (SharedDatabase, TwoNodesShareTheirRateLimits)
{
    tonvia::server::AccountLimits limits;
    limits.failedLoginsPerAccountAndAddress = 3;
    limits.sessionStartsPerAccount = 6;
    const auto database = AccountTestServer::freshDatabase();
    AccountTestServer first (database, limits), second (database, limits);
    const AccountTestServer* nodes[] = { &first, &second };

    auto alice = clientFor (first), bob = clientFor (second);
    ASSERT_TRUE (alice.registerUser ("alice@example.com", "correct horse").ok);
    ASSERT_TRUE (bob.registerUser ("bob@example.com", "battery staple").ok);
    juce::String error;
    ASSERT_TRUE (alice.addFriend ("bob@example.com", error)) << error;
    const auto bobsId = bob.me().userId;

    // Mistyped passwords, taking turns between the nodes as round robin does.
    for (int attempt = 0; attempt < 6; ++attempt)
        EXPECT_EQ (juce::String (attempt < 3 ? "invalid_credentials" : "rate_limited"),
                   clientFor (*nodes[attempt % 2]).login ("alice@example.com", "mistyped").error)
            << "attempt " << attempt << " on node " << attempt % 2;

    // Twelve session starts let go at once, six on each node.
    constexpr int starts = 12;
    std::atomic<int> ready { 0 }, started { 0 }, refused { 0 }, otherwise { 0 };
    std::vector<std::thread> threads;

    for (int i = 0; i < starts; ++i)
    {
        threads.emplace_back ([&, i]
        {
            auto client = clientFor (*nodes[i % 2]);
            client.setToken (alice.getToken());
            ++ready;
            while (ready.load() < starts) {}

            const auto reply = client.startSession (bobsId);
            ++(reply.ok ? started : reply.error == "rate_limited" ? refused : otherwise);
        });
    }

    for (auto& t : threads)
        t.join();

    EXPECT_EQ (limits.sessionStartsPerAccount, started.load());
    EXPECT_EQ (starts - limits.sessionStartsPerAccount, refused.load());
    EXPECT_EQ (0, otherwise.load());

    // Once the window has passed, the events no longer count on either node.
    first.store->ageEverything (std::chrono::duration_cast<std::chrono::seconds> (limits.window));
    EXPECT_TRUE (clientFor (second).login ("alice@example.com", "correct horse").ok);
    EXPECT_TRUE (alice.startSession (bobsId).ok);
}

// A PostgreSQL that goes away while musicians play: the API answers with JSON errors, the rooms
// already playing keep playing, and once the database is back the node uses it again.
TEST (PostgresStore, ADatabaseThatGoesAwayGivesJsonErrorsAndAudioKeepsFlowing)
{
    testing_support::PostgresServer postgres;
    AccountTestServer server (postgres.freshDatabase());

    auto alice = clientFor (server);
    ASSERT_TRUE (alice.registerUser ("alice@example.com", "correct horse").ok);
    const auto me = server.store->userByEmail ("alice@example.com");
    ASSERT_TRUE (me.has_value());
    const auto room = server.store->startSession (me->id, me->id).roomToken;

    testing_support::Member sender (server.wsUrl()), receiver (server.wsUrl());
    ASSERT_TRUE (sender.opened && receiver.opened);
    sender.join (room, "send");
    receiver.join (room, "receive");
    ASSERT_TRUE (waitUntil ([&] { return server.server->memberCount (room) == 2; }));

    postgres.stop();

    const auto down = alice.login ("alice@example.com", "correct horse");
    EXPECT_FALSE (down.ok);
    EXPECT_EQ (juce::String ("server_error"), down.error);

    for (int i = 0; i < 20; ++i)
        sender.sendFrame (testing_support::stereoFrame (i));

    EXPECT_TRUE (waitUntil ([&] { return receiver.frameCount() == 20; }));
    EXPECT_FALSE (sender.hasEnded() || receiver.hasEnded());

    postgres.start();
    const auto back = alice.login ("alice@example.com", "correct horse");
    EXPECT_TRUE (back.ok) << back.error;
}

// A node that vanished inside a transaction, holding a pair's rows: a session start on another
// node gets a JSON error after a bounded wait instead of holding that node's store for good, and
// works again once the locks are let go.
TEST (PostgresStore, ALockHeldByAVanishedNodeIsNotWaitedForWithoutEnd)
{
    testing_support::PostgresServer postgres;
    AccountTestServer server (postgres.freshDatabase());

    auto alice = clientFor (server);
    ASSERT_TRUE (alice.registerUser ("alice@example.com", "correct horse").ok);
    const auto me = alice.me().userId;

    const auto vanished = tonvia::server::openDatabase (server.database);
    vanished->exec ("BEGIN");
    vanished->query ("SELECT id FROM users FOR UPDATE");

    const auto held = alice.startSession (me);
    EXPECT_FALSE (held.ok);
    EXPECT_EQ (juce::String ("server_error"), held.error);

    vanished->exec ("ROLLBACK");
    EXPECT_TRUE (alice.startSession (me).ok);
}

// A node starting while another is still migrating the schema (holding its tables for longer
// than a request would wait for a lock) waits for it and comes up.
TEST (PostgresStore, ANodeStartingDuringALongMigrationWaitsForIt)
{
    testing_support::PostgresServer postgres;
    const auto database = postgres.freshDatabase();
    {
        tonvia::server::AccountStore made (database);
    }

    const auto migrating = tonvia::server::openDatabase (database);
    migrating->exec ("BEGIN");
    migrating->exec ("LOCK TABLE tonvia_schema IN ACCESS EXCLUSIVE MODE");
    std::thread finish ([&]
    {
        std::this_thread::sleep_for (std::chrono::seconds (7));
        migrating->exec ("COMMIT");
    });

    try
    {
        tonvia::server::AccountStore starting (database);
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "the node did not wait for the migration: " << e.what();
    }

    finish.join();
}

// A database that cannot be reached at start: a clear message and a non-zero exit, not a
// server that listens and then fails every request.
TEST (PostgresStore, ADatabaseDownAtStartIsAClearErrorAndANonZeroExit)
{
    const auto errors = std::filesystem::temp_directory_path() / ("tonvia-db-down-" + std::to_string (::getpid()) + ".log");
    int closedPort = 0;
    {
        testing_support::PostgresServer postgres;   // a port that was PostgreSQL's and is now closed
        closedPort = postgres.port();
    }

    testing_support::ChildProcess server (
        { TONVIA_SERVER_PATH, "--port", "0", "--db", "postgresql://tonvia@127.0.0.1:" + std::to_string (closedPort) + "/accounts" }, errors.string());
    ASSERT_TRUE (server.started());
    EXPECT_EQ ("", server.readLine (std::chrono::seconds (15)));   // it never prints a port

    int status = 0;
    ASSERT_TRUE (waitUntil ([&] { return waitpid (server.processId(), &status, WNOHANG) == server.processId(); }));
    EXPECT_TRUE (WIFEXITED (status));
    EXPECT_EQ (1, WEXITSTATUS (status));

    std::ifstream in (errors);
    const std::string message ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    EXPECT_NE (std::string::npos, message.find ("tonvia-server: cannot open postgresql://tonvia@127.0.0.1:")) << message;
    EXPECT_NE (std::string::npos, message.find ("Connection refused")) << message;
    std::filesystem::remove (errors);
}
