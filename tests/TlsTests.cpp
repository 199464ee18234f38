// TLS end to end: the plug-in's socket and the server over wss://, with certificates this test
// process makes and trusts itself. Nothing here turns a certificate check off.

#include <gtest/gtest.h>

#include "support/Frames.h"
#include "support/Loopback.h"
#include "support/RelayMember.h"
#include "support/TestCertificates.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <boost/asio.hpp>

#include <csignal>
#include <filesystem>

using testing_support::lookUpAsLoopback;
using testing_support::stereoFrame;
using testing_support::Member;
using testing_support::TestServer;
using testing_support::trustedTestAuthority;
using testing_support::unknownTestAuthority;
using testing_support::waitUntil;

namespace
{
namespace asio = boost::asio;

// Builds the URL from the host the client dials and the test server's port. That host, whether a
// name or an IP address, is what the client checks against the server's certificate.
std::string wssUrl (const std::string& host, const TestServer& server) { return "wss://" + host + ":" + std::to_string (server.port()) + "/"; }

// Streams `count` frames from sender to receiver in `room`; true when all arrived unchanged.
bool streamsBitExact (Member& sender, Member& receiver, TestServer& server, const std::string& room, int count, int seed = 0)
{
    // Frames already received are counted first, so the same pair can stream again. For example,
    // after a first call with 50 frames, `before` is 50, the wait is for 100, and frames 50 to 99
    // are compared with stereoFrame (1000) to stereoFrame (1049).
    const auto before = receiver.frameCount();

    for (int i = 0; i < count; ++i)
        sender.sendFrame (stereoFrame (seed + i));

    // The count has to reach exactly `before + count`. A lost frame, or an extra one, keeps it
    // from getting there, so the wait times out and the function returns false.
    if (! waitUntil ([&] { return receiver.frameCount() == before + (size_t) count; }))
        return false;

    // A snapshot of all frames received so far; only the last `count` of them are checked.
    const auto frames = receiver.receivedFrames();

    for (int i = 0; i < count; ++i)
        if (frames[before + (size_t) i] != stereoFrame (seed + i))
            return false;

    // Both members must still be in the room after streaming, so a connection that dropped along
    // the way also fails the check.
    return server.server.memberCount (room) == 2;
}
} // namespace

TEST (Tls, ThePlugInsSocketStreamsBitExactOverWss)
{
    // One certificate names both the host and the loopback address, so the by-name sender and the
    // by-address receiver each find a matching entry.
    const auto files = trustedTestAuthority().issue ("stream", { "tonvia.test" }, { "127.0.0.1" });
    TestServer server (testing_support::tlsServerOptions (files));

    // By name (the name checked and sent as SNI) and by IP address (checked against the IP entry).
    Member sender (wssUrl ("tonvia.test", server), true, lookUpAsLoopback);
    // No lookup function is passed, because an IP address needs no name resolution.
    Member receiver (wssUrl ("127.0.0.1", server));
    ASSERT_TRUE (sender.opened) << sender.errorReason();
    ASSERT_TRUE (receiver.opened) << receiver.errorReason();

    receiver.join ("room", "receive");
    sender.join ("room", "send");
    // Waits until the relay counts both members, so the 200 frames are not sent before the
    // receiver is in the room.
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 2; }));
    EXPECT_TRUE (streamsBitExact (sender, receiver, server, "room", 200));
}

