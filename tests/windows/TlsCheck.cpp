// Run under Wine by the Windows tests: what the plug-in's TLS client makes of a server, with
// only Windows' certificate store to trust.
//   tonvia-tls-check trust CA.pem     adds an authority to the machine's ROOT store
//   tonvia-tls-check connect URL      opens a WebSocket; prints "open" or "error: <why>"

#include "WebSocketClient.h"

#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace
{
// Reads the whole PEM file, decodes its base64 certificate body into DER in an 8192-byte buffer,
// and adds it to the local machine's ROOT system store. Prints "trusted" and returns 0 on success;
// returns 1 on any failure.
int trust (const char* pemPath)
{
    std::ifstream in (pemPath, std::ios::binary);
    const std::string pem ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    // derSize starts as the buffer's capacity; CryptStringToBinaryA replaces it with the decoded
    // length, which is what the store is given.
    BYTE der[8192];
    DWORD derSize = sizeof (der);

    // A missing or empty file is caught by the emptiness check before decoding. A length of 0
    // tells the API that the string ends at its NUL.
    if (pem.empty() || ! CryptStringToBinaryA (pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der, &derSize, nullptr, nullptr))
    {
        std::fprintf (stderr, "cannot read a certificate from %s\n", pemPath);
        return 1;
    }

    HCERTSTORE root = CertOpenStore (CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");

    // Because existing copies are replaced, trusting the same authority twice succeeds instead of
    // failing as a duplicate.
    if (root == nullptr || ! CertAddEncodedCertificateToStore (root, X509_ASN_ENCODING, der, derSize, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
    {
        std::fprintf (stderr, "cannot add the certificate to the ROOT store (error %lu)\n", GetLastError());
        return 1;
    }

    CertCloseStore (root, 0);
    std::printf ("trusted\n");
    return 0;
}

// Starts a WebSocket client and waits up to 30 seconds for the first open, error or close message.
// It prints that outcome and exits 0 only for "open", else 3, so the caller can tell acceptance
// from rejection by the exit code alone.
int connect (const char* url)
{
    std::mutex lock;
    std::condition_variable changed;
    std::string outcome;

    tonvia::WebSocketClient client;
    client.setUrl (url);
    client.setOnMessageCallback ([&] (const tonvia::WebSocketMessage& m)
    {
        using Type = tonvia::WebSocketMessage::Type;

        if (m.type != Type::open && m.type != Type::error && m.type != Type::close)
            return;

        // outcome is shared with the thread waiting below, so every change to it happens under the
        // lock.
        const std::lock_guard<std::mutex> held (lock);

        // Only the first deciding message counts: an error followed by a close still reports the
        // error.
        if (outcome.empty())
            outcome = m.type == Type::open ? "open" : m.type == Type::error ? "error: " + m.errorReason : "closed";

        changed.notify_all();
    });
    client.start();

    std::unique_lock<std::mutex> held (lock);

    // The predicate covers spurious wakeups and an answer that arrived before the wait began.
    if (! changed.wait_for (held, std::chrono::seconds (30), [&] { return ! outcome.empty(); }))
        outcome = "error: no answer in 30 s";

    // The result is copied and the lock released before stop(), so a callback fired while stopping
    // does not wait on a lock this thread holds.
    const auto result = outcome;
    held.unlock();
    client.stop();
    std::printf ("%s\n", result.c_str());
    return result == "open" ? 0 : 3;
}
} // namespace

int main (int argc, char** argv)
{
    // Usage errors exit with 2, apart from trust's 1 and connect's 3.
    if (argc == 3 && std::string (argv[1]) == "trust")
        return trust (argv[2]);
    if (argc == 3 && std::string (argv[1]) == "connect")
        return connect (argv[2]);

    std::fprintf (stderr, "usage: tonvia-tls-check trust CA.pem | connect URL\n");
    return 2;
}
