/*
 * Keeps one asynchronous hiredis connection to Redis running on a Boost.Asio I/O context, and also
 * offers a separate blocking PING check. connect resolves a non-numeric host on a detached thread
 * and posts the answer back. connectTo opens the hiredis context and routes its read and write
 * requests to a Watcher that waits on the socket. Failures and lost connections go through
 * onDisconnected and retryLater, whose delay doubles from 250 ms up to 4 s. command queues each
 * handler, and onReply pops handlers in send order, except that SUBSCRIBE replies go to one
 * subscription handler.
 */
#include "cluster/RedisConnection.h"

#include "DetachedThread.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <charconv>
#include <cctype>
#include <mutex>
#include <stdexcept>

namespace tonvia::server
{
bool RedisAddress::parse (std::string_view text, RedisAddress& address)
{
    if (text.starts_with ("redis://"))
        text.remove_prefix (8);

    if (! text.empty() && text.back() == '/')
        text.remove_suffix (1);

    RedisAddress parsed;
    const auto colon = text.rfind (':');
    // With no colon, substr keeps the whole text as the host, and the port keeps its default.
    parsed.host = std::string (text.substr (0, colon));

    if (colon != std::string_view::npos)
    {
        const auto digits = text.substr (colon + 1);
        const auto [end, error] = std::from_chars (digits.data(), digits.data() + digits.size(), parsed.port);

        if (error != std::errc() || end != digits.data() + digits.size() || parsed.port < 1 || parsed.port > 65535)
            return false;
    }

    // An empty host, or one containing '/', '@' or a space, is rejected, so paths and credentials
    // fail the parse.
    if (parsed.host.empty() || parsed.host.find_first_of ("/@ ") != std::string::npos)
        return false;

    address = std::move (parsed);
    return true;
}

void checkRedisReachable (const RedisAddress& address, std::chrono::milliseconds timeout)
{
    // The timeout is split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
    const timeval limit { (time_t) (timeout.count() / 1000), (suseconds_t) (timeout.count() % 1000 * 1000) };
    // redisFree runs on every throw below.
    std::unique_ptr<redisContext, decltype (&redisFree)> context (redisConnectWithTimeout (address.host.c_str(), address.port, limit), &redisFree);

    if (context == nullptr)
        throw std::runtime_error ("cannot reach Redis at " + address.text() + ": out of memory");

    if (context->err != 0)
        throw std::runtime_error ("cannot reach Redis at " + address.text() + ": " + context->errstr);

    // The same limit also bounds the PING's reads and writes, not only the connect.
    redisSetTimeout (context.get(), limit);
    auto* reply = static_cast<redisReply*> (redisCommand (context.get(), "PING"));
    // Only a status reply such as PONG counts. An error reply's text goes into the exception.
    const bool answered = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
    const std::string what = reply != nullptr && reply->str != nullptr ? reply->str : (context->err != 0 ? context->errstr : "no answer");
    freeReplyObject (reply);

    if (! answered)
        throw std::runtime_error ("Redis at " + address.text() + " does not answer: " + what);
}

// Waits for the socket's readiness on hiredis's behalf. It outlives the context it serves (the
// handlers hold it weakly), and gives the descriptor back without closing it: hiredis owns it.
struct RedisConnection::Watcher : std::enable_shared_from_this<Watcher>
{
    // The descriptor wraps hiredis's socket, and the Watcher only waits on it.
    Watcher (boost::asio::io_context& ioc, redisAsyncContext* contextIn) : context (contextIn), descriptor (ioc, contextIn->c.fd) {}

    static Watcher& of (void* data) { return *static_cast<Watcher*> (data); }

