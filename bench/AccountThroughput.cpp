// The account service on this machine: requests per second of GET /api/friends and
// POST /api/sessions/start (keep-alive connections, several at once), and how long a login
// takes with the server's argon2id cost.
//
//   tonvia_bench_accounts [SECONDS] [CONNECTIONS]

#include "support/AccountTestServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace
{
// One keep-alive HTTP/1.1 connection with its own io_context, so each bench thread drives its own
// socket and nothing is shared between threads. Calls are synchronous: each writes one request and
// then reads its response.
struct Connection
{
    asio::io_context ioc;
    beast::tcp_stream stream { ioc };
    // Kept across calls because a read can leave bytes past the current response in the buffer,
    // and the next read must start from them.
    beast::flat_buffer buffer;

    explicit Connection (int port) { stream.connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) port }); }

    json call (http::verb verb, const std::string& target, const std::string& body, const std::string& bearer = {})
    {
        http::request<http::string_body> req (verb, target, 11);
        req.set (http::field::host, "127.0.0.1");
        req.set (http::field::content_type, "application/json");

        if (! bearer.empty())
            req.set (http::field::authorization, "Bearer " + bearer);

        req.body() = body;
        req.prepare_payload();
        http::write (stream, req);
        http::response<http::string_body> res;
        http::read (stream, buffer, res);
        // Parsing with exceptions off turns a body that is not JSON into a discarded value instead
        // of throwing.
        return json::parse (res.body(), nullptr, false);
    }
};

// Starts `connections` threads, each with its own Connection, and calls `one` until the deadline.
// The rate divides the successes by the nominal `seconds`, not by the measured time, so 50000
// successes over 5 s give 10000 requests/s. Failures are reported but left out of the rate.
double requestsPerSecond (int port, int connections, double seconds, const std::function<bool (Connection&)>& one)
{
    std::atomic<long> done { 0 }, failed { 0 };
    const auto end = Clock::now() + std::chrono::milliseconds ((long) (seconds * 1000));
    std::vector<std::thread> threads;

    for (int i = 0; i < connections; ++i)
        threads.emplace_back ([&]
        {
            Connection c (port);

            // A call that starts just before `end` finishes after it, so a run lasts slightly
            // longer than `seconds`.
            while (Clock::now() < end)
                (one (c) ? done : failed)++;
        });

    for (auto& t : threads)
        t.join();

    if (failed > 0)
        std::fprintf (stderr, "%ld requests failed\n", failed.load());

    return (double) done / seconds;
}
} // namespace

int main (int argc, char* argv[])
{
    const double seconds = argc > 1 ? std::atof (argv[1]) : 5.0;
    const int connections = argc > 2 ? std::atoi (argv[2]) : 4;

    tonvia::server::AccountLimits limits;
    // Every limit is set far above what the bench sends, so the repeated logins and session starts
    // are not refused partway through.
    limits.failedLoginsPerAccountAndAddress = limits.failedLoginsPerAddress = 1000000;
    limits.loginsPerAccount = limits.loginsPerAddress = limits.sessionStartsPerAccount = 1000000;
    limits.maxQueuedRequests = 1000000;
    auto whole = std::make_unique<testing_support::AccountTestServer> (std::string(), limits);
    const int port = whole->port();

    Connection setup (port);
    // Alice adds Bob as a friend, so the session-start loop below has Bob's user id to name.
    const auto alice = setup.call (http::verb::post, "/api/auth/register", R"({"email":"alice@example.com","password":"password one"})");
    const auto bob = setup.call (http::verb::post, "/api/auth/register", R"({"email":"bob@example.com","password":"password two"})");
    const auto token = alice["token"].get<std::string>();
    const auto bobId = bob["user"]["userId"].get<std::string>();
    setup.call (http::verb::post, "/api/friends/add", R"({"email":"bob@example.com"})", token);

    // A login's time, one at a time.
    std::vector<double> loginMs;

    // The 15 logins run one after another on one connection, so each time includes one full round
    // trip.
    for (int i = 0; i < 15; ++i)
    {
        const auto start = Clock::now();
        const auto reply = setup.call (http::verb::post, "/api/auth/login", R"({"email":"alice@example.com","password":"password one"})");
        loginMs.push_back (std::chrono::duration<double, std::milli> (Clock::now() - start).count());

        if (! reply.value ("ok", false))
            std::fprintf (stderr, "login failed\n");
    }

    // With 15 sorted times, index 15/2 = 7 is the median, front() is the minimum and back() is the
    // maximum.
    std::sort (loginMs.begin(), loginMs.end());

    const auto friendsRps =
        requestsPerSecond (port, connections, seconds, [&] (Connection& c) { return c.call (http::verb::get, "/api/friends", "", token).value ("ok", false); });

    const auto sessionsRps = requestsPerSecond (port, connections, seconds, [&] (Connection& c)
    { return c.call (http::verb::post, "/api/sessions/start", R"({"friendId":")" + bobId + "\"}", token).value ("ok", false); });

    // The path is copied first because the reset destroys the server, and the file is removed only
    // after that.
    const auto path = whole->database;
    whole.reset();
    std::filesystem::remove (path);

    std::printf ("login (argon2id, opslimit 2, memlimit 64 MiB): median %.1f ms, min %.1f ms, max %.1f ms over %zu logins\n", loginMs[loginMs.size() / 2],
                 loginMs.front(), loginMs.back(), loginMs.size());
    std::printf ("GET /api/friends:          %.0f requests/s (%d keep-alive connections, %.0f s)\n", friendsRps, connections, seconds);
    std::printf ("POST /api/sessions/start:  %.0f requests/s (%d keep-alive connections, %.0f s)\n", sessionsRps, connections, seconds);
    return 0;
}
