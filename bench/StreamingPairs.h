#pragma once

// Sender-to-receiver pairs of light WebSocket clients streaming 48 kHz stereo 512-sample
// frames through a relay on loopback, one pair per room. Every frame carries its send time, so
// the delay measured is client send to client receive through the server.

#include "AudioFrame.h"
#include "TlsClient.h"
#include "Transport.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench
{
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

constexpr auto framePeriod = std::chrono::microseconds (10667);   // 512 samples at 48 kHz
constexpr int frameSamples = 512;

inline long long nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now().time_since_epoch()).count(); }

inline double quantileOfSorted (const std::vector<double>& sorted, double q)
{
    return sorted.empty() ? 0.0 : sorted[std::min (sorted.size() - 1, (size_t) (q * (double) sorted.size()))];
}

inline double quantileOf (std::vector<double> values, double q)
{
    std::sort (values.begin(), values.end());
    return quantileOfSorted (values, q);
}

struct StreamingResult
{
    long sent = 0, received = 0;
    std::vector<double> delaysMs;   // sorted once the run is over

    // Each received frame's send and arrival time in nanoseconds, in arrival order (kept only
    // when asked for).
    bool keepArrivals = false;
    std::vector<std::pair<long long, long long>> arrivals;

    double quantile (double q) const { return quantileOfSorted (delaysMs, q); }

    double maximum() const { return delaysMs.empty() ? 0.0 : delaysMs.back(); }
};

class StreamingClient : public std::enable_shared_from_this<StreamingClient>
{
public:
    // With `tls`, over TLS, the server's certificate checked for 127.0.0.1.
    StreamingClient (asio::io_context& ioc, int port, std::string room, bool sender, StreamingResult& result, std::shared_ptr<asio::ssl::context> tls = nullptr)
        : ws (tls != nullptr ? tonvia::Transport (beast::tcp_stream (ioc), tls) : tonvia::Transport (beast::tcp_stream (ioc))), timer (ioc), port (port),
          room (std::move (room)), isSender (sender), result (result)
    {
        std::string problem;

        if (auto* secure = ws.next_layer().tls(); secure != nullptr && ! tonvia::expectServerName (*secure, "127.0.0.1", problem))
            throw std::runtime_error (problem);

        frame.resize (tonvia::wire::frameSize (2, frameSamples));
        tonvia::wire::writeHeader (reinterpret_cast<std::uint8_t*> (frame.data()), { 38848, 2, frameSamples });
    }

    // `onJoined` learns whether the connection was made and the join sent.
    void connect (std::function<void (bool joined)> onJoined)
    {
        auto self = shared_from_this();
        beast::get_lowest_layer (ws).socket().async_connect ({ asio::ip::make_address ("127.0.0.1"), (unsigned short) port },
                                                             [self, onJoined] (beast::error_code ec)
        {
            if (ec)
                return onJoined (false);

            beast::get_lowest_layer (self->ws).socket().set_option (asio::ip::tcp::no_delay (true));
            self->ws.next_layer().async_handshake (asio::ssl::stream_base::client, [self, onJoined] (beast::error_code tlsError)
            {
                if (tlsError)
                    return onJoined (false);

                self->upgrade (onJoined);
            });
        });
    }

    void upgrade (std::function<void (bool joined)> onJoined)
    {
        ws.async_handshake ("127.0.0.1", "/", [self = shared_from_this(), onJoined] (beast::error_code ec)
        {
            if (ec)
                return onJoined (false);   // e.g. refused: too many connections

            self->join = std::string (R"({"type":"join","token":")") + self->room + R"(","role":")" + (self->isSender ? "send" : "receive") + "\"}";
            self->ws.text (true);
            self->ws.async_write (asio::buffer (self->join), [self, onJoined] (beast::error_code ec2, std::size_t)
            {
                if (ec2)
                    return onJoined (false);

                self->read();
                onJoined (true);
            });
        });
    }

    void startSending (Clock::time_point first, Clock::time_point until)
    {
        end = until;
        timer.expires_at (first);
        tick();
    }

