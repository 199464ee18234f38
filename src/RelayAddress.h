#pragma once

#include <juce_core/juce_core.h>

// Our server answers the account service and the relay on one port, so the musician types one
// address: the relay's is derived from the account service's. Same host, port and path;
// http gives ws and https gives wss.
namespace RelayAddress
{
// A server address as people paste it, made into the one form every call uses: no surrounding
// spaces, the scheme in lower case, no fragment and no trailing slash ("HTTPS://jam.example.org/ "
// is "https://jam.example.org"). What cannot be an address is returned trimmed, for the error
// to name it when it is used.
juce::String normalisedServerAddress (const juce::String& typed);

// The relay URL for a server address such as "http://jam.example.org:8080"; an empty text
// and `error` set to a short sentence when the address cannot be used.
juce::String fromServerAddress (const juce::String& serverAddress, juce::String& error);
} // namespace RelayAddress
