#pragma once

// Detached threads that may run on after everything that started them is gone, in a module a
// host can unload at any time.
//
// A host may unload the plug-in while such a thread still runs (closing a project, a plug-in
// rescan): the thread would then return into unmapped code. On Linux every thread started here first
// creates a thread_local guard defined in this module. The C runtime keeps a module mapped
// while any thread still has a thread_local destructor of that module pending, and runs that
// destructor only after the thread's function, and everything it owns, has returned. The
// guard's destructor is the last code of ours the thread runs, and it is where the count of
// running threads comes down, so a count of zero means no thread is left in our code. On
// Windows each thread holds a reference to the module instead (DetachedThreadWindows.cpp).

#include <functional>

namespace tonvia
{

struct DetachedThread
{
    // Starts `work` on a detached thread; false (and `work` never runs) when the system cannot
    // start a thread. Never throws.
    static bool launch (std::function<void()> work) noexcept;

    // Threads started here that have not yet finished with this module's code.
    static int running() noexcept;
};

} // namespace tonvia