    void arm (bool forRead)
    {
        // The armed flags allow at most one wait per direction. A second addRead while a wait is
        // outstanding does nothing.
        auto& armed = forRead ? readArmed : writeArmed;

        if (armed || context == nullptr)
            return;

        armed = true;
        descriptor.async_wait (forRead ? boost::asio::posix::descriptor_base::wait_read : boost::asio::posix::descriptor_base::wait_write,
                               [weak = weak_from_this(), forRead] (boost::system::error_code ec)
        {
            // Once connectTo has replaced or dropped the Watcher, its outstanding waits find the
            // weak pointer expired and return.
            const auto self = weak.lock();

            if (self == nullptr)
                return;

            (forRead ? self->readArmed : self->writeArmed) = false;

            // A wait aborted by cleanup's cancel, or a direction hiredis no longer wants after
            // delRead or delWrite, ends the loop without calling into hiredis.
            if (ec || self->context == nullptr || ! (forRead ? self->reading : self->writing))
                return;

            // Either may free the context (a lost connection): cleanup() then clears it.
            if (forRead)
                redisAsyncHandleRead (self->context);
            else
                redisAsyncHandleWrite (self->context);

            // async_wait fires once, so the wait is armed again while the context lives and
            // hiredis still wants this direction.
            if (self->context != nullptr && (forRead ? self->reading : self->writing))
                self->arm (forRead);
        });
    }

    // Reached through ev.cleanup when hiredis frees the context. release hands the socket back
    // unclosed.
    void cleanup()
    {
        context = nullptr;
        reading = writing = false;
        boost::system::error_code ignored;
        descriptor.cancel (ignored);
        descriptor.release();
    }

    redisAsyncContext* context;
    boost::asio::posix::stream_descriptor descriptor;
    bool reading = false, writing = false, readArmed = false, writeArmed = false;
};

namespace
{
// Marks a SUBSCRIBE's replies, which go to the connection's one subscription handler.
char subscriptionMarker;

// Case-insensitive only on the argument side, so `name` must be given in uppercase: "subscribe"
// matches "SUBSCRIBE".
bool isCommand (std::string_view argument, std::string_view name)
{
    if (argument.size() != name.size())
        return false;

    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::toupper ((unsigned char) argument[i]) != name[i])
            return false;

    return true;
}
} // namespace

// A host name being looked up on its own thread. The answer is posted to the I/O thread unless
// the connection was stopped first; the lock keeps the I/O context from going while it is posted.
struct RedisConnection::Lookup
{
    // Held by the lookup thread from its cancelled check through the post, and by stop while it
    // sets cancelled. stop therefore cannot finish between the check and the post.
    std::mutex lock;
    // Read on the lookup thread and again in the posted handler, since stop may run after the
    // post.
    bool cancelled = false;
};

// An empty lookupIn falls back to systemNameLookup.
RedisConnection::RedisConnection (boost::asio::io_context& iocIn, RedisAddress addressIn, Callbacks callbacksIn, NameLookup lookupIn)
    : ioc (iocIn), address (std::move (addressIn)), callbacks (std::move (callbacksIn)),
      lookup (lookupIn ? std::move (lookupIn) : NameLookup (systemNameLookup)), retryTimer (iocIn)
{}

RedisConnection::~RedisConnection() { stop(); }

// Clearing stopped lets a stopped connection be started again.
void RedisConnection::start()
{
    stopped = false;
    connect();
}

void RedisConnection::stop()
{
    stopped = true;
    retryTimer.cancel();

    if (lookupUnderway != nullptr)
    {
        // Marks any lookup cancelled so neither its thread nor its posted handler touches this
        // object.
        const std::lock_guard hold (lookupUnderway->lock);
        lookupUnderway->cancelled = true;
    }

    lookupUnderway.reset();

    if (context != nullptr)
    {
        // context is cleared before the free. The disconnect callback that hiredis fires then sees
        // a different pointer and skips onDisconnected and its retry.
        auto* closing = std::exchange (context, nullptr);
        connected = false;
        redisAsyncFree (closing);   // answers what is waiting with no reply, then cleans up
    }

    // Handlers still queued after the free are dropped without being called.
    pending.clear();
    subscriptionHandler = nullptr;
    awaited = 0;
    bytesAwaitedNow = 0;
}

