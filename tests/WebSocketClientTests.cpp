// The WebSocket layer against a small Beast server on a loopback port.

#include <gtest/gtest.h>

#include "support/Loopback.h"

#include "WebSocketClient.h"
#include "DetachedThread.h"
#include "support/LoopbackPeer.h"
#include "support/StallingPeer.h"
#include "support/Wait.h"

#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

using tonvia::WebSocketClient;
using tonvia::WebSocketMessage;
using testing_support::LoopbackPeer;
using testing_support::waitUntil;

using testing_support::unusedLoopbackPort;

namespace
{
// Records every event the client reports, from its own thread.
struct EventLog
{
    // Mutable so that the const snapshot() and count() can still lock it.
    mutable std::mutex mutex;
    // Events in the order the client reported them, across all event types.
    std::vector<WebSocketMessage> events;

    // The callback captures `this`, so the log must outlive the client's reporting. Each test
    // declares its log before its client, so the client is destroyed first.
    WebSocketClient::MessageCallback callback()
    {
        return [this] (const WebSocketMessage& m)
        {
            const std::lock_guard lock (mutex);
            events.push_back (m);
        };
    }

    // Copies the events under the lock, so callers can index the copy while the client keeps
    // appending.
    std::vector<WebSocketMessage> snapshot() const
    {
        const std::lock_guard lock (mutex);
        return events;
    }

    size_t count (WebSocketMessage::Type type) const
    {
        const std::lock_guard lock (mutex);
        // Counts one type under the lock. Waits poll this until a given number of events has
        // arrived.
        return (size_t) std::count_if (events.begin(), events.end(), [type] (const auto& m) { return m.type == type; });
    }
};

} // namespace

TEST (WebSocketClient, OpensExchangesTextAndBinaryBothWaysAndClosesNormally)
{
    LoopbackPeer peer;
    EventLog log;
    WebSocketClient client;
    client.setUrl (peer.url());
    client.setOnMessageCallback (log.callback());
    client.start();

    ASSERT_TRUE (waitUntil ([&] { return log.count (WebSocketMessage::Type::open) == 1; }));
    EXPECT_TRUE (client.isOpen());

    EXPECT_TRUE (client.sendText ("hello"));
    // Built with an explicit length, since the zero byte would otherwise end the string at once.
    const std::string binary ("\x00\x01\x02\xff", 4);
    EXPECT_TRUE (client.sendBinary (binary.data(), binary.size()));
    // Waits until the peer has both messages before indexing received[0] and received[1].
    ASSERT_TRUE (peer.waitForMessages (2));

    const auto received = peer.messages();
    EXPECT_FALSE (received[0].binary);
    EXPECT_EQ ("hello", received[0].data);
    EXPECT_TRUE (received[1].binary);
    EXPECT_EQ (binary, received[1].data);

    peer.sendText ("from server");
    peer.sendBinary (std::string ("\x7f\x00", 2));
    ASSERT_TRUE (waitUntil ([&] { return log.count (WebSocketMessage::Type::message) == 2; }));

    // events[0] is the open event, so the two server messages are at indices 1 and 2.
    const auto events = log.snapshot();
    EXPECT_FALSE (events[1].binary);
    EXPECT_EQ ("from server", events[1].payload);
    EXPECT_TRUE (events[2].binary);
    EXPECT_EQ (std::string ("\x7f\x00", 2), events[2].payload);

    client.stop (1000, "Normal closure");
    // isOpen() is already false by the time stop() returns.
    EXPECT_FALSE (client.isOpen());
    ASSERT_TRUE (peer.waitForClose());
    ASSERT_TRUE (peer.lastClose().has_value());
    EXPECT_EQ (1000, peer.lastClose()->code);
    EXPECT_EQ ("Normal closure", peer.lastClose()->reason);

    // Nothing is reported once stop() has returned, not even the close it caused.
    const auto eventsAtStop = log.snapshot().size();
    // Gives any late callback 50 ms to appear before the count is compared again.
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_EQ (eventsAtStop, log.snapshot().size());
    // The close that stop() caused is never reported as a close event.
    EXPECT_EQ (0u, log.count (WebSocketMessage::Type::close));
}

