#pragma once

// The least a relay can do, as the floor the relay's cost is read against: one epoll thread,
// one recv per wake-up, one writev per receiver, no checks. It takes the same upgrade and join
// the relay takes (answered by rote, the key never looked at), then sends each whole client
// frame a sender's read holds to every receiver of its room under a server header. Nothing is
// validated, nothing is queued, a client's mask is assumed to be zero (the bench's clients
// mask with a zero key) and a receiver that cannot take a frame at once loses it; such losses
// are counted, so a run where the floor fell short shows.

#include "MeasuredThread.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench
{
class FloorForwarder
{
public:
    FloorForwarder()
    {
        listener = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof (on));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

        if (::bind (listener, (const sockaddr*) &address, sizeof (address)) != 0 || ::listen (listener, 4096) != 0)
            throw std::runtime_error ("the floor forwarder cannot listen");

        socklen_t length = sizeof (address);
        ::getsockname (listener, (sockaddr*) &address, &length);
        listenPort = ntohs (address.sin_port);

        epoll = ::epoll_create1 (0);
        wake = ::eventfd (0, EFD_NONBLOCK);
        watch (listener, nullptr);
        watch (wake, &wake);

        loop = startMeasuredThread ("floor", clock, [this] { run(); });
    }

    ~FloorForwarder()
    {
        stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wake, &one, sizeof (one));
        loop.join();

        for (auto& [fd, client] : clients)
            ::close (fd);

        ::close (listener);
        ::close (wake);
        ::close (epoll);
    }

    int port() const { return listenPort; }
    clockid_t cpuClock() const { return clock.load(); }
    int joinedMembers() const { return joined.load(); }
    int openConnections() const { return open.load(); }
    long framesNotTaken() const { return notTaken.load(); }

private:
    struct Client
    {
        int fd = -1;
        bool upgraded = false, sender = false;
        std::string room;
        std::vector<int>* receivers = nullptr;   // of its room, found once at the join
        std::vector<char> buffer = std::vector<char> (256 * 1024);
        std::size_t filled = 0;
    };

    void watch (int fd, void* tag)
    {
        epoll_event event {};
        event.events = EPOLLIN | EPOLLET;   // an item is not polled again until new data comes
        event.data.ptr = tag;
        ::epoll_ctl (epoll, EPOLL_CTL_ADD, fd, &event);
    }

    void run()
    {
        epoll_event events[256];

        while (! stopping)
        {
            const int n = ::epoll_wait (epoll, events, 256, -1);

            for (int i = 0; i < n; ++i)
            {
                if (events[i].data.ptr == nullptr)
                    accept();
                else if (events[i].data.ptr != &wake)
                    readFrom (*static_cast<Client*> (events[i].data.ptr));
            }
        }
    }

    void accept()
    {
        for (;;)   // edge-triggered: every waiting connection now
        {
            const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_NONBLOCK);

            if (fd < 0)
                return;

            const int on = 1;
            ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
            auto& client = clients[fd];
            client = std::make_unique<Client>();
            client->fd = fd;
            watch (fd, client.get());
            ++open;
        }
    }

    void readFrom (Client& c)
    {
        if (c.filled == c.buffer.size())
            c.buffer.resize (c.buffer.size() * 2);   // a frame larger than the buffer

        const auto room = c.buffer.size() - c.filled;
        const auto n = ::recv (c.fd, c.buffer.data() + c.filled, room, 0);

        if (n < 0 && errno == EAGAIN)
            return;

        if (n <= 0)
            return drop (c);

        c.filled += (std::size_t) n;
        takeFrames (c);

        // Edge-triggered: a read that filled the buffer may have left more behind.
        if ((std::size_t) n == room)
            readFrom (c);
    }

    void takeFrames (Client& c)
    {
        std::size_t at = 0;

        if (! c.upgraded)
        {
            const std::string_view text (c.buffer.data(), c.filled);
            const auto end = text.find ("\r\n\r\n");

            if (end == std::string_view::npos)
                return;   // the rest of the request comes with the next read

            // The answer to the one key the bench's clients send.
            static constexpr std::string_view answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                                       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
            [[maybe_unused]] const auto sent = ::send (c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            c.upgraded = true;
            at = end + 4;
        }

        while (c.filled - at >= 6)
        {
            const auto* b = reinterpret_cast<const std::uint8_t*> (c.buffer.data() + at);
            std::size_t header = 2, length = b[1] & 0x7f;

            if (length == 126)
            {
                header = 4;
                length = ((std::size_t) b[2] << 8) | b[3];
            }
            else if (length == 127)
            {
                header = 10;
                length = 0;

                for (int i = 2; i < 10; ++i)
                    length = (length << 8) | b[i];
            }

            header += 4;   // the mask key

            if (c.filled - at < header + length)
                break;

            const std::string_view payload (c.buffer.data() + at + header, length);

            if ((b[0] & 0x0f) == 0x1 && c.room.empty())
                join (c, payload);
            else if ((b[0] & 0x0f) == 0x2 && c.sender)
                forward (*c.receivers, b[0], payload);

            at += header + length;
        }

        std::memmove (c.buffer.data(), c.buffer.data() + at, c.filled - at);
        c.filled -= at;
    }

    void join (Client& c, std::string_view message)
    {
        const auto field = [&] (std::string_view name) -> std::string
        {
            const auto start = message.find (name);

            if (start == std::string_view::npos)
                return {};

            const auto from = start + name.size();
            return std::string (message.substr (from, message.find ('"', from) - from));
        };

        c.room = field ("\"token\":\"");
        c.sender = field ("\"role\":\"") == "send";

        c.receivers = &receiversOf[c.room];

        if (! c.sender)
            c.receivers->push_back (c.fd);

        ++joined;
    }

    void forward (const std::vector<int>& receivers, std::uint8_t first, std::string_view payload)
    {
        std::uint8_t header[4] = { first, 0, 0, 0 };
        std::size_t headerLength = 2;

        if (payload.size() < 126)
        {
            header[1] = (std::uint8_t) payload.size();
        }
        else
        {
            header[1] = 126;
            header[2] = (std::uint8_t) (payload.size() >> 8);
            header[3] = (std::uint8_t) payload.size();
            headerLength = 4;
        }

        const iovec parts[2] = { { header, headerLength }, { const_cast<char*> (payload.data()), payload.size() } };
        for (const int fd : receivers)
            if (::writev (fd, parts, 2) != (ssize_t) (headerLength + payload.size()))
                ++notTaken;
    }

    void drop (Client& c)
    {
        if (! c.room.empty())
        {
            --joined;

            if (! c.sender)
                std::erase (*c.receivers, c.fd);   // the room's entry stays: its senders point at it
        }

        const int fd = c.fd;
        ::close (fd);
        clients.erase (fd);
        --open;
    }

    int listener = -1, epoll = -1, wake = -1, listenPort = 0;
    std::map<int, std::unique_ptr<Client>> clients;
    std::map<std::string, std::vector<int>> receiversOf;
    std::atomic<clockid_t> clock { 0 };
    std::atomic<bool> stopping { false };
    std::atomic<int> joined { 0 }, open { 0 };
    std::atomic<long> notTaken { 0 };
    std::thread loop;
};

} // namespace bench
