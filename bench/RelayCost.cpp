// What the relay spends per forwarded frame: 100, 300 and 1000 streams (sender-to-receiver
// pairs, each in a room of its own) of 48 kHz stereo 512-sample frames through one server on
// one I/O thread.
//
//   tonvia_bench_relay_cost [SECONDS] [STREAMS...]     default: 5 seconds; 100 300 1000
//   tonvia_bench_relay_cost --cross-node [SECONDS] [STREAMS...]     default: 5 seconds; 100 500
//
// With --cross-node each step runs twice: through one node, then with every sender on one node
// and every receiver on a second, their rooms meeting over a private redis-server. The two
// nodes' I/O threads and Redis's own CPU are printed, and the delay beside the one-node run's
// is what the Redis hop adds.
//
// The relay runs in this process on its own I/O thread, whose CPU clock is read. The load
// comes from a generator on another thread that costs as little as a client can: plain
// sockets, frames framed once by hand (masked with a zero key, as a client must), one send per
// frame, receivers read through epoll. Its own CPU time is printed beside the server's, so a
// run where the generator was the bottleneck shows it. Senders are spread evenly over the
// frame period, as unsynchronised musicians are. Every frame carries its send time: the delay
// is from the generator's send to its receive, through the relay.

#include "AudioFrame.h"
#include "http/Log.h"
#include "ProcessCpu.h"
#include "ProcessSetup.h"
#include "RelayUnderTest.h"
#include "StreamingPairs.h"
#include "support/RawWebSocket.h"
#include "support/RedisServer.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using bench::nowNs;
using bench::processCpuSeconds;
namespace raw = testing_support::raw;

constexpr long long framePeriodNs = 10'666'667;   // 512 samples at 48 kHz

struct Receiver
{
    int fd = -1;
    raw::ServerFrames frames;
};

struct Result
{
    int streams = 0;
    long sent = 0, received = 0;
    double p50 = 0, p99 = 0, serverCpu = 0, generatorCpu = 0, redisCpu = 0, seconds = 0;
};

// Every whole frame in the receiver's buffer: binary ones count, with their delay.
void drain (Receiver& r, Result& result, std::vector<double>& delays)
{
    r.frames.take ([&] (std::uint8_t opcode, std::string_view payload)
    {
        if (opcode == 0x2 && payload.size() >= tonvia::wire::headerSize + 8)
        {
            long long stamp;
            std::memcpy (&stamp, payload.data() + tonvia::wire::headerSize, sizeof (stamp));
            delays.push_back ((double) (nowNs() - stamp) / 1.0e6);
            ++result.received;
        }
    });
}

void readReady (Receiver& r, Result& result, std::vector<double>& delays)
{
    for (;;)
    {
        const auto room = r.frames.spaceLeft();
        const auto n = ::recv (r.fd, r.frames.space(), room, 0);

        if (n <= 0)
            return;

        r.frames.filled += (std::size_t) n;
        drain (r, result, delays);

        if ((std::size_t) n < room)
            return;   // the socket is empty: edge or level, epoll says when there is more
    }
}