TEST (WebSocketClient, RefusedPortReportsAnErrorWithAReason)
{
    EventLog log;
    WebSocketClient client;
    // A loopback port with nothing listening, so the connection is refused.
    client.setUrl ("ws://127.0.0.1:" + std::to_string (unusedLoopbackPort()));
    client.setOnMessageCallback (log.callback());
    client.start();

    ASSERT_TRUE (waitUntil ([&] { return log.count (WebSocketMessage::Type::error) == 1; }));
    const auto events = log.snapshot();
    // Exactly one event in all: an error, with no open event before it.
    ASSERT_EQ (1u, events.size());
    EXPECT_FALSE (events[0].errorReason.empty());
    EXPECT_NE (std::string::npos, events[0].errorReason.find ("refused")) << events[0].errorReason;
    EXPECT_FALSE (client.isOpen());

    // The ended thread still has to be joined before a new start does anything.
    client.start();
    // This start comes while the ended thread is still unjoined; 50 ms later the log still holds
    // one event, so the start did nothing.
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_EQ (1u, log.snapshot().size());

    // stop() joins the ended thread, and only then does start() connect again and report a second
    // refusal.
    client.stop();
    client.start();
    ASSERT_TRUE (waitUntil ([&] { return log.count (WebSocketMessage::Type::error) == 2; }));
    client.stop();
}

TEST (WebSocketClient, MalformedUrlsAreReportedAsErrors)
{
    // The URLs cover a wrong scheme, a missing host, a missing host with a port, a non-numeric
    // port, a single slash and the empty string.
    for (const auto* url : { "http://127.0.0.1:1", "https://127.0.0.1:1", "ws://", "wss://", "ws://:80", "wss://:443", "ws://host:port", "wss:/host", "" })
    {
        EventLog log;
        WebSocketClient client;
        client.setUrl (url);
        client.setOnMessageCallback (log.callback());
        client.start();
        // A bad URL is not rejected by start() itself. It arrives later as an error event.
        ASSERT_TRUE (waitUntil ([&] { return log.count (WebSocketMessage::Type::error) == 1; })) << url;
        EXPECT_NE (std::string::npos, log.snapshot()[0].errorReason.find ("invalid WebSocket URL")) << url;
        client.stop();
    }
}

TEST (WebSocketClient, ServerCloseIsReportedAsClose)
{
    LoopbackPeer peer;
    EventLog log;
    WebSocketClient client;
    client.setUrl (peer.url());
    client.setOnMessageCallback (log.callback());
    client.start();
    ASSERT_TRUE (waitUntil ([&] { return client.isOpen(); }));
    // The peer must hold the connection before it can send the close.
    ASSERT_TRUE (peer.waitForConnections (1));   // the peer has the connection in hand

    peer.close (1001, "going away");
    ASSERT_TRUE (waitUntil ([&] { return log.count (WebSocketMessage::Type::close) == 1; }));
    EXPECT_FALSE (client.isOpen());
    // After the server's close, both text and binary sends return false.
    EXPECT_FALSE (client.sendText ("late"));
    const char byte = 1;
    EXPECT_FALSE (client.sendBinary (&byte, 1));
    client.stop();
}

TEST (WebSocketClient, BinaryBeforeOpenOrAfterStopIsDropped)
{
    LoopbackPeer peer;
    EventLog log;
    WebSocketClient client;
    const char early[] = "early";
    // Sending before start() returns false, and beginBinary returns nullptr.
    EXPECT_FALSE (client.sendBinary (early, sizeof (early)));   // never started
    EXPECT_EQ (nullptr, client.beginBinary (16));

    client.setUrl (peer.url());
    client.setOnMessageCallback (log.callback());
    client.start();
    ASSERT_TRUE (waitUntil ([&] { return client.isOpen(); }));
    const char frame[] = "frame";
    ASSERT_TRUE (client.sendBinary (frame, sizeof (frame)));
    ASSERT_TRUE (peer.waitForMessages (1));

    client.stop();
    EXPECT_FALSE (client.sendBinary (frame, sizeof (frame)));
    // The send refused after stop never reached the peer; the peer holds only the one frame.
    EXPECT_EQ (1u, peer.messageCount());
}

