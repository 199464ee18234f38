/*
 * Runs one WebSocket connection per start() on a thread of its own. A Session parses the URL,
 * resolves the name on a detached thread, connects TCP, and does the TLS and WebSocket handshakes.
 * It then reads messages and writes queued text and binary frames, all through its own io_context.
 * Text arrives from any thread through a mutex-guarded deque. Binary frames come through the
 * owner's lock-free queue, which the session polls at times PollPacer chooses. Events reach the
 * owner's callback on the session thread, and stop() posts a close and then joins that thread.
 */
#include "WebSocketClient.h"

#include "DetachedThread.h"
#include "PollPacer.h"
#include "TlsClient.h"
#include "Transport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tonvia
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace
{
struct WsUrl
{
    bool secure = false;
    std::string host, port, target;
};

// Accepts ws:// and wss://host[:port][/path][?query]; hosts may be bracketed IPv6 literals.
std::optional<WsUrl> parseWsUrl (std::string_view url)
{
    WsUrl result;
    std::string_view scheme = "ws://";

    if (url.rfind ("wss://", 0) == 0)
    {
        scheme = "wss://";
        result.secure = true;
    }

    if (url.size() <= scheme.size() || url.substr (0, scheme.size()) != scheme)
        return std::nullopt;

    auto rest = url.substr (scheme.size());
    const auto slash = rest.find_first_of ("/?");
    auto authority = rest.substr (0, slash);
    std::string target = slash == std::string_view::npos ? "/" : std::string (rest.substr (slash));

    if (target.front() == '?')
        target.insert (target.begin(), '/');

    result.target = std::move (target);

    // "[::1]:8080" gives host "::1" without brackets and leaves ":8080". Anything other than a
    // colon right after ']' is refused.
    if (! authority.empty() && authority.front() == '[')
    {
        const auto close = authority.find (']');

        if (close == std::string_view::npos)
            return std::nullopt;

        result.host = std::string (authority.substr (1, close - 1));
        authority.remove_prefix (close + 1);

        if (! authority.empty() && authority.front() != ':')
            return std::nullopt;
    }
    else
    {
        // Without a colon, the whole authority is the host, and nothing is left for a port.
        const auto colon = authority.find (':');
        result.host = std::string (authority.substr (0, colon));
        authority.remove_prefix (colon == std::string_view::npos ? authority.size() : colon);
    }

    if (! authority.empty())
    {
        // The ':' is skipped. "h:" leaves an empty port and is refused, as is any port that is not
        // all digits.
        result.port = std::string (authority.substr (1));

        if (result.port.empty() || result.port.find_first_not_of ("0123456789") != std::string::npos)
            return std::nullopt;
    }
    else
    {
        result.port = result.secure ? "443" : "80";
    }

    if (result.host.empty())
        return std::nullopt;

    return result;
}

constexpr auto connectTimeout = 10s;

// "4 s", "2.5 s".
std::string secondsText (std::chrono::milliseconds duration)
{
    char text[32];
    const double seconds = (double) duration.count() / 1000.0;
    // When truncating to long changes nothing, the value has no fraction: 4000 ms prints "4 s" and
    // 2500 ms prints "2.5 s".
    std::snprintf (text, sizeof (text), seconds == (double) (long) seconds ? "%.0f s" : "%.1f s", seconds);
    return text;
}

// How long stop() gives the close handshake (and any write still in flight) before it drops
// the connection: a peer that stopped reading must not hold the host's message thread.
constexpr auto closeTimeout = 500ms;
// Passed to read_message_max. A larger incoming message fails the read, which ends in fail().
constexpr std::size_t maxIncomingMessage = 4 * 1024 * 1024;

} // namespace

// A name lookup runs on a detached thread of its own, because the system's resolver cannot be
// interrupted: a session that is stopped while its lookup runs leaves without waiting for it.
// The lookup hands its answer to the session through this, only while the session still wants it.
struct WebSocketClient::PendingLookup
{
    // Held by the lookup thread while it delivers and by abandonLookup() while it clears deliver.
    // So once the lookup is abandoned, nothing is posted to the session's io_context.
    std::mutex lock;
    std::function<void (std::vector<std::string>, std::string)> deliver;   // empty once abandoned
};

//==============================================================================
// One connection: its own io_context, stream and thread. A new one is made for each start().
class WebSocketClient::Session
{
    using Clock = std::chrono::steady_clock;

public:
    Session (WebSocketClient& ownerIn, std::string urlIn) : owner (ownerIn), url (std::move (urlIn)) {}

