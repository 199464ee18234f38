/*
 * Builds a TLS server context from a PEM certificate chain and its key, and keeps it behind a
 * mutex so that reload can replace it while connections are being made. reload builds a whole new
 * context before taking the lock, so a failed read leaves the old one in place. current() hands
 * out a shared_ptr copy, which keeps that context alive for its holder even after a later reload.
 */
#include "http/ServerCertificate.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace tonvia::server
{
namespace ssl = boost::asio::ssl;

ServerCertificate::ServerCertificate (std::string certificateFileIn, std::string keyFileIn)
    : certificateFile (std::move (certificateFileIn)), keyFile (std::move (keyFileIn)), settings (load (certificateFile, keyFile))
{}

std::shared_ptr<ssl::context> ServerCertificate::load (const std::string& certificateFile, const std::string& keyFile)
{
    auto loaded = std::make_shared<ssl::context> (ssl::context::tls_server);

    // TLS 1.2 and newer only, and no renegotiation: a client may not make the server do a
    // second handshake's work on a connection it already has.
    loaded->set_options (ssl::context::default_workarounds | ssl::context::no_compression | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version (loaded->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_options (loaded->native_handle(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

    try
    {
        loaded->use_certificate_chain_file (certificateFile);
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error ("cannot use the certificate in " + certificateFile + ": " + e.what());
    }

    try
    {
        loaded->use_private_key_file (keyFile, ssl::context::pem);
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error ("cannot use the key in " + keyFile + ": " + e.what());
    }

    // Each file can load on its own while belonging to a different pair; only this check catches a
    // renewed chain sitting beside an old key.
    if (SSL_CTX_check_private_key (loaded->native_handle()) != 1)
        throw std::runtime_error ("the key in " + keyFile + " does not belong to the certificate in " + certificateFile);

    return loaded;
}

bool ServerCertificate::reload (std::string& problem)
{
    try
    {
        // Built outside the lock, so callers of current() are not held up by file reads and
        // checks; only the pointer swap is locked.
        auto fresh = load (certificateFile, keyFile);
        const std::lock_guard guard (lock);
        settings = std::move (fresh);
        return true;
    }
    catch (const std::exception& e)
    {
        problem = e.what();
        return false;
    }
}

std::shared_ptr<ssl::context> ServerCertificate::current() const
{
    const std::lock_guard guard (lock);
    return settings;
}

} // namespace tonvia::server
