#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <string>

namespace testing_support
{
// One GET of `target` over plain HTTP on loopback; status 0 when nothing answered.
inline boost::beast::http::response<boost::beast::http::string_body> getOn (int port, const std::string& target)
{
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;

    asio::io_context ioc;
    beast::tcp_stream stream (ioc);
    boost::system::error_code ec;
    http::response<http::string_body> response;
    response.result (0);
    stream.connect (asio::ip::tcp::endpoint { asio::ip::make_address ("127.0.0.1"), (unsigned short) port }, ec);

    if (ec)
        return response;

    http::request<http::empty_body> request (http::verb::get, target, 11);
    request.set (http::field::host, "127.0.0.1");
    http::write (stream, request, ec);
    beast::flat_buffer buffer;
    http::read (stream, buffer, response, ec);
    return response;
}

// One sample of a server's /metrics ("name" or "name{labels}"), or -1 when the server or the
// sample is not there.
inline double metricOn (int port, const std::string& sample)
{
    const auto response = getOn (port, "/metrics");
    const auto& text = response.body();
    const auto at = text.find ("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::atof (text.c_str() + at + sample.size() + 2);
}
} // namespace testing_support
