// One address for the musician: where Connect goes for a typed server address.

#include <gtest/gtest.h>

#include "PluginProcessor.h"
#include "RelayAddress.h"
#include "RoomKey.h"
#include "support/TestServer.h"
#include "support/Wait.h"

// Each case pairs a server address with the relay address expected from it. Traced through the
// cases: http becomes ws and https becomes wss, the scheme is matched in any case and written
// lower case, and the host keeps its case. Port, path, trailing slash and query are kept as
// written, surrounding spaces are dropped, and a fragment such as #section is cut off.
TEST (RelayAddress, DerivedFromTheServerAddress)
{
    const struct
    {
        const char* server;
        const char* relay;
    } cases[] = {
        { "http://jam.example.org:8080", "ws://jam.example.org:8080" },
        { "https://jam.example.org", "wss://jam.example.org" },
        { "https://jam.example.org:8443/", "wss://jam.example.org:8443/" },
        { "http://jam.example.org/tonvia", "ws://jam.example.org/tonvia" },
        { "http://h:8080/a/b/", "ws://h:8080/a/b/" },
        { "HTTP://Jam.Example.org:1", "ws://Jam.Example.org:1" },
        { "  http://127.0.0.1:5000  ", "ws://127.0.0.1:5000" },
        { "http://[::1]:8080", "ws://[::1]:8080" },
        { "http://h?x=1", "ws://h?x=1" },
        { "http://h:80#section", "ws://h:80" },
    };

    for (const auto& c : cases)
    {
        juce::String error;
        // The server address is streamed after each expectation so a failing case names its input.
        EXPECT_EQ (juce::String (c.relay), RelayAddress::fromServerAddress (c.server, error)) << c.server;
        // A successful derivation must leave the error text empty.
        EXPECT_TRUE (error.isEmpty()) << c.server << ": " << error;
    }
}

// Addresses as people paste them: one form, saved once, for the relay and every account call.
TEST (RelayAddress, PastedFormsAreNormalisedOnce)
{
    const struct
    {
        const char* typed;
        const char* saved;
        const char* relay;
    } cases[] = {
        { "https://jam.example.org/", "https://jam.example.org", "wss://jam.example.org" },
        { "  https://jam.example.org  ", "https://jam.example.org", "wss://jam.example.org" },
        { "HTTPS://jam.example.org", "https://jam.example.org", "wss://jam.example.org" },
        { " Http://Jam.Example.org:8080/// ", "http://Jam.Example.org:8080", "ws://Jam.Example.org:8080" },
        { "http://h:8080/tonvia/", "http://h:8080/tonvia", "ws://h:8080/tonvia" },
        { "https://jam.example.org/#top", "https://jam.example.org", "wss://jam.example.org" },
        { "http://h/?x=1", "http://h/?x=1", "ws://h/?x=1" },
        { "http://127.0.0.1:5000", "http://127.0.0.1:5000", "ws://127.0.0.1:5000" },
    };

    for (const auto& c : cases)
    {
        const auto saved = RelayAddress::normalisedServerAddress (c.typed);
        EXPECT_EQ (juce::String (c.saved), saved) << c.typed;
        // Normalising is idempotent, so saving an already saved address never changes it again.
        EXPECT_EQ (saved, RelayAddress::normalisedServerAddress (saved)) << c.typed;   // once is enough
        juce::String error;
        // The relay address is derived from the saved form, not the typed one, so the relay and
        // the account calls start from the same text.
        EXPECT_EQ (juce::String (c.relay), RelayAddress::fromServerAddress (saved, error)) << c.typed;
    }

    // Not addresses: kept as typed (trimmed), so the error names them when they are used.
    EXPECT_EQ (juce::String (""), RelayAddress::normalisedServerAddress ("   "));
    EXPECT_EQ (juce::String ("jam.example.org"), RelayAddress::normalisedServerAddress (" jam.example.org/ "));
    EXPECT_EQ (juce::String ("http://"), RelayAddress::normalisedServerAddress ("http:///"));
}

