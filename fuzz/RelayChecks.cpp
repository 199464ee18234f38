#include "FuzzChecks.h"

#include "AnyAudioFrame.h"
#include "http/Log.h"
#include "Server.h"
#include "support/RawWebSocket.h"

#include <nlohmann/json.hpp>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

namespace tonvia::fuzz
{
namespace
{
namespace raw = testing_support::raw;
using Clock = std::chrono::steady_clock;

constexpr auto patience = std::chrono::seconds (5);   // far beyond what any step takes here
const std::string room = "fuzz-room";

// Reads what is there within `waitMs`; false when the connection has ended.
bool readSome (int fd, raw::ServerFrames& frames, int waitMs)
{
    pollfd p { fd, POLLIN, 0 };

    if (::poll (&p, 1, waitMs) <= 0)
        return true;

    const auto n = ::recv (fd, frames.space(), frames.spaceLeft(), MSG_DONTWAIT);

    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return false;

    if (n > 0)
        frames.filled += (std::size_t) n;

    return true;
}

// The relay on its own I/O thread, with a room whose sender and receiver stay for the whole run.
// Every input comes as one more connection, which may join that room or another.
class RelayUnderFuzz
{
public:
    RelayUnderFuzz()
        : server ([]
    {
        server::setLoggingEnabled (false);
        server::ServerOptions options;
        options.listenAddress = "127.0.0.1";
        options.port = 0;
        options.maxConnectionsPerAddress = 1000;
        options.relay.idleTimeout = std::chrono::hours (1);   // the members here answer no pings
        return options;
    }())
    {
        server.start();
        sender = raw::connectAndJoin (server.port(), room, true);
        receiver = raw::connectAndJoin (server.port(), room, false);
        raw::sendAll (sender, raw::clientFrame (0x1, R"({"type":"stream","name":"Steady","streamId":11,"direction":"send"})"));

        const auto until = Clock::now() + patience;

        while (server.memberCount (room) < 2 && Clock::now() < until)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    ~RelayUnderFuzz()
    {
        ::close (sender);
        ::close (receiver);
        server.stop();
    }

    std::string check (const std::uint8_t* data, std::size_t size)
    {
        if (server.memberCount (room) != 2)
            return "the room's steady members are not both there";

        // The input, as everything a client sends after the upgrade; then the client is gone.
        const int fd = raw::connectUpgraded (server.port());
        raw::sendAll (fd, reinterpret_cast<const char*> (data), size);
        ::shutdown (fd, SHUT_WR);

        raw::ServerFrames toFuzzer;
        const auto until = Clock::now() + patience;
        bool ended = false;

        while (! ended && Clock::now() < until)
        {
            ended = ! readSome (fd, toFuzzer, 50);
            toFuzzer.take ([] (std::uint8_t, std::string_view) {});
        }

        ::close (fd);

        if (! ended)
            return "the server kept a connection open after its client had sent everything";

        // The steady sender's next frame reaches the steady receiver unchanged, after whatever
        // the input's connection forwarded, which must all be whole frames.
        const auto frame = nextFrame();

        if (! raw::sendAll (sender, raw::clientFrame (0x2, frame)))
            return "the steady sender was cut off";

        std::string problem;
        bool arrived = false;

        while (! arrived && problem.empty() && Clock::now() < until + patience)
        {
            if (! readSome (receiver, toReceiver, 50))
                return "the steady receiver was cut off";

            toReceiver.take ([&] (std::uint8_t opcode, std::string_view payload)
            {
                if (! problem.empty())
                    return;   // the first broken rule is the one told

                if (opcode == 0x2 && payload == frame)
                    arrived = true;
                else if (opcode == 0x2 && ! wire::audioFrameFacts (reinterpret_cast<const std::uint8_t*> (payload.data()), payload.size()))
                    problem = "a malformed frame was forwarded";
                else if (opcode == 0x1)
                    problem = checkAnnouncement (payload);
                else if (opcode != 0x2 && opcode != 0x9)
                    problem = "the steady receiver got opcode " + std::to_string (opcode);
            });
        }

        if (! problem.empty())
            return problem;

        if (! arrived)
            return "the steady sender's frame did not arrive";

        // The sender hears announcements too: they are let go, checked.
        if (! readSome (sender, toSender, 0))
            return "the steady sender's connection ended";

        toSender.take ([&] (std::uint8_t opcode, std::string_view payload)
        {
            if (opcode == 0x1 && problem.empty())
                problem = checkAnnouncement (payload);
        });

        if (! problem.empty())
            return problem;

        // Nothing stays behind: the input's member is gone and its buffers with it (the steady
        // sender's announcement, and at most a few in flight, remain).
        if (server.memberCount (room) != 2)
            return "the input's member is still in the room";

        // The input's connection is gone from the server too, not only from the client's view.
        while (server.connectionCount() > 2 && Clock::now() < until + patience)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        if (server.connectionCount() != 2)
            return "connections still open on the server: " + std::to_string (server.connectionCount());

        if (server.relay().framePool()->buffersInUse() > 8)
            return "pooled buffers are still held: " + std::to_string (server.relay().framePool()->buffersInUse());

        return {};
    }

private:
    // Passed-on texts are announcements, carrying the type, at most the three known members as
    // plain values, and the two extensions when well formed; or the relay's word that a member
    // left, with the id it announced.
    static std::string checkAnnouncement (std::string_view text)
    {
        const auto message = nlohmann::json::parse (text, nullptr, false);

        if (message.is_object() && message.value ("type", nlohmann::json()) == "left")
            return message.size() == 2 && message.contains ("streamId") && message["streamId"].is_primitive() ? "" : "a malformed departure was passed on";

        if (! message.is_object() || message.value ("type", nlohmann::json()) != "stream")
            return "a text that is not an announcement was passed on";

        static const std::set<std::string> known { "type", "name", "streamId", "direction" };

        for (const auto& [key, value] : message.items())
        {
            if (key == "sampleRate" && value.is_number() && value >= 8000 && value <= 384000)
                continue;

            if (key == "decodes" && value.is_array() && ! value.empty() && value.size() <= 8
                && std::all_of (value.begin(), value.end(),
                                [] (const nlohmann::json& f) { return f.is_string() && ! f.empty() && f.get_ref<const std::string&>().size() <= 16; }))
                continue;

            if (known.count (key) == 0 || ! value.is_primitive() || value.is_null())
                return "an announcement was passed on with \"" + key + "\"";
        }

        return {};
    }

    std::string nextFrame()
    {
        ++frameNumber;
        std::string frame (wire::frameSize (2, 64), '\0');
        wire::writeHeader (reinterpret_cast<std::uint8_t*> (frame.data()), { 11, 2, 64 });
        std::memcpy (frame.data() + wire::headerSize, &frameNumber, sizeof (frameNumber));
        return frame;
    }

    server::Server server;
    int sender = -1, receiver = -1;
    raw::ServerFrames toSender, toReceiver;   // what each has read that is not a whole frame yet
    std::uint64_t frameNumber = 0;
};
} // namespace

std::string relayMessages (const std::uint8_t* data, std::size_t size)
{
    static RelayUnderFuzz relay;
    return relay.check (data, size);
}

} // namespace tonvia::fuzz
