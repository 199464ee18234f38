#pragma once

// Process-wide settings tonvia-server makes once at start (and the benches that run its relay
// in a process of their own, so that they measure what it does).

#include <malloc.h>
#include <sys/resource.h>

namespace tonvia::server
{
// Buffers of large relay messages come from and go straight back to the system. Left to
// itself, glibc raises its mmap threshold after the first large free, and from then on keeps
// every freed megabyte-sized buffer in its heap: a burst of large messages from many members
// would stay resident for the life of the process.
inline void returnLargeBuffersToTheSystem() { mallopt (M_MMAP_THRESHOLD, 256 * 1024); }

// Every connection takes a descriptor: take all the system allows this process.
inline void useEveryDescriptorAllowed()
{
    if (rlimit files {}; getrlimit (RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max)
    {
        files.rlim_cur = files.rlim_max;
        setrlimit (RLIMIT_NOFILE, &files);
    }
}

} // namespace tonvia::server