    // Clearing deliver here means a lookup that outlives the session finds nothing to call.
    ~Session() { abandonLookup(); }

    // begin() runs on the new thread, so setup and its failures are reported from the session
    // thread. ioc.run() returns when finish() stops the context.
    void run()
    {
        thread = std::thread ([this]
        {
            begin();

            try
            {
                ioc.run();
            }
            catch (const std::exception& e)
            {
                // An exception from a handler ends run(). It is reported as an error, and finish()
                // stops the context for good.
                fail (e.what());
            }
        });
    }

    // Called from the controlling thread; the rest happens on the session's thread.
    void shutdown (std::uint16_t code, std::string reason)
    {
        // Set before the post, so deliver() stops calling back at once, even for events queued
        // ahead of the close.
        stopRequested.store (true, std::memory_order_release);
        // The close is posted because all stream and flag state belongs to the session thread.
        asio::post (ioc, [this, code, reason = std::move (reason)]() mutable
        {
            closeReason = websocket::close_reason (static_cast<websocket::close_code> (code), reason);
            closeRequested = true;
            beginClose();
        });

        // The join ends once finish() stops ioc. After the handshake, beginClose's timer bounds
        // that to closeTimeout; before it, the attempt is dropped at once.
        thread.join();
    }

    void queueText (std::string text)
    {
        {
            const std::lock_guard lock (textLock);
            texts.push_back (std::move (text));
        }

        // Writing starts on the session thread. pumpWrites does nothing until the handshake is
        // done, and onOpen pumps again then.
        asio::post (ioc, [this] { pumpWrites(); });
    }

private:
    void begin()
    {
        const auto parsed = parseWsUrl (url);

        if (! parsed)
            return fail ("invalid WebSocket URL (expected ws:// or wss://host[:port][/path]): " + url);

        target = *parsed;

        if (target.secure)
        {
            std::string problem;
            // The settings are made anew for each session, so the next start() sees the system's
            // current trusted authorities.
            auto settings = makeClientTlsSettings (problem);

            if (settings == nullptr)
                return fail ("cannot set up a secure connection: " + problem);

            ws.emplace (Transport (beast::tcp_stream (ioc), std::move (settings)));

            // expectServerName needs the TLS stream, so it runs only once the Transport sits
            // inside ws.
            if (! expectServerName (*ws->next_layer().tls(), target.host, problem))
                return fail ("cannot set up a secure connection: " + problem);
        }
        else
        {
            ws.emplace (Transport (beast::tcp_stream (ioc)));
        }

        // Without this guard, ioc.run() would return at once, since nothing else is queued while
        // the lookup thread works.
        lookupWork.emplace (asio::make_work_guard (ioc));   // keeps run() going until the answer
        lookup = std::make_shared<PendingLookup>();
        // deliver posts the answer to the session thread instead of running onLookedUp on the
        // lookup thread.
        lookup->deliver = [this] (std::vector<std::string> addresses, std::string error)
        { asio::post (ioc, [this, addresses = std::move (addresses), error = std::move (error)] { onLookedUp (addresses, error); }); };

        // A lookup set on the owner replaces the system resolver. The lambda keeps its own copy of
        // the function.
        auto lookupFn = owner.nameLookup ? owner.nameLookup : NameLookup (systemNameLookup);
        // The thread shares ownership of PendingLookup, so its mutex outlives a session destroyed
        // mid-lookup.
        const auto started = DetachedThread::launch ([pending = lookup, lookupFn, host = target.host, port = target.port]
        {
            std::string error;
            auto addresses = lookupFn (host, port, error);

            // An empty list with no reason still counts as a failure. The message set here lets
            // onLookedUp tell failure by `error` alone.
            if (addresses.empty() && error.empty())
                error = "host not found";

            const std::lock_guard guard (pending->lock);

            if (pending->deliver)
                pending->deliver (std::move (addresses), std::move (error));
        });

        // When no thread starts, deliver never runs. fail() then stops the ioc, which the work
        // guard would otherwise keep running.
        if (! started)
            return fail ("cannot start the name lookup");
    }

    void abandonLookup()
    {
        // Still null when begin() failed before reaching the lookup.
        if (lookup == nullptr)
            return;

        const std::lock_guard guard (lookup->lock);
        lookup->deliver = nullptr;
    }