TEST (Tls, ACertificateThatFailsIsAClearErrorAndNoConnection)
{
    // Each case pairs a certificate that fails in one way with the host the client dials and the
    // exact reason text the client must report.
    struct Case
    {
        const char* what;
        testing_support::CertificateFiles files;
        std::string host;
        const char* reason;
    };

    // The two hour offsets place the expired certificate's validity wholly in the past and the
    // not-yet-valid one's wholly in the future. The unknown-authority certificate is signed by an
    // authority this process does not trust.
    const std::vector<Case> cases {
        { "for another host", trustedTestAuthority().issue ("other", { "other.example" }, {}), "tonvia.test", "hostname mismatch" },
        { "for another address", trustedTestAuthority().issue ("otherip", { "tonvia.test" }, { "127.0.0.2" }), "127.0.0.1", "IP address mismatch" },
        { "expired", trustedTestAuthority().issue ("expired", { "tonvia.test" }, {}, std::chrono::hours (-48), std::chrono::hours (-24)), "tonvia.test",
          "certificate has expired" },
        { "not yet valid", trustedTestAuthority().issue ("future", { "tonvia.test" }, {}, std::chrono::hours (24), std::chrono::hours (48)), "tonvia.test",
          "certificate is not yet valid" },
        { "from an unknown authority", unknownTestAuthority().issue ("unknown", { "tonvia.test" }, {}), "tonvia.test",
          "unable to get local issuer certificate" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A fresh server for each case, so its join counter starts at zero and belongs to that
        // case alone.
        TestServer server (testing_support::tlsServerOptions (c.files));
        Member member (wssUrl (c.host, server), true, lookUpAsLoopback);

        EXPECT_FALSE (member.opened);
        EXPECT_TRUE (member.hasEnded());
        // The reason text is a fixed prefix followed by the verifier's own text, so a changed
        // wording in either part fails here.
        EXPECT_EQ ("the server's certificate was refused: " + std::string (c.reason), member.errorReason());
        // Sending on a connection that never opened returns false rather than queueing the text.
        EXPECT_FALSE (member.client.sendText (R"({"type":"join","token":"room","role":"send"})"));
        // No join reached the relay, so the refused client never got as far as the server's relay.
        EXPECT_EQ (0u, server.server.relay().stats().joins.load());
    }
}

TEST (Tls, NoQuietFallBackBetweenClearTextAndTls)
{
    const auto files = trustedTestAuthority().issue ("fallback", { "tonvia.test" }, { "127.0.0.1" });
    TestServer secure (testing_support::tlsServerOptions (files));
    TestServer plain;

    // ws:// to a TLS server and wss:// to a clear-text one: both fail, neither opens.
    Member clearToSecure ("ws://127.0.0.1:" + std::to_string (secure.port()));
    Member secureToClear (wssUrl ("127.0.0.1", plain));

    EXPECT_FALSE (clearToSecure.opened);
    EXPECT_TRUE (clearToSecure.hasEnded());
    EXPECT_FALSE (secureToClear.opened);
    EXPECT_TRUE (secureToClear.hasEnded());
    EXPECT_EQ (0u, secureToClear.errorReason().find ("secure connection failed: ")) << secureToClear.errorReason();
}

TEST (Tls, ARenewedCertificateServesNewConnectionsWhileOpenOnesKeepStreaming)
{
    auto& authority = trustedTestAuthority();
    const auto files = authority.issue ("renewed", { "old.test" }, {});
    // The certificate names only old.test, so a connection to new.test must be refused until the
    // files are replaced.
    TestServer server (testing_support::tlsServerOptions (files), true);

    Member sender (wssUrl ("old.test", server), true, lookUpAsLoopback);
    Member receiver (wssUrl ("old.test", server), true, lookUpAsLoopback);
    ASSERT_TRUE (sender.opened && receiver.opened) << sender.errorReason() << receiver.errorReason();
    receiver.join ("room", "receive");
    sender.join ("room", "send");
    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 2; }));
    // A baseline stream before the renewal; the stream after it uses other seeds so the two can be
    // told apart.
    ASSERT_TRUE (streamsBitExact (sender, receiver, server, "room", 50));

    {
        // The member lives in its own block, so its refused connection is gone before the renewal.
        Member beforeRenewal (wssUrl ("new.test", server), true, lookUpAsLoopback);
        EXPECT_EQ ("the server's certificate was refused: hostname mismatch", beforeRenewal.errorReason());
    }

    // What an ACME client does: new files in place, then SIGHUP.
    const auto renewed = authority.issue ("renewed-next", { "new.test" }, {});
    // Renaming replaces the certificate and key at the paths the server was configured with, which
    // are the paths a reload reads again.
    std::filesystem::rename (renewed.certificate, files.certificate);
    std::filesystem::rename (renewed.key, files.key);
    // The signal goes to this process, which also hosts the test server.
    std::raise (SIGHUP);

    // The reload may not be immediate, so each try opens a new probe connection until one to
    // new.test opens.
    ASSERT_TRUE (waitUntil ([&]
    {
        Member probe (wssUrl ("new.test", server), true, lookUpAsLoopback);
        return probe.opened;
    }));

    // Seed 1000 makes these 50 frames differ from the first 50. The connections opened under the
    // old certificate must carry them unchanged.
    EXPECT_TRUE (streamsBitExact (sender, receiver, server, "room", 50, 1000));
    EXPECT_FALSE (sender.hasEnded());
    EXPECT_FALSE (receiver.hasEnded());

    // A broken renewal keeps the certificate in use.
    std::filesystem::resize_file (files.key, 10);
    // With the key cut to 10 bytes, the reload reports failure.
    EXPECT_FALSE (server.server.reloadCertificate());
    Member afterBrokenRenewal (wssUrl ("new.test", server), true, lookUpAsLoopback);
    // New connections to new.test still open, so the renewed certificate stays in use.
    EXPECT_TRUE (afterBrokenRenewal.opened) << afterBrokenRenewal.errorReason();
}

