#pragma once

#include "accounts/AccountService.h"
#include "accounts/AccountStore.h"
#include "http/Log.h"
#include "Server.h"
#include "support/PostgresServer.h"

#include <memory>
#include <string>

namespace testing_support
{
// The whole tonvia-server (accounts and relay) in-process on an ephemeral loopback port, with
// a fresh database (a SQLite file, or PostgreSQL when TONVIA_TEST_STORE=postgresql) that a
// second instance can open again.
class AccountTestServer
{
public:
    // `options` gives the server's settings beyond the account service's and the port.
    explicit AccountTestServer (std::string databaseIn = {}, tonvia::server::AccountLimits limits = {},
                                std::chrono::milliseconds roomRenewalInterval = std::chrono::minutes (10), tonvia::server::ServerOptions options = {})
        : database (databaseIn.empty() ? freshDatabase() : std::move (databaseIn)), store (std::make_unique<tonvia::server::AccountStore> (database)),
          accounts (std::make_unique<tonvia::server::AccountService> (*store, limits))
    {
        tonvia::server::setLoggingEnabled (false);
        options.listenAddress = "127.0.0.1";
        options.port = 0;
        tonvia::server::serveAccounts (options, *accounts);
        options.roomRenewalInterval = roomRenewalInterval;
        server = std::make_unique<tonvia::server::Server> (options);
        server->start();
    }

    ~AccountTestServer()
    {
        server->stop();
        accounts->stop();
    }

    std::string httpUrl() const { return "http://127.0.0.1:" + std::to_string (server->port()); }
    std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string (server->port()); }
    int port() const { return server->port(); }

    static std::string freshDatabase() { return freshAccountDatabase(); }

    std::string database;
    std::unique_ptr<tonvia::server::AccountStore> store;
    std::unique_ptr<tonvia::server::AccountService> accounts;
    std::unique_ptr<tonvia::server::Server> server;
};
} // namespace testing_support
