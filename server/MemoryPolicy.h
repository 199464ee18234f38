#pragma once

#include <malloc.h>

namespace tonvia::server
{
// Buffers of large relay messages come from and go straight back to the system. Left to
// itself, glibc raises its mmap threshold after the first large free, and from then on keeps
// every freed megabyte-sized buffer in its heap: a burst of large messages from many members
// would stay resident for the life of the process.
inline void returnLargeBuffersToTheSystem()
{
    mallopt (M_MMAP_THRESHOLD, 256 * 1024);
}

} // namespace tonvia::server
