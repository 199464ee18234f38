// The relay's capacity: how many concurrent sender-to-receiver pairs of 48 kHz stereo
// 512-sample frames one tonvia-server process (one I/O thread) forwards with no frame lost and
// a p99 delay under 5 ms, and the server's CPU time per stream.
//
//   tonvia_bench_relay_fanout [SECONDS_PER_STEP] [MAX_PAIRS]
//   tonvia_bench_relay_fanout --tls PAIRS [SECONDS]   the same pairs in clear text, then over TLS
//   tonvia_bench_relay_fanout --haproxy PAIRS [SECONDS]
//       the same pairs over TLS served by the relay, then over TLS served by HAProxy (configured
//       from deploy/haproxy/tonvia.cfg) in front of the relay in clear text; HAProxy's own CPU
//       per forwarded frame (each frame passes it twice: in from its sender, out to its receiver)
//
// The relay runs in-process on its own I/O thread (whose CPU time is read directly); the pairs
// are light WebSocket clients on another thread, each pair in a room of its own. Every frame carries its send time, so the
// delay measured is client send to client receive through the server (an upper bound on the
// server's own forwarding delay). Steps double the number of pairs until a step loses frames
// or misses the delay bound.

#include "http/Log.h"
#include "ProcessCpu.h"
#include "Server.h"
#include "RelayUnderTest.h"
#include "StreamingPairs.h"
#include "support/ChildProcess.h"
#include "support/Loopback.h"
#include "support/TestCertificates.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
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
    bench::StreamingHooks hooks;
    hooks.started = [&]
    {
        serverCpuBefore = cpuSecondsOf (serverClock);
        clientCpuBefore = std::clock();
    };
    hooks.finished = [&]
    {
        serverCpu = cpuSecondsOf (serverClock) - serverCpuBefore;
        clientCpu = (double) (std::clock() - clientCpuBefore) / CLOCKS_PER_SEC;
    };
    const auto result = bench::streamPairs (port, rooms, seconds, hooks, tls);

    const double wall = seconds + 0.6;
    return { pairs,
             result.sent,
             result.received,
             result.quantile (0.5),
             result.quantile (0.99),
             100.0 * serverCpu / wall / pairs,
             100.0 * clientCpu / wall,
             result.received > 0 ? serverCpu * 1.0e6 / (double) result.received : 0.0 };
}

void printHeader()
{
    std::printf ("%6s %9s %9s %8s %8s %8s %22s %16s %12s\n", "pairs", "sent", "received", "lost", "p50 ms", "p99 ms", "server CPU per stream", "µs per frame",
                 "client CPU");
}

void print (const char* label, const Step& s)
{
    std::printf ("%6d %9ld %9ld %8ld %8.2f %8.2f %21.2f%% %16.1f %11.0f%%  %s\n", s.pairs, s.sent, s.received, s.sent - s.received, s.p50, s.p99,
                 s.serverCpuPerStreamPercent, s.serverCpuPerFrameUs, s.clientCpuPercent, label);
    std::fflush (stdout);
}

// A certificate for 127.0.0.1 from an authority made here, and the clients' TLS settings, which
// trust that authority and check the certificate as the plug-in does.
struct BenchTls
{
    testing_support::CertificateFiles files;
    std::shared_ptr<boost::asio::ssl::context> client;
};

BenchTls makeBenchTls()
{
    testing_support::trustTheTestAuthority();
    BenchTls tls { testing_support::trustedTestAuthority().issue ("bench", {}, { "127.0.0.1" }), nullptr };
    std::string problem;
    tls.client = tonvia::makeClientTlsSettings (problem);

    if (tls.client == nullptr)
        std::fprintf (stderr, "%s\n", problem.c_str());

    return tls;
}

// The same pairs through a clear-text relay and through one serving TLS.
int compareTls (int pairs, double seconds)
{
    const auto [files, clientTls] = makeBenchTls();

    if (clientTls == nullptr)
        return 1;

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
// TLS served by the relay itself, then by HAProxy as shipped, in front of the relay in clear
// text (every one of its node lines pointing at this relay).
int compareHaproxy (int pairs, double seconds)
{
    namespace fs = std::filesystem;
    const auto [files, clientTls] = makeBenchTls();

    if (clientTls == nullptr)
        return 1;

    printHeader();
    {
        RelayUnderTest relay (std::make_shared<tonvia::server::ServerCertificate> (files.certificate, files.key));
        print ("TLS at the relay", runStep (relay.port(), relay.cpuClock(), pairs, seconds, clientTls));
    }

    const auto dir = fs::temp_directory_path() / ("tonvia-bench-haproxy-" + std::to_string (::getpid()));
    fs::create_directories (dir);
    {
        std::ofstream pem (dir / "tonvia.pem");
        pem << std::ifstream (files.certificate).rdbuf() << std::ifstream (files.key).rdbuf();
    }

    RelayUnderTest relay;
    const int port = testing_support::unusedLoopbackPort();
    const auto node = "127.0.0.1:" + std::to_string (relay.port());
    setenv ("TONVIA_PUBLIC", ("127.0.0.1:" + std::to_string (port)).c_str(), 1);
    setenv ("TONVIA_TLS_PEM", (dir / "tonvia.pem").c_str(), 1);

    for (const auto* name : { "TONVIA_NODE1", "TONVIA_NODE2", "TONVIA_NODE3" })
        setenv (name, node.c_str(), 1);

    testing_support::ChildProcess haproxy ({ "/usr/sbin/haproxy", "-db", "-f", (fs::path (TONVIA_SOURCE_DIR) / "deploy/haproxy/tonvia.cfg").string() },
                                           (dir / "haproxy.log").string());

    // Listening, and its health checks have found the node (two in a row, two seconds apart).
    for (int i = 0; i < 100 && ! testing_support::acceptsOnLoopback (port); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));

    std::this_thread::sleep_for (std::chrono::seconds (5));

    const double before = bench::processCpuSeconds (haproxy.processId());
    const auto step = runStep (port, relay.cpuClock(), pairs, seconds, clientTls);
    const double haproxyCpu = bench::processCpuSeconds (haproxy.processId()) - before;
    print ("TLS at HAProxy (relay in clear text)", step);
    std::printf ("HAProxy: %.2f s of CPU (%.0f%% of a core), %.1f µs per forwarded frame\n", haproxyCpu, 100.0 * haproxyCpu / (seconds + 0.6),
                 step.received > 0 ? haproxyCpu * 1.0e6 / (double) step.received : 0.0);

    haproxy.stop();
    fs::remove_all (dir);
    return 0;
}
} // namespace

int main (int argc, char* argv[])
{
    tonvia::server::setLoggingEnabled (false);

    if (argc > 2 && std::string (argv[1]) == "--tls")
        return compareTls (std::atoi (argv[2]), argc > 3 ? std::atof (argv[3]) : 5.0);

    if (argc > 2 && std::string (argv[1]) == "--haproxy")
        return compareHaproxy (std::atoi (argv[2]), argc > 3 ? std::atof (argv[3]) : 5.0);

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
