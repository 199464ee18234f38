#pragma once

// Loopback helpers the suites share.

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace testing_support
{
// A port nothing listens on: bound once, then closed again when this returns.
inline int unusedLoopbackPort()
{
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor (ioc, { boost::asio::ip::make_address ("127.0.0.1"), 0 });
    return acceptor.local_endpoint().port();
}

// Whether something listens on the loopback port yet.
inline bool acceptsOnLoopback (int port)
{
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket probe (ioc);
    boost::system::error_code ec;
    probe.connect ({ boost::asio::ip::make_address ("127.0.0.1"), (unsigned short) port }, ec);
    return ! ec;
}

// A name lookup that puts every host on 127.0.0.1, for the tests' own host names.
inline std::vector<std::string> lookUpAsLoopback (const std::string&, const std::string&, std::string&) { return { "127.0.0.1" }; }
} // namespace testing_support