void RedisConnection::connect()
{
    if (stopped)
        return;

    // If the host parses as an IP address, the connection goes ahead at once with no thread.
    boost::system::error_code notNumeric;
    boost::asio::ip::make_address (address.host, notNumeric);

    if (! notNumeric)
        return connectTo (address.host);

    auto underway = std::make_shared<Lookup>();
    lookupUnderway = underway;
    // The thread gets copies of the lookup function, host and port. `this` is used only inside the
    // handler posted to the I/O thread.
    const bool started = DetachedThread::launch ([this, underway, find = lookup, host = address.host, port = std::to_string (address.port)]
    {
        std::string error;
        auto found = find (host, port, error);
        // The lock is taken after the lookup, so a slow resolve never blocks stop.
        const std::lock_guard hold (underway->lock);

        if (underway->cancelled)
            return;

        boost::asio::post (ioc, [this, underway, found = std::move (found), error = std::move (error)]
        {
            // Checked again on the I/O thread, since stop may have run after the post.
            if (underway->cancelled)
                return;

            lookupUnderway.reset();

            if (found.empty())
                onDisconnected ("cannot find the address of " + address.host + (error.empty() ? "" : ": " + error));
            else
                connectTo (found.front());
        });
    });

    // A thread that cannot start is treated like a lost connection, so a retry follows.
    if (! started)
    {
        lookupUnderway.reset();
        onDisconnected ("cannot start a thread to look up " + address.host);
    }
}

void RedisConnection::connectTo (const std::string& numericHost)
{
    // The connect does not block, and its outcome arrives later through the connect callback.
    context = redisAsyncConnect (numericHost.c_str(), address.port);

    if (context == nullptr || context->err != 0)
    {
        const std::string why = context != nullptr ? context->errstr : "out of memory";

        if (context != nullptr)
            redisAsyncFree (std::exchange (context, nullptr));

        onDisconnected (why);
        return;
    }

    // The static callbacks find this object through data.
    context->data = this;
    // Replacing the Watcher destroys the earlier one, whose outstanding waits then find their weak
    // pointer expired.
    watcher = std::make_shared<Watcher> (ioc, context);
    // The add hooks record interest and arm a wait. The del hooks only clear interest, and the
    // outstanding wait stops when it sees that.
    context->ev.data = watcher.get();
    context->ev.addRead = [] (void* data)
    {
        auto& w = Watcher::of (data);
        w.reading = true;
        w.arm (true);
    };
    context->ev.delRead = [] (void* data) { Watcher::of (data).reading = false; };
    context->ev.addWrite = [] (void* data)
    {
        auto& w = Watcher::of (data);
        w.writing = true;
        w.arm (false);
    };
    context->ev.delWrite = [] (void* data) { Watcher::of (data).writing = false; };
    context->ev.cleanup = [] (void* data) { Watcher::of (data).cleanup(); };

    redisAsyncSetConnectCallback (context, [] (const redisAsyncContext* c, int status)
    {
        auto& self = *static_cast<RedisConnection*> (c->data);

        if (status != REDIS_OK)
            return self.onDisconnected (c->errstr);

        self.connected = true;
        // A successful connect resets the backoff, so the next loss retries after 250 ms.
        self.retryDelay = std::chrono::milliseconds (250);

        if (self.callbacks.connected)
            self.callbacks.connected();
    });

    redisAsyncSetDisconnectCallback (context, [] (const redisAsyncContext* c, int status)
    {
        auto& self = *static_cast<RedisConnection*> (c->data);

        // stop clears context before freeing, so a mismatch means this disconnect was requested.
        if (self.context != c)
            return;   // stop() is freeing it

        self.onDisconnected (status == REDIS_OK ? "closed" : c->errstr);
    });
}

