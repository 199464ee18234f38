// Closes a module while a detached thread of its is still running, as a host does when it
// closes a project or rescans plug-ins during an account request. The thread must find its
// code still mapped when it returns: a crash here is a thread returning into unloaded code.
//   tonvia_unload_check PATH-TO-PROBE-MODULE

#include <chrono>
#include <cstdio>
#include <thread>

#if defined(_WIN32)
# include <windows.h>

// The same steps through Windows' loader.
namespace
{
void* openModule (const char* path) { return LoadLibraryA (path); }
void* findSymbol (void* module, const char* name) { return reinterpret_cast<void*> (GetProcAddress (static_cast<HMODULE> (module), name)); }
void closeModule (void* module) { FreeLibrary (static_cast<HMODULE> (module)); }
const char* loaderError() { return "LoadLibrary failed"; }

// Whether the module is still loaded, without loading it or holding on to it.
bool stillLoaded (const char* path)
{
    HMODULE module = nullptr;
    return GetModuleHandleExA (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path, &module) != 0;
}
} // namespace
#else
# include <dlfcn.h>

namespace
{
void* openModule (const char* path) { return dlopen (path, RTLD_NOW | RTLD_LOCAL); }
void* findSymbol (void* module, const char* name) { return dlsym (module, name); }
void closeModule (void* module) { dlclose (module); }
const char* loaderError() { return dlerror(); }

bool stillLoaded (const char* path)
{
    void* module = dlopen (path, RTLD_NOW | RTLD_NOLOAD);

    if (module != nullptr)
        dlclose (module);

    return module != nullptr;
}
} // namespace
#endif

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: tonvia_unload_check MODULE\n");
        return 2;
    }

    void* module = openModule (argv[1]);

    if (module == nullptr)
    {
        std::fprintf (stderr, "cannot load %s: %s\n", argv[1], loaderError());
        return 1;
    }

    auto start = reinterpret_cast<int (*) (int)> (findSymbol (module, "tonvia_probe_start"));

    if (start == nullptr || start (300) != 1)
    {
        std::fprintf (stderr, "the probe did not start its work\n");
        return 1;
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (50));   // the work is under way
    closeModule (module);                                              // the host lets go

    // While the work runs, the module must still be there; the host cannot tell.
    if (! stillLoaded (argv[1]))
    {
        std::fprintf (stderr, "the module was unloaded while its thread was running\n");
        return 1;
    }

    // Let the work finish and its thread leave. Returning into unmapped code would kill us here.
    std::this_thread::sleep_for (std::chrono::milliseconds (700));

#if defined(_WIN32)
    // And once it has left, its hold on the module is gone: a host that loads it again gets a
    // fresh one. (glibc keeps a module closed during such a thread loaded until it is closed
    // again, so this is Windows' promise only.)
    if (stillLoaded (argv[1]))
    {
        std::fprintf (stderr, "the module stayed loaded after its thread had finished\n");
        return 1;
    }
#endif

    std::printf ("the thread finished with its module still mapped\n");
    return 0;
}
