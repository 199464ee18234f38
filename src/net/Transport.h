#pragma once

// A TCP connection with or without TLS over it, as the one stream type that Beast's HTTP and
// WebSocket code run on. Whether a connection is encrypted is decided once, when it is made;
// everything above it reads and writes the same way either way.

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <memory>
#include <utility>
#include <variant>

namespace tonvia
{
class Transport
{
public:
    using TcpStream = boost::beast::tcp_stream;
    using TlsStream = boost::beast::ssl_stream<TcpStream>;
    using executor_type = TcpStream::executor_type;

    // Clear text.
    explicit Transport (TcpStream tcp) : stream (std::in_place_type<TcpStream>, std::move (tcp)) {}

    // TLS over `tcp`, with the settings (certificate, trust, versions) of `tls`, which the
    // connection keeps for as long as it lives: new settings may replace them for connections
    // made later.
    Transport (TcpStream tcp, std::shared_ptr<boost::asio::ssl::context> tls)
        : settings (std::move (tls)), stream (std::in_place_type<TlsStream>, std::move (tcp), *settings)
    {}

    // Movable into place, never reassigned: a TLS stream cannot be.
    Transport (Transport&&) = default;
    Transport& operator= (Transport&&) = delete;

    bool isSecure() const noexcept { return std::holds_alternative<TlsStream> (stream); }

    // The TLS layer, or nullptr for clear text.
    TlsStream* tls() noexcept { return std::get_if<TlsStream> (&stream); }

    // The TCP layer: its socket, its time-outs.
    TcpStream& next_layer() noexcept
    {
        return std::visit ([] (auto& s) -> TcpStream&
        {
            if constexpr (std::is_same_v<std::decay_t<decltype (s)>, TcpStream>)
                return s;
            else
                return s.next_layer();
        }, stream);
    }

    executor_type get_executor() noexcept { return next_layer().get_executor(); }

    // The TLS handshake in the given role; completes at once for clear text.
    template <typename Handler>
    void async_handshake (boost::asio::ssl::stream_base::handshake_type role, Handler&& handler)
    {
        if (auto* secure = tls())
            return secure->async_handshake (role, std::forward<Handler> (handler));

        boost::asio::post (get_executor(), [h = std::forward<Handler> (handler)]() mutable { h (boost::beast::error_code {}); });
    }

    template <typename MutableBuffers, typename Handler>
    void async_read_some (const MutableBuffers& buffers, Handler&& handler)
    {
        std::visit ([&] (auto& s) { s.async_read_some (buffers, std::forward<Handler> (handler)); }, stream);
    }

    template <typename ConstBuffers, typename Handler>
    void async_write_some (const ConstBuffers& buffers, Handler&& handler)
    {
        std::visit ([&] (auto& s) { s.async_write_some (buffers, std::forward<Handler> (handler)); }, stream);
    }

    template <typename MutableBuffers>
    std::size_t read_some (const MutableBuffers& buffers)
    {
        return std::visit ([&] (auto& s) { return s.read_some (buffers); }, stream);
    }

    template <typename ConstBuffers>
    std::size_t write_some (const ConstBuffers& buffers)
    {
        return std::visit ([&] (auto& s) { return s.write_some (buffers); }, stream);
    }

    template <typename MutableBuffers>
    std::size_t read_some (const MutableBuffers& buffers, boost::beast::error_code& ec)
    {
        return std::visit ([&] (auto& s) { return s.read_some (buffers, ec); }, stream);
    }

    template <typename ConstBuffers>
    std::size_t write_some (const ConstBuffers& buffers, boost::beast::error_code& ec)
    {
        return std::visit ([&] (auto& s) { return s.write_some (buffers, ec); }, stream);
    }

    // The WebSocket layer's closing of the connection: TLS says goodbye first, then TCP.
    friend void teardown (boost::beast::role_type role, Transport& transport, boost::beast::error_code& ec)
    {
        std::visit ([&] (auto& s)
        {
            using boost::beast::websocket::teardown;
            teardown (role, s, ec);
        }, transport.stream);
    }

    template <typename TeardownHandler>
    friend void async_teardown (boost::beast::role_type role, Transport& transport, TeardownHandler&& handler)
    {
        std::visit ([&] (auto& s)
        {
            using boost::beast::websocket::async_teardown;
            async_teardown (role, s, std::forward<TeardownHandler> (handler));
        }, transport.stream);
    }

private:
    std::shared_ptr<boost::asio::ssl::context> settings;
    std::variant<TcpStream, TlsStream> stream;
};

} // namespace tonvia
