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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using bench::Clock;
using bench::nowNs;

constexpr long long framePeriodNs = 10'666'667;   // 512 samples at 48 kHz

// A client's frame: FIN and the opcode, the length, and a zero mask key, so the payload goes
// as it is.
std::string clientFrame (std::uint8_t opcode, const std::string& payload)
{
    std::string out;
    out.push_back ((char) (0x80 | opcode));

    if (payload.size() < 126)
    {
        out.push_back ((char) (0x80 | payload.size()));
    }
    else if (payload.size() < 65536)
    {
        out.push_back ((char) (0x80 | 126));
        out.push_back ((char) (payload.size() >> 8));
        out.push_back ((char) (payload.size() & 0xff));
    }
    else
    {
        out.push_back ((char) (0x80 | 127));

        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back ((char) ((payload.size() >> shift) & 0xff));
    }

    out.append (4, '\0');
    return out + payload;
}

void sendAll (int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const auto n = ::send (fd, data, size, MSG_NOSIGNAL);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            throw std::runtime_error (std::string ("send: ") + std::strerror (errno));

        data += n;
        size -= (std::size_t) n;
    }
}

// Connects, upgrades and joins, all blocking; the socket is left non-blocking for a receiver.
int connectAndJoin (int port, const std::string& room, bool sender)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((std::uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (::connect (fd, (const sockaddr*) &address, sizeof (address)) != 0)
        throw std::runtime_error (std::string ("connect: ") + std::strerror (errno));

    const int on = 1;
    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));

    const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    sendAll (fd, upgrade.data(), upgrade.size());

    // The answer is read a byte at a time so that nothing after it is taken.
    std::string answer;

    while (answer.size() < 4 || answer.compare (answer.size() - 4, 4, "\r\n\r\n") != 0)
    {
        char c;

        if (::recv (fd, &c, 1, 0) != 1)
            throw std::runtime_error ("the upgrade was not answered");

        answer.push_back (c);
    }

    if (answer.rfind ("HTTP/1.1 101", 0) != 0)
        throw std::runtime_error ("upgrade refused: " + answer.substr (0, answer.find ('\r')));

    const auto join = clientFrame (0x1, R"({"type":"join","token":")" + room + R"(","role":")" + (sender ? "send" : "receive") + "\"}");
    sendAll (fd, join.data(), join.size());
    return fd;
}

struct Receiver
{
    int fd = -1;
    std::vector<char> buffer = std::vector<char> (256 * 1024);
    std::size_t filled = 0;
};

struct Result
{
    int streams = 0;
    long sent = 0, received = 0;
    double p50 = 0, p99 = 0, serverCpu = 0, generatorCpu = 0, seconds = 0;
};

// Takes every whole server frame out of the receiver's buffer; binary ones count, with their delay.
void drain (Receiver& r, Result& result, std::vector<double>& delays)
{
    std::size_t at = 0;

    for (;;)
    {
        const auto* b = reinterpret_cast<const std::uint8_t*> (r.buffer.data() + at);
        const auto available = r.filled - at;

        if (available < 2)
            break;

        std::size_t header = 2, length = b[1] & 0x7f;

        if (length == 126)
        {
            if (available < 4)
                break;

            header = 4;
            length = ((std::size_t) b[2] << 8) | b[3];
        }
        else if (length == 127)
        {
            if (available < 10)
                break;

            header = 10;
            length = 0;

            for (int i = 2; i < 10; ++i)
                length = (length << 8) | b[i];
        }

        if (available < header + length)
            break;

        if ((b[0] & 0x0f) == 0x2 && length >= tonvia::wire::headerSize + 8)
        {
            long long stamp;
            std::memcpy (&stamp, b + header + tonvia::wire::headerSize, sizeof (stamp));
            delays.push_back ((double) (nowNs() - stamp) / 1.0e6);
            ++result.received;
        }

        at += header + length;
    }

    std::memmove (r.buffer.data(), r.buffer.data() + at, r.filled - at);
    r.filled -= at;
}

void readReady (Receiver& r, Result& result, std::vector<double>& delays)
{
    for (;;)
    {
        const auto n = ::recv (r.fd, r.buffer.data() + r.filled, r.buffer.size() - r.filled, 0);

        if (n <= 0)
            return;

        r.filled += (std::size_t) n;
        drain (r, result, delays);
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
        receivers[(std::size_t) i].fd = connectAndJoin (relay.port(), room, false);
        senders.push_back (connectAndJoin (relay.port(), room, true));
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
    auto frame = clientFrame (0x2, payload);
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
            sendAll (senders[nextSender], frame.data(), frame.size());
            ++result.sent;
            due[nextSender] += framePeriodNs;
            nextSender = (nextSender + 1) % senders.size();
        }

        if (now >= end + 300'000'000)   // the last frames' time to arrive
            break;

        const auto wait = std::max (0LL, std::min (due[nextSender], end + 300'000'000) - nowNs());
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
