#pragma once

// Runs one task at a time, a while from now, on a thread of its own: what brings a lost
// connection back. Scheduling replaces a task still waiting; cancel() drops it without waiting
// for one that already runs (which may need a lock its caller holds), so the task itself must
// check that it is still wanted. The thread starts with the first task and is joined on
// destruction.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tonvia
{

class RetryTimer
{
public:
    using Clock = std::chrono::steady_clock;

    RetryTimer() = default;
    ~RetryTimer();

    RetryTimer (const RetryTimer&) = delete;
    RetryTimer& operator= (const RetryTimer&) = delete;

    void schedule (std::chrono::milliseconds delay, std::function<void()> task);
    void cancel();

    // How long to wait before retry `attempt` (0 for the first): 0.5 s, doubling up to 10 s,
    // each spread by +-20 % with `random01` (0 to 1) so that clients that lost one server do not
    // all come back at the same moment.
    static std::chrono::milliseconds backoff (int attempt, double random01) noexcept;

private:
    void run();

    std::mutex lock;
    std::condition_variable changed;
    std::optional<Clock::time_point> due;
    std::function<void()> pending;
    bool stopping = false;
    std::thread thread;
};

} // namespace tonvia
