#pragma once

#include "relay/FramePool.h"
#include "relay/OutgoingQueue.h"
#include "relay/Relay.h"
#include "Transport.h"
#include "relay/WebSocketFrames.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonvia::server
{
class ConnectionRegistry;

// One WebSocket connection to the relay. Its first message must be a join; after that it is a
// room member in the send or the receive role. Beast answers the upgrade; from then on the
// connection frames its own messages, so that a frame costs one read, one copy into a pooled
// buffer shared by every receiver, and a share of one gathered write per receiver. Outgoing
// messages wait in a bounded queue: when the peer does not keep up, frames for it are dropped
// rather than buffered without end.
class RelaySession : public std::enable_shared_from_this<RelaySession>
{
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Clock = std::chrono::steady_clock;

    RelaySession (Transport stream, Relay& relay, ConnectionRegistry& registry);
    ~RelaySession();

    // Completes the WebSocket handshake for this upgrade request and starts reading.
    // `client` is who asked: the peer, or the client a trusted proxy named.
    void run (Request request, const std::string& client);

    // Queue a whole framed message (see `frameMessage`); false (and nothing queued) when an audio
    // frame does not fit the queue's bounds, or the connection is closing.
    bool sendAudio (const SharedFrame& frame, Clock::time_point now);
    bool sendText (const SharedFrame& text);

    // Closes with 1001 "going away" (server shutdown).
    void goAway();
    // Closes with 1008 "session ended": the room's token admits nobody any more.
    void endSession();

    const std::string& roomToken() const noexcept { return token; }
    Relay::Role role() const noexcept { return memberRole; }
    const SharedFrame& announcement() const noexcept { return lastAnnouncement; }

    // From the member's latest announcement: whether it said it decodes compressed frames, and
    // the stream id it announced (the text of the JSON value; empty before any announcement).
    bool decodesCompressed() const noexcept { return decodesOpus; }
    const std::string& announcedStreamId() const noexcept { return streamIdText; }
    std::uint64_t id() const noexcept { return connectionId; }

private:
    using Socket = boost::asio::ip::tcp::socket;

    void start();
    void readNext();
    void readWhatIsThere();   // clear text: reads without waiting until the socket is empty
    void onRead (boost::beast::error_code ec, std::size_t bytes);
    bool takeMessages();      // false: reading pauses (a join is being checked) or has ended
    void onMessage (const websocket::Message& message);
    // Reading pauses while a join's token is checked, and ends with the peer's close.
    bool readingGoesOn() const noexcept { return ! finished && ! checkingToken && ! peerClosed; }
    void onJoin (std::string_view text);
    void onTokenChecked (const std::string& requested, Relay::Role role, bool valid);
    void onMemberText (std::string_view text);
    void onPeerClose (std::string_view payload);
    void refuse (const char* why);
    bool withinBudget (InboundBudget::Verdict verdict, std::atomic<std::uint64_t>& overBudget);   // false: let it go
    void stopTakingPart();   // leaves the room and drops what waits to be sent
    void closeWith (std::uint16_t code, std::string_view reason);
    void writeNext();
    void writeWhatTheSocketTakes();   // clear text: writes without waiting until done or full
    void onWritten (boost::beast::error_code ec);
    void keepAlive();
    void closeConnection (std::string why);   // after the closing handshake
    void endAfterClosingTime (std::string why);   // finishes unless the closing is over by then
    void finish (const std::string& why);
    void boundKernelBacklog();   // a receiver's socket holds little unsent audio
    Socket& socket() noexcept { return transport->next_layer().socket(); }

    Relay& relay;
    ConnectionRegistry& registry;
    std::shared_ptr<FramePool> pool;   // before every frame held below: they go back to it
    std::optional<boost::beast::websocket::stream<Transport>> handshake;
    std::optional<Transport> transport;
    bool secure = false;
    std::uint64_t connectionId = 0;
    std::string remote;
    std::string roomKey;   // from the address's "?room=", checked against the join's token
    boost::asio::steady_timer deadline;    // the join's, then the closing handshake's
    boost::asio::steady_timer keepAliveTimer;

    websocket::ClientFrameReader reader;
    std::vector<char> readBuffer;
    std::size_t readStart = 0, readEnd = 0;
    bool heardFromPeer = false, pinged = false, pongWaiting = false;

    OutgoingQueue queue;
    std::vector<boost::asio::const_buffer> writing;   // the gathered write in progress

    enum class Closing
    {
        no,
        closeQueued,
        closeSent
    };
    Closing closing = Closing::no;
    bool peerClosed = false, tlsShutdownStarted = false;
    std::uint16_t peerCloseCode = 0;
    std::string closeReason;
    bool finished = false;

    bool checkingToken = false;
    bool joined = false;
    std::string token;
    Relay::Role memberRole = Relay::Role::receive;
    SharedFrame lastAnnouncement;
    bool decodesOpus = false;
    std::string streamIdText;
    InboundBudget budget;
};

// A whole unfragmented message as the relay writes it: header and payload side by side, in a
// buffer from `pool`.
SharedFrame frameMessage (FramePool& pool, websocket::Opcode opcode, std::string_view payload);

} // namespace tonvia::server
