#pragma once

#include <string>

namespace tonvia::server
{
// The key an address's limits are counted under: the address itself, or its /64 for IPv6 (what
// one household or venue is given), and an IPv4-mapped IPv6 address as the IPv4 address.
std::string limitKeyForAddress (const std::string& address);

} // namespace tonvia::server
