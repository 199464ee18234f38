// The relay's capacity: how many concurrent sender-to-receiver pairs of 48 kHz stereo
// 512-sample frames one tonvia-server process (one I/O thread) forwards with no frame lost and
// a p99 delay under 5 ms, and the server's CPU time per stream.
//
//   tonvia_bench_relay_fanout [SECONDS_PER_STEP] [MAX_PAIRS]
//   tonvia_bench_relay_fanout --tls PAIRS [SECONDS]   the same pairs in clear text, then over TLS
//
// The relay runs in-process on its own I/O thread (whose CPU time is read directly); the pairs
// are light WebSocket clients on another thread, each pair in a room of its own. Every frame carries its send time, so the
// delay measured is client send to client receive through the server (an upper bound on the
// server's own forwarding delay). Steps double the number of pairs until a step loses frames
// or misses the delay bound.

#include "Log.h"
#include "Server.h"
#include "RelayUnderTest.h"
#include "StreamingPairs.h"
#include "support/TestCertificates.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
using bench::cpuSecondsOf;
using bench::RelayUnderTest;

struct Step
{
    int pairs;
    long sent, received;
    double p50, p99, serverCpuPerStreamPercent, clientCpuPercent, serverCpuPerFrameUs;
};

Step runStep (int port, clockid_t serverClock, int pairs, double seconds, std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
{
    std::vector<std::string> rooms;

    for (int i = 0; i < pairs; ++i)
        rooms.push_back ("fanout-" + std::to_string (pairs) + "-" + std::to_string (i));

    double serverCpu = 0, clientCpu = 0, serverCpuBefore = 0;
    std::clock_t clientCpuBefore = 0;
    const auto result = bench::streamPairs (port, rooms, seconds, {
        [&] { serverCpuBefore = cpuSecondsOf (serverClock); clientCpuBefore = std::clock(); },
        [&] { serverCpu = cpuSecondsOf (serverClock) - serverCpuBefore;
              clientCpu = (double) (std::clock() - clientCpuBefore) / CLOCKS_PER_SEC; } }, tls);

    const double wall = seconds + 0.6;
    return { pairs, result.sent, result.received, result.quantile (0.5), result.quantile (0.99),
             100.0 * serverCpu / wall / pairs, 100.0 * clientCpu / wall,
             result.received > 0 ? serverCpu * 1.0e6 / (double) result.received : 0.0 };
}

void printHeader()
{
    std::printf ("%6s %9s %9s %8s %8s %8s %22s %16s %12s\n", "pairs", "sent", "received", "lost", "p50 ms", "p99 ms",
                 "server CPU per stream", "µs per frame", "client CPU");
}

void print (const char* label, const Step& s)
{
    std::printf ("%6d %9ld %9ld %8ld %8.2f %8.2f %21.2f%% %16.1f %11.0f%%  %s\n", s.pairs, s.sent, s.received, s.sent - s.received,
                 s.p50, s.p99, s.serverCpuPerStreamPercent, s.serverCpuPerFrameUs, s.clientCpuPercent, label);
    std::fflush (stdout);
}

// The same pairs through a clear-text relay and through one serving TLS (a certificate from an
// authority made here and trusted by the clients, which check it as the plug-in does).
int compareTls (int pairs, double seconds)
{
    testing_support::trustTheTestAuthority();
    const auto files = testing_support::trustedTestAuthority().issue ("bench", {}, { "127.0.0.1" });
    std::string problem;
    const auto clientTls = tonvia::makeClientTlsSettings (problem);

    if (clientTls == nullptr)
        return std::fprintf (stderr, "%s\n", problem.c_str()), 1;

    printHeader();
    {
        RelayUnderTest relay;
        print ("clear text", runStep (relay.port(), relay.cpuClock(), pairs, seconds));
    }
    {
        RelayUnderTest relay (std::make_shared<tonvia::server::ServerCertificate> (files.certificate, files.key));
        print ("TLS", runStep (relay.port(), relay.cpuClock(), pairs, seconds, clientTls));
    }
    return 0;
}
} // namespace

int main (int argc, char* argv[])
{
    tonvia::server::setLoggingEnabled (false);

    if (argc > 2 && std::string (argv[1]) == "--tls")
        return compareTls (std::atoi (argv[2]), argc > 3 ? std::atof (argv[3]) : 5.0);

    const double seconds = argc > 1 ? std::atof (argv[1]) : 5.0;
    const int maxPairs = argc > 2 ? std::atoi (argv[2]) : 1024;

    RelayUnderTest relay;
    printHeader();
    int best = 0;

    for (int pairs = 8; pairs <= maxPairs; pairs *= 2)
    {
        const auto s = runStep (relay.port(), relay.cpuClock(), pairs, seconds);
        print ("", s);

        if (s.sent != s.received || s.p99 >= 5.0)
            break;

        best = pairs;
    }

    std::printf ("largest step with no loss and p99 under 5 ms: %d pairs\n", best);
    return 0;
}
