#pragma once

#include <string>
#include <vector>

namespace testing_support
{
// A private PostgreSQL for one test process: a fresh cluster in a temporary directory, listening
// on a free loopback port, stopped and removed when the object goes. When the process runs as
// root the server runs as the system's "postgres" user, since PostgreSQL refuses root.
class PostgresServer
{
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer (const PostgresServer&) = delete;
    PostgresServer& operator= (const PostgresServer&) = delete;

    // A new, empty database on this server, as the location the account store opens.
    std::string freshDatabase();

    // Stops the server (ending every connection), and starts it again on the same port.
    void stop();
    void start();

    int port() const { return portNumber; }

    // The process's one server, started on first use.
    static PostgresServer& shared();

private:
    std::string url (const std::string& database) const;
    void run (const std::vector<std::string>& command);

    std::string binaries, directory;
    int portNumber = 0;
    bool running = false;
    int databases = 0;
};

// The location of a fresh account database for a test: a PostgreSQL database on the shared
// server when TONVIA_TEST_STORE=postgresql, else a new SQLite file.
std::string freshAccountDatabase();
bool testsUsePostgres();

} // namespace testing_support
