#include "RelaySession.h"

#include "AddressKey.h"
#include "AudioFrame.h"
#include "ConnectionRegistry.h"
#include "Log.h"

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace tonvia::server
{
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using json = nlohmann::json;

namespace
{
// Enough for a 512-sample stereo frame, and for the four-channel frames of larger blocks.
constexpr std::size_t keptReadBufferBytes = 64 * 1024;

// Announcements are passed on rebuilt from their known members only, so that whatever else a
// client put in its message never reaches the others.
std::shared_ptr<const std::string> cleanAnnouncement (const json& message)
{
    json clean = { { "type", "stream" } };

    for (const char* key : { "name", "streamId", "direction" })
        if (const auto found = message.find (key); found != message.end() && found->is_primitive() && ! found->is_null())
            clean[key] = *found;

    return std::make_shared<const std::string> (clean.dump());
}
} // namespace

RelaySession::RelaySession (Transport stream, Relay& relayIn, ConnectionRegistry& registryIn)
    : ws (std::move (stream)), relay (relayIn), registry (registryIn), joinTimer (ws.get_executor())
{
}

RelaySession::~RelaySession()
{
    if (connectionId != 0)
        registry.remove (connectionId);
}

void RelaySession::run (Request request, const std::string& client)
{
    beast::error_code ec;
    const auto endpoint = beast::get_lowest_layer (ws).socket().remote_endpoint (ec);
    const auto peer = ec ? std::string ("?") : endpoint.address().to_string();
    remote = client == peer ? peer + ":" + std::to_string (endpoint.port()) : client + " (through " + peer + ")";

    connectionId = registry.add (limitKeyForAddress (client), [weak = weak_from_this()]
    {
        if (auto self = weak.lock())
            self->goAway();
    });

    beast::get_lowest_layer (ws).expires_never();

    websocket::stream_base::timeout timeouts {};
    timeouts.handshake_timeout = std::chrono::seconds (10);
    timeouts.idle_timeout = relay.limits().idleTimeout;
    timeouts.keep_alive_pings = true;
    ws.set_option (timeouts);
    ws.read_message_max (relay.limits().maxJoinBytes);   // until the join, nothing large is taken in
    ws.auto_fragment (false);
    ws.set_option (websocket::stream_base::decorator ([] (websocket::response_type& res)
    {
        res.set (beast::http::field::server, "tonvia-server");
    }));

    ws.async_accept (request, [self = shared_from_this()] (beast::error_code acceptError)
    {
        if (acceptError)
            return self->finish ("handshake failed: " + acceptError.message());

        logLine ("connect " + std::to_string (self->connectionId) + " from " + self->remote);

        self->joinTimer.expires_after (self->relay.limits().joinTimeout);
        self->joinTimer.async_wait ([weak = self->weak_from_this()] (beast::error_code timerError)
        {
            if (auto s = weak.lock(); s != nullptr && ! timerError && ! s->joined)
                s->refuse ("no join in time");
        });

        self->readNext();
    });
}

void RelaySession::readNext()
{
    ws.async_read (readBuffer, [self = shared_from_this()] (beast::error_code ec, std::size_t)
    {
        if (ec)
        {
            if (ec == websocket::error::closed)
                return self->finish ("closed by peer (" + std::to_string (self->ws.reason().code) + ")");

            return self->finish (ec.message());
        }

        self->onMessage();
        self->readBuffer.consume (self->readBuffer.size());

        // One large message must not keep its room for the rest of the connection: with a
        // thousand members that is a gigabyte held for nothing.
        if (self->readBuffer.capacity() > keptReadBufferBytes)
            self->readBuffer.shrink_to_fit();

        // While a join's token is being checked nothing more is read, so the member's first
        // frames wait in the socket rather than arriving before the join is settled.
        if (! self->closing && ! self->checkingToken)
            self->readNext();
    });
}

void RelaySession::onMessage()
{
    const auto data = readBuffer.cdata();
    const auto* bytes = static_cast<const char*> (data.data());

    if (! ws.got_binary())
    {
        if (data.size() > relay.limits().maxTextBytes)
            return refuse ("text too large");

        const std::string text (bytes, data.size());
        return joined ? onMemberText (text) : onJoin (text);
    }

    if (! joined)
        return refuse ("join first");

    if (memberRole != Relay::Role::send
        || ! wire::parseFrame (reinterpret_cast<const std::uint8_t*> (bytes), data.size()))
    {
        ++relay.stats().framesRejected;
        return;
    }

    relay.forwardFrame (*this, std::make_shared<const std::string> (bytes, data.size()));
}

void RelaySession::onJoin (const std::string& text)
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

    const auto role = roleField == "send" ? Relay::Role::send : Relay::Role::receive;
    checkingToken = true;

    // The answer may come from another thread: it is taken back to this connection's own.
    relay.checkToken (tokenField.get<std::string>(),
                      [self = shared_from_this(), requested = tokenField.get<std::string>(), role] (bool valid) mutable
    {
        auto executor = self->ws.get_executor();
        asio::post (executor, [self = std::move (self), requested = std::move (requested), role, valid]
        {
            self->onTokenChecked (requested, role, valid);
        });
    });
}