// Senders join `relay`, receivers `far` (the same server for the one-node run).
Result run (bench::RelayUnderTest& relay, bench::RelayUnderTest& far, int streams, double seconds, pid_t redis = 0)
{
    Result result;
    result.streams = streams;

    std::vector<int> senders;
    std::vector<Receiver> receivers ((std::size_t) streams);
    const int epoll = ::epoll_create1 (0);

    for (int i = 0; i < streams; ++i)
    {
        const auto room = "cost-" + std::to_string (streams) + "-" + std::to_string (i);
        receivers[(std::size_t) i].fd = raw::connectAndJoin (far.port(), room, false);
        senders.push_back (raw::connectAndJoin (relay.port(), room, true));
    }

    // Every member must be in before the clock starts: joins are answered on the I/O thread.
    for (int i = 0; i < streams; ++i)
    {
        const auto room = "cost-" + std::to_string (streams) + "-" + std::to_string (i);

        while (relay.get().memberCount (room) + (&far != &relay ? far.get().memberCount (room) : 0) < 2)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    // Across nodes, the receivers' node subscribes and says hello before the senders' publishes.
    if (&far != &relay)
        std::this_thread::sleep_for (std::chrono::milliseconds (500));

    for (auto& r : receivers)
    {
        // Whatever came before the streaming (the sender's announcement, none here) is not counted.
        ::fcntl (r.fd, F_SETFL, O_NONBLOCK);
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.ptr = &r;
        ::epoll_ctl (epoll, EPOLL_CTL_ADD, r.fd, &event);
    }

    std::string payload (tonvia::wire::frameSize (2, 512), '\0');
    tonvia::wire::writeHeader (reinterpret_cast<std::uint8_t*> (payload.data()), { 38848, 2, 512 });
    auto frame = raw::clientFrame (0x2, payload);
    const auto stampAt = frame.size() - payload.size() + tonvia::wire::headerSize;

    std::vector<double> delays;
    delays.reserve ((std::size_t) (streams * seconds * 100 + 1000));
    std::vector<long long> due ((std::size_t) streams);
    const auto start = nowNs() + 20'000'000;

    for (int i = 0; i < streams; ++i)
        due[(std::size_t) i] = start + framePeriodNs * i / streams;

    const auto end = start + (long long) (seconds * 1.0e9);
    const auto serversCpu = [&] { return bench::cpuSecondsOf (relay.cpuClock()) + (&far != &relay ? bench::cpuSecondsOf (far.cpuClock()) : 0.0); };
    const double serverBefore = serversCpu();
    const double redisBefore = processCpuSeconds (redis);
    const double generatorBefore = bench::cpuSecondsOf (CLOCK_THREAD_CPUTIME_ID);
    epoll_event events[256];
    std::size_t nextSender = 0;   // senders are due in turn, so the next one due is the next in order

    for (;;)
    {
        const auto now = nowNs();

        while (due[nextSender] <= now && due[nextSender] < end)
        {
            const auto stamp = nowNs();
            std::memcpy (frame.data() + stampAt, &stamp, sizeof (stamp));
            if (! raw::sendAll (senders[nextSender], frame))
                throw std::runtime_error ("a sender's connection ended");
            ++result.sent;
            due[nextSender] += framePeriodNs;
            nextSender = (nextSender + 1) % senders.size();
        }

        if (now >= end + 300'000'000)   // the last frames' time to arrive
            break;

        // Waits of at least a fifth of a millisecond: a frame sent a little late is stamped when
        // it goes, and the generator does not spin.
        const auto wait = std::max (200'000LL, std::min (due[nextSender], end + 300'000'000) - nowNs());
        const timespec timeout { (time_t) (wait / 1'000'000'000), (long) (wait % 1'000'000'000) };
        const int n = ::epoll_pwait2 (epoll, events, 256, &timeout, nullptr);

        for (int i = 0; i < n; ++i)
            readReady (*static_cast<Receiver*> (events[i].data.ptr), result, delays);
    }

    result.serverCpu = serversCpu() - serverBefore;
    result.redisCpu = processCpuSeconds (redis) - redisBefore;
    result.generatorCpu = bench::cpuSecondsOf (CLOCK_THREAD_CPUTIME_ID) - generatorBefore;
    result.seconds = seconds + 0.3;

    std::sort (delays.begin(), delays.end());
    result.p50 = bench::quantileOfSorted (delays, 0.5);
    result.p99 = bench::quantileOfSorted (delays, 0.99);

    for (const int fd : senders)
        ::close (fd);

    for (auto& r : receivers)
        ::close (r.fd);

    ::close (epoll);

    // The relay lets the closed members go before the next step.
    while (relay.get().connectionCount() > 0 || far.get().connectionCount() > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));

    return result;
}
} // namespace

int main (int argc, char* argv[])
{
    tonvia::server::setLoggingEnabled (false);
    tonvia::server::returnLargeBuffersToTheSystem();
    tonvia::server::useEveryDescriptorAllowed();

    const bool crossNode = argc > 1 && std::string (argv[1]) == "--cross-node";
    const int first = crossNode ? 2 : 1;
    const double seconds = argc > first ? std::atof (argv[first]) : 5.0;
    std::vector<int> steps;

    for (int i = first + 1; i < argc; ++i)
        steps.push_back (std::atoi (argv[i]));

    if (steps.empty())
        steps = crossNode ? std::vector<int> { 100, 500 } : std::vector<int> { 100, 300, 1000 };

    auto print = [] (const char* what, const Result& r)
    {
        std::printf ("%-10s %8d %9ld %9ld %6ld %8.2f %8.2f %14.2f %11.1f%% %10.1f%% %14.1f%%\n", what, r.streams, r.sent, r.received, r.sent - r.received,
                     r.p50, r.p99, r.received > 0 ? r.serverCpu * 1.0e6 / (double) r.received : 0.0, 100.0 * r.serverCpu / r.seconds,
                     100.0 * r.redisCpu / r.seconds, 100.0 * r.generatorCpu / r.seconds);
        std::fflush (stdout);
    };

    std::printf ("%-10s %8s %9s %9s %6s %8s %8s %14s %12s %11s %15s\n", "", "streams", "sent", "received", "lost", "p50 ms", "p99 ms", "µs per frame",
                 "server CPU", "Redis CPU", "generator CPU");

    if (! crossNode)
    {
        bench::RelayUnderTest relay;

        for (const int streams : steps)
            print ("one node", run (relay, relay, streams, seconds));

        return 0;
    }

    testing_support::RedisServer redis;
    bench::RelayUnderTest alone;
    bench::RelayUnderTest senders (nullptr, redis.addressText()), receivers (nullptr, redis.addressText());

    for (const int streams : steps)
    {
        const auto one = run (alone, alone, streams, seconds);
        const auto two = run (senders, receivers, streams, seconds, redis.processId());
        print ("one node", one);
        print ("two nodes", two);
        std::printf ("%-10s %8d the Redis hop adds %.2f ms at p50 and %.2f ms at p99; %.2f µs of Redis CPU per frame\n", "", streams, two.p50 - one.p50,
                     two.p99 - one.p99, two.received > 0 ? two.redisCpu * 1.0e6 / (double) two.received : 0.0);
    }

    return 0;
}
