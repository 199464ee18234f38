#include "DetachedThread.h"

#include <windows.h>

#include <openssl/crypto.h>

#include <atomic>
#include <memory>

// Windows keeps a DLL loaded while anyone holds a reference to it, so each thread takes one
// before it starts and gives it back with FreeLibraryAndExitThread: that call lives in kernel32,
// so the thread never returns into this DLL after its last reference is gone. (The runtime's
// thread_local destructors cannot be the guard here as on Linux: with the runtime linked into
// the plug-in, the code that would let go of the module is inside the module.)

namespace tonvia
{
namespace
{
std::atomic<int> threadsRunning { 0 };

struct Start
{
    std::function<void()> work;
    HMODULE module = nullptr;
};

DWORD WINAPI runDetached (LPVOID raw)
{
    HMODULE module = nullptr;

    {
        std::unique_ptr<Start> start (static_cast<Start*> (raw));
        module = start->module;

        try
        {
            start->work();
        }
        catch (...)
        {
            // A worker's failure stays on its thread; there is no one to hand it to.
        }
    }   // what the work held is released here, while the module is still ours

    OPENSSL_thread_stop();   // OpenSSL's per-thread state, which this module's copy owns
    threadsRunning.fetch_sub (1, std::memory_order_acq_rel);
    FreeLibraryAndExitThread (module, 0);
}
} // namespace

bool DetachedThread::launch (std::function<void()> work) noexcept
{
    HMODULE module = nullptr;

    if (! GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR> (&threadsRunning), &module))
        return false;

    std::unique_ptr<Start> start;

    try
    {
        start = std::make_unique<Start> (Start { std::move (work), module });
    }
    catch (const std::bad_alloc&)
    {
        FreeLibrary (module);
        return false;
    }

    threadsRunning.fetch_add (1, std::memory_order_acq_rel);
    HANDLE thread = CreateThread (nullptr, 0, runDetached, start.get(), 0, nullptr);

    if (thread == nullptr)
    {
        threadsRunning.fetch_sub (1, std::memory_order_acq_rel);
        FreeLibrary (module);
        return false;
    }

    start.release();   // the thread owns it now
    CloseHandle (thread);
    return true;
}

int DetachedThread::running() noexcept { return threadsRunning.load (std::memory_order_acquire); }

} // namespace tonvia