    void stop()
    {
        stopped = true;
        timer.cancel();
        beast::get_lowest_layer (ws).close();
    }

private:
    void tick()
    {
        timer.async_wait ([self = shared_from_this()] (beast::error_code ec)
        {
            if (ec || self->stopped || Clock::now() >= self->end)
                return;

            if (! self->writing)
            {
                const auto stamp = nowNs();
                std::memcpy (self->frame.data() + tonvia::wire::headerSize, &stamp, sizeof (stamp));
                self->writing = true;
                ++self->result.sent;
                self->ws.binary (true);
                self->ws.async_write (asio::buffer (self->frame), [self] (beast::error_code, std::size_t) { self->writing = false; });
            }

            self->timer.expires_at (self->timer.expiry() + framePeriod);
            self->tick();
        });
    }

    void read()
    {
        ws.async_read (buffer, [self = shared_from_this()] (beast::error_code ec, std::size_t)
        {
            if (ec)
                return;

            if (self->ws.got_binary() && self->buffer.size() >= tonvia::wire::headerSize + 8)
            {
                long long stamp;
                std::memcpy (&stamp, static_cast<const char*> (self->buffer.cdata().data()) + tonvia::wire::headerSize, sizeof (stamp));
                const auto now = nowNs();
                self->result.delaysMs.push_back ((double) (now - stamp) / 1.0e6);

                if (self->result.keepArrivals)
                    self->result.arrivals.emplace_back (stamp, now);

                ++self->result.received;
            }

            self->buffer.consume (self->buffer.size());
            self->read();
        });
    }

    beast::websocket::stream<tonvia::Transport> ws;
    asio::steady_timer timer;
    int port;
    std::string room, join, frame;
    bool isSender, writing = false, stopped = false;
    StreamingResult& result;
    beast::flat_buffer buffer;
    Clock::time_point end;
};

// Runs around the streaming itself (not the connecting), e.g. to read CPU clocks.
struct StreamingHooks
{
    std::function<void()> started, finished;
};

// Connects and joins every client, answering the context's handlers meanwhile; throws when
// one of them could not (a benchmark that goes on with fewer clients measures something else).
inline void connectAll (asio::io_context& ioc, const std::vector<std::shared_ptr<StreamingClient>>& clients)
{
    size_t answered = 0, joined = 0;

    for (auto& c : clients)
        c->connect ([&] (bool ok)
        {
            ++answered;
            joined += ok ? 1 : 0;
        });

    while (answered < clients.size())
        ioc.run_one();

    if (joined < clients.size())
        throw std::runtime_error (std::to_string (clients.size() - joined) + " of " + std::to_string (clients.size()) + " clients could not connect and join");
}

// Joins a receiver and then a sender in each room, streams for `seconds` with the senders
// staggered across one frame period, and returns every frame's delay, sorted.
inline StreamingResult streamPairs (int port, const std::vector<std::string>& rooms, double seconds, const StreamingHooks& hooks = {},
                                    std::shared_ptr<asio::ssl::context> tls = nullptr)
{
    asio::io_context ioc;
    StreamingResult result;
    std::vector<std::shared_ptr<StreamingClient>> senders, receivers;
    const auto pairs = rooms.size();

    for (const auto& room : rooms)
    {
        receivers.push_back (std::make_shared<StreamingClient> (ioc, port, room, false, result, tls));
        senders.push_back (std::make_shared<StreamingClient> (ioc, port, room, true, result, tls));
    }

    connectAll (ioc, receivers);
    connectAll (ioc, senders);

    // Let the joins settle (their room tokens are checked), then stagger the senders.
    const auto start = Clock::now() + std::chrono::milliseconds (300);
    const auto end = start + std::chrono::milliseconds ((long) (seconds * 1000));

    for (size_t i = 0; i < pairs; ++i)
        senders[i]->startSending (start + framePeriod * (long) i / (long) pairs, end);

    if (hooks.started)
        hooks.started();
    ioc.run_until (end + std::chrono::milliseconds (300));
    if (hooks.finished)
        hooks.finished();

    for (auto& c : senders)
        c->stop();
    for (auto& c : receivers)
        c->stop();
    ioc.run_for (std::chrono::milliseconds (100));

    std::sort (result.delaysMs.begin(), result.delaysMs.end());
    return result;
}

} // namespace bench