    void onLookedUp (const std::vector<std::string>& addresses, const std::string& error)
    {
        // The guard is released first, so run() can end once the connection's own work is done.
        lookupWork.reset();

        // A stop that arrived during the lookup has already ended or closed the session, so the
        // late answer is dropped.
        if (finished || closing)
            return;

        if (! error.empty())
            return fail (error);

        std::vector<tcp::endpoint> endpoints;
        // parseWsUrl allowed only digits in port.
        const auto portNumber = (unsigned short) std::stoul (target.port);

        for (const auto& text : addresses)
        {
            beast::error_code ec;
            const auto address = asio::ip::make_address (text, ec);

            // Entries that are not numeric addresses are skipped. A lookup that returns only names
            // ends in "host not found".
            if (! ec)
                endpoints.emplace_back (address, portNumber);
        }

        if (endpoints.empty())
            return fail ("host not found");

        auto& tcpStream = beast::get_lowest_layer (*ws);
        tcpStream.expires_after (connectTimeout);
        // The deadline covers the whole connect, across every endpoint tried in turn.
        tcpStream.async_connect (endpoints, [this] (beast::error_code ec, const tcp::endpoint&)
        {
            if (ec)
                return fail (ec);

            auto& tcpLayer = beast::get_lowest_layer (*ws);
            tcpLayer.socket().set_option (tcp::no_delay (true), ec);   // small frames must not wait for Nagle
            // Re-armed, so the TLS handshake gets its own connectTimeout. In clear text it
            // completes at once.
            tcpLayer.expires_after (connectTimeout);                  // the TLS handshake, when there is one

            ws->next_layer().async_handshake (asio::ssl::stream_base::client, [this] (beast::error_code tlsError)
            {
                if (tlsError)
                    return fail (describeTlsFailure (ws->next_layer().tls(), tlsError));

                // The TCP deadline is cleared here because the WebSocket timeouts set in upgrade()
                // govern from now on.
                beast::get_lowest_layer (*ws).expires_never();
                upgrade();
            });
        });
    }

    void upgrade()
    {
        auto timeouts = websocket::stream_base::timeout::suggested (beast::role_type::client);
        timeouts.handshake_timeout = connectTimeout;

        // A keepAlive of zero or less keeps the suggested idle behaviour. Otherwise a quiet peer
        // is pinged, and a read times out if nothing arrives within idle_timeout.
        if (owner.keepAlive.count() > 0)
        {
            timeouts.idle_timeout = owner.keepAlive;
            timeouts.keep_alive_pings = true;
        }

        ws->set_option (timeouts);
        ws->set_option (websocket::stream_base::decorator ([] (websocket::request_type& req) { req.set (beast::http::field::user_agent, "Tonvia/2.5"); }));
        ws->read_message_max (maxIncomingMessage);
        // Each outgoing message goes out as a single frame.
        ws->auto_fragment (false);

        // The Host header includes the port, as in "h:443".
        ws->async_handshake (target.host + ":" + target.port, target.target, [this] (beast::error_code ec)
        {
            if (ec)
                return fail (ec);

            onOpen();
        });
    }

    void onOpen()
    {
        // A stop posted during the handshake is honoured here. The session closes without
        // reporting open.
        if (closeRequested)
            return beginClose();

        handshakeDone = true;
        // The clear runs on the session thread, the queue's consumer. open is set only afterwards,
        // so sendBinary and beginBinary accept nothing before the clear.
        owner.binaryQueue.clear();          // nothing queued before the open is sent
        owner.open.store (true, std::memory_order_release);

        message.type = WebSocketMessage::Type::open;
        deliver();

        // Reading, writing and polling begin only after the callback has seen open.
        readNext();
        pumpWrites();
        schedulePoll();
    }

    void readNext()
    {
        ws->async_read (readBuffer, [this] (beast::error_code ec, std::size_t)
        {
            if (ec)
                return onReadError (ec);

            const auto data = readBuffer.cdata();
            message.type = WebSocketMessage::Type::message;
            message.binary = ws->got_binary();
            message.payload.assign (static_cast<const char*> (data.data()), data.size());
            // Emptied so the next read starts fresh. payload already holds its own copy of the
            // bytes.
            readBuffer.consume (readBuffer.size());
            deliver();

            // Each completed read starts the next. The chain ends at the first error.
            readNext();
        });
    }

    void onReadError (beast::error_code ec)
    {
        if (closing)
            return;   // the close handshake's completion ends the session

        // A stop came but the close has not started yet, because a write was in flight. The read
        // error ends the session without a report.
        if (closeRequested)
            return finish();

        // A clean close from the server, or the connection simply ending, is a close; anything
        // else is an error with its reason.
        if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset)
        {
            owner.open.store (false, std::memory_order_release);
            message.type = WebSocketMessage::Type::close;

            if (ec == websocket::error::closed)
            {
                // The code and reason from the server's close frame.
                message.closeCode = (std::uint16_t) ws->reason().code;
                message.closeReason = std::string (ws->reason().reason.c_str());
            }
            else
            {
                message.closeCode = abnormalClosureCode;
            }

            deliver();
            return finish();
        }

