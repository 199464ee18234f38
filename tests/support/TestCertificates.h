#pragma once

// Certificate authorities and certificates made by the tests themselves, as PEM files in a
// private directory: no test turns certificate checks off, it trusts its own authority instead.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testing_support
{
struct CertificateFiles
{
    std::string certificate, key;
};

class TestAuthority
{
public:
    // A fresh authority (an EC P-256 key and a self-signed certificate) writing into `directory`.
    TestAuthority (std::filesystem::path directory, std::string name);
    ~TestAuthority();

    // A server certificate for these DNS names and IP addresses, valid from `notBefore` to
    // `notAfter` relative to now, signed by this authority.
    CertificateFiles issue (const std::string& fileStem, const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
                            std::chrono::hours notBefore = std::chrono::hours (-1), std::chrono::hours notAfter = std::chrono::hours (24));

    // The authority's own certificate, for whoever is to trust it.
    const std::string& certificateFile() const noexcept { return authorityFile; }

private:
    struct Keys;
    std::unique_ptr<Keys> keys;
    std::filesystem::path directory;
    std::string authorityFile;
};

// The authority every TLS client in this test process trusts (through OpenSSL's SSL_CERT_FILE,
// set before any test runs). Made on the first call.
TestAuthority& trustedTestAuthority();

// An authority nobody here trusts.
TestAuthority& unknownTestAuthority();

// Sets the process up to trust trustedTestAuthority(); call before any thread starts.
void trustTheTestAuthority();

} // namespace testing_support