// Each case pairs an address with a fragment of the expected error. Checking with contains leaves
// the surrounding wording free to change.
TEST (RelayAddress, UnusableAddressesSaySo)
{
    const struct
    {
        const char* server;
        const char* errorPart;
    } cases[] = {
        { "", "no server address" },
        { "   ", "no server address" },
        { "jam.example.org", "must start with http:// or https://" },
        { "jam.example.org:8080", "must start with http:// or https://" },
        { "://jam", "must start with http:// or https://" },
        { "ftp://jam.example.org", "not ftp://" },
        { "ws://jam.example.org", "not ws://" },
        { "http://", "no usable host" },
        { "http://:8080", "no usable host" },
        { "http:///path", "no usable host" },
        { "http://user@jam.example.org", "no usable host" },
        { "http://jam example.org", "no usable host" },
        { "http://[]:80", "no usable host" },
    };

    for (const auto& c : cases)
    {
        juce::String error;
        // A refused address yields an empty string, so callers can test the result alone.
        EXPECT_TRUE (RelayAddress::fromServerAddress (c.server, error).isEmpty()) << c.server;
        EXPECT_TRUE (error.contains (c.errorPart)) << c.server << ": " << error;
    }
}

TEST (RelayAddress, ConnectGoesWhereTheServerAddressSays)
{
    // The test server lives through every block, so the second block can connect to its port.
    testing_support::TestServer server;

    // The built-in address untouched: the built-in relay address, as before.
    {
        TonviaProcessor p;
        juce::String error;
        // With the address left at its default, relayUrl returns the bridge's built-in
        // signalingUrl unchanged.
        EXPECT_EQ (p.bridge.signalingUrl, p.relayUrl (error));
    }

    // A typed address of a real server: the relay on the same host and port, nothing else set.
    {
        TonviaProcessor p;
        // Only the port comes from the test server. The expected relay URL is the server URL plus
        // a room query holding roomKeyFor of the session token, never the token itself.
        p.apiBaseUrl = "http://127.0.0.1:" + juce::String (server.server.port());
        p.sessionToken = "room";
        // This guard keeps the next expectation from passing merely because the default already
        // points at the test server.
        ASSERT_NE (p.bridge.signalingUrl, juce::String (server.url()));
        juce::String error;
        EXPECT_EQ (juce::String (server.url() + "/?room=" + tonvia::roomKeyFor ("room")), p.relayUrl (error));
        // The first toggle connects. The waits poll until the bridge reports Connected and the
        // server counts one member. The second toggle disconnects before the processor goes out of
        // scope.
        p.toggleConnection();
        EXPECT_TRUE (testing_support::waitUntil ([&] { return p.bridge.getStatus() == "Connected"; })) << p.bridge.getStatus();
        EXPECT_TRUE (testing_support::waitUntil ([&] { return server.server.memberCount ("room") == 1; }));
        p.toggleConnection();
    }

    // A bad address: a plain status line, and no connection attempt.
    {
        TonviaProcessor p;
        p.apiBaseUrl = "jam.example.org";
        p.sessionToken = "room";
        p.toggleConnection();
        // A missing scheme reaches the musician as the bridge status, prefixed with "Error: ".
        EXPECT_EQ (juce::String ("Error: the server address must start with http:// or https://"), p.bridge.getStatus());
        // The connected flag is false and the socket is not open, which shows nothing was
        // attempted.
        EXPECT_FALSE (p.bridge.connected.load());
        EXPECT_FALSE (p.bridge.ws->socket.isOpen());
    }
}

TEST (RelayAddress, TheRoomKeyIsAShortHashOfTheTokenAndIsFoundInTheTarget)
{
    // The first 8 bytes of BLAKE2b-512, as `openssl dgst -blake2b512` prints them.
    EXPECT_EQ ("786a02f742015903", tonvia::roomKeyFor (""));
    EXPECT_EQ ("40266319bfc90896", tonvia::roomKeyFor ("room"));

    struct Case
    {
        const char* target;
        const char* key;
    };
    // Traced from the cases: the first room parameter wins, whether it follows ? or &. A name that
    // only starts with room, a bare ? and an empty value all give an empty key.
    const Case cases[] = {
        { "/", "" },      { "/?room=40266319bfc90896", "40266319bfc90896" }, { "/relay?x=1&room=abc&room=def", "abc" }, { "/?roomy=1", "" }, { "/?", "" },
        { "?room=", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.key, tonvia::roomKeyInTarget (c.target)) << c.target;
}
