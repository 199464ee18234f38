// What the relay spends per forwarded frame: 100, 300 and 1000 streams (sender-to-receiver
// pairs, each in a room of its own) of 48 kHz stereo 512-sample frames through one server on
// one I/O thread.
//
//   tonvia_bench_relay_cost [--compressed] [--runs N] [SECONDS] [STREAMS...]     default: 3 runs of 5 seconds; 100 300 1000
//   tonvia_bench_relay_cost --cross-node [SECONDS] [STREAMS...]     default: 5 seconds; 100 500
//
// With --compressed every stream is Opus at the window's default (5 ms frames of 100 bytes at
// 160 kbit/s, 200 a second) to receivers that said they decode it, instead of float frames.
//
// Each one-node step takes turns with a floor forwarder (FloorForwarder.h: one epoll thread,
// one recv per wake-up, one writev per receiver, no checks) under the same load, N times, and
// prints the relay's CPU per frame as a ratio to the floor's. Most of both is the kernel's
// loopback work, so the ratio, not the microseconds, is what says how lean the relay is.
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
#include "OpusFrame.h"
#include "FloorForwarder.h"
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
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using bench::nowNs;
using bench::processCpuSeconds;
namespace raw = testing_support::raw;

// What each stream sends: float frames of 512 stereo samples at 48 kHz, or (--compressed) Opus
// frames of 5 ms at 160 kbit/s, 100-byte packets, to receivers that said they decode them.
struct StreamShape
{
    long long periodNs = 10'666'667;
    std::size_t payloadBytes = tonvia::wire::frameSize (2, 512);
    std::size_t stampAt = tonvia::wire::headerSize;   // where in the payload the send time goes
    bool compressed = false;
};

StreamShape streamShape;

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
        if (opcode == 0x2 && payload.size() >= streamShape.stampAt + 8)
        {
            long long stamp;
            std::memcpy (&stamp, payload.data() + streamShape.stampAt, sizeof (stamp));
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

// What a run streams through: one relay, two relay nodes, or the floor forwarder.
struct Target
{
    int senderPort = 0, receiverPort = 0;
    bool acrossNodes = false;
    std::function<double()> cpuSeconds;   // of every thread that forwards
    std::function<bool (const std::vector<std::string>& rooms)> everyoneIn;
    std::function<bool()> everyoneGone;
};

Target oneNode (bench::RelayUnderTest& relay)
{
    Target t;
    t.senderPort = t.receiverPort = relay.port();
    t.cpuSeconds = [&relay] { return bench::cpuSecondsOf (relay.cpuClock()); };
    t.everyoneIn = [&relay] (const std::vector<std::string>& rooms)
    { return std::all_of (rooms.begin(), rooms.end(), [&] (const std::string& room) { return relay.get().memberCount (room) >= 2; }); };
    t.everyoneGone = [&relay] { return relay.get().connectionCount() == 0; };
    return t;
}

Target twoNodes (bench::RelayUnderTest& senders, bench::RelayUnderTest& receivers)
{
    Target t;
    t.senderPort = senders.port();
    t.receiverPort = receivers.port();
    t.acrossNodes = true;
    t.cpuSeconds = [&] { return bench::cpuSecondsOf (senders.cpuClock()) + bench::cpuSecondsOf (receivers.cpuClock()); };
    t.everyoneIn = [&] (const std::vector<std::string>& rooms)
    {
        return std::all_of (rooms.begin(), rooms.end(),
                            [&] (const std::string& room) { return senders.get().memberCount (room) + receivers.get().memberCount (room) >= 2; });
    };
    t.everyoneGone = [&] { return senders.get().connectionCount() == 0 && receivers.get().connectionCount() == 0; };
    return t;
}

Target floorOf (bench::FloorForwarder& floor)
{
    Target t;
    t.senderPort = t.receiverPort = floor.port();
    t.cpuSeconds = [&floor] { return bench::cpuSecondsOf (floor.cpuClock()); };
    t.everyoneIn = [&floor] (const std::vector<std::string>& rooms) { return floor.joinedMembers() >= 2 * (int) rooms.size(); };
    t.everyoneGone = [&floor] { return floor.openConnections() == 0; };
    return t;
}

Result run (const Target& target, int streams, double seconds, pid_t redis = 0)
{
    Result result;
    result.streams = streams;

    std::vector<int> senders;
    std::vector<Receiver> receivers ((std::size_t) streams);
    std::vector<std::string> rooms;
    const int epoll = ::epoll_create1 (0);

    for (int i = 0; i < streams; ++i)
    {
        rooms.push_back ("cost-" + std::to_string (streams) + "-" + std::to_string (i));
        receivers[(std::size_t) i].fd = raw::connectAndJoin (target.receiverPort, rooms.back(), false);

        if (streamShape.compressed)
            raw::sendAll (receivers[(std::size_t) i].fd,
                          raw::clientFrame (0x1,
                                            R"({"type":"stream","name":"r","streamId":)" + std::to_string (i + 1)
                                                + R"(,"direction":"receive","decodes":["pcm","opus"]})"));

        senders.push_back (raw::connectAndJoin (target.senderPort, rooms.back(), true));
    }

    // Every member must be in before the clock starts: joins are answered on the I/O thread.
    while (! target.everyoneIn (rooms))
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    // Across nodes, the receivers' node subscribes and says hello before the senders' publishes.
    if (target.acrossNodes)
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

    std::string payload (streamShape.payloadBytes, '\0');

    if (streamShape.compressed)
        tonvia::wire::opus::writeHeader (reinterpret_cast<std::uint8_t*> (payload.data()), { 38848, 2, 240, 0 });
    else
        tonvia::wire::writeHeader (reinterpret_cast<std::uint8_t*> (payload.data()), { 38848, 2, 512 });

    auto frame = raw::clientFrame (0x2, payload);
    const auto stampAt = frame.size() - payload.size() + streamShape.stampAt;

    std::vector<double> delays;
    delays.reserve ((std::size_t) (streams * seconds * 1.0e9 / (double) streamShape.periodNs + 1000));
    std::vector<long long> due ((std::size_t) streams);
    const auto start = nowNs() + 20'000'000;

    for (int i = 0; i < streams; ++i)
        due[(std::size_t) i] = start + streamShape.periodNs * i / streams;

    const auto end = start + (long long) (seconds * 1.0e9);
    const double serverBefore = target.cpuSeconds();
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
            due[nextSender] += streamShape.periodNs;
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

    result.serverCpu = target.cpuSeconds() - serverBefore;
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
    while (! target.everyoneGone())
        std::this_thread::sleep_for (std::chrono::milliseconds (5));

    return result;
}
} // namespace

