// The relay's memory against many connections: the server's resident memory with N idle
// members, then with N members each sending the largest message the relay accepts (1 MiB) as
// fast as it takes them, and the number of connections at which a server whose descriptor
// limit is 256 starts refusing, with the reply a refused client gets.
//
//   tonvia_bench_connection_memory [CONNECTIONS] [SECONDS]
//
// Each server runs in a child process of its own (forked before any thread starts), so the
// figures are the server's alone. Clients spread over loopback addresses, 50 to an address,
// and rooms hold 16 members.

#include "http/Log.h"
#include "ProcessSetup.h"
#include "Server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace
{
struct Child
{
    pid_t pid = 0;
    int port = 0;
};

// A relay in a child process; `descriptorLimit` 0 keeps the limit it inherits.
Child startServer (rlim_t descriptorLimit)
{
    int out[2];

    if (pipe (out) != 0)
        throw std::runtime_error ("pipe");

    const pid_t pid = fork();

    if (pid == 0)
    {
        close (out[0]);

        if (descriptorLimit > 0)
        {
            rlimit files { descriptorLimit, descriptorLimit };
            setrlimit (RLIMIT_NOFILE, &files);
        }

        tonvia::server::setLoggingEnabled (false);
        tonvia::server::returnLargeBuffersToTheSystem();   // as tonvia-server does
        tonvia::server::ServerOptions options;
        options.port = 0;
        tonvia::server::Server server (options);
        const auto port = std::to_string (server.port()) + " " + std::to_string (server.connectionLimit()) + "\n";
        [[maybe_unused]] const auto written = write (out[1], port.data(), port.size());
        close (out[1]);
        server.handleSignals();
        server.run();
        _exit (0);
    }

    close (out[1]);
    char text[64] {};
    [[maybe_unused]] const auto got = read (out[0], text, sizeof (text) - 1);
    close (out[0]);
    return { pid, std::atoi (text) };
}

void stopServer (const Child& child)
{
    kill (child.pid, SIGTERM);
    waitpid (child.pid, nullptr, 0);
}

long statusKilobytes (pid_t pid, const char* field)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    std::string line;

    while (std::getline (status, line))
        if (line.rfind (field, 0) == 0)
            return std::stol (line.substr (std::string (field).size()));

    return -1;
}

std::string fromAddress (int i) { return "127.0.0." + std::to_string (2 + i / 50); }

using Member = websocket::stream<tcp::socket>;

std::unique_ptr<Member> joinedMember (asio::io_context& ioc, int port, int i, const char* role)
{
    auto ws = std::make_unique<Member> (ioc);
    ws->next_layer().open (tcp::v4());
    ws->next_layer().bind ({ asio::ip::make_address (fromAddress (i)), 0 });
    ws->next_layer().connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) port });
    ws->handshake ("127.0.0.1", "/");
    ws->text (true);
    ws->write (asio::buffer (std::string (R"({"type":"join","token":"room-)") + std::to_string (i / 16) + R"(","role":")" + role + "\"}"));
    return ws;
}

std::vector<std::unique_ptr<Member>> joinedMembers (asio::io_context& ioc, int port, int count, const char* role)
{
    std::vector<std::unique_ptr<Member>> members;

    for (int i = 0; i < count; ++i)
        members.push_back (joinedMember (ioc, port, i, role));

    return members;
}

// Resident memory once it has stopped changing for a moment.
long settledResidentKilobytes (pid_t pid)
{
    long last = -1;

    for (int i = 0; i < 50; ++i)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        const auto now = statusKilobytes (pid, "VmRSS:");

        if (now == last)
            break;

        last = now;
    }

    return last;
}

} // namespace

int main (int argc, char* argv[])
{
    const int connections = argc > 1 ? std::atoi (argv[1]) : 1000;
    const double seconds = argc > 2 ? std::atof (argv[2]) : 3.0;
    tonvia::server::useEveryDescriptorAllowed();
    constexpr double mib = 1024.0;

    // Idle members.
    {
        const auto server = startServer (0);
        const auto before = settledResidentKilobytes (server.pid);
        asio::io_context ioc;
        auto members = joinedMembers (ioc, server.port, connections, "receive");

        const auto idle = settledResidentKilobytes (server.pid);
        std::printf ("server resident memory: %.1f MiB with no connection, %.1f MiB with %d idle members (%.1f KiB each)\n", before / mib, idle / mib,
                     connections, (double) (idle - before) / connections);
        members.clear();
        stopServer (server);
    }

    // Members sending the largest message the relay takes, as fast as it takes them.
    {
        const auto server = startServer (0);
        const auto before = settledResidentKilobytes (server.pid);
        asio::io_context ioc;
        auto members = joinedMembers (ioc, server.port, connections, "send");

        const auto largest = std::make_shared<std::string> (1024 * 1024, 'x');
        long messages = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds ((long) (seconds * 1000));
        std::function<void (Member&)> sendNext = [&] (Member& m)
        {
            if (std::chrono::steady_clock::now() >= end)
                return;

            m.binary (true);
            m.async_write (asio::buffer (*largest), [&] (beast::error_code ec, std::size_t)
            {
                ++messages;

                if (! ec)
                    sendNext (m);
            });
        };

        for (auto& m : members)
            sendNext (*m);

        long peakDuring = 0;
        std::thread sampler ([&]
        {
            while (std::chrono::steady_clock::now() < end)
            {
                peakDuring = std::max (peakDuring, statusKilobytes (server.pid, "VmRSS:"));
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
        });

        ioc.run_for (std::chrono::seconds (30));   // until the last messages are through
        sampler.join();
        // The server may still be reading what the kernel took in for it.
        long after = statusKilobytes (server.pid, "VmRSS:");

        for (int quiet = 0, i = 0; quiet < 10 && i < 300; ++i)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            const auto now = statusKilobytes (server.pid, "VmRSS:");
            quiet = std::abs (now - after) < 1024 ? quiet + 1 : 0;
            after = now;
        }

        const auto highWater = statusKilobytes (server.pid, "VmHWM:");
        std::printf ("with %d members each sending 1 MiB messages for %.0f s (%ld sent, %.0f MiB/s): resident %.1f MiB at most "
                     "while sampled, high-water mark %.1f MiB, %.1f MiB once it has read them all (%.1f MiB before)\n",
                     connections, seconds, messages, (double) messages / seconds, peakDuring / mib, highWater / mib, after / mib, before / mib);
        members.clear();
        stopServer (server);
    }

    // Where a server with 256 descriptors starts refusing, and what a refused client reads.
    {
        const auto server = startServer (256);
        asio::io_context ioc;
        std::vector<std::unique_ptr<tcp::socket>> open;
        std::string reply;

        for (int i = 0; i < 1000 && reply.empty(); ++i)
        {
            auto socket = std::make_unique<tcp::socket> (ioc);
            socket->open (tcp::v4());
            socket->bind ({ asio::ip::make_address (fromAddress (i)), 0 });
            socket->connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) server.port });
            socket->non_blocking (true);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
            char chunk[512];
            beast::error_code ec;
            const auto n = socket->read_some (asio::buffer (chunk), ec);

            if (! ec && n > 0)
                reply.assign (chunk, n);
            else
                open.push_back (std::move (socket));
        }

        std::printf ("a server with a descriptor limit of 256 took %zu connections and refused the next with:\n%s\n", open.size(), reply.c_str());
        open.clear();
        stopServer (server);
    }

    return 0;
}
