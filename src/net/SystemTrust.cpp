#include "SystemTrust.h"

namespace tonvia
{
// The distribution's bundle, where OpenSSL was built to look (or SSL_CERT_FILE/SSL_CERT_DIR).
void trustSystemAuthorities (boost::asio::ssl::context& settings) { settings.set_default_verify_paths(); }
} // namespace tonvia
