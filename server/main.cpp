// tonvia-server: the account service and the relay, on one port.

#include "accounts/AccountService.h"
#include "accounts/AccountStore.h"
#include "http/Log.h"
#include "ProcessSetup.h"
#include "Server.h"

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <string>

namespace
{
// Puts ", " between items and nothing before the first: {"a:1", "b:2"} gives "a:1, b:2"; an empty
// list gives an empty string.
std::string joined (const std::vector<std::string>& items)
{
    std::string text;

    for (const auto& item : items)
        text += (text.empty() ? "" : ", ") + item;

    return text;
}

// Writes the options to standard error. The 2 it returns is the exit status for a bad command
// line; for --help, main discards it and returns 0.
int usage()
{
    std::cerr
        << "usage: tonvia-server [--listen ADDRESS] [--port PORT] [--db FILE|URL] [--tls-cert FILE --tls-key FILE] [--trusted-proxy ADDRESS] [--redis HOST:PORT]\n"
           "  --listen ADDRESS   address to listen on (default 127.0.0.1)\n"
           "  --port PORT        port (default 80); 0 picks a free port and prints it\n"
           "  --db FILE|URL      the account database: a SQLite file (default tonvia.db), or\n"
           "                     postgresql://USER@HOST:PORT/NAME for a database several servers share\n"
           "  --tls-cert FILE    certificate chain (PEM): serve HTTPS and WSS only; SIGHUP reads it again\n"
           "  --tls-key FILE     the certificate's private key (PEM)\n"
           "  --trusted-proxy ADDRESS   a reverse proxy in front: its X-Forwarded-For names the client\n"
           "  --metrics-from ADDRESS    may read /metrics besides loopback (may be repeated)\n"
           "  --redis HOST:PORT  several servers behind one load balancer: rooms meet across them over this Redis;\n"
           "                     repeated, each room uses one of the instances (every server names the same ones)\n";
    return 2;
}

bool isLoopback (const std::string& address)
{
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address (address, ec);
    return ! ec && parsed.is_loopback();
}
} // namespace

int main (int argc, char** argv)
{
    tonvia::server::ServerOptions options;
    std::string databasePath = "tonvia.db";
    std::string certificateFile, keyFile;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];

        if (arg == "--help" || arg == "-h")
            return usage(), 0;

        // Every option other than --help takes a value, so an option given last with no value is a
        // usage error.
        if (i + 1 >= argc)
            return usage();

        // Advancing i here uses up the value, so the loop's own ++i moves on to the next option.
        const std::string value = argv[++i];

        if (arg == "--listen")
        {
            options.listenAddress = value;
        }
        else if (arg == "--port")
        {
            char* end = nullptr;
            const auto port = std::strtol (value.c_str(), &end, 10);

            // Refuses an empty value, trailing characters ("80x" stops at 'x') and anything
            // outside 0 to 65535 ("-1", "70000"). Port 0 passes and later means a free port,
            // printed once the server is built.
            if (end == value.c_str() || *end != '\0' || port < 0 || port > 65535)
                return usage();

            options.port = (std::uint16_t) port;
        }
        else if (arg == "--db")
        {
            databasePath = value;
        }
        else if (arg == "--redis")
        {
            tonvia::server::RedisAddress address;

            if (! tonvia::server::RedisAddress::parse (value, address))
            {
                std::cerr << "tonvia-server: --redis wants HOST:PORT, not " << value << "\n";
                return 2;
            }

            // Repeats are found by comparing the parsed address's text, the same form that is
            // stored, not the value as typed.
            if (std::find (options.redisAddresses.begin(), options.redisAddresses.end(), address.text()) != options.redisAddresses.end())
            {
                std::cerr << "tonvia-server: --redis " << value << " is given twice\n";
                return 2;
            }

            options.redisAddresses.push_back (address.text());
        }
        else if (arg == "--tls-cert")
        {
            certificateFile = value;
        }
        else if (arg == "--tls-key")
        {
            keyFile = value;
        }
        else if (arg == "--trusted-proxy" || arg == "--metrics-from")
        {
            boost::system::error_code ec;
            // What is stored is the parsed address written out again, not the text as given.
            const auto address = boost::asio::ip::make_address (value, ec);

            if (ec)
            {
                std::cerr << "tonvia-server: " << arg << " takes an IP address, not " << value << "\n";
                return usage();
            }

            (arg == "--trusted-proxy" ? options.trustedProxy : options.metricsAllowedFrom.emplace_back()) = address.to_string();
        }
        else
        {
            return usage();
        }
    }

    // Giving only one of the two is refused; giving both or neither passes.
    if (certificateFile.empty() != keyFile.empty())
    {
        std::cerr << "tonvia-server: --tls-cert and --tls-key go together\n";
        return usage();
    }

    // The server derives its connection limit from the descriptors it may use.
    tonvia::server::returnLargeBuffersToTheSystem();
    tonvia::server::useEveryDescriptorAllowed();

    try
    {
        // ServerCertificate throws on unreadable or mismatched files; the catch below turns that
        // into exit status 1 before anything listens.
        if (! certificateFile.empty())
            options.tls = std::make_shared<tonvia::server::ServerCertificate> (certificateFile, keyFile);
        else if (! isLoopback (options.listenAddress))
            std::cerr << "tonvia-server: warning: no TLS certificate (--tls-cert, --tls-key): passwords, tokens and audio "
                         "cross the network in clear text. Use TLS here or in a proxy in front of this server.\n";

        // Declared before the server, so both are destroyed after it, in reverse order of
        // construction.
        tonvia::server::AccountStore store (databasePath);
        tonvia::server::AccountService accounts (store);
        tonvia::server::serveAccounts (options, accounts);

        tonvia::server::Server server (options);
        server.handleSignals();

        // Only for port 0, the chosen port is written alone on its own line of standard output.
        if (options.port == 0)
            std::cout << server.port() << std::endl;

        tonvia::server::logLine ("listening on " + options.listenAddress + ":" + std::to_string (server.port())
                                 + (options.tls != nullptr ? " (TLS)" : " (clear text)") + ", at most " + std::to_string (server.connectionLimit())
                                 + " connections");
        tonvia::server::logLine (
            std::string ("accounts in ") + (tonvia::server::isPostgresLocation (databasePath) ? "PostgreSQL" : "SQLite file " + databasePath)
            + (options.redisAddresses.empty() ? "; rooms on this node only" : "; rooms across nodes over Redis at " + joined (options.redisAddresses)));
        // run() returns only when the server stops; accounts.stop() then runs while the store and
        // the accounts still exist.
        server.run();
        accounts.stop();
        tonvia::server::logLine ("stopped");
        return 0;
    }
    catch (const std::exception& e)
    {
        // Any exception from setup or from running ends here with status 1, apart from the 2 used
        // for command-line errors.
        std::cerr << "tonvia-server: " << e.what() << "\n";
        return 1;
    }
}