TEST (WebSocketClient, StopIsHarmlessWhenNeverStartedAndWhileConnecting)
{
    {
        WebSocketClient client;
        client.stop();
        // Repeated stops on a client that never started, with and without a close code, are
        // allowed.
        client.stop (1000, "Normal closure");
    }
    {
        // A port that accepts TCP but never answers the handshake: stop must not hang.
        boost::asio::io_context ioc;
        // Port 0 lets the system choose a free port. The acceptor listens but never accepts, so
        // the TCP connection completes while the WebSocket handshake never gets an answer.
        boost::asio::ip::tcp::acceptor silent (ioc, { boost::asio::ip::make_address ("127.0.0.1"), 0 });
        EventLog log;
        WebSocketClient client;
        client.setUrl ("ws://127.0.0.1:" + std::to_string (silent.local_endpoint().port()));
        client.setOnMessageCallback (log.callback());
        client.start();
        // Gives the client time to be stuck in the handshake before stop().
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        client.stop();
        // A stop during connecting reports nothing, not even an error.
        EXPECT_TRUE (log.snapshot().empty());
    }
}

TEST (WebSocketClient, ManyFramesArriveInOrder)
{
    LoopbackPeer peer;
    EventLog log;
    WebSocketClient client;
    client.setUrl (peer.url());
    client.setOnMessageCallback (log.callback());
    client.start();
    ASSERT_TRUE (waitUntil ([&] { return client.isOpen(); }));

    constexpr int frames = 2000;
    int sent = 0;

    for (int i = 0; i < frames; ++i)
    {
        // Each frame is 4108 bytes, and its first sizeof (int) bytes hold its index.
        std::string frame (4108, '\0');
        std::memcpy (frame.data(), &i, sizeof (i));

        // A full queue drops; wait for room so the count is exact.
        while (! client.sendBinary (frame.data(), frame.size()))
            std::this_thread::sleep_for (std::chrono::microseconds (100));

        ++sent;
    }

    // A 20-second limit, for 2000 frames of this size.
    ASSERT_TRUE (peer.waitForMessages ((size_t) frames, std::chrono::seconds (20)));
    const auto received = peer.messages();
    ASSERT_EQ ((size_t) frames, received.size());

    for (int i = 0; i < frames; ++i)
    {
        int value;
        // Reads the index back from each received frame; index i must sit at position i and keep
        // its full length.
        std::memcpy (&value, received[(size_t) i].data.data(), sizeof (value));
        ASSERT_EQ (i, value);
        ASSERT_EQ (4108u, received[(size_t) i].data.size());
    }

    client.stop();
}

namespace
{
// Runs client.stop() and reports whether it came back within `limit`. A stop that hangs would
// hang the host's message thread; here it ends the test program instead of hanging it.
bool stopReturnsWithin (WebSocketClient& client, std::chrono::milliseconds limit)
{
    std::promise<void> returned;
    auto done = returned.get_future();
    // The stopper thread captures by reference. That is why a hang cannot be handled by returning:
    // the thread would outlive the objects it uses.
    std::thread stopper ([&]
    {
        client.stop();
        returned.set_value();
    });

    if (done.wait_for (limit) != std::future_status::ready)
    {
        ADD_FAILURE() << "stop() did not return within " << limit.count() << " ms";
        // Flushes output so the failure message is not lost when _Exit skips normal shutdown.
        std::fflush (nullptr);
        // _Exit ends the process without unwinding. Destroying the still-joinable stopper thread
        // would otherwise terminate, or joining it would hang.
        std::_Exit (1);
    }

    stopper.join();
    // The function only ever returns true, because a hang ends the process instead.
    return true;
}

// Keeps the client's queue fed with 4 KB frames, as a send instance's audio thread does.
struct FrameFeeder
{
    // The thread is the last member declared, so the client reference and the atomics are
    // initialised before run() starts on it.
    explicit FrameFeeder (WebSocketClient& c) : client (c), thread ([this] { run(); }) {}
    ~FrameFeeder()
    {
        // Setting the flag before joining lets run() leave its loop; without it the join would
        // never return.
        stopping = true;
        thread.join();
    }

