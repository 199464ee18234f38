#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace tonvia::server
{
// A few threads that run posted work, optionally at a lower scheduling priority than the rest
// of the process: on a machine with two cores, a burst of password hashes at normal priority
// takes the CPU from the relay's I/O thread and every room's audio arrives late.
class WorkerThreads
{
public:
    WorkerThreads (int threads, int niceness);
    ~WorkerThreads();

    // Runs `work` on a worker, unless `maxWaiting` pieces of work are already waiting or
    // running, or the workers have been joined: then nothing is queued and the answer is false.
    bool tryPost (std::function<void()> work, int maxWaiting);
    void post (std::function<void()> work);

    boost::asio::io_context::executor_type executor() noexcept { return ioc.get_executor(); }

    // Finishes the work already posted and joins the threads.
    void join();

private:
    boost::asio::io_context ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;
    std::vector<std::thread> threads;
    std::atomic<int> waiting { 0 };
    std::atomic<bool> joined { false };
};

} // namespace tonvia::server
