#pragma once

// A WebSocket peer on an ephemeral loopback port that accepts one connection and then
// misbehaves the way a stalled network path or a hung relay does.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <string>
#include <thread>

namespace testing_support
{

class StallingPeer
{
public:
    enum class Behaviour
    {
        neverReads,          // accepts, then reads nothing: the client's writes back up
        ignoresClose,        // reads every byte raw and discards it: a close is never answered
        resetsOnFirstFrame   // accepts, waits for the first bytes, then resets the connection
    };

    explicit StallingPeer (Behaviour b) : behaviour (b), acceptor (ioc, { boost::asio::ip::make_address ("127.0.0.1"), 0 })
    {
        thread = std::thread ([this] { serve(); });
    }

    ~StallingPeer()
    {
        stopping = true;
        boost::system::error_code ignored;
        acceptor.close (ignored);
        thread.join();
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string (acceptor.local_endpoint().port()); }
    bool accepted() const { return upgraded.load(); }

private:
    void serve()
    {
        namespace websocket = boost::beast::websocket;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket (ioc);
        acceptor.accept (socket, ec);

        if (ec)
            return;

        // A small receive buffer so a client's writes back up quickly.
        socket.set_option (boost::asio::socket_base::receive_buffer_size (4096), ec);
        websocket::stream<boost::asio::ip::tcp::socket> ws (std::move (socket));
        ws.accept (ec);

        if (ec)
            return;

        upgraded = true;
        auto& raw = ws.next_layer();
        char scratch[4096];

        while (! stopping)
        {
            if (behaviour == Behaviour::neverReads)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
                continue;
            }

            raw.non_blocking (true, ec);
            const auto n = raw.read_some (boost::asio::buffer (scratch), ec);

            if (behaviour == Behaviour::resetsOnFirstFrame && n > 0)
            {
                raw.set_option (boost::asio::socket_base::linger (true, 0), ec);
                raw.close (ec);
                return;
            }

            if (ec && ec != boost::asio::error::would_block)
                return;

            if (n == 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    Behaviour behaviour;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor;
    std::atomic<bool> stopping { false }, upgraded { false };
    std::thread thread;
};

} // namespace testing_support
