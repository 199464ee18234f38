#include "relay/RelaySession.h"

#include "http/AddressKey.h"
#include "AnyAudioFrame.h"
#include "http/ConnectionRegistry.h"
#include "http/Log.h"
#include "RoomKey.h"

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>

namespace tonvia::server
{
namespace beast = boost::beast;
namespace asio = boost::asio;
using json = nlohmann::json;
using websocket::Opcode;

namespace
{
// A read takes in several 512-sample stereo frames at once; larger messages grow the buffer
// for as long as they need it, and one large message does not keep its room afterwards.
constexpr std::size_t readBufferBytes = 16 * 1024;
constexpr std::size_t keptReadBufferBytes = 64 * 1024;

// A member whose bytes keep coming may not keep the one I/O thread: after this many full reads
// its socket waits its turn behind everyone else's.
constexpr int maxReadsPerWakeUp = 4;

// What one write gathers for a receiver: a few blocks, of one stream or of several. What is
// being written can no longer be dropped for newer audio, so a write takes no more than the
// kernel is let hold unsent (see boundKernelBacklog).
constexpr std::size_t maxMessagesPerWrite = 64;
constexpr std::size_t maxBytesPerWrite = 16 * 1024;

// How long the closing handshake may take before the connection is simply closed: less than
// the server gives its connections at shutdown, so that each ends by itself.
constexpr auto closingTimeout = std::chrono::seconds (3);

constexpr std::uint16_t policyViolation = 1008;
constexpr std::uint16_t goingAway = 1001;

SharedFrame closeMessage (FramePool& pool, std::uint16_t code, std::string_view reason)
{
    std::string payload;

    if (code != 0)
    {
        payload.push_back ((char) (code >> 8));
        payload.push_back ((char) (code & 0xff));
        payload.append (reason.substr (0, 123));   // a control frame carries at most 125 bytes
    }

    return frameMessage (pool, Opcode::close, payload);
}
} // namespace

SharedFrame frameMessage (FramePool& pool, Opcode opcode, std::string_view payload)
{
    std::uint8_t header[websocket::maxServerHeaderBytes];
    const auto headerBytes = websocket::writeServerHeader (header, opcode, payload.size());

    return pool.make (headerBytes + payload.size(), [&] (char* out)
    {
        std::memcpy (out, header, headerBytes);

        if (! payload.empty())
            std::memcpy (out + headerBytes, payload.data(), payload.size());
    });
}

RelaySession::RelaySession (Transport stream, Relay& relayIn, ConnectionRegistry& registryIn)
    : relay (relayIn), registry (registryIn), pool (relayIn.framePool()), secure (stream.isSecure()), deadline (stream.get_executor()),
      keepAliveTimer (stream.get_executor()), reader (relayIn.limits().maxJoinBytes),   // until the join, nothing large is taken in
      queue ({ relayIn.limits().maxQueuedBytes, relayIn.limits().maxQueuedAudio, relayIn.limits().maxQueuedTextBytes }),
      budget (relayIn.limits().budget, Clock::now())
{
    handshake.emplace (std::move (stream));
}

RelaySession::~RelaySession()
{
    if (connectionId != 0)
        registry.remove (connectionId);
}

void RelaySession::run (Request request, const std::string& client)
{
    auto& tcp = beast::get_lowest_layer (*handshake);
    beast::error_code ec;
    const auto endpoint = tcp.socket().remote_endpoint (ec);
    const auto peer = ec ? std::string ("?") : endpoint.address().to_string();
    remote = client == peer ? peer + ":" + std::to_string (endpoint.port()) : client + " (through " + peer + ")";
    roomKey = roomKeyInTarget (request.target());

    connectionId = registry.add (limitKeyForAddress (client), [weak = weak_from_this()]
    {
        if (auto self = weak.lock())
            self->goAway();
    });

    tcp.expires_never();

    beast::websocket::stream_base::timeout timeouts {};
    timeouts.handshake_timeout = std::chrono::seconds (10);
    timeouts.idle_timeout = beast::websocket::stream_base::none();
    handshake->set_option (timeouts);
    handshake->set_option (
        beast::websocket::stream_base::decorator ([] (beast::websocket::response_type& res) { res.set (beast::http::field::server, "tonvia-server"); }));

    handshake->async_accept (request, [self = shared_from_this()] (beast::error_code acceptError)
    {
        if (acceptError)
        {
            self->finished = true;
            beast::error_code ignored;
            beast::get_lowest_layer (*self->handshake).socket().close (ignored);
            logLine ("close " + std::to_string (self->connectionId) + ": handshake failed: " + acceptError.message());
            return;
        }

        self->start();
    });
}

void RelaySession::start()
{
    if (finished)
        return;   // shut down during the handshake

    // Beast has answered the upgrade; the connection is this session's from here on.
    transport.emplace (std::move (handshake->next_layer()));
    handshake.reset();

    if (! secure)
    {
        beast::error_code ignored;
        socket().non_blocking (true, ignored);
    }

    readBuffer.resize (readBufferBytes);
    logLine ("connect " + std::to_string (connectionId) + " from " + remote);

    deadline.expires_after (relay.limits().joinTimeout);
    deadline.async_wait ([weak = weak_from_this()] (beast::error_code timerError)
    {
        if (auto s = weak.lock(); s != nullptr && ! timerError && ! s->joined && s->closing == Closing::no)
            s->refuse ("no join in time");
    });

    keepAlive();
    readNext();
}

void RelaySession::keepAlive()
{
    const auto period = relay.limits().idleTimeout / 2;

    if (period.count() <= 0)
        return;

    // A peer that says nothing for half the idle time is pinged; one that answers nothing
    // for the other half is gone.
    keepAliveTimer.expires_after (period);
    keepAliveTimer.async_wait ([weak = weak_from_this()] (beast::error_code ec)
    {
        auto self = weak.lock();

        if (ec || self == nullptr || self->finished || self->closing != Closing::no)
            return;

        if (self->heardFromPeer)
        {
            self->heardFromPeer = false;
            self->pinged = false;
        }
        else if (self->pinged)
        {
            return self->finish ("timed out");
        }
        else
        {
            self->pinged = true;
            self->queue.pushControl (frameMessage (*self->pool, Opcode::ping, {}));
            self->writeNext();
        }

        self->keepAlive();
    });
}

void RelaySession::readNext()
{
    if (finished)
        return;

    if (readEnd == readBuffer.size())
        readBuffer.resize (readBuffer.size() * 2);   // only while a frame larger than the buffer arrives

    if (secure)
    {
        transport->async_read_some (asio::buffer (readBuffer.data() + readEnd, readBuffer.size() - readEnd),
                                    [self = shared_from_this()] (beast::error_code ec, std::size_t bytes)
        {
            self->onRead (ec, bytes);

            if (! ec && self->takeMessages())
                self->readNext();
        });
        return;
    }

    // The reactor reads when the socket wakes it; a read that fills the buffer reads on.
    const auto room = readBuffer.size() - readEnd;
    socket().async_read_some (asio::buffer (readBuffer.data() + readEnd, room), [self = shared_from_this(), room] (beast::error_code ec, std::size_t bytes)
    {
        self->onRead (ec, bytes);

        if (ec || ! self->takeMessages())
            return;

        if (bytes < room)
            return self->readNext();

        self->readWhatIsThere();
    });
}

void RelaySession::readWhatIsThere()
{
    for (int reads = 0;; ++reads)
    {
        if (finished)
            return;

        if (reads == maxReadsPerWakeUp)
            return readNext();

        if (readEnd == readBuffer.size())
            readBuffer.resize (readBuffer.size() * 2);

        const auto room = readBuffer.size() - readEnd;
        beast::error_code ec;
        const auto bytes = socket().read_some (asio::buffer (readBuffer.data() + readEnd, room), ec);

        if (ec == asio::error::would_block)
            return readNext();

        onRead (ec, bytes);

        if (ec || ! takeMessages())
            return;

        if (bytes < room)
            return readNext();   // the socket is empty: a read now would only say so
    }
}

void RelaySession::onRead (beast::error_code ec, std::size_t bytes)
{
    if (finished)
        return;

    if (ec)
    {
        if (ec == asio::error::operation_aborted)
            return;

        if (peerClosed || closing == Closing::closeSent)
            return closeConnection (peerClosed ? "closed by peer (" + std::to_string (peerCloseCode) + ")" : "closed: " + closeReason);

        return finish (ec == asio::error::eof ? "connection ended without a close" : ec.message());
    }

    readEnd += bytes;
    heardFromPeer = true;
}

bool RelaySession::takeMessages()
{
    if (! readingGoesOn())
        return false;

    const auto result = reader.read (readBuffer.data() + readStart, readEnd - readStart, [this] (const websocket::Message& m)
    {
        onMessage (m);
        return readingGoesOn();
    });
    readStart += result.consumed;

    if (result.error.code != 0)
    {
        logLine ("refuse " + std::to_string (connectionId) + ": " + result.error.reason);
        closeWith (result.error.code, result.error.reason);
        return false;
    }

    // What is left is the start of a frame: it moves to the front, where the rest will join it.
    if (readStart > 0)
    {
        std::memmove (readBuffer.data(), readBuffer.data() + readStart, readEnd - readStart);
        readEnd -= readStart;
        readStart = 0;
    }

    if (result.needed > readBuffer.size())
    {
        readBuffer.resize (result.needed);
    }
    else if (readBuffer.size() > keptReadBufferBytes && readEnd <= readBufferBytes && result.needed <= readBufferBytes)
    {
        readBuffer.resize (readBufferBytes);
        readBuffer.shrink_to_fit();
    }

    return readingGoesOn();
}

void RelaySession::onMessage (const websocket::Message& message)
{
    const auto payload = message.payload;

    switch (message.opcode)
    {
        case Opcode::ping:
            // One answer waiting is enough: a peer that pings faster than it reads gets no more.
            if (! pongWaiting && closing == Closing::no)
            {
                pongWaiting = true;
                queue.pushControl (frameMessage (*pool, Opcode::pong, payload));
                writeNext();
            }
            return;

        case Opcode::pong: return;

        case Opcode::close: return onPeerClose (payload);

        case Opcode::text:
            if (closing != Closing::no)
                return;   // waiting for the peer's close: what comes before it is let go

            if (payload.size() > relay.limits().maxTextBytes)
                return refuse ("text too large");

            return joined ? onMemberText (payload) : onJoin (payload);

        case Opcode::binary:
        default: break;
    }

    if (closing != Closing::no)
        return;

    if (! joined)
        return refuse ("join first");

    const auto frame =
        memberRole == Relay::Role::send ? wire::audioFrameFacts (reinterpret_cast<const std::uint8_t*> (payload.data()), payload.size()) : std::nullopt;

    if (! frame)
    {
        ++relay.stats().framesRejected;
        return;
    }

    const auto now = Clock::now();

    if (! withinBudget (budget.frame (payload.size(), frame->samples, now), relay.stats().framesOverBudget))
        return;

    relay.forwardFrame (*this, frameMessage (*pool, Opcode::binary, payload), now, frame->compressed);
}

void RelaySession::onJoin (std::string_view text)
{
    const auto message = json::parse (text, nullptr, false);

    if (! message.is_object() || message.value ("type", json()) != "join")
        return refuse ("join first");

    const auto tokenField = message.value ("token", json());
    const auto roleField = message.value ("role", json());

    if (! tokenField.is_string() || tokenField.get<std::string>().empty())
        return refuse ("room token missing");

    if (roleField != "send" && roleField != "receive")
        return refuse ("unknown role");

    // A member that came with a room key (for the load balancer) joins that room or none.
    if (! roomKey.empty() && roomKey != roomKeyFor (tokenField.get<std::string>()))
        return refuse ("room key does not match");

    const auto role = roleField == "send" ? Relay::Role::send : Relay::Role::receive;
    checkingToken = true;

    // The answer may come from another thread: it is taken back to this connection's own.
    // Nothing more is read meanwhile, so the member's first frames wait until the join is settled.
    relay.checkToken (tokenField.get<std::string>(), [self = shared_from_this(), requested = tokenField.get<std::string>(), role] (bool valid) mutable
    {
        auto executor = self->deadline.get_executor();
        asio::post (executor, [self = std::move (self), requested = std::move (requested), role, valid] { self->onTokenChecked (requested, role, valid); });
    });
}

void RelaySession::onTokenChecked (const std::string& requested, Relay::Role role, bool valid)
{
    checkingToken = false;

    if (finished)
        return;

    if (closing == Closing::no && ! valid)
        refuse ("room token refused");
    else if (closing == Closing::no)
    {
        token = requested;
        memberRole = role;

        if (! relay.join (shared_from_this()))
            refuse ("room full");
    }

    if (closing != Closing::no)
    {
        // Refused, or closed while the token was checked: reading goes on for the peer's answer
        // to the close, so the closing handshake completes and the peer sees the close's reason.
        if (takeMessages())
            readNext();

        return;
    }

    joined = true;
    reader.setMaxMessageBytes (relay.limits().maxMessageBytes);

    if (memberRole == Relay::Role::receive)
        boundKernelBacklog();

    deadline.cancel();

    logLine ("join " + std::to_string (connectionId) + " " + roomLabel (token) + " as " + (memberRole == Relay::Role::send ? "send" : "receive"));

    // What came after the join is taken now, then the socket again.
    if (takeMessages())
        readNext();
}

void RelaySession::onMemberText (std::string_view text)
{
    if (! withinBudget (budget.announcement (Clock::now()), relay.stats().announcementsOverBudget))
        return;

    const auto announcement = readAnnouncement (text);

    if (! announcement)
        return;

    decodesOpus = announcement->decodesCompressed;
    streamIdText = announcement->streamIdText;
    lastAnnouncement = frameMessage (*pool, Opcode::text, announcement->text);
    relay.announce (*this, lastAnnouncement);
}

void RelaySession::onPeerClose (std::string_view payload)
{
    peerClosed = true;
    peerCloseCode = payload.size() >= 2 ? (std::uint16_t) (((std::uint8_t) payload[0] << 8) | (std::uint8_t) payload[1]) : 1005;

    if (closing == Closing::closeSent)
        return closeConnection ("closed: " + closeReason);

    if (closing == Closing::closeQueued)
        return;   // ours is on its way; the connection ends once it is written

    // The peer's close is answered with its own code, after the message being written.
    stopTakingPart();
    closing = Closing::closeQueued;
    closeReason = "closed by peer (" + std::to_string (peerCloseCode) + ")";
    queue.pushControl (closeMessage (*pool, payload.size() >= 2 ? peerCloseCode : 0, {}));

    // A peer that closes and then reads nothing would leave the answer unwritten for ever.
    endAfterClosingTime (closeReason + " (answer not read)");
    writeNext();
}

bool RelaySession::withinBudget (InboundBudget::Verdict verdict, std::atomic<std::uint64_t>& overBudget)
{
    if (verdict == InboundBudget::Verdict::take)
        return true;

    ++overBudget;

    if (verdict == InboundBudget::Verdict::close)
    {
        ++relay.stats().membersClosedForFlooding;
        logLine ("close " + std::to_string (connectionId) + " from " + remote + ": sending more than a stream needs");
        closeWith (policyViolation, "sending too much");
    }

    return false;
}

void RelaySession::refuse (const char* why)
{
    logLine ("refuse " + std::to_string (connectionId) + ": " + why);
    closeWith (policyViolation, why);
}

void RelaySession::goAway() { closeWith (goingAway, "going away"); }

void RelaySession::endSession() { closeWith (policyViolation, "session ended"); }

void RelaySession::stopTakingPart()
{
    deadline.cancel();
    keepAliveTimer.cancel();

    if (joined)
    {
        relay.leave (*this);
        logLine ("leave " + std::to_string (connectionId) + " " + roomLabel (token));
        joined = false;
    }

    // Queued messages are dropped, but not those a write in flight is still using.
    queue.dropWaiting();
}

void RelaySession::closeWith (std::uint16_t code, std::string_view reason)
{
    if (closing != Closing::no || finished)
        return;

    if (! transport)
        return finish (std::string (reason));   // still in the handshake

    stopTakingPart();
    closing = Closing::closeQueued;
    closeReason = std::string (reason);
    queue.pushControl (closeMessage (*pool, code, reason));

    // A peer that never answers the close is cut off.
    endAfterClosingTime ("closed: " + closeReason + " (no answer)");
    writeNext();
}

void RelaySession::endAfterClosingTime (std::string why)
{
    deadline.expires_after (closingTimeout);
    deadline.async_wait ([weak = weak_from_this(), why = std::move (why)] (beast::error_code ec)
    {
        if (auto s = weak.lock(); s != nullptr && ! ec)
            s->finish (why);
    });
}

bool RelaySession::sendAudio (const SharedFrame& frame, Clock::time_point now)
{
    if (closing != Closing::no || finished)
        return false;

    std::size_t dropped = 0;
    const bool queued = queue.pushAudio (frame, now, dropped);
    relay.stats().framesDropped += dropped;

    if (! queued)
        return false;

    if (auto& largest = relay.stats().largestQueueBytes; queue.bytes() > largest.load (std::memory_order_relaxed))
        largest.store (queue.bytes(), std::memory_order_relaxed);

    writeNext();
    return true;
}

bool RelaySession::sendText (const SharedFrame& text)
{
    if (closing != Closing::no || finished)
        return false;

    if (! queue.pushText (text))
    {
        // Closed from a fresh handler: the caller may be walking the room's member list.
        asio::post (deadline.get_executor(), [self = shared_from_this()] { self->closeWith (policyViolation, "not reading"); });
        return false;
    }

    writeNext();
    return true;
}

void RelaySession::boundKernelBacklog()
{
    const auto bytes = relay.limits().receiverSendBufferBytes;

    if (bytes <= 0)
        return;

    beast::error_code ignored;
    socket().set_option (asio::socket_base::send_buffer_size (bytes), ignored);

#ifdef TCP_NOTSENT_LOWAT
    // What the kernel holds unsent stays small too; what is in flight is the link's business.
    const int lowWater = 16 * 1024;
    ::setsockopt (socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof (lowWater));
#endif
}

void RelaySession::writeNext()
{
    if (finished || ! transport || queue.isWriting() || ! queue.hasWaiting())
        return;

    writing.clear();
    queue.gather (writing, maxMessagesPerWrite, maxBytesPerWrite);

    if (secure)
    {
        asio::async_write (*transport, writing, [self = shared_from_this()] (beast::error_code ec, std::size_t) { self->onWritten (ec); });
        return;
    }

    writeWhatTheSocketTakes();
}

void RelaySession::writeWhatTheSocketTakes()
{
    beast::error_code ec;
    auto bytes = socket().write_some (writing, ec);

    if (ec == asio::error::would_block || (! ec && bytes < asio::buffer_size (writing)))
    {
        // What was written leaves the gathered buffers; the rest goes once the socket has room.
        auto first = writing.begin();

        for (; first != writing.end() && bytes >= first->size(); ++first)
            bytes -= first->size();

        writing.erase (writing.begin(), first);
        writing.front() += bytes;

        socket().async_wait (Socket::wait_write, [self = shared_from_this()] (beast::error_code waitError)
        {
            if (waitError)
                return self->onWritten (waitError);

            if (! self->finished)
                self->writeWhatTheSocketTakes();
        });
        return;
    }

    if (ec)
    {
        // Ended from a fresh handler: the caller may be walking the room's member list.
        asio::post (deadline.get_executor(), [self = shared_from_this(), ec] { self->onWritten (ec); });
        return;
    }

    onWritten ({});
}

void RelaySession::onWritten (beast::error_code ec)
{
    queue.written();
    pongWaiting = false;

    if (finished)
        return;

    if (ec)
        return finish (ec.message());

    if (closing == Closing::closeQueued && ! queue.hasWaiting())
    {
        // The close is out.
        closing = Closing::closeSent;

        if (peerClosed)
            return closeConnection (closeReason);

        return;   // the peer's answer is still to come: reading goes on for it
    }

    writeNext();
}

void RelaySession::closeConnection (std::string why)
{
    if (finished)
        return;

    if (auto* tls = transport->tls(); tls != nullptr && ! tlsShutdownStarted)
    {
        // TLS says goodbye too, within the closing time.
        tlsShutdownStarted = true;
        endAfterClosingTime (why);

        tls->async_shutdown ([self = shared_from_this(), why = std::move (why)] (beast::error_code) { self->finish (why); });
        return;
    }

    finish (why);
}

void RelaySession::finish (const std::string& why)
{
    if (finished)
        return;

    finished = true;
    stopTakingPart();

    if (connectionId != 0)
        logLine ("close " + std::to_string (connectionId) + ": " + why);

    beast::error_code ignored;
    deadline.cancel();
    keepAliveTimer.cancel();

    auto& tcp = transport ? transport->next_layer().socket() : beast::get_lowest_layer (*handshake).socket();
    tcp.shutdown (Socket::shutdown_both, ignored);
    tcp.close (ignored);
}

} // namespace tonvia::server
