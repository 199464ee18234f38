/*
 * Hands out message buffers by power-of-two size class, each holding its header and its bytes in
 * one allocation. Freed buffers wait in a free list per class, up to a byte budget. take reuses or
 * allocates a buffer; give runs when a SharedFrame drops the last reference, and it caches or
 * frees the buffer. The destructor frees what is cached.
 */
#include "relay/FramePool.h"

#include <algorithm>
#include <bit>
#include <new>

namespace tonvia::server
{
namespace
{
using detail::PooledBuffer;

void destroy (PooledBuffer* b) noexcept { ::operator delete (b); }
} // namespace

FramePool::FramePool (std::size_t cachedBytesPerClassIn, std::size_t largestPooledIn)
    : cachedBytesPerClass (cachedBytesPerClassIn), largestPooled (largestPooledIn)
{}

FramePool::~FramePool()
{
    for (auto& list : free)
        for (auto* b : list)
            destroy (b);
}

std::size_t FramePool::buffersCached() const noexcept
{
    std::size_t n = 0;

    for (const auto& list : free)
        n += list.size();

    return n;
}

PooledBuffer* FramePool::take (std::size_t size)
{
    // Size classes are powers of two, so a buffer fits every message of its class.
    const auto capacity = std::max (smallestClassBytes, std::bit_ceil (size));
    const auto sizeClass = (std::uint32_t) (std::countr_zero (capacity) - std::countr_zero (smallestClassBytes));
    PooledBuffer* b = nullptr;

    // A class past the last, above 8 MiB, has no free list, so such a buffer is always allocated
    // fresh.
    if (sizeClass < classCount && ! free[sizeClass].empty())
    {
        b = free[sizeClass].back();
        free[sizeClass].pop_back();
    }
    else
    {
        // One block holds the PooledBuffer header followed by capacity bytes, where bytes()
        // points.
        b = static_cast<PooledBuffer*> (::operator new (sizeof (PooledBuffer) + capacity));
        b->pool = this;
        b->sizeClass = sizeClass;
        b->capacity = capacity;
        ++allocations;
    }

    b->references = 1;
    b->size = size;
    inUse.store (inUse.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);   // one writer
    return b;
}

void FramePool::give (PooledBuffer* b) noexcept
{
    inUse.store (inUse.load (std::memory_order_relaxed) - 1, std::memory_order_relaxed);

    if (b->sizeClass < classCount && b->capacity <= largestPooled)
    {
        auto& list = free[b->sizeClass];

        // With a 4 MiB budget and 256 KiB buffers, sixteen stay cached and the seventeenth is
        // freed; a failed push_back frees the buffer too.
        if ((list.size() + 1) * b->capacity <= cachedBytesPerClass)
        {
            try
            {
                list.push_back (b);
                return;
            }
            catch (const std::bad_alloc&)
            {}
        }
    }

    destroy (b);
}

} // namespace tonvia::server
