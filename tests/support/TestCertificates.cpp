/*
 * Builds throwaway certificate authorities and server certificates with OpenSSL and writes them as
 * PEM files. An authority keeps its EC key and self-signed certificate in Keys for its whole life.
 * issue() makes a fresh key for each server certificate, signs it with the authority's key, writes
 * certificate and key to files, then frees both. The two process-wide authorities share one
 * directory per process, kept apart by their file names.
 */
#include "TestCertificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testing_support
{
namespace
{
// Every OpenSSL step goes through this, so a failure surfaces as a runtime_error that names the
// step.
void check (bool ok, const char* what)
{
    if (! ok)
        throw std::runtime_error (std::string ("test certificate: ") + what);
}

EVP_PKEY* makeKey()
{
    auto* key = EVP_EC_gen ("P-256");
    check (key != nullptr, "key");
    return key;
}

void addExtension (X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb (&context);
    // The context carries both issuer and subject, which the "hash" subject key identifier and the
    // "keyid:always" authority key identifier need.
    X509V3_set_ctx (&context, issuer, certificate, nullptr, nullptr, 0);
    auto* extension = X509V3_EXT_conf_nid (nullptr, &context, nid, value.c_str());
    check (extension != nullptr, "extension");
    X509_add_ext (certificate, extension, -1);
    X509_EXTENSION_free (extension);
}

X509* makeCertificate (EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, std::chrono::hours notBefore,
                       std::chrono::hours notAfter)
{
    // One counter for every certificate in the process: the first authority gets serial 1, the
    // next certificate 2, and so on.
    static long serial = 1;
    auto* certificate = X509_new();
    // The value 2 means X.509 version 3, the version that carries extensions.
    X509_set_version (certificate, 2);
    ASN1_INTEGER_set (X509_get_serialNumber (certificate), serial++);
    // Both bounds are offsets from now: hours(-1) makes the certificate valid from an hour ago,
    // which also allows for small clock differences.
    X509_gmtime_adj (X509_getm_notBefore (certificate), (long) std::chrono::seconds (notBefore).count());
    X509_gmtime_adj (X509_getm_notAfter (certificate), (long) std::chrono::seconds (notAfter).count());
    X509_set_pubkey (certificate, key);

    auto* name = X509_get_subject_name (certificate);
    X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC, (const unsigned char*) commonName.c_str(), -1, -1, 0);
    // Without an issuer, the issuer name is the certificate's own subject, which is what makes it
    // self-signed.
    X509_set_issuer_name (certificate, issuer != nullptr ? X509_get_subject_name (issuer) : name);
    return certificate;
}

void writePem (const std::filesystem::path& path, X509* certificate, EVP_PKEY* key)
{
    auto* file = std::fopen (path.c_str(), "w");
    check (file != nullptr, "file");
    // Writes the certificate when one is given, otherwise the key, unencrypted.
    const bool ok =
        certificate != nullptr ? PEM_write_X509 (file, certificate) == 1 : PEM_write_PrivateKey (file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // The file is closed before the check, so a failed write does not leave it open.
    std::fclose (file);
    check (ok, "PEM");
}
} // namespace

struct TestAuthority::Keys
{
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;

    ~Keys()
    {
        X509_free (certificate);
        EVP_PKEY_free (key);
    }
};

TestAuthority::TestAuthority (std::filesystem::path directoryIn, std::string name) : keys (std::make_unique<Keys>()), directory (std::move (directoryIn))
{
    std::filesystem::create_directories (directory);
    keys->key = makeKey();
    // Valid from an hour ago for 30 days (24 * 30 hours).
    keys->certificate = makeCertificate (keys->key, name, nullptr, nullptr, std::chrono::hours (-1), std::chrono::hours (24 * 30));
    // CA:TRUE together with keyCertSign lets this certificate sign others; the subject key
    // identifier is what issued certificates point back to.
    addExtension (keys->certificate, keys->certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension (keys->certificate, keys->certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension (keys->certificate, keys->certificate, NID_subject_key_identifier, "hash");
    // Signing comes after every extension, since the signature covers them.
    check (X509_sign (keys->certificate, keys->key, EVP_sha256()) > 0, "sign");

    authorityFile = (directory / (name + ".pem")).string();
    writePem (authorityFile, keys->certificate, nullptr);
}

TestAuthority::~TestAuthority() = default;

CertificateFiles TestAuthority::issue (const std::string& fileStem, const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
                                       std::chrono::hours notBefore, std::chrono::hours notAfter)
{
    auto* key = makeKey();
    // The common name is the first DNS name, or the file stem when there are none.
    auto* certificate = makeCertificate (key, dnsNames.empty() ? fileStem : dnsNames.front(), keys->certificate, keys->key, notBefore, notAfter);

    std::string alternativeNames;

    for (const auto& dns : dnsNames)
        alternativeNames += (alternativeNames.empty() ? "" : ",") + std::string ("DNS:") + dns;

    for (const auto& ip : ipAddresses)
        alternativeNames += (alternativeNames.empty() ? "" : ",") + std::string ("IP:") + ip;

    addExtension (certificate, keys->certificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension (certificate, keys->certificate, NID_key_usage, "critical,digitalSignature");
    addExtension (certificate, keys->certificate, NID_ext_key_usage, "serverAuth");
    addExtension (certificate, keys->certificate, NID_authority_key_identifier, "keyid:always");

    // With no names or addresses at all, the certificate gets no subjectAltName extension.
    if (! alternativeNames.empty())
        addExtension (certificate, keys->certificate, NID_subject_alt_name, alternativeNames);

    check (X509_sign (certificate, keys->key, EVP_sha256()) > 0, "sign");

    CertificateFiles files { (directory / (fileStem + ".crt")).string(), (directory / (fileStem + ".key")).string() };
    writePem (files.certificate, certificate, nullptr);
    writePem (files.key, nullptr, key);
    X509_free (certificate);
    EVP_PKEY_free (key);
    return files;
}

namespace
{
// One folder per process id, shared by both authorities and every certificate they issue.
std::filesystem::path certificateDirectory() { return std::filesystem::temp_directory_path() / ("tonvia-test-tls-" + std::to_string (getpid())); }
} // namespace

TestAuthority& trustedTestAuthority()
{
    // Built on the first call and kept until the process exits.
    static TestAuthority authority (certificateDirectory(), "tonvia-test-authority");
    return authority;
}

TestAuthority& unknownTestAuthority()
{
    static TestAuthority authority (certificateDirectory(), "tonvia-unknown-authority");
    return authority;
}

void trustTheTestAuthority()
{
    // The final 1 overwrites any SSL_CERT_FILE already set.
    setenv ("SSL_CERT_FILE", trustedTestAuthority().certificateFile().c_str(), 1);
    // Removes the whole folder at exit, the unknown authority's files included.
    std::atexit ([]
    {
        std::error_code ignored;
        std::filesystem::remove_all (certificateDirectory(), ignored);
    });
}

} // namespace testing_support
