#pragma once

#include <string>
#include <string_view>

namespace tonvia::server
{
// The key an address's limits are counted under: the address itself, or its /64 for IPv6 (what
// one household or venue is given), and an IPv4-mapped IPv6 address as the IPv4 address.
std::string limitKeyForAddress (const std::string& address);

// The client's address for a request that reached us from `peer`. Only a request from the
// trusted proxy (a reverse proxy we run, which appends the address it saw to X-Forwarded-For)
// may name another: its last entry, when that is an IP address. Anyone else's header is
// ignored, so nobody can forge an address past the proxy or around it.
std::string clientAddress (const std::string& peer, const std::string& trustedProxy, std::string_view forwardedFor);

} // namespace tonvia::server
