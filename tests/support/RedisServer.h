/*
 * Runs a private redis-server as a child process, with its files under a temporary folder made for
 * this object. The port is chosen once in the constructor, so stop() followed by start() brings
 * the server back at the same address(). start() returns only once the server answers. The
 * destructor stops it and deletes the folder.
 */
#pragma once

#include "cluster/RedisConnection.h"
#include "support/ChildProcess.h"
#include "support/Loopback.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support
{
// A private Redis for one test: Debian's redis-server on a free loopback port, nothing saved to
// disk, stopped when the object goes. stop() and start() take it away and bring it back on the
// same port.
class RedisServer
{
public:
    // The process id and a process-wide counter both go into the folder name, so two servers in
    // one process get separate folders: pid 4321 gives tonvia-redis-4321-1, then
    // tonvia-redis-4321-2.
    RedisServer() : directory (std::filesystem::temp_directory_path() / ("tonvia-redis-" + std::to_string (::getpid()) + "-" + std::to_string (++count())))
    {
        std::filesystem::create_directories (directory);
        // Picked only here and not in start(), so a restarted server keeps the port that tests
        // already hold.
        portNumber = unusedLoopbackPort();
        start();
    }

    ~RedisServer()
    {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all (directory, ignored);
    }

    void start()
    {
        // An empty --save and --appendonly no keep Redis from writing any data to disk; its log
        // goes into the same folder.
        process = std::make_unique<ChildProcess> (std::vector<std::string> { "/usr/bin/redis-server", "--port", std::to_string (portNumber), "--bind",
                                                                             "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", directory.string(),
                                                                             "--logfile", (directory / "redis.log").string() },
                                                  (directory / "stderr.log").string());

        // Each attempt waits up to 500 ms for a reply and then sleeps 50 ms. Attempts 0 to 100
        // make 101 tries, and the last error seen is thrown.
        for (int attempt = 0;; ++attempt)
        {
            try
            {
                tonvia::server::checkRedisReachable (address(), std::chrono::milliseconds (500));
                return;
            }
            catch (const std::exception& e)
            {
                if (attempt >= 100)
                    throw std::runtime_error (std::string ("redis-server did not start: ") + e.what());

                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
        }
    }

    // Dropping the ChildProcess is the only thing stop() does; processId() then returns -1.
    void stop() { process.reset(); }

    tonvia::server::RedisAddress address() const { return { "127.0.0.1", portNumber }; }
    std::string addressText() const { return address().text(); }
    pid_t processId() const { return process != nullptr ? process->processId() : -1; }

private:
    // A function-local static, shared by every instance, that starts at zero on first use.
    static int& count()
    {
        static int n = 0;
        return n;
    }

    std::filesystem::path directory;
    int portNumber = 0;
    std::unique_ptr<ChildProcess> process;
};
} // namespace testing_support
