// A small module for the unload check: it starts detached work through the plug-in's
// DetachedThread and can be closed while that work still runs, as a host closes a plug-in.

#include "DetachedThread.h"

#include <atomic>
#include <chrono>
#include <thread>

#if defined(_WIN32)
# define TONVIA_PROBE_EXPORT extern "C" __declspec (dllexport)
#else
# define TONVIA_PROBE_EXPORT extern "C" __attribute__ ((visibility ("default")))
#endif

namespace
{
std::atomic<int> finished { 0 };
}

TONVIA_PROBE_EXPORT int tonvia_probe_start (int milliseconds)
{
    return tonvia::DetachedThread::launch (
               [milliseconds]
    {
        // This module's code and data are in use for the whole wait and on the way out.
        std::this_thread::sleep_for (std::chrono::milliseconds (milliseconds));
        finished.fetch_add (1);
    })
        ? 1
        : 0;
}

TONVIA_PROBE_EXPORT int tonvia_probe_running() { return tonvia::DetachedThread::running(); }
