/*
 * Resolves a host and port with Boost.Asio's blocking resolver on a private io_context, so the
 * calling thread waits for the answer. Each result becomes its numeric address as text, and the
 * port is dropped.
 */
#include "NameLookup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tonvia
{
std::vector<std::string> systemNameLookup (const std::string& host, const std::string& port, std::string& error)
{
    boost::asio::io_context lookupContext;
    boost::asio::ip::tcp::resolver resolver (lookupContext);
    boost::system::error_code ec;
    const auto results = resolver.resolve (host, port, ec);
    std::vector<std::string> addresses;

    // On failure the list stays empty and only `error` says why.
    if (ec)
    {
        error = ec.message();
        return addresses;
    }

    for (const auto& entry : results)
        addresses.push_back (entry.endpoint().address().to_string());

    return addresses;
}
} // namespace tonvia
