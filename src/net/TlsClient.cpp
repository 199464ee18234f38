/*
 * Builds a client TLS context, binds each connection to the host it must reach, and puts a
 * handshake failure into words. makeClientTlsSettings is called before a Transport is made over
 * its context. expectServerName must run on that stream before the handshake. describeTlsFailure
 * is called after the handshake fails.
 */
#include "TlsClient.h"

#include "SystemTrust.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace tonvia
{
namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> makeClientTlsSettings (std::string& problem)
{
    try
    {
        auto settings = std::make_shared<ssl::context> (ssl::context::tls_client);
        settings->set_options (ssl::context::default_workarounds | ssl::context::no_compression);

        if (SSL_CTX_set_min_proto_version (settings->native_handle(), TLS1_2_VERSION) != 1)
        {
            problem = "TLS 1.2 is not available";
            return nullptr;
        }

        trustSystemAuthorities (*settings);
        // With verify_peer, the handshake fails unless the server's chain leads to an authority
        // added just above.
        settings->set_verify_mode (ssl::verify_peer);
        return settings;
    }
    catch (const std::exception& e)
    {
        problem = e.what();
        return nullptr;
    }
}

bool expectServerName (Transport::TlsStream& tls, const std::string& host, std::string& problem)
{
    auto* connection = tls.native_handle();
    boost::system::error_code notAnAddress;
    boost::asio::ip::make_address (host, notAnAddress);

    if (! notAnAddress)
    {
        if (X509_VERIFY_PARAM_set1_ip_asc (SSL_get0_param (connection), host.c_str()) != 1)
            return problem = "cannot check the certificate for " + host, false;

        return true;   // SNI carries names only
    }

    // set1_host makes verification require this name, and the second call sends it as SNI. If
    // either fails, the connection is refused before any handshake.
    if (SSL_set1_host (connection, host.c_str()) != 1 || SSL_set_tlsext_host_name (connection, host.c_str()) != 1)
        return problem = "cannot check the certificate for " + host, false;

    return true;
}

std::string describeTlsFailure (Transport::TlsStream* tls, const boost::beast::error_code& error)
{
    if (tls != nullptr)
    {
        // A verify result other than X509_V_OK means the chain or the name check failed. That
        // explains more than the generic handshake error.
        const auto verdict = SSL_get_verify_result (tls->native_handle());

        if (verdict != X509_V_OK)
            return std::string ("the server's certificate was refused: ") + X509_verify_cert_error_string (verdict);
    }

    return "secure connection failed: " + error.message();
}

} // namespace tonvia
