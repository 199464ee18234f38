#pragma once

// Buffers for the messages the relay writes, recycled rather than allocated per message. A
// message is built once (its WebSocket header and payload side by side, ready for the socket)
// and shared by reference between the queues of every receiver it goes to; the last reference
// gone, its buffer goes back to the pool. Everything here belongs to the server's one I/O
// thread: the counts are not atomic.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tonvia::server
{
class FramePool;

namespace detail
{
struct PooledBuffer
{
    FramePool* pool;
    std::uint32_t references;
    std::uint32_t sizeClass;
    std::size_t size;
    std::size_t capacity;

    char* bytes() noexcept { return reinterpret_cast<char*> (this + 1); }
};
} // namespace detail

// One reference to a pooled message.
class SharedFrame
{
public:
    SharedFrame() noexcept = default;
    SharedFrame (const SharedFrame& other) noexcept : buffer (other.buffer)
    {
        if (buffer != nullptr)
            ++buffer->references;
    }
    SharedFrame (SharedFrame&& other) noexcept : buffer (std::exchange (other.buffer, nullptr)) {}
    SharedFrame& operator= (SharedFrame other) noexcept
    {
        std::swap (buffer, other.buffer);
        return *this;
    }
    ~SharedFrame() { release(); }

    explicit operator bool() const noexcept { return buffer != nullptr; }
    const char* data() const noexcept { return buffer->bytes(); }
    std::size_t size() const noexcept { return buffer->size; }
    std::string_view view() const noexcept { return { data(), size() }; }

private:
    friend class FramePool;
    explicit SharedFrame (detail::PooledBuffer* b) noexcept : buffer (b) {}
    void release() noexcept;

    detail::PooledBuffer* buffer = nullptr;
};

class FramePool
{
public:
    // At most this much stays cached for reuse in each size class; buffers larger than
    // `largestPooled` always go straight back to the system.
    explicit FramePool (std::size_t cachedBytesPerClass = 4 * 1024 * 1024, std::size_t largestPooled = 256 * 1024);
    ~FramePool();

    FramePool (const FramePool&) = delete;
    FramePool& operator= (const FramePool&) = delete;

    // A message of `size` bytes, written by `fill (char* destination)`.
    template <typename Fill>
    SharedFrame make (std::size_t size, Fill&& fill)
    {
        auto* b = take (size);
        fill (b->bytes());
        return SharedFrame (b);
    }

    // Readable from any thread (tests, metrics); only the I/O thread changes it.
    std::size_t buffersInUse() const noexcept { return inUse.load (std::memory_order_relaxed); }
    std::size_t buffersCached() const noexcept;
    std::uint64_t systemAllocations() const noexcept { return allocations; }

private:
    friend class SharedFrame;
    static constexpr std::size_t smallestClassBytes = 256;
    static constexpr std::size_t classCount = 16;   // 256 B to 8 MiB; larger ones are never cached

    detail::PooledBuffer* take (std::size_t size);
    void give (detail::PooledBuffer* b) noexcept;

    std::size_t cachedBytesPerClass, largestPooled;
    std::array<std::vector<detail::PooledBuffer*>, classCount> free;
    std::atomic<std::size_t> inUse { 0 };
    std::uint64_t allocations = 0;
};

inline void SharedFrame::release() noexcept
{
    if (buffer != nullptr && --buffer->references == 0)
        buffer->pool->give (buffer);

    buffer = nullptr;
}

} // namespace tonvia::server
