#pragma once

// The client's side of TLS: what it trusts, which versions it speaks, and how a refused
// certificate is put into words.

#include "Transport.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace tonvia
{
// TLS 1.2 or newer, the peer's certificate required and checked against the system's trusted
// authorities, Windows' certificate store included (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR
// name others for the whole process).
// Null, with `problem` set, when the settings cannot be made.
std::shared_ptr<boost::asio::ssl::context> makeClientTlsSettings (std::string& problem);

// The certificate must name `host` (a DNS name, or an IP address literal); a name is also sent
// as SNI, so a server with several certificates picks the right one.
bool expectServerName (Transport::TlsStream& tls, const std::string& host, std::string& problem);

// A failed handshake in words: why the certificate was refused when it was, else what failed.
std::string describeTlsFailure (Transport::TlsStream* tls, const boost::beast::error_code& error);

} // namespace tonvia