TEST (Tls, BadHandshakesCostOneConnectionForABoundedTime)
{
    const auto files = trustedTestAuthority().issue ("abuse", { "tonvia.test" }, { "127.0.0.1" });
    auto options = testing_support::tlsServerOptions (files);
    // A short handshake timeout, so each stalled case ends within a fraction of a second rather
    // than at the default.
    options.tlsHandshakeTimeout = std::chrono::milliseconds (300);
    TestServer server (std::move (options));

    struct Case
    {
        const char* what;
        std::string bytes;
    };

    // A five-byte header followed by 4096 filler bytes.
    std::string hugeRecord ("\x16\x03\x03\xff\xff", 5);
    hugeRecord += std::string (4096, 'x');

    // The empty case connects and sends nothing, so only the timeout can end it.
    const std::vector<Case> cases {
        { "a handshake that never starts", "" },
        { "a handshake that stops half way", std::string ("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) },
        { "plain HTTP instead of a ClientHello", "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n" },
        { "a record larger than TLS allows", hugeRecord },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A fresh io_context for each case, used only for this plain TCP socket with no TLS on the
        // client side.
        asio::io_context ioc;
        asio::ip::tcp::socket socket (ioc);
        socket.connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) server.port() });

        // Nothing is written in the empty case, so the handshake never starts.
        if (! c.bytes.empty())
            asio::write (socket, asio::buffer (c.bytes));

        // The server ends the connection by itself (an alert at most, then the end).
        boost::system::error_code ec;
        char reply[4096];

        // Any bytes the server sends are read and thrown away. The loop ends only on an error, so
        // it ends only when the server closes the connection or resets it.
        while (! ec)
            socket.read_some (asio::buffer (reply), ec);

        // The end may come as an orderly close or as a reset; either means the server ended the
        // connection by itself.
        EXPECT_TRUE (ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        // The server's connection count must fall back to zero, so no half-open TLS connection
        // stays held after each case.
        EXPECT_TRUE (waitUntil ([&] { return server.server.connectionCount() == 0; }));
    }

    // And it still serves everyone else.
    Member member (wssUrl ("127.0.0.1", server));
    // After every bad case, a normal client still gets a connection.
    EXPECT_TRUE (member.opened) << member.errorReason();
}
