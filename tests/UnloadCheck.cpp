// Closes a module while a detached thread of its is still running, as a host does when it
// closes a project or rescans plug-ins during an account request. The thread must find its
// code still mapped when it returns: a crash here is a thread returning into unloaded code.
//   tonvia_unload_check PATH-TO-PROBE-MODULE

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: tonvia_unload_check MODULE\n");
        return 2;
    }

    void* module = dlopen (argv[1], RTLD_NOW | RTLD_LOCAL);

    if (module == nullptr)
    {
        std::fprintf (stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }

    auto start = reinterpret_cast<int (*) (int)> (dlsym (module, "tonvia_probe_start"));

    if (start == nullptr || start (300) != 1)
    {
        std::fprintf (stderr, "the probe did not start its work\n");
        return 1;
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (50));   // the work is under way
    dlclose (module);                                                  // the host lets go

    // While the work runs, the module must still be there; the host cannot tell.
    void* stillThere = dlopen (argv[1], RTLD_NOW | RTLD_NOLOAD);

    if (stillThere == nullptr)
    {
        std::fprintf (stderr, "the module was unloaded while its thread was running\n");
        return 1;
    }

    dlclose (stillThere);

    // Let the work finish and its thread leave. Returning into unmapped code would kill us here.
    std::this_thread::sleep_for (std::chrono::milliseconds (700));
    std::printf ("the thread finished with its module still mapped\n");
    return 0;
}
