/*
 * Runs posted work on a fixed set of threads that share one io_context, which the work guard keeps
 * running until join. tryPost counts each piece of work from posting until it finishes, so
 * maxWaiting bounds queued and running work together; post is tryPost with no real bound.
 */
#include "http/WorkerThreads.h"

#include "http/Log.h"

#include <boost/asio/post.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace tonvia::server
{
WorkerThreads::WorkerThreads (int count, int niceness)
{
    keepRunning.emplace (ioc.get_executor());

    for (int i = 0; i < count; ++i)
        threads.emplace_back ([this, niceness]
        {
            // On Linux a thread's nice value is its own: this lowers only the worker.
            if (niceness != 0 && setpriority (PRIO_PROCESS, (id_t) gettid(), niceness) != 0)
                logLine (std::string ("worker priority unchanged: ") + std::strerror (errno));

            ioc.run();
        });
}

WorkerThreads::~WorkerThreads() { join(); }

bool WorkerThreads::tryPost (std::function<void()> work, int maxWaiting)
{
    if (joined)
        return false;   // nobody would run it

    // The slot is reserved before the check, so concurrent callers cannot both take the last one.
    // With maxWaiting 4 and 4 counted, fetch_add returns 4, and the count goes to 5 and back to 4.
    if (waiting.fetch_add (1) >= maxWaiting)
    {
        --waiting;
        return false;
    }

    boost::asio::post (ioc, [this, work = std::move (work)]
    {
        work();
        --waiting;
    });
    return true;
}

void WorkerThreads::post (std::function<void()> work) { tryPost (std::move (work), std::numeric_limits<int>::max()); }

void WorkerThreads::join()
{
    joined = true;
    // Without the guard, run() returns once the queue is empty; while it is held, join would wait
    // forever.
    keepRunning.reset();

    for (auto& t : threads)
        if (t.joinable())
            t.join();
}

} // namespace tonvia::server
