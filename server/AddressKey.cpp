/*
 * Turns a client address into the key its limits are counted under, keeping unparsable text and
 * IPv4 unchanged.
 */
#include "AddressKey.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace tonvia::server
{
std::string limitKeyForAddress (const std::string& address)
{
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address (address, ec);

    if (ec || ! parsed.is_v6())
        return address;

    const auto v6 = parsed.to_v6();

    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4 (boost::asio::ip::v4_mapped, v6).to_string();

    auto bytes = v6.to_bytes();
    // Keeping bytes 0-7 leaves the /64 prefix: 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::/64.
    std::fill (bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6 (bytes).to_string() + "/64";
}

} // namespace tonvia::server
