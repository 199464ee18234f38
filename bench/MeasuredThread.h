#pragma once

// A thread whose CPU time a bench reads directly: the server under test, or the floor beside it.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <thread>

namespace bench
{
inline double cpuSecondsOf (clockid_t clock)
{
    timespec t {};
    clock_gettime (clock, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
}

// Starts `body` on a thread named `name` (for a profiler's eyes); its CPU clock is in `clock`
// before this returns.
inline std::thread startMeasuredThread (const char* name, std::atomic<clockid_t>& clock, std::function<void()> body)
{
    std::atomic<bool> ready { false };
    std::thread thread ([&clock, &ready, name, body = std::move (body)]
    {
        clockid_t id;
        pthread_getcpuclockid (pthread_self(), &id);
        clock = id;
        pthread_setname_np (pthread_self(), name);
        ready = true;   // the last this thread touches of the caller's frame
        body();
    });

    while (! ready)
        std::this_thread::yield();

    return thread;
}

} // namespace bench
