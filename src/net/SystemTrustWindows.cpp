#include "SystemTrust.h"

// After Asio and OpenSSL: wincrypt.h names some macros as OpenSSL's types are named, and
// OpenSSL's headers take those names back only when they come second.
#include <wincrypt.h>

#include <openssl/x509.h>

namespace tonvia
{
// Every certificate in the ROOT store (the authorities Windows trusts for this user, the
// machine's included) goes into OpenSSL's store, read each time TLS settings are made so that
// an authority added or removed is seen by the next connection.
void trustSystemAuthorities (boost::asio::ssl::context& settings)
{
    settings.set_default_verify_paths();

    auto* trusted = SSL_CTX_get_cert_store (settings.native_handle());
    HCERTSTORE root = CertOpenSystemStoreW (0, L"ROOT");

    if (root == nullptr)
        return;   // nothing trusted: every certificate is refused, and the failure says why

    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore (root, nullptr); c != nullptr; c = CertEnumCertificatesInStore (root, c))
    {
        if (c->dwCertEncodingType != X509_ASN_ENCODING)
            continue;

        const unsigned char* der = c->pbCertEncoded;

        if (X509* certificate = d2i_X509 (nullptr, &der, (long) c->cbCertEncoded))
        {
            X509_STORE_add_cert (trusted, certificate);   // a duplicate is refused, harmlessly
            X509_free (certificate);
        }
    }

    CertCloseStore (root, 0);
}
} // namespace tonvia