    void run()
    {
        std::string frame (4108, 'x');

        while (! stopping)
        {
            // A refused send, because the queue is full or the client is closed, is retried after
            // 200 µs, so the loop keeps the queue full without spinning.
            if (client.sendBinary (frame.data(), frame.size()))
                ++sent;
            else
                std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    }

    WebSocketClient& client;
    std::atomic<bool> stopping { false };
    // Counts only the frames the client accepted.
    std::atomic<long> sent { 0 };
    std::thread thread;
};
} // namespace

TEST (WebSocketClient, StopReturnsPromptlyWhateverThePeerDoes)
{
    using Behaviour = testing_support::StallingPeer::Behaviour;

    const struct
    {
        const char* what;
        Behaviour behaviour;
    } cases[] = {
        { "peer stops reading while frames flow", Behaviour::neverReads },
        { "peer never answers the close", Behaviour::ignoresClose },
        { "peer resets the connection", Behaviour::resetsOnFirstFrame },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        testing_support::StallingPeer peer (c.behaviour);
        EventLog log;
        WebSocketClient client;
        client.setUrl (peer.url());
        client.setOnMessageCallback (log.callback());
        client.start();
        // The peer that resets may end the connection before or just after it opens, so an error
        // event counts as ready too.
        ASSERT_TRUE (waitUntil ([&] { return client.isOpen() || log.count (WebSocketMessage::Type::error) > 0; }));

        {
            // The feeder keeps sending while stop() runs. It is destroyed at the end of the block,
            // after stop() has returned.
            FrameFeeder feeder (client);

            // Let the frames back up until a write is stuck in the kernel (or the peer reset).
            waitUntil ([&] { return feeder.sent.load() > 2000 || ! client.isOpen(); }, std::chrono::seconds (3));
            // A further 100 ms, so a write is under way or blocked when stop() is called.
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            stopReturnsWithin (client, std::chrono::seconds (10));
        }

        EXPECT_FALSE (client.isOpen());
    }
}

TEST (WebSocketClient, StopDuringANameLookupThatNeverEndsReturnsPromptly)
{
    std::atomic<bool> lookupStarted { false };
    EventLog log;
    WebSocketClient client;

    // A resolver that takes far longer than any stop may: the lookup is abandoned, not waited for.
    client.setNameLookup ([&lookupStarted] (const std::string&, const std::string&, std::string&)
    {
        lookupStarted = true;
        // The lookup sleeps 3 seconds and then answers loopback; stop() must return without
        // waiting for that answer.
        std::this_thread::sleep_for (std::chrono::seconds (3));
        return std::vector<std::string> { "127.0.0.1" };
    });
    // The host is never resolved by the system, because the lookup function above replaces
    // resolution.
    client.setUrl ("ws://relay.example.invalid:9");
    client.setOnMessageCallback (log.callback());
    client.start();
    // Waits until the lookup is running, so stop() lands during the lookup.
    ASSERT_TRUE (waitUntil ([&] { return lookupStarted.load(); }));

    stopReturnsWithin (client, std::chrono::seconds (10));
    // The answer that comes after stop() is not reported either.
    EXPECT_TRUE (log.snapshot().empty());   // nothing reported after stop, not even the late answer

    // The abandoned lookup ends on its own, touching nothing of the client's.
    EXPECT_TRUE (waitUntil ([] { return tonvia::DetachedThread::running() == 0; }));
}

TEST (WebSocketClient, NameLookupAnswersAreUsedAndFailuresReported)
{
    LoopbackPeer peer;

    {
        EventLog log;
        WebSocketClient client;
        // The lookup maps relay.test to loopback and returns nothing for any other host.
        client.setNameLookup ([] (const std::string& host, const std::string&, std::string&)
        { return host == "relay.test" ? std::vector<std::string> { "127.0.0.1" } : std::vector<std::string> {}; });
        // Dials the peer's real port under the name, so the connection only opens if the lookup's
        // answer is used.
        client.setUrl ("ws://relay.test:" + std::to_string (peer.port()));
        client.setOnMessageCallback (log.callback());
        client.start();
        EXPECT_TRUE (waitUntil ([&] { return client.isOpen(); }));
        client.stop();
    }
    {
        EventLog log;
        WebSocketClient client;
        client.setNameLookup ([] (const std::string&, const std::string&, std::string& error)
        {
            // The error text set through the out-parameter is what the client reports, word for
            // word.
            error = "no such host";
            return std::vector<std::string> {};
        });
        client.setUrl ("ws://nowhere.test:1");
        client.setOnMessageCallback (log.callback());
        client.start();
        ASSERT_TRUE (waitUntil ([&] { return log.count (WebSocketMessage::Type::error) == 1; }));
        EXPECT_EQ ("no such host", log.snapshot()[0].errorReason);
        client.stop();
    }
}