        // With keep-alive on, a timeout means nothing arrived within the idle timeout. With
        // keepAlive at 4000 ms, the message reads "no answer for 4 s".
        if (ec == beast::error::timeout && owner.keepAlive.count() > 0)
            return fail ("no answer for " + secondsText (owner.keepAlive));

        fail (ec);
    }

    // The producer cannot wake this thread (that would be a system call on the audio thread),
    // so the thread polls the queue, paced by when frames have been found.
    void schedulePoll()
    {
        // The pacer picks the wake time from how frames have arrived so far. Each wake schedules
        // the next, until finish() cancels the timer.
        pollTimer.expires_at (pacer.nextPoll (Clock::now()));
        pollTimer.async_wait ([this] (beast::error_code ec)
        {
            if (ec || finished)
                return;

            owner.pollWakeups.fetch_add (1, std::memory_order_relaxed);
            // The look comes before pumpWrites takes a frame, as PollPacer::look expects.
            pacer.look (Clock::now(), owner.binaryQueue.front().data() != nullptr);
            pumpWrites();
            schedulePoll();
        });
    }

    void pumpWrites()
    {
        // One write at a time on the stream. writing is changed only on the session thread.
        if (writing || ! handshakeDone || finished)
            return;

        // No new writes start after a stop request. beginClose waits for any write already in
        // flight.
        if (closeRequested)
            return beginClose();

        {
            const std::lock_guard lock (textLock);

            // Waiting text always goes out before the next binary frame.
            if (! texts.empty())
            {
                // currentText keeps the bytes alive until async_write completes.
                currentText = std::move (texts.front());
                texts.pop_front();
                writing = true;
            }
        }

        if (writing)
        {
            ws->text (true);
            ws->async_write (asio::buffer (currentText), [this] (beast::error_code ec, std::size_t) { onWritten (ec, false); });
            return;
        }

        // Only read here. The frame stays in the queue until onWritten pops it, so the producer
        // cannot overwrite its bytes mid-write.
        const auto frame = owner.binaryQueue.front();

        if (frame.data() == nullptr)
            return;

        // Counted when taken, so the pacer can tell a new block from frames already waiting.
        pacer.frameTaken();

        writing = true;
        ws->binary (true);
        ws->async_write (asio::buffer (frame.data(), frame.size()), [this] (beast::error_code ec, std::size_t) { onWritten (ec, true); });
    }

    void onWritten (beast::error_code ec, bool wasBinary)
    {
        writing = false;

        // The frame is popped even when its write failed, so the next front() moves past it.
        if (wasBinary)
            owner.binaryQueue.pop();

        if (ec)
        {
            // After a stop request an error is expected, and the session ends silently.
            if (closeRequested)
                return finish();

            return fail (ec);
        }

        // Starts the next write, or goes to beginClose if a stop came during this one.
        pumpWrites();
    }

    void beginClose()
    {
        // Reached from shutdown's post and again from pumpWrites after a write. The flags make
        // repeated calls do nothing.
        if (closing || finished)
            return;

        owner.open.store (false, std::memory_order_release);

        if (! handshakeDone)
        {
            // Still looking up the name, connecting or handshaking: abandon the attempt.
            closing = true;
            // Keeps a pending lookup from posting. Closing the socket aborts any connect or
            // handshake in flight.
            abandonLookup();
            if (ws)
                beast::get_lowest_layer (*ws).close();

            return finish();
        }

        // Whatever the peer does from here (stops reading, never answers the close, resets),
        // the connection is dropped when the deadline passes.
        if (! closeDeadlineArmed)
        {
            // Armed only on the first call, so a close that waits on a write still keeps the
            // deadline from the stop request.
            closeDeadlineArmed = true;
            closeTimer.expires_after (closeTimeout);
            closeTimer.async_wait ([this] (beast::error_code ec)
            {
                // If finish() has already cancelled the timer, the wait ends with an error and is
                // ignored.
                if (! ec)
                    finish();
            });
        }

        if (writing)
            return;   // the write's completion comes back here

        closing = true;
        // The completion ends the session whatever the result. Read errors are ignored while
        // closing.
        ws->async_close (closeReason, [this] (beast::error_code) { finish(); });
    }

    void finish()
    {
        if (finished)
            return;

        finished = true;
        // Abandons the lookup, drops the work guard, cancels both timers and closes the socket so
        // pending operations end. Then it stops ioc, so run() returns and shutdown()'s join can
        // finish.
        abandonLookup();
        lookupWork.reset();
        owner.open.store (false, std::memory_order_release);
        pollTimer.cancel();
        closeTimer.cancel();
        beast::error_code ignored;

        if (ws)
            beast::get_lowest_layer (*ws).socket().close (ignored);
        ioc.stop();
    }

    void fail (beast::error_code ec) { fail (ec.message()); }

    void fail (std::string reason)
    {
        owner.open.store (false, std::memory_order_release);

        // Once a stop is requested, failures go unreported.
        if (! closeRequested)
        {
            message.type = WebSocketMessage::Type::error;
            message.errorReason = std::move (reason);
            deliver();
        }

        finish();
    }

    void deliver()
    {
        // Once stop() begins, no callback runs, even for events already queued. None runs either
        // when no callback is set.
        if (stopRequested.load (std::memory_order_acquire) || ! owner.callback)
            return;

        owner.callback (message);
        // message is one object reused for every event. Without this reset, this event's fields
        // would show in the next one.
        message.payload.clear();
        message.errorReason.clear();
        message.closeReason.clear();
        message.closeCode = 0;
        message.binary = false;
    }

    WebSocketClient& owner;
    const std::string url;
    WsUrl target;

    // Concurrency hint 1: a single thread runs this context.
    asio::io_context ioc { 1 };
    std::shared_ptr<PendingLookup> lookup;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> lookupWork;
    std::optional<websocket::stream<Transport>> ws;
    asio::steady_timer pollTimer { ioc }, closeTimer { ioc };
    beast::flat_buffer readBuffer;
    WebSocketMessage message;

    std::mutex textLock;
    std::deque<std::string> texts;
    std::string currentText;

    websocket::close_reason closeReason;
    // Touched only on the session thread.
    bool handshakeDone = false, writing = false, closing = false, finished = false, closeRequested = false;
    bool closeDeadlineArmed = false;
    PollPacer pacer;
    // The only flag written from the controlling thread.
    std::atomic<bool> stopRequested { false };
    std::thread thread;
};

