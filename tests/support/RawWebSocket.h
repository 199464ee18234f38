#pragma once

// A relay client as thin as one can be: plain blocking sockets, the upgrade written by hand,
// client frames framed by hand (masked with a zero key, so the payload goes as it is), server
// frames taken apart from a buffer. For loads that must cost little, and for bytes that no
// proper client would send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::raw
{
inline std::string clientFrame (std::uint8_t opcode, std::string_view payload, bool fin = true)
{
    std::string out;
    out.push_back ((char) ((fin ? 0x80 : 0) | opcode));

    if (payload.size() < 126)
    {
        out.push_back ((char) (0x80 | payload.size()));
    }
    else if (payload.size() < 65536)
    {
        out.push_back ((char) (0x80 | 126));
        out.push_back ((char) (payload.size() >> 8));
        out.push_back ((char) (payload.size() & 0xff));
    }
    else
    {
        out.push_back ((char) (0x80 | 127));

        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back ((char) ((payload.size() >> shift) & 0xff));
    }

    out.append (4, '\0');
    out.append (payload);
    return out;
}

inline std::string joinMessage (const std::string& room, bool sender)
{
    return R"({"type":"join","token":")" + room + R"(","role":")" + (sender ? "send" : "receive") + "\"}";
}

// False when the peer is gone.
inline bool sendAll (int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const auto n = ::send (fd, data, size, MSG_NOSIGNAL);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return false;

        data += n;
        size -= (std::size_t) n;
    }

    return true;
}

inline bool sendAll (int fd, std::string_view bytes) { return sendAll (fd, bytes.data(), bytes.size()); }

// A connection to 127.0.0.1:`port` that has been upgraded to a WebSocket; throws when it cannot be.
inline int connectUpgraded (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((std::uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    // A connect a signal interrupts goes on by itself: its outcome is waited for.
    bool connected = ::connect (fd, (const sockaddr*) &address, sizeof (address)) == 0;

    if (! connected && errno == EINTR)
    {
        pollfd p { fd, POLLOUT, 0 };

        while (::poll (&p, 1, 10000) < 0 && errno == EINTR) {}

        int error = 0;
        socklen_t length = sizeof (error);
        connected = ::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        errno = error;
    }

    if (! connected)
    {
        ::close (fd);
        throw std::runtime_error (std::string ("connect: ") + std::strerror (errno));
    }

    const int on = 1;
    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));

    sendAll (fd,
             "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");

    // The answer is read a byte at a time so that nothing after it is taken.
    std::string answer;

    while (answer.size() < 4 || answer.compare (answer.size() - 4, 4, "\r\n\r\n") != 0)
    {
        char c;
        const auto got = ::recv (fd, &c, 1, 0);

        if (got < 0 && errno == EINTR)
            continue;   // a signal (a fuzzer's timer, say) is no answer

        if (got != 1)
        {
            ::close (fd);
            throw std::runtime_error ("the upgrade was not answered");
        }

        answer.push_back (c);
    }

    if (answer.rfind ("HTTP/1.1 101", 0) != 0)
    {
        ::close (fd);
        throw std::runtime_error ("upgrade refused: " + answer.substr (0, answer.find ('\r')));
    }

    return fd;
}

inline int connectAndJoin (int port, const std::string& room, bool sender)
{
    const int fd = connectUpgraded (port);
    sendAll (fd, clientFrame (0x1, joinMessage (room, sender)));
    return fd;
}

// Server frames read into a buffer, taken out whole.
struct ServerFrames
{
    std::vector<char> buffer = std::vector<char> (256 * 1024);
    std::size_t filled = 0;

    char* space() { return buffer.data() + filled; }
    std::size_t spaceLeft() const { return buffer.size() - filled; }

    // Calls `onFrame (opcode, payload)` for every whole frame, then keeps the rest.
    template <typename OnFrame>
    void take (OnFrame&& onFrame)
    {
        std::size_t at = 0;

        for (;;)
        {
            const auto* b = reinterpret_cast<const std::uint8_t*> (buffer.data() + at);
            const auto available = filled - at;

            if (available < 2)
                break;

            std::size_t header = 2, length = b[1] & 0x7f;

            if (length == 126)
            {
                if (available < 4)
                    break;

                header = 4;
                length = ((std::size_t) b[2] << 8) | b[3];
            }
            else if (length == 127)
            {
                if (available < 10)
                    break;

                header = 10;
                length = 0;

                for (int i = 2; i < 10; ++i)
                    length = (length << 8) | b[i];
            }

            if (available - header < length)
            {
                if (header + length > buffer.size())
                    buffer.resize (header + length);   // a frame larger than the buffer

                break;
            }

            onFrame ((std::uint8_t) (b[0] & 0x0f), std::string_view (buffer.data() + at + header, length));
            at += header + length;
        }

        std::memmove (buffer.data(), buffer.data() + at, filled - at);
        filled -= at;
    }
};
} // namespace testing_support::raw
