/*
 * Forwards TCP connections from a loopback port to a target through two Pumps per connection, one
 * for each direction, all running on one io_context thread. Each Pump reads chunks and stamps each
 * with a due time: the delay plus jitter, never earlier than the previous chunk's. It writes them
 * in order once due, subject to the rate cap and the shared stall deadline. After construction,
 * public calls from other threads go through onIoThread, which runs them on that thread and waits.
 * Connections are listed for reset and counting, while each pump holds its own shared_ptr.
 */
#include "StallingProxy.h"

#include <boost/asio.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace tonvia::tools
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace
{
// The most one read takes; each read becomes one chunk.
constexpr std::size_t chunkBytes = 16 * 1024;
// Once this much is queued, reading pauses. Unread bytes stay in the socket's receive buffer and
// push back on the sender through TCP.
constexpr std::size_t maxHeldBytes = 256 * 1024;   // read ahead of the writer, per direction

// One per proxy, used by every pump. The fixed seed repeats the jitter sequence for the same order
// of reads.
struct Shared
{
    LinkBehaviour behaviour;
    // The default time point lies in the past, so there is no stall until stall() is called.
    Clock::time_point stalledUntil {};
    std::mt19937 random { 12345 };
};

struct Connection
{
    explicit Connection (asio::io_context& ioc) : client (ioc), upstream (ioc) {}

    tcp::socket client, upstream;
};

// One direction of one connection: reads into a queue of chunks, each due at its arrival time
// plus the delay; writes them out when due, no faster than the cap, and not while stalled.
class Pump : public std::enable_shared_from_this<Pump>
{
public:
    // Each pump keeps its connection alive until both its handlers are done with it.
    Pump (std::shared_ptr<Connection> connectionIn, bool towardsUpstream, Shared& sharedIn)
        : connection (std::move (connectionIn)), from (towardsUpstream ? connection->client : connection->upstream),
          to (towardsUpstream ? connection->upstream : connection->client), shared (sharedIn), readTimer (from.get_executor()), writeTimer (from.get_executor())
    {}

    void start() { read(); }

    // Cancelling the timers makes pending waits finish with an error, and their handlers do not
    // reschedule. Socket operations are not cancelled here.
    void stop()
    {
        stopped = true;
        readTimer.cancel();
        writeTimer.cancel();
    }

private:
    struct Chunk
    {
        std::vector<char> bytes;
        Clock::time_point due;
    };

    void read()
    {
        if (stopped)
            return;

        // Polls every 1 ms while the queue is full or a stall is on. During a stall nothing is
        // read, so the sender's bytes fill the socket buffer sized by receiveBufferBytes.
        if (heldBytes >= maxHeldBytes || Clock::now() < shared.stalledUntil)
        {
            readTimer.expires_after (std::chrono::milliseconds (1));
            readTimer.async_wait ([self = shared_from_this()] (boost::system::error_code ec)
            {
                if (! ec)
                    self->read();
            });
            return;
        }

        buffer.resize (chunkBytes);
        from.async_read_some (asio::buffer (buffer), [self = shared_from_this()] (boost::system::error_code ec, std::size_t n)
        {
            if (ec == asio::error::eof)
            {
                // The sender has finished: what it sent still goes on, then the end does too.
                self->inputEnded = true;

                if (! self->writing)
                    self->write();

                return;
            }

            // Any other error closes both sockets of the connection, which makes the other
            // direction's pump fail too.
            if (ec)
                return self->end();

            // With delay 50 ms and jitter 10 ms, a chunk read at t is due between t+50 and t+60.
            // If it draws t+52 after one due at t+56, it is raised to t+56.
            auto due = Clock::now() + self->shared.behaviour.delay;

            if (const auto jitter = self->shared.behaviour.jitter.count(); jitter > 0)
                due += std::chrono::milliseconds (std::uniform_int_distribution<long> (0, jitter) (self->shared.random));

            due = std::max (due, self->lastDue);   // jitter never reorders
            self->lastDue = due;
            // Only the n bytes read are copied, since buffer is reused by the next read.
            self->chunks.push_back ({ std::vector<char> (self->buffer.begin(), self->buffer.begin() + (long) n), due });
            self->heldBytes += n;

            // The writing flag keeps a single write loop, so async_write calls on a socket never
            // overlap.
            if (! self->writing)
                self->write();

            self->read();
        });
    }

    void write()
    {
        // An empty queue ends the loop, and the next read restarts it. Once input has ended and
        // the queue is drained, shutting down sending passes the end on as EOF.
        if (stopped || chunks.empty())
        {
            writing = false;

            if (! stopped && inputEnded)
            {
                boost::system::error_code ignored;
                to.shutdown (tcp::socket::shutdown_send, ignored);
            }

            return;
        }

        writing = true;
        const auto now = Clock::now();
        // The chunk goes out at the latest of its due time, the stall's end and the rate cap's
        // next slot.
        const auto ready = std::max ({ chunks.front().due, shared.stalledUntil, nextWriteAllowed });

        if (now < ready)
        {
            writeTimer.expires_at (ready);
            writeTimer.async_wait ([self = shared_from_this()] (boost::system::error_code ec)
            {
                if (! ec)
                    self->write();
                else
                    self->writing = false;
            });
            return;
        }

        asio::async_write (to, asio::buffer (chunks.front().bytes), [self = shared_from_this()] (boost::system::error_code ec, std::size_t n)
        {
            if (ec)
                return self->end();

            // Freeing the written bytes gives reading room again.
            self->heldBytes -= n;
            self->chunks.pop_front();

            // The next write waits n / rate seconds: 16384 bytes at 32768 B/s is 500,000 µs.
            if (const auto rate = self->shared.behaviour.bytesPerSecond; rate > 0)
                self->nextWriteAllowed = Clock::now() + std::chrono::microseconds ((long long) (n * 1000000 / rate));

            self->write();
        });
    }

    void end()
    {
        stop();
        boost::system::error_code ignored;
        from.close (ignored);
        to.close (ignored);
    }

    std::shared_ptr<Connection> connection;
    tcp::socket& from;
    tcp::socket& to;
    Shared& shared;
    asio::steady_timer readTimer, writeTimer;
    std::vector<char> buffer;
    std::deque<Chunk> chunks;
    std::size_t heldBytes = 0;
    bool writing = false, stopped = false, inputEnded = false;
    Clock::time_point lastDue {}, nextWriteAllowed {};
};

} // namespace

