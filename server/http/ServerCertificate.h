#pragma once

// The server's TLS certificate and key, read from files, and read again when the operator asks
// (an ACME client renews the files and sends SIGHUP). Connections keep the settings they were
// made with; only connections made after a reload see the new certificate.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace tonvia::server
{
class ServerCertificate
{
public:
    // Throws, with the reason, when the files cannot be read or do not belong together.
    ServerCertificate (std::string certificateFile, std::string keyFile);

    // Reads the files again. On failure the certificate in use stays and `problem` says why.
    bool reload (std::string& problem);

    // The settings for a new connection.
    std::shared_ptr<boost::asio::ssl::context> current() const;

private:
    static std::shared_ptr<boost::asio::ssl::context> load (const std::string& certificateFile, const std::string& keyFile);

    const std::string certificateFile, keyFile;
    mutable std::mutex lock;
    std::shared_ptr<boost::asio::ssl::context> settings;
};

} // namespace tonvia::server
