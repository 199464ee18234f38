// What the relay spends per forwarded frame: 100, 300 and 1000 streams (sender-to-receiver
// pairs, each in a room of its own) of 48 kHz stereo 512-sample frames through one server on
// one I/O thread.
//
//   tonvia_bench_relay_cost [SECONDS] [STREAMS...]     default: 5 seconds; 100 300 1000
//
// The relay runs in this process on its own I/O thread, whose CPU clock is read. The load
// comes from a generator on another thread that costs as little as a client can: plain
// sockets, frames framed once by hand (masked with a zero key, as a client must), one send per
// frame, receivers read through epoll. Its own CPU time is printed beside the server's, so a
// run where the generator was the bottleneck shows it. Senders are spread evenly over the
// frame period, as unsynchronised musicians are. Every frame carries its send time: the delay
// is from the generator's send to its receive, through the relay.

#include "AudioFrame.h"
#include "Log.h"
#include "ProcessSetup.h"
#include "RelayUnderTest.h"
#include "StreamingPairs.h"
#include "support/RawWebSocket.h"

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
    double p50 = 0, p99 = 0, serverCpu = 0, generatorCpu = 0, seconds = 0;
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

Result run (bench::RelayUnderTest& relay, int streams, double seconds)
{
    Result result;
    result.streams = streams;

    std::vector<int> senders;
    std::vector<Receiver> receivers ((std::size_t) streams);
    const int epoll = ::epoll_create1 (0);

    for (int i = 0; i < streams; ++i)
    {
        const auto room = "cost-" + std::to_string (streams) + "-" + std::to_string (i);
        receivers[(std::size_t) i].fd = raw::connectAndJoin (relay.port(), room, false);
        senders.push_back (raw::connectAndJoin (relay.port(), room, true));
    }

    // Every member must be in before the clock starts: joins are answered on the I/O thread.
    for (int i = 0; i < streams; ++i)
        while (relay.get().memberCount ("cost-" + std::to_string (streams) + "-" + std::to_string (i)) < 2)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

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
    const double serverBefore = bench::cpuSecondsOf (relay.cpuClock());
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

    result.serverCpu = bench::cpuSecondsOf (relay.cpuClock()) - serverBefore;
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
    while (relay.get().connectionCount() > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));

    return result;
}
} // namespace

int main (int argc, char* argv[])
{
    tonvia::server::setLoggingEnabled (false);
    tonvia::server::returnLargeBuffersToTheSystem();
    tonvia::server::useEveryDescriptorAllowed();

    const double seconds = argc > 1 ? std::atof (argv[1]) : 5.0;
    std::vector<int> steps;

    for (int i = 2; i < argc; ++i)
        steps.push_back (std::atoi (argv[i]));

    if (steps.empty())
        steps = { 100, 300, 1000 };

    bench::RelayUnderTest relay;
    std::printf ("%8s %9s %9s %6s %8s %8s %14s %12s %15s\n", "streams", "sent", "received", "lost", "p50 ms", "p99 ms",
                 "µs per frame", "server CPU", "generator CPU");

    for (const int streams : steps)
    {
        const auto r = run (relay, streams, seconds);
        std::printf ("%8d %9ld %9ld %6ld %8.2f %8.2f %14.2f %11.1f%% %14.1f%%\n", r.streams, r.sent, r.received,
                     r.sent - r.received, r.p50, r.p99, r.received > 0 ? r.serverCpu * 1.0e6 / (double) r.received : 0.0,
                     100.0 * r.serverCpu / r.seconds, 100.0 * r.generatorCpu / r.seconds);
        std::fflush (stdout);
    }

    return 0;
}
