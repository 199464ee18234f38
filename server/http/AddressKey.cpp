/*
 * Turns peer addresses into the keys that connection limits are counted under, and picks the
 * client address a request is credited to. Both functions parse with Boost.Asio. Text that does
 * not parse passes through as its own key, or falls back to the peer.
 */
#include "http/AddressKey.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace tonvia::server
{
std::string limitKeyForAddress (const std::string& address)
{
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address (address, ec);

    // Unparsable text (such as "?") and IPv4 addresses are their own key.
    if (ec || ! parsed.is_v6())
        return address;

    const auto v6 = parsed.to_v6();

    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4 (boost::asio::ip::v4_mapped, v6).to_string();

    // Only the first 8 bytes are kept. For example, 2001:db8:1:2:aa:bb:cc:dd becomes
    // "2001:db8:1:2::/64", so the whole /64 shares one count.
    auto bytes = v6.to_bytes();
    std::fill (bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6 (bytes).to_string() + "/64";
}

namespace
{
// The same address however it is written (an IPv4-mapped IPv6 address as IPv4).
std::string canonicalAddress (std::string_view text)
{
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address (std::string (text), ec);

    if (ec)
        return {};

    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4 (boost::asio::ip::v4_mapped, parsed.to_v6()).to_string();

    return parsed.to_string();
}

std::string_view trimmed (std::string_view text)
{
    while (! text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix (1);

    while (! text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix (1);

    return text;
}
} // namespace

std::string clientAddress (const std::string& peer, const std::string& trustedProxy, std::string_view forwardedFor)
{
    if (trustedProxy.empty() || forwardedFor.empty() || canonicalAddress (peer) != canonicalAddress (trustedProxy))
        return peer;

    const auto comma = forwardedFor.rfind (',');
    const auto last = trimmed (comma == std::string_view::npos ? forwardedFor : forwardedFor.substr (comma + 1));
    auto address = canonicalAddress (last);
    return address.empty() ? peer : address;
}

} // namespace tonvia::server
