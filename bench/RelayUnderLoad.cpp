// The relay's delay while the account service is busy: 20 rooms stream (one sender and one
// receiver each) first on a quiet server, then while a burst of logins for unknown addresses
// runs (from many loopback addresses, so the per-address limit does not stop it) and members
// keep joining one more room. The two runs are printed side by side, with how long the joins
// took under the burst.
//
//   tonvia_bench_relay_under_load [SECONDS] [LOGIN_CLIENTS]

#include "StreamingPairs.h"
#include "support/AccountTestServer.h"

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bench::Clock;

namespace
{
// Twenty of the 21 rooms that main creates stream; the last one is kept back for the joiners.
constexpr int streamingRooms = 20;
// Each join is started 50 ms after the previous one was sent, unless that join ran longer, in
// which case the next starts at once.
constexpr auto joinInterval = std::chrono::milliseconds (50);   // twenty joins a second

double msSince (Clock::time_point t) { return std::chrono::duration<double, std::milli> (Clock::now() - t).count(); }

// Logins for addresses that do not exist, each from one of 250 loopback source addresses.
class LoginBurst
{
public:
    // Starts one thread per client; each one logs in again and again until stop() is called.
    LoginBurst (int port, int clients)
    {
        for (int c = 0; c < clients; ++c)
            threads.emplace_back ([this, port, c]
            {
                for (int i = c; ! stopping; i += 64)
                    record (loginOnce (port, "127.0.0." + std::to_string (2 + i % 250), i));
            });
    }

    ~LoginBurst() { stop(); }

    // The flag is read only between logins, so each thread first finishes the login it has under
    // way. The destructor calls this again after main has done so; the joinable check makes that
    // second call do nothing.
    void stop()
    {
        stopping = true;

        for (auto& t : threads)
            if (t.joinable())
                t.join();
    }

    // Returns a copy taken under the lock, so it can be read while threads still record.
    std::map<int, long> statuses() const
    {
        const std::lock_guard l (mutex);
        return counts;
    }

private:
    // A blocking, one-shot HTTP exchange on its own io_context. Any exception, such as a refused
    // connect or a closed connection, is reported as status 0.
    static int loginOnce (int port, const std::string& from, int n)
    {
        try
        {
            asio::io_context ioc;
            tcp::socket socket (ioc);
            socket.open (tcp::v4());
            // Binding before connect is what fixes the source address the server sees.
            socket.bind ({ asio::ip::make_address (from), 0 });
            socket.connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) port });
            // 11 is HTTP/1.1 in Beast's version numbering.
            http::request<http::string_body> req (http::verb::post, "/api/auth/login", 11);
            req.set (http::field::host, "127.0.0.1");
            req.set (http::field::content_type, "application/json");
            req.body() = nlohmann::json { { "email", "nobody" + std::to_string (n) + "@example.com" }, { "password", "not a password" } }.dump();
            // Sets Content-Length from the JSON body.
            req.prepare_payload();
            http::write (socket, req);
            beast::flat_buffer buffer;
            http::response<http::string_body> res;
            http::read (socket, buffer, res);
            return (int) res.result_int();
        }
        catch (const std::exception&)
        {
            return 0;
        }
    }

    void record (int status)
    {
        const std::lock_guard l (mutex);
        // Counts by status code, so 0 counts the logins that threw.
        ++counts[status];
    }

    std::atomic<bool> stopping { false };
    mutable std::mutex mutex;
    std::map<int, long> counts;
    std::vector<std::thread> threads;
};

// Members joining one more room, one after another, twenty a second. A resident member of that room hears each
// newcomer's announcement: the time from sending the join to that is the join's time.
class Joiners
{
public:
    // The resident connects and joins synchronously, before either thread starts, so it is already
    // in the room when the first newcomer arrives.
    Joiners (int port, const std::string& room)
    {
        resident.next_layer().connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) port });
        resident.handshake ("127.0.0.1", "/");
        resident.write (asio::buffer (joinText (room)));

        listener = std::thread ([this]
        {
            beast::flat_buffer buffer;
            beast::error_code ec;

            // Ends when a read fails; the destructor's socket shutdown is what causes this.
            while (! ec)
            {
                resident.read (buffer, ec);
                const auto text = beast::buffers_to_string (buffer.cdata());
                buffer.consume (buffer.size());
                const auto message = nlohmann::json::parse (text, nullptr, false);

                // Only messages carrying "name" are used. The joiner's names are its counter n, so
                // heard holds the number of the latest newcomer announced.
                if (message.is_object() && message.contains ("name"))
                    heard.store (std::atoi (message.value ("name", std::string()).c_str()));
            }
        });

        joiner = std::thread ([this, port, room]
        {
            // n goes up on every attempt, including attempts that threw.
            for (int n = 1; ! stopping; ++n)
            {
                try
                {
                    asio::io_context ioc;
                    websocket::stream<tcp::socket> ws (ioc);
                    ws.next_layer().connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) port });
                    ws.next_layer().set_option (tcp::no_delay (true));
                    ws.handshake ("127.0.0.1", "/");
                    const auto sent = Clock::now();
                    ws.write (asio::buffer (joinText (room)));
                    // The stream message carries the name the resident will hear in the
                    // announcement.
                    ws.write (asio::buffer (
                        nlohmann::json { { "type", "stream" }, { "name", std::to_string (n) }, { "streamId", n }, { "direction", "send" } }.dump()));

                    // Polls every 200 µs, which limits how finely a join's time is measured. It
                    // gives up after 10 s.
                    while (heard.load() < n && ! stopping && msSince (sent) < 10000)
                        std::this_thread::sleep_for (std::chrono::microseconds (200));

                    // A join that was never heard within the wait is neither recorded nor counted
                    // among the failures.
                    if (heard.load() >= n)
                    {
                        const std::lock_guard l (mutex);
                        joinMs.push_back (msSince (sent));
                    }

                    ws.next_layer().close();
                    std::this_thread::sleep_until (sent + joinInterval);
                }
                catch (const std::exception&)
                {
                    // A throw skips the sleep_until, so the next attempt starts immediately.
                    ++failures;
                }
            }
        });
    }

    // Order matters. The joiner stops first. Then shutting down the resident's socket makes its
    // blocking read fail; without that, listener.join() would wait forever.
    ~Joiners()
    {
        stopping = true;
        joiner.join();
        beast::error_code ignored;
        resident.next_layer().shutdown (tcp::socket::shutdown_both, ignored);
        listener.join();
    }

    std::vector<double> times() const
    {
        const std::lock_guard l (mutex);
        return joinMs;
    }
    long failed() const { return failures.load(); }

