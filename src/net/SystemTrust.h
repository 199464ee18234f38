#pragma once

// The certificate authorities the system trusts, handed to a TLS client's settings. One
// header, a file per platform: OpenSSL finds Linux's in its default places; on Windows they
// live in the system's certificate store, which OpenSSL does not read by itself.

#include <boost/asio/ssl/context.hpp>

namespace tonvia
{
// Adds what the system trusts to `settings`. OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR, when
// set, are honoured on every platform.
void trustSystemAuthorities (boost::asio::ssl::context& settings);
} // namespace tonvia