void RelaySession::onTokenChecked (const std::string& requested, Relay::Role role, bool valid)
{
    checkingToken = false;

    if (closing || finished)
        return;

    if (! valid)
        return refuse ("room token refused");

    token = requested;
    memberRole = role;

    if (! relay.join (shared_from_this()))
        return refuse ("room full");

    joined = true;
    ws.read_message_max (relay.limits().maxMessageBytes);

    if (memberRole == Relay::Role::receive)
        boundKernelBacklog();

    joinTimer.cancel();

    logLine ("join " + std::to_string (connectionId) + " " + roomLabel (token) + " as "
             + (memberRole == Relay::Role::send ? "send" : "receive"));
    readNext();
}

void RelaySession::onMemberText (const std::string& text)
{
    const auto message = json::parse (text, nullptr, false);

    // Anything but a stream announcement (a second join included) is ignored.
    if (! message.is_object() || message.value ("type", json()) != "stream")
        return;

    lastAnnouncement = cleanAnnouncement (message);
    relay.announce (*this, lastAnnouncement);
}

void RelaySession::refuse (const char* why)
{
    logLine ("refuse " + std::to_string (connectionId) + ": " + why);
    closeWith (websocket::close_code::policy_error, why);
}

void RelaySession::goAway()
{
    closeWith (websocket::close_code::going_away, "going away");
}

void RelaySession::stopTakingPart()
{
    closing = true;
    joinTimer.cancel();

    if (joined)
    {
        relay.leave (*this);
        logLine ("leave " + std::to_string (connectionId) + " " + roomLabel (token));
        joined = false;
    }

    // Queued messages are dropped, but not one that a write in flight is still using.
    while (queue.size() > (writing ? 1u : 0u))
    {
        forget (queue.back());
        queue.pop_back();
    }
}

void RelaySession::closeWith (websocket::close_code code, const std::string& reason)
{
    if (closing || finished)
        return;

    stopTakingPart();
    pendingClose = websocket::close_reason (code, reason);

    if (! writing)
        writeNext();
}

bool RelaySession::send (const std::shared_ptr<const std::string>& message, bool binary)
{
    if (closing || finished)
        return false;

    if (binary && ! makeRoomForFrame (message->size()))
        return false;

    if (! binary && queuedTextBytes + message->size() > relay.limits().maxQueuedTextBytes)
    {
        // Closed from a fresh handler: the caller may be walking the room's member list.
        asio::post (ws.get_executor(), [self = shared_from_this()]
        {
            self->closeWith (websocket::close_code::policy_error, "not reading");
        });
        return false;
    }

    queue.push_back ({ message, binary, std::chrono::steady_clock::now() });
    queuedBytes += message->size();

    if (! binary)
        queuedTextBytes += message->size();

    if (auto& largest = relay.stats().largestQueueBytes; queuedBytes > largest.load (std::memory_order_relaxed))
        largest.store (queuedBytes, std::memory_order_relaxed);

    if (! writing)
        writeNext();

    return true;
}

