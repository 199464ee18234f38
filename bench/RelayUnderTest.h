#pragma once

// The relay's server on an I/O thread of its own, whose CPU time a bench reads directly.

#include "MeasuredThread.h"
#include "Server.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace bench
{
class RelayUnderTest
{
public:
    // With `redisAddress`, a node whose rooms meet the other nodes' over that Redis.
    explicit RelayUnderTest (std::shared_ptr<tonvia::server::ServerCertificate> tls = nullptr, std::string redisAddress = {})
        : server ([&]
    {
        tonvia::server::ServerOptions options;
        options.port = 0;
        options.maxConnectionsPerAddress = 1u << 20;   // every client comes from 127.0.0.1
        options.tls = std::move (tls);
        if (! redisAddress.empty())
            options.redisAddresses = { std::move (redisAddress) };
        return options;
    }())
    {
        io = startMeasuredThread ("relay", clock, [this] { server.run(); });
    }

    ~RelayUnderTest()
    {
        server.shutdown();
        io.join();
    }

    int port() const { return server.port(); }
    tonvia::server::Server& get() { return server; }
    clockid_t cpuClock() const { return clock.load(); }

private:
    tonvia::server::Server server;
    std::atomic<clockid_t> clock { 0 };
    std::thread io;
};

} // namespace bench
