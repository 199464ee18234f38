#pragma once

#include "http/Log.h"
#include "Server.h"
#include "support/TestCertificates.h"

#include <string>

namespace testing_support
{
// The real tonvia-server code, in-process, on an ephemeral loopback port.
class TestServer
{
public:
    // With `handleSignals`, SIGHUP reaches this server (and SIGTERM or SIGINT stop it). `port`
    // 0 picks a free one; another reuses the port of a server that has stopped.
    explicit TestServer (tonvia::server::ServerOptions options = {}, bool handleSignals = false, std::uint16_t port = 0)
        : server ([&]
    {
        tonvia::server::setLoggingEnabled (false);
        options.listenAddress = "127.0.0.1";
        options.port = port;
        return options;
    }())
    {
        if (handleSignals)
            server.handleSignals();

        server.start();
    }

    ~TestServer() { server.stop(); }

    std::string url() const { return (server.usesTls() ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string (server.port()); }
    std::string httpUrl() const { return (server.usesTls() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string (server.port()); }
    int port() const { return server.port(); }

    tonvia::server::Server server;
};

// Options for a server that answers over TLS only, with this certificate.
inline tonvia::server::ServerOptions tlsServerOptions (const CertificateFiles& files)
{
    tonvia::server::ServerOptions options;
    options.tls = std::make_shared<tonvia::server::ServerCertificate> (files.certificate, files.key);
    return options;
}
} // namespace testing_support
