// What a receiver hears after its link stalls for a second: one sender streams 512-sample
// stereo frames at 48 kHz straight to the relay; the receiver is behind a stalling proxy on
// loopback that stops the link for STALL_MS. The receiver plays like the plug-in does: one
// frame per period in arrival order, waiting when it has none, never skipping. Its added delay
// is how much later (send to play) it plays the frames of the last second than those of the
// second before the stall. Printed for the relay with its queues bounded by bytes alone
// (2 MiB, the kernel sizing the socket's buffer) and bounded by time, side by side.
//
//   tonvia_bench_stall_recovery [STALL_MS] [RECEIVE_BUFFER_BYTES]

#include "http/Log.h"
#include "Server.h"
#include "StallingProxy.h"
#include "StreamingPairs.h"

#include <cstdio>

namespace
{
using bench::Clock;

struct Recovery
{
    long sent = 0, received = 0;
    double beforeMs = 0, afterMs = 0;
};

Recovery run (tonvia::server::RelayLimits limits, std::chrono::milliseconds stall, int receiveWindow)
{
    tonvia::server::ServerOptions options;
    options.port = 0;
    options.relay = limits;
    tonvia::server::Server server (options);
    server.start();
    tonvia::tools::LinkBehaviour link;
    link.receiveBufferBytes = receiveWindow;
    tonvia::tools::StallingProxy proxy ("127.0.0.1", server.port(), link);

    boost::asio::io_context ioc;
    bench::StreamingResult result;
    result.keepArrivals = true;
    auto receiver = std::make_shared<bench::StreamingClient> (ioc, proxy.port(), "stall", false, result);
    auto sender = std::make_shared<bench::StreamingClient> (ioc, server.port(), "stall", true, result);
    bench::connectAll (ioc, { receiver });
    bench::connectAll (ioc, { sender });

    const auto lead = std::chrono::seconds (3), tail = std::chrono::seconds (4);
    const auto start = Clock::now() + std::chrono::milliseconds (300);
    const auto stallAt = start + lead;
    const auto end = stallAt + stall + tail;
    sender->startSending (start, end);

    boost::asio::steady_timer stallTimer (ioc);
    stallTimer.expires_at (stallAt);
    stallTimer.async_wait ([&] (boost::system::error_code ec)
    {
        if (! ec)
            proxy.stall (stall);
    });
    ioc.run_until (end + std::chrono::milliseconds (500));
    sender->stop();
    receiver->stop();
    ioc.run_for (std::chrono::milliseconds (100));
    server.stop();

    // Play in arrival order, one frame per period, waiting when there is none.
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds> (bench::framePeriod).count();
    const auto toNs = [] (Clock::time_point t) { return std::chrono::duration_cast<std::chrono::nanoseconds> (t.time_since_epoch()).count(); };
    std::vector<double> before, after;
    long long playedAt = 0;

    for (const auto& [sentNs, arrivedNs] : result.arrivals)
    {
        playedAt = std::max (arrivedNs, playedAt + period);
        const double latencyMs = (double) (playedAt - sentNs) / 1.0e6;

        if (sentNs >= toNs (stallAt - std::chrono::seconds (1)) && sentNs < toNs (stallAt))
            before.push_back (latencyMs);
        else if (sentNs >= toNs (end - std::chrono::seconds (1)))
            after.push_back (latencyMs);
    }

    return { result.sent, result.received, bench::quantileOf (before, 0.5), bench::quantileOf (after, 0.5) };
}
} // namespace

int main (int argc, char* argv[])
{
    const auto stall = std::chrono::milliseconds (argc > 1 ? std::atoi (argv[1]) : 1000);
    const int receiveWindow = argc > 2 ? std::atoi (argv[2]) : 64 * 1024;
    tonvia::server::setLoggingEnabled (false);

    tonvia::server::RelayLimits bytesOnly;
    bytesOnly.maxQueuedAudio = std::chrono::milliseconds (0);
    bytesOnly.receiverSendBufferBytes = 0;
    tonvia::server::RelayLimits timeBounded;

    const auto old = run (bytesOnly, stall, receiveWindow);
    const auto now = run (timeBounded, stall, receiveWindow);

    std::printf ("a %lld ms stall between relay and receiver, 512-sample stereo frames at 48 kHz, the link's receive\n"
                 "buffer %d bytes (what the receiver's side takes in while stalled; the kernel doubles it)\n\n",
                 (long long) stall.count(), receiveWindow);
    std::printf ("%-38s %18s %18s\n", "", "bounded by bytes", "bounded by time");
    std::printf ("%-38s %18ld %18ld\n", "frames sent", old.sent, now.sent);
    std::printf ("%-38s %18ld %18ld\n", "frames played", old.received, now.received);
    std::printf ("%-38s %18.1f %18.1f\n", "send-to-play ms, second before stall", old.beforeMs, now.beforeMs);
    std::printf ("%-38s %18.1f %18.1f\n", "send-to-play ms, last second", old.afterMs, now.afterMs);
    std::printf ("%-38s %18.1f %18.1f\n", "added delay ms", old.afterMs - old.beforeMs, now.afterMs - now.beforeMs);
    std::printf ("\n(time bound %lld ms, receiver send buffer %d bytes)\n", (long long) timeBounded.maxQueuedAudio.count(),
                 timeBounded.receiverSendBufferBytes);
    return 0;
}