private:
    static std::string joinText (const std::string& room) { return R"({"type":"join","role":"receive","token":")" + room + "\"}"; }

    // ioc is declared before resident, which is built from it, so it is constructed first.
    asio::io_context ioc;
    websocket::stream<tcp::socket> resident { ioc };
    std::atomic<bool> stopping { false };
    std::atomic<int> heard { 0 };
    std::atomic<long> failures { 0 };
    mutable std::mutex mutex;
    std::vector<double> joinMs;
    std::thread listener, joiner;
};
} // namespace

int main (int argc, char* argv[])
{
    const double seconds = argc > 1 ? std::atof (argv[1]) : 10.0;
    const int loginClients = argc > 2 ? std::atoi (argv[2]) : 8;

    // The store is used directly below to make users and sessions without HTTP.
    auto whole = std::make_unique<testing_support::AccountTestServer>();
    auto& store = *whole->store;
    const int port = whole->port();

    // Six users make 21 pairs: a room each for the streaming pairs and one for the joiners.
    std::vector<tonvia::server::User> users (6);
    std::vector<std::string> rooms;

    for (size_t i = 0; i < users.size(); ++i)
    {
        const auto email = "user" + std::to_string (i) + "@example.com";
        store.registerUser (email, email, "password " + std::to_string (i), users[i]);
    }

    // j starts at i, so 6 users give 6·7/2 = 21 rooms, including one per user paired with itself.
    // The last of them, (5,5), becomes joinRoom.
    for (size_t i = 0; i < users.size(); ++i)
        for (size_t j = i; j < users.size(); ++j)
            rooms.push_back (store.startSession (users[i].id, users[j].id).roomToken);

    const auto joinRoom = rooms.back();
    // Drops the joiners' room, leaving 20 rooms for streaming.
    rooms.resize (streamingRooms);

    // The quiet baseline, run before the burst or the joiners exist.
    const auto quiet = bench::streamPairs (port, rooms, seconds);

    std::map<int, long> loginStatuses;
    std::vector<double> joinTimes;
    long joinFailures = 0;
    bench::StreamingResult loaded;
    {
        LoginBurst burst (port, loginClients);
        Joiners joiners (port, joinRoom);
        std::this_thread::sleep_for (std::chrono::milliseconds (500));   // the burst is under way
        loaded = bench::streamPairs (port, rooms, seconds);
        // Stopping first makes the counts final. The joiners keep running until the block ends, so
        // a join that finishes after times() is read is not included.
        burst.stop();
        loginStatuses = burst.statuses();
        joinTimes = joiners.times();
        joinFailures = joiners.failed();
    }

    // The path is copied out before the server is destroyed, and the file is removed only after
    // that.
    const auto path = whole->database;
    whole.reset();
    std::filesystem::remove (path);

    std::printf ("%d rooms, one sender and one receiver each, 512-sample stereo frames at 48 kHz, %.0f s per run\n\n", streamingRooms, seconds);
    std::printf ("%-22s %12s %14s\n", "", "quiet", "under burst");
    std::printf ("%-22s %12ld %14ld\n", "frames sent", quiet.sent, loaded.sent);
    std::printf ("%-22s %12ld %14ld\n", "frames received", quiet.received, loaded.received);
    std::printf ("%-22s %12.2f %14.2f\n", "p50 ms", quiet.quantile (0.5), loaded.quantile (0.5));
    std::printf ("%-22s %12.2f %14.2f\n", "p99 ms", quiet.quantile (0.99), loaded.quantile (0.99));
    std::printf ("%-22s %12.2f %14.2f\n", "max ms", quiet.maximum(), loaded.maximum());
    // Prints 0 rather than dividing by a zero quiet p99.
    std::printf ("\np99 under burst / quiet: %.2f\n", quiet.quantile (0.99) > 0 ? loaded.quantile (0.99) / quiet.quantile (0.99) : 0.0);

    std::printf ("logins during the burst (%d clients):", loginClients);
    for (const auto& [status, count] : loginStatuses)
        std::printf (" %ld x %d", count, status);
    // A quantile of 1.0 clamps to the last sorted value, the maximum; with no joins, each quantile
    // prints 0.
    std::printf ("\njoins into one more room during the burst: %zu completed, %ld failed; join time median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                 joinTimes.size(), joinFailures, bench::quantileOf (joinTimes, 0.5), bench::quantileOf (joinTimes, 0.99), bench::quantileOf (joinTimes, 1.0));
    return 0;
}
