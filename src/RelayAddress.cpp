/*
 * Turns a typed server address into the stored form, and derives the relay's websocket URL from it
 * by swapping http for ws and https for wss, keeping host, port, path and query but never a
 * fragment. The processor normalises the address when restoring project state and derives the
 * relay URL each time Connect runs, and `error` says why an address fails.
 */
#include "RelayAddress.h"

namespace RelayAddress
{
juce::String normalisedServerAddress (const juce::String& typed)
{
    auto address = typed.trim().upToFirstOccurrenceOf ("#", false, false);
    const auto schemeEnd = address.indexOf ("://");

    if (schemeEnd > 0)
        address = address.substring (0, schemeEnd).toLowerCase() + address.substring (schemeEnd);

    // A trailing slash would make every account call ask for "//api/..."; a query keeps its own.
    if (! address.containsChar ('?'))
        while (address.endsWithChar ('/') && address.length() > (schemeEnd > 0 ? schemeEnd + 3 : 1))
            address = address.dropLastCharacters (1);

    return address;
}

juce::String fromServerAddress (const juce::String& serverAddress, juce::String& error)
{
    const auto address = serverAddress.trim();

    if (address.isEmpty())
    {
        error = "no server address; type one and press Save";
        return {};
    }

    const auto schemeEnd = address.indexOf ("://");

    if (schemeEnd <= 0)
    {
        error = "the server address must start with http:// or https://";
        return {};
    }

    const auto scheme = address.substring (0, schemeEnd).toLowerCase();
    juce::String relayScheme;

    if (scheme == "http")
        relayScheme = "ws";
    else if (scheme == "https")
        relayScheme = "wss";
    else
    {
        error = "the server address must start with http:// or https://, not " + scheme + "://";
        return {};
    }

    // Everything after the scheme stays as typed, but a fragment never reaches a server.
    auto rest = address.substring (schemeEnd + 3).upToFirstOccurrenceOf ("#", false, false);
    const auto authority = rest.upToFirstOccurrenceOf ("/", false, false).upToFirstOccurrenceOf ("?", false, false);
    // A bracketed host keeps its brackets: "[::1]:8080" gives "[::1]", while
    // "jam.example.org:8080" gives "jam.example.org".
    const auto host = authority.startsWithChar ('[') ? authority.upToFirstOccurrenceOf ("]", true, false) : authority.upToFirstOccurrenceOf (":", false, false);

    // An '@' means user details before the host, which are refused like whitespace or empty
    // brackets.
    if (host.isEmpty() || host == "[]" || authority.containsAnyOf (" \t@"))
    {
        error = "the server address has no usable host: " + address;
        return {};
    }

    return relayScheme + "://" + rest;
}
} // namespace RelayAddress
