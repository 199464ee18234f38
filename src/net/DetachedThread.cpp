#include "DetachedThread.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace tonvia
{
namespace
{
std::atomic<int> threadsRunning { 0 };

// Lives in the thread's storage from its first step; its destructor runs after the thread's
// function has returned and keeps this module mapped until then.
struct ModuleGuard
{
    bool armed = false;

    ~ModuleGuard()
    {
        if (armed)
            threadsRunning.fetch_sub (1, std::memory_order_acq_rel);
    }
};

thread_local ModuleGuard moduleGuard;
} // namespace

bool DetachedThread::launch (std::function<void()> work) noexcept
{
    threadsRunning.fetch_add (1, std::memory_order_acq_rel);

    try
    {
        std::thread ([work = std::move (work)]() mutable
        {
            moduleGuard.armed = true;   // from here on the count comes down only at thread exit

            try
            {
                work();
            }
            catch (...)
            {
                // A worker's failure stays on its thread; there is no one to hand it to.
            }

            work = nullptr;   // release what the work held while the guard still protects us
        }).detach();

        return true;
    }
    catch (const std::system_error&)
    {}
    catch (const std::bad_alloc&)
    {}

    threadsRunning.fetch_sub (1, std::memory_order_acq_rel);
    return false;
}

int DetachedThread::running() noexcept { return threadsRunning.load (std::memory_order_acquire); }

} // namespace tonvia
