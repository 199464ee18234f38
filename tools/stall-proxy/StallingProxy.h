#pragma once

// A TCP proxy on loopback that misbehaves like a real link on demand: a fixed delay with
// jitter, a bandwidth cap, a stall (nothing moves either way for a while, so the sender's
// buffers fill as they would behind a Wi-Fi hiccup), and a reset. For tests and benchmarks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tonvia::tools
{
struct LinkBehaviour
{
    std::chrono::milliseconds delay { 0 };    // added to every chunk, each way
    std::chrono::milliseconds jitter { 0 };   // a random extra delay up to this, order kept
    std::uint64_t bytesPerSecond = 0;         // each way; 0 is no cap
    int receiveBufferBytes = 64 * 1024;       // what the proxy's side of the link takes in while stalled
};

class StallingProxy
{
public:
    // Listens on 127.0.0.1 on a free port and forwards each connection to the target.
    StallingProxy (std::string targetHost, std::uint16_t targetPort, LinkBehaviour behaviour = {});
    ~StallingProxy();

    std::uint16_t port() const noexcept;

    // Nothing moves on any connection, either way, for this long from now.
    void stall (std::chrono::milliseconds duration);

    // Resets every open connection (both sides see a reset, not a close).
    void resetAll();

    std::size_t connectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace tonvia::tools
