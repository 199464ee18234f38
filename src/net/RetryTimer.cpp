/*
 * Keeps at most one pending task and its due time under one mutex. A worker thread, made by the
 * first schedule(), waits on the condition variable until the due time and then runs the task.
 * schedule() and cancel() only change that slot and notify. The destructor sets stopping, drops
 * the task and joins the worker.
 */
#include "RetryTimer.h"

#include <algorithm>
#include <cmath>

namespace tonvia
{

RetryTimer::~RetryTimer()
{
    {
        const std::lock_guard guard (lock);
        stopping = true;
        pending = nullptr;
    }

    changed.notify_all();

    if (thread.joinable())
        thread.join();
}

void RetryTimer::schedule (std::chrono::milliseconds delay, std::function<void()> task)
{
    {
        const std::lock_guard guard (lock);

        if (stopping)
            return;

        due = Clock::now() + delay;
        pending = std::move (task);

        if (! thread.joinable())
            thread = std::thread ([this] { run(); });
    }

    changed.notify_all();
}

void RetryTimer::cancel()
{
    {
        const std::lock_guard guard (lock);
        due.reset();
        pending = nullptr;
    }

    changed.notify_all();
}

void RetryTimer::run()
{
    std::unique_lock guard (lock);

    while (! stopping)
    {
        if (! due)
        {
            changed.wait (guard);
            continue;
        }

        // A notify returns no_timeout for any change, so the loop reads due again. A due that was
        // moved later or reset is caught by the two tests after it.
        if (changed.wait_until (guard, *due) == std::cv_status::no_timeout || ! due || Clock::now() < *due)
            continue;   // woken early, rescheduled or cancelled: look again

        auto task = std::move (pending);
        pending = nullptr;
        due.reset();

        if (task)
        {
            // The task runs unlocked, so it can call schedule() or cancel() itself without
            // deadlock.
            guard.unlock();
            task();
            guard.lock();
        }
    }
}

std::chrono::milliseconds RetryTimer::backoff (int attempt, double random01) noexcept
{
    // Attempt 3 gives 500·2³ = 4000 ms, and random01 0.5 gives spread 1.0, so 4000 ms. Attempt 5
    // gives 16000, capped to 10000 before the spread and again after it.
    const double base = std::min (10000.0, 500.0 * std::pow (2.0, std::clamp (attempt, 0, 10)));
    const double spread = 0.8 + 0.4 * std::clamp (random01, 0.0, 1.0);
    return std::chrono::milliseconds ((long) std::min (10000.0, base * spread));
}

} // namespace tonvia