void RelaySession::forget (const Outgoing& o)
{
    queuedBytes -= o.data->size();

    if (! o.binary)
        queuedTextBytes -= o.data->size();
}

bool RelaySession::makeRoomForFrame (std::size_t bytes)
{
    const auto& limits = relay.limits();

    // Erasing invalidates the deque's iterators: where dropping may start is found afresh.
    auto firstDroppable = [this] { return queue.begin() + (writing ? 1 : 0); };

    auto dropWhile = [&] (auto&& shouldDrop)
    {
        // In queue order, so the oldest frames go first; stops at the first frame that stays.
        for (auto it = firstDroppable(); it != queue.end();)
        {
            if (! it->binary)
            {
                ++it;
                continue;
            }

            if (! shouldDrop (*it))
                break;

            forget (*it);
            it = queue.erase (it);
            ++relay.stats().framesDropped;
        }
    };

    if (limits.maxQueuedAudio.count() > 0)
    {
        const auto staleBefore = std::chrono::steady_clock::now() - limits.maxQueuedAudio;
        dropWhile ([&] (const Outgoing& o) { return o.queuedAt < staleBefore; });
    }

    if (queuedBytes + bytes <= limits.maxQueuedBytes)
        return true;   // the usual case: no walk over the queue for each frame

    // Frames that are still fresh go for the new one only when that makes it fit: texts and the
    // message being written stay whatever happens.
    std::size_t droppable = 0;

    for (auto it = firstDroppable(); it != queue.end(); ++it)
        if (it->binary)
            droppable += it->data->size();

    if (queuedBytes - droppable + bytes > limits.maxQueuedBytes)
        return false;

    dropWhile ([&] (const Outgoing&) { return queuedBytes + bytes > limits.maxQueuedBytes; });
    return true;
}

void RelaySession::boundKernelBacklog()
{
    const auto bytes = relay.limits().receiverSendBufferBytes;

    if (bytes <= 0)
        return;

    auto& socket = beast::get_lowest_layer (ws).socket();
    beast::error_code ignored;
    socket.set_option (asio::socket_base::send_buffer_size (bytes), ignored);

   #ifdef TCP_NOTSENT_LOWAT
    // What the kernel holds unsent stays small too; what is in flight is the link's business.
    const int lowWater = 16 * 1024;
    ::setsockopt (socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof (lowWater));
   #endif
}

void RelaySession::writeNext()
{
    if (queue.empty())
    {
        if (pendingClose && ! finished)
        {
            writing = true;
            const auto close = *pendingClose;
            pendingClose.reset();

            // A peer that never answers the close is cut off by the stream's own timeout. The
            // handler keeps its own copy of the reason: the pending close is gone by then.
            ws.async_close (close, [self = shared_from_this(), reason = std::string (close.reason.c_str())] (beast::error_code)
            {
                self->writing = false;
                self->finish ("closed: " + reason);
            });
        }

        return;
    }

    writing = true;
    const auto& next = queue.front();
    ws.binary (next.binary);
    ws.async_write (asio::buffer (*next.data), [self = shared_from_this()] (beast::error_code ec, std::size_t)
    {
        // The message stayed at the front of the queue, alive, while the write used it.
        self->writing = false;
        self->forget (self->queue.front());
        self->queue.pop_front();

        if (self->finished)
            return;

        if (ec)
            return self->finish (ec.message());

        self->writeNext();
    });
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
    beast::get_lowest_layer (ws).socket().shutdown (asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer (ws).socket().close (ignored);
}

} // namespace tonvia::server