//==============================================================================
WebSocketClient::WebSocketClient (std::size_t binaryQueueBytes) : binaryQueue (binaryQueueBytes) {}

WebSocketClient::~WebSocketClient() { stop(); }

void WebSocketClient::setUrl (std::string newUrl) { url = std::move (newUrl); }

void WebSocketClient::setNameLookup (NameLookup lookup) { nameLookup = std::move (lookup); }

void WebSocketClient::setKeepAlive (std::chrono::milliseconds idleTimeout) { keepAlive = idleTimeout; }

void WebSocketClient::setOnMessageCallback (MessageCallback newCallback) { callback = std::move (newCallback); }

void WebSocketClient::start()
{
    // A running session is kept as it is. url is copied into the new session, so setUrl takes
    // effect at the next start().
    if (session != nullptr)
        return;

    session = std::make_unique<Session> (*this, url);
    session->run();
}

void WebSocketClient::stop (std::uint16_t code, std::string_view reason)
{
    if (session == nullptr)
        return;

    // Cleared first, so sendText, sendBinary and beginBinary refuse new data before the session
    // thread ends.
    open.store (false, std::memory_order_release);
    session->shutdown (code, std::string (reason));
    // Destroyed after the join. Its destructor abandons any lookup still running.
    session.reset();
}

bool WebSocketClient::sendText (std::string text)
{
    // Refused before the open event and after a close or failure, since open is cleared then.
    if (session == nullptr || ! isOpen())
        return false;

    session->queueText (std::move (text));
    return true;
}

// Lock-free, for the audio thread. Returns false when the connection is not open or the queue is
// full.
bool WebSocketClient::sendBinary (const void* data, std::size_t size) noexcept { return isOpen() && binaryQueue.push (data, size); }

// Null when the connection is not open or the queue is full. A non-null region must be followed by
// commitBinary().
std::uint8_t* WebSocketClient::beginBinary (std::size_t size) noexcept { return isOpen() ? binaryQueue.beginWrite (size) : nullptr; }

// Publishes the region from beginBinary. The session finds it at its next poll.
void WebSocketClient::commitBinary() noexcept { binaryQueue.commitWrite(); }

} // namespace tonvia