struct StallingProxy::Impl
{
    asio::io_context ioc;
    // Keeps ioc.run() from returning while no work is pending.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning { ioc.get_executor() };
    // Port 0 lets the system choose a free port; boundPort reads it back.
    tcp::acceptor acceptor { ioc, { asio::ip::make_address ("127.0.0.1"), 0 } };
    tcp::endpoint target;
    std::uint16_t boundPort = 0;
    Shared shared;
    std::vector<std::shared_ptr<Connection>> connections;   // a pump also holds its own
    std::thread thread;

    void accept()
    {
        auto connection = std::make_shared<Connection> (ioc);
        acceptor.async_accept (connection->client, [this, connection] (boost::system::error_code ec)
        {
            // Aborted means the acceptor was closed and ends the loop; any other error only
            // retries.
            if (ec == asio::error::operation_aborted)
                return;

            if (ec)
                return accept();

            boost::system::error_code ignored;
            connection->client.set_option (tcp::no_delay (true), ignored);
            // The same receive buffer size is set on both sides, bounding what the proxy's sockets
            // take in while a stall holds reading. Option errors are ignored.
            connection->client.set_option (asio::socket_base::receive_buffer_size (shared.behaviour.receiveBufferBytes), ignored);
            connection->upstream.open (target.protocol(), ignored);
            connection->upstream.set_option (asio::socket_base::receive_buffer_size (shared.behaviour.receiveBufferBytes), ignored);
            connection->upstream.async_connect (target, [this, connection] (boost::system::error_code connectError)
            {
                // On a failed connect the connection is not listed, and its sockets close once the
                // last copy of it is released.
                if (connectError)
                    return;

                boost::system::error_code ignored2;
                connection->upstream.set_option (tcp::no_delay (true), ignored2);
                std::make_shared<Pump> (connection, true, shared)->start();
                std::make_shared<Pump> (connection, false, shared)->start();
                connections.push_back (connection);
            });

            accept();
        });
    }

    template <typename Fn>
    auto onIoThread (Fn&& fn)
    {
        // The task lives on the caller's stack, which stays valid because the caller blocks on
        // get(). Calling this from the io thread would deadlock, since that thread is the one that
        // must run the task.
        std::packaged_task<decltype (fn())()> task (std::forward<Fn> (fn));
        auto result = task.get_future();
        asio::post (ioc, [&task] { task(); });
        return result.get();
    }
};

StallingProxy::StallingProxy (std::string targetHost, std::uint16_t targetPort, LinkBehaviour behaviour) : impl (std::make_unique<Impl>())
{
    // The target and behaviour are set before the thread starts, so the io thread reads them
    // without a race.
    impl->target = { asio::ip::make_address (targetHost), targetPort };
    impl->shared.behaviour = behaviour;
    impl->boundPort = impl->acceptor.local_endpoint().port();
    impl->accept();
    impl->thread = std::thread ([this] { impl->ioc.run(); });
}

StallingProxy::~StallingProxy()
{
    // stop() abandons pending handlers, so pumps stop mid-transfer; join waits for run() to
    // return.
    impl->ioc.stop();
    impl->thread.join();
}

std::uint16_t StallingProxy::port() const noexcept { return impl->boundPort; }

void StallingProxy::stall (std::chrono::milliseconds duration)
{
    impl->onIoThread ([this, duration]
    {
        impl->shared.stalledUntil = Clock::now() + duration;
        return 0;
    });
}

void StallingProxy::resetAll()
{
    impl->onIoThread ([this]
    {
        for (auto& c : impl->connections)
        {
            boost::system::error_code ignored;

            for (auto* socket : { &c->client, &c->upstream })
            {
                // Linger on with a zero timeout makes close send a reset instead of a FIN.
                socket->set_option (asio::socket_base::linger (true, 0), ignored);   // close sends a reset
                socket->close (ignored);   // the pumps' handlers end with an error and let go
            }
        }

        impl->connections.clear();
        return 0;
    });
}

std::size_t StallingProxy::connectionCount() const
{
    return impl->onIoThread ([this]
    {
        // Prunes entries whose client socket has closed, whether by a pump's end() or a reset,
        // before counting.
        std::erase_if (impl->connections, [] (const auto& c) { return ! c->client.is_open(); });
        return impl->connections.size();
    });
}

} // namespace tonvia::tools
