#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <string>

namespace testing_support
{
// One sample of a server's /metrics over plain HTTP on loopback ("name" or "name{labels}"),
// or -1 when the server or the sample is not there.
inline double metricOn (int port, const std::string& sample)
{
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;

    asio::io_context ioc;
    beast::tcp_stream stream (ioc);
    boost::system::error_code ec;
    stream.connect (asio::ip::tcp::endpoint { asio::ip::make_address ("127.0.0.1"), (unsigned short) port }, ec);

    if (ec)
        return -1;

    http::request<http::empty_body> request (http::verb::get, "/metrics", 11);
    request.set (http::field::host, "127.0.0.1");
    http::write (stream, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read (stream, buffer, response, ec);

    const auto& text = response.body();
    const auto at = text.find ("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::atof (text.c_str() + at + sample.size() + 2);
}
} // namespace testing_support