// Reached from failed connects, failed lookups or threads, and lost connections alike, so each of
// them is retried.
void RedisConnection::onDisconnected (const std::string& why)
{
    // hiredis frees the context once this callback returns.
    context = nullptr;
    connected = false;
    awaited = 0;
    bytesAwaitedNow = 0;

    if (callbacks.lost)
        callbacks.lost (why);

    retryLater();
}

void RedisConnection::retryLater()
{
    if (stopped)
        return;

    retryTimer.expires_after (retryDelay);
    // The delay is used before it doubles: 250, 500, 1000, 2000, 4000, 4000 ms. cancel in stop
    // aborts the wait, so no connect follows.
    retryDelay = std::min (retryDelay * 2, std::chrono::milliseconds (4000));
    retryTimer.async_wait ([this] (boost::system::error_code ec)
    {
        if (! ec)
            connect();
    });
}

// Returns false, queuing nothing and never calling the handler, when the connection is not up or
// the argument count is 0 or above maxArguments.
bool RedisConnection::command (std::initializer_list<std::string_view> arguments, ReplyHandler handler)
{
    if (! connected || context == nullptr || arguments.size() == 0 || arguments.size() > maxArguments)
        return false;

    // Fixed arrays of maxArguments slots avoid allocating for each command.
    std::array<const char*, maxArguments> pointers {};
    std::array<size_t, maxArguments> lengths {};
    std::size_t count = 0;

    for (const auto& argument : arguments)
    {
        pointers[count] = argument.data();
        lengths[count++] = argument.size();
    }

    const auto name = *arguments.begin();

    // SUBSCRIBE's replies (and every message after) go to one handler; UNSUBSCRIBE has no reply
    // of its own; every other command's reply comes in the order it was sent.
    redisCallbackFn* callback = &RedisConnection::onReply;
    void* privateData = nullptr;

    if (isCommand (name, "SUBSCRIBE"))
    {
        privateData = &subscriptionMarker;

        // A SUBSCRIBE with an empty handler keeps the earlier subscription handler.
        if (handler)
            subscriptionHandler = std::move (handler);
    }
    else if (isCommand (name, "UNSUBSCRIBE"))
        callback = nullptr;

    if (redisAsyncCommandArgv (context, callback, privateData, (int) count, pointers.data(), lengths.data()) != REDIS_OK)
        return false;

    // Only ordinary commands enter pending. That keeps it in step with the replies onReply
    // receives without the marker.
    if (callback != nullptr && privateData == nullptr)
    {
        std::size_t bytes = 0;

        for (std::size_t i = 0; i < count; ++i)
            bytes += lengths[i];

        // bytes is the sum of the argument lengths: SET k vv counts 3+1+2 = 6 until its reply
        // arrives.
        pending.push_back ({ std::move (handler), bytes });
        ++awaited;
        bytesAwaitedNow += bytes;
    }

    return true;
}

void RedisConnection::onReply (redisAsyncContext* c, void* reply, void* privateData)
{
    auto& self = *static_cast<RedisConnection*> (c->data);
    const auto* r = static_cast<const redisReply*> (reply);

    // Subscription replies never touch pending, and null replies are not passed to the
    // subscription handler.
    if (privateData == &subscriptionMarker)
    {
        if (self.subscriptionHandler && r != nullptr)
            self.subscriptionHandler (r);

        return;
    }

    // A reply with nothing queued is ignored.
    if (self.pending.empty())
        return;

    auto sent = std::move (self.pending.front());
    self.pending.pop_front();

    if (self.awaited > 0)
        --self.awaited;

    // The subtraction is clamped, so a reply arriving after onDisconnected reset the counter to 0
    // cannot wrap it.
    self.bytesAwaitedNow -= std::min (self.bytesAwaitedNow, sent.bytes);

    // The handler may receive a null reply when hiredis answers waiting commands during a free.
    if (sent.handler)
        sent.handler (r);
}

} // namespace tonvia::server
