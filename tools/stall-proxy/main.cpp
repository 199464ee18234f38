// tonvia-stall-proxy: a misbehaving link on loopback, for trying the plug-in and the server by
// hand. Forwards a local port to a target and stalls, caps or resets on a schedule.
//
//   tonvia-stall-proxy --to PORT [--delay MS] [--jitter MS] [--rate BYTES_PER_S]
//                      [--stall-every MS --stall MS] [--reset-after MS]

#include "StallingProxy.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{
// Set only from signal handlers; volatile sig_atomic_t is the type such handlers may write.
volatile std::sig_atomic_t stopRequested = 0;

int usage()
{
    std::fprintf (stderr,
                  "usage: tonvia-stall-proxy --to PORT [--delay MS] [--jitter MS] [--rate BYTES_PER_S]\n"
                  "                          [--stall-every MS --stall MS] [--reset-after MS]\n"
                  "Listens on a free port of 127.0.0.1 (printed) and forwards to 127.0.0.1:PORT.\n");
    return 2;
}
} // namespace

int main (int argc, char** argv)
{
    long target = 0, stallEvery = 0, stallFor = 0, resetAfter = 0;
    tonvia::tools::LinkBehaviour behaviour;

    // Options come in pairs. A trailing option without a value is skipped here, and the argc check
    // below rejects it.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        char* end = nullptr;
        const long value = std::strtol (argv[i + 1], &end, 10);

        // The whole value must parse as a number, and negatives are refused.
        if (*end != '\0' || value < 0)
            return usage();

        if (option == "--to")
            target = value;
        else if (option == "--delay")
            behaviour.delay = std::chrono::milliseconds (value);
        else if (option == "--jitter")
            behaviour.jitter = std::chrono::milliseconds (value);
        else if (option == "--rate")
            behaviour.bytesPerSecond = (std::uint64_t) value;
        else if (option == "--stall-every")
            stallEvery = value;
        else if (option == "--stall")
            stallFor = value;
        else if (option == "--reset-after")
            resetAfter = value;
        else
            return usage();
    }

    // --to is required and must be a port from 1 to 65535. --stall-every and --stall must both be
    // positive or both absent.
    if (argc % 2 == 0 || target <= 0 || target > 65535 || (stallEvery > 0) != (stallFor > 0))
        return usage();

    std::signal (SIGINT, [] (int) { stopRequested = 1; });
    std::signal (SIGTERM, [] (int) { stopRequested = 1; });

    tonvia::tools::StallingProxy proxy ("127.0.0.1", (std::uint16_t) target, behaviour);
    // Only the port goes to stdout, flushed at once so a script reading it need not wait. Logs go
    // to stderr.
    std::printf ("%u\n", (unsigned) proxy.port());
    std::fflush (stdout);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto nextStall = start + std::chrono::milliseconds (stallEvery);
    bool reset = false;

    while (! stopRequested)
    {
        // Polling every 10 ms means a scheduled stall or reset can start up to that much late.
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        const auto now = Clock::now();

        if (stallEvery > 0 && now >= nextStall)
        {
            proxy.stall (std::chrono::milliseconds (stallFor));
            std::fprintf (stderr, "stall %ld ms\n", stallFor);
            // The next stall is stepped from the schedule, not from now, so the timing does not
            // drift. A stall longer than the interval is simply renewed.
            nextStall += std::chrono::milliseconds (stallEvery);
        }

        if (resetAfter > 0 && ! reset && now >= start + std::chrono::milliseconds (resetAfter))
        {
            proxy.resetAll();
            std::fprintf (stderr, "reset\n");
            reset = true;
        }
    }

    // Returning destroys the proxy, which stops its io thread.
    return 0;
}