double microsecondsPerFrame (const Result& r) { return r.received > 0 ? r.serverCpu * 1.0e6 / (double) r.received : 0.0; }

double medianOf (std::vector<double> values) { return bench::quantileOf (std::move (values), 0.5); }

int main (int argc, char* argv[])
{
    tonvia::server::setLoggingEnabled (false);
    tonvia::server::returnLargeBuffersToTheSystem();
    tonvia::server::useEveryDescriptorAllowed();

    std::vector<std::string> args (argv + 1, argv + argc);
    const bool crossNode = ! args.empty() && args.front() == "--cross-node";
    int runs = 3;

    if (crossNode)
        args.erase (args.begin());

    if (! args.empty() && args.front() == "--compressed")
    {
        streamShape = { 5'000'000, tonvia::wire::opus::headerSize + 100, tonvia::wire::opus::headerSize, true };
        args.erase (args.begin());
    }

    if (args.size() >= 2 && args.front() == "--runs")
    {
        runs = std::max (1, std::atoi (args[1].c_str()));
        args.erase (args.begin(), args.begin() + 2);
    }

    const double seconds = ! args.empty() ? std::atof (args.front().c_str()) : 5.0;
    std::vector<int> steps;

    for (std::size_t i = 1; i < args.size(); ++i)
        steps.push_back (std::atoi (args[i].c_str()));

    if (steps.empty())
        steps = crossNode ? std::vector<int> { 100, 500 } : std::vector<int> { 100, 300, 1000 };

    auto print = [] (const char* what, const Result& r)
    {
        std::printf ("%-10s %8d %9ld %9ld %6ld %8.2f %8.2f %14.2f %11.1f%% %10.1f%% %14.1f%%\n", what, r.streams, r.sent, r.received, r.sent - r.received,
                     r.p50, r.p99, microsecondsPerFrame (r), 100.0 * r.serverCpu / r.seconds, 100.0 * r.redisCpu / r.seconds,
                     100.0 * r.generatorCpu / r.seconds);
        std::fflush (stdout);
    };

    std::printf ("%-10s %8s %9s %9s %6s %8s %8s %14s %12s %11s %15s\n", "", "streams", "sent", "received", "lost", "p50 ms", "p99 ms", "µs per frame",
                 "server CPU", "Redis CPU", "generator CPU");

    if (! crossNode)
    {
        // The relay and the floor take turns, so both see the same machine; the ratio is of the
        // medians, and of each turn's pair.
        bench::RelayUnderTest relay;
        bench::FloorForwarder floor;

        for (const int streams : steps)
        {
            std::vector<double> relayCosts, floorCosts, ratios;
            long relayLost = 0, floorLost = 0;

            for (int turn = 0; turn < runs; ++turn)
            {
                const auto r = run (oneNode (relay), streams, seconds);
                const auto f = run (floorOf (floor), streams, seconds);
                print ("one node", r);
                print ("floor", f);
                relayCosts.push_back (microsecondsPerFrame (r));
                floorCosts.push_back (microsecondsPerFrame (f));
                ratios.push_back (floorCosts.back() > 0 ? relayCosts.back() / floorCosts.back() : 0.0);
                relayLost += r.sent - r.received;
                floorLost += f.sent - f.received;
            }

            std::printf ("%-10s %8d median of %d: relay %.2f µs, floor %.2f µs per frame, %.2fx the floor (turns' median %.2fx); lost: relay %ld, floor %ld\n",
                         "", streams, runs, medianOf (relayCosts), medianOf (floorCosts), medianOf (relayCosts) / std::max (1e-9, medianOf (floorCosts)),
                         medianOf (ratios), relayLost, floorLost);
            std::fflush (stdout);
        }

        return 0;
    }

    testing_support::RedisServer redis;
    bench::RelayUnderTest alone;
    bench::RelayUnderTest senders (nullptr, redis.addressText()), receivers (nullptr, redis.addressText());

    for (const int streams : steps)
    {
        const auto one = run (oneNode (alone), streams, seconds);
        const auto two = run (twoNodes (senders, receivers), streams, seconds, redis.processId());
        print ("one node", one);
        print ("two nodes", two);
        std::printf ("%-10s %8d the Redis hop adds %.2f ms at p50 and %.2f ms at p99; %.2f µs of Redis CPU per frame\n", "", streams, two.p50 - one.p50,
                     two.p99 - one.p99, two.received > 0 ? two.redisCpu * 1.0e6 / (double) two.received : 0.0);
    }

    return 0;
}
