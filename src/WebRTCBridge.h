#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OpusFrame.h"
#include "RetryTimer.h"
#include "WebSocketClient.h"
#include "codec/OpusStreamDecoder.h"
#include "codec/OpusStreamEncoder.h"
#include "receive/ReceivePlayer.h"

// The streaming link of one plug-in instance: the WebSocket to the relay, the join and the
// stream announcements, the list of remote streams, the audio frames both ways and the
// receive ring that the audio thread plays from.
//
// The ring holds stereo frames (a mono stream is written to both sides), interleaved, at the
// sender's rate; the player (receive/ReceivePlayer) turns them into the host's blocks at the
// host's rate and channel count.
//
// A link that was up and is lost (a close the relay did not mean as final, or no answer to its
// pings for a few seconds) comes back by itself: it connects again after a backoff, joins the
// same room in the same role and finds its chosen stream again, by id or by name, until
// disconnect().
//
// Threads: connect(), disconnect() and the resets run on the message thread; onMessage()
// and everything it calls run on the socket's thread; a reconnection runs on the retry timer's
// thread; sendAudio() and pullAudio() run on the audio thread and take no lock. The ring is a
// single-producer (socket thread), single-consumer (audio thread) queue published through
// readPos and writePos. Whoever starts, stops or sends on the socket from outside its own
// thread holds controlLock.
class WebRTCBridge
{
public:
    struct RemoteStream
    {
        juce::String name;
        int streamId = 0;
        bool isSender = true;
        int sampleRate = 0;   // announced by the sender; 0 when it did not say
    };

    struct Ws
    {
        tonvia::WebSocketClient socket;
        std::string joinMessage;   // sent when the connection opens
    };

    WebRTCBridge();
    ~WebRTCBridge();

    WebRTCBridge (const WebRTCBridge&) = delete;
    WebRTCBridge& operator= (const WebRTCBridge&) = delete;

    //==============================================================================
    // Message thread.

    // Closes any earlier connection, then connects to `relayUrl` (signalingUrl when empty) and
    // joins the room named by the token in the send or the receive role. Returns at once. A first
    // attempt that fails says why and stops, unless `comeBackAfterFailure` (the link was up a
    // moment ago and only its role changes), when it keeps trying as a lost link does.
    void connect (const juce::String& token, bool asSender, const juce::String& relayUrl = {}, bool comeBackAfterFailure = false);

    // Closes the connection (waiting for the socket's thread), empties the ring, the stream
    // list and the selection. Safe in any state and more than once.
    void disconnect();

    // Chooses which stream's frames enter the ring and empties the ring.
    void selectStream (int streamId);

    // Connected, or lost and coming back by itself: what only disconnect() ends.
    bool linkActive() const noexcept { return connected.load() || reconnecting.load(); }

    // Anything from connect() until disconnect() or a close that stands: connecting included.
    bool linkIsWanted() const noexcept { return linkWanted.load(); }

    // Asks for the ring to be emptied. The message thread never moves a position itself: the
    // writer marks where the reset falls in its stream of samples the next time it runs, and the
    // reader, until it sees that mark, plays nothing; then it skips to the mark. So after a
    // reset the reader only ever plays what was written after it.
    void requestRingReset() noexcept;

    void setStatus (const juce::String& newStatus);
    juce::String getStatus() const;

    // The remote streams that send, in the order first announced: what a receiver may play.
    std::vector<RemoteStream> getRemoteStreams() const;

    // The name this instance announces for its stream; announced again at once when connected.
    void setLocalStreamName (const juce::String& name);
    juce::String getLocalStreamName() const;

    // The host's rate: announced with the stream, and the rate the received audio is played at.
    // Any thread; announceAgain() (message thread) tells the room of a change.
    void setLocalSampleRate (double rate) noexcept { localSampleRate.store (rate, std::memory_order_relaxed); }
    void announceAgain();
    double getLocalSampleRate() const noexcept { return localSampleRate.load (std::memory_order_relaxed); }

    // What the receive side is doing, for the window: read from any thread.
    const tonvia::receive::ReceivePlayer::Stats& receiveStats() const noexcept { return player->stats(); }

    // Whether the musician wants the stream sent compressed, and how. Any thread. It is sent
    // compressed only while the project runs at 48 kHz and every receiver in the room has said
    // it decodes Opus; otherwise, and at once when one that cannot joins, as float frames.
    void setCompression (bool wanted, const tonvia::codec::OpusSettings& settings) noexcept;

    enum class SendingFormat
    {
        pcm,
        opus
    };

    // What the audio thread sent last: for the window.
    SendingFormat currentSendingFormat() const noexcept { return sendingFormat.load (std::memory_order_relaxed); }

    // Why a stream the musician wants compressed goes as float frames, for the window to say:
    // Opus runs at 48 kHz only, and a receiver in the room may not decode it.
    enum class CompressionHeld
    {
        no,
        projectRate,
        receiverCannotDecode
    };

    CompressionHeld compressionHeldBack() const noexcept;

    // What the ring's stream came as last, and the bytes of compressed frames taken into it so
    // far: for the window, which shows the rate.
    SendingFormat currentReceivingFormat() const noexcept { return receivingFormat.load (std::memory_order_relaxed); }
    std::uint64_t compressedBytesReceived() const noexcept { return compressedBytesIn.load (std::memory_order_relaxed); }
    int compressedBitRate() const noexcept { return compressedBitsPerSecond.load (std::memory_order_relaxed); }
    int compressedFrameLength() const noexcept { return compressedFrameSamples.load (std::memory_order_relaxed); }

    // The samples per channel of the last frame taken into the ring: an Opus packet's length
    // while the ring's stream comes compressed.
    int receivedFrameLength() const noexcept { return ringFrameSize.load (std::memory_order_relaxed); }

    //==============================================================================
    // Audio thread.

    // Encodes one block as frames of at most 65535 samples and queues them on the socket.
    void sendAudio (const float* const* channels, int numChannels, int numSamples) noexcept;

    // Plays one block of the received stream into the outputs, at the host's rate and channel
    // count; false (nothing written) for a block that is silent.
    bool pullAudio (float* const* outputs, int numChannels, int numSamples) noexcept;

    // The same at a given time on the clock the arrivals are stamped with (the simulations' own).
    bool pullAudioAt (float* const* outputs, int numChannels, int numSamples, double seconds) noexcept;

    // The ring's reader side alone, as the player reads it: up to `maxFrames` stereo frames, after
    // taking a reset that is due. Returns the frames read. For the audio thread, or a test or a
    // fuzzer standing in for it; never beside pullAudio().
    int takeRingFrames (float* left, float* right, int maxFrames) noexcept;

    //==============================================================================
    // Socket thread.

    void onMessage (const tonvia::WebSocketMessage& message);
    void handleBinaryFrame (const std::string& payload) noexcept;

    // The same, arriving at a given time on the receiver's clock (the simulations' own).
    void handleBinaryFrameAt (const std::string& payload, double seconds) noexcept;

    // The clock that arrivals and callbacks are stamped with: steady, in seconds.
    static double clockSeconds() noexcept;
    void handleTextMessage (const std::string& payload);

    // Stereo frames the reader would find now (a snapshot): after a reset, only what came after it.
    int heldFrames() const noexcept;

    //==============================================================================
    juce::String signalingUrl;
    std::atomic<bool> connected { false };
    std::atomic<bool> isSender { true };
    juce::CriticalSection statusLock;
    juce::String statusText;
    const int ringCapacity = 192000;
    std::atomic<int> readPos { 0 };
    std::atomic<int> writePos { 0 };
    std::vector<float> ring;
    juce::CriticalSection streamsLock;
    juce::String localStreamName;
    std::vector<RemoteStream> remoteStreams;
    std::atomic<int> localStreamId { 0 };
    std::atomic<int> selectedStreamId { 0 };
    std::unique_ptr<Ws> ws;

    // The ring's resets (see requestRingReset): resetRequests counts the requests; the writer
    // answers each in writerReset, the request's number in the high half and its own position
    // at that moment in the low half. writerGeneration belongs to the writer (the socket's
    // thread, or the message thread while no socket runs), readerGeneration to the audio thread.
    std::atomic<std::uint32_t> resetRequests { 0 };
    std::atomic<std::uint64_t> writerReset { 0 };
    std::uint32_t writerGeneration = 0;
    std::atomic<std::uint32_t> readerGeneration { 0 };

    // Which stream the ring's samples belong to since its last reset (0: none yet). Belongs to
    // the writer: a frame of another stream empties the ring first, so it never holds two.
    std::uint32_t ringStream = 0;

    // Published by the writer for the reader: the rate the ring's stream announced (0: not
    // said), the frames its last message carried, the frames written ever and, with each reset's
    // mark, the count there.
    std::atomic<std::uint32_t> ringStreamRate { 0 };
    std::atomic<int> ringFrameSize { 0 };
    std::atomic<std::uint64_t> framesWritten { 0 };
    std::atomic<std::uint64_t> framesWrittenAtReset { 0 };
    std::atomic<std::uint32_t> resetSequence { 0 };   // odd while a reset's mark is being written

    // Whether the next reset starts a link (connect, disconnect: the first audio plays exactly as
    // sent) or changes the stream under a link that played (a fade-in then).
    std::atomic<bool> resetIsLinkStart { true };

    // When frames arrived (count, time), from the writer to the reader: a single-producer,
    // single-consumer ring; the writer drops a record when it is full.
    struct ArrivalRecord
    {
        std::uint64_t frames = 0;
        double seconds = 0;
    };
    static constexpr int arrivalRecords = 1024;
    std::vector<ArrivalRecord> arrivalLog;
    std::atomic<std::uint32_t> arrivalsWritten { 0 }, arrivalsRead { 0 };

    // This instance's rate (the host's): announced when sending, played at when receiving.
    std::atomic<double> localSampleRate { 0.0 };

    // Kept by the socket's thread from the announcements: how many remote streams send, and
    // the id of the only one when there is exactly one.
    std::atomic<int> sendingStreams { 0 };
    std::atomic<int> soleSendingStreamId { 0 };

    // The largest relay text message that is parsed, and its deepest nesting.
    static constexpr size_t maxTextMessageBytes = 64 * 1024;
    static constexpr int maxTextMessageDepth = 16;

    // The id derived from a stream name: the unsigned 32-bit string hash modulo 42356.
    static int streamIdForName (const juce::String& name) noexcept;

    // A fresh instance's stream id: random in 1 to 42355, never 38848 (the id that every
    // instance of the first version stamps), so two instances in a room differ in practice.
    static int newLocalStreamId();

    // The most streams a receiver lists, and the longest name it keeps.
    static constexpr size_t maxRemoteStreams = 64;
    static constexpr int maxStreamNameLength = 80;

    // The sample rates a sender may announce; others are taken as not said.
    static constexpr int minSampleRate = tonvia::wire::minAnnouncedRate, maxSampleRate = tonvia::wire::maxAnnouncedRate;

    // Status texts that other parts of the plug-in compare against.
    static juce::String connectingText();
    static juce::String joiningText();
    static juce::String reconnectingText (const juce::String& reason);

    // How long a connection may hear nothing before it is taken for dead (it pings at half).
    static constexpr std::chrono::milliseconds keepAlive { 4000 };

private:
    class RingReader;

    void sendJoinAndAnnouncement();
    void connectionLost (const juce::String& reason);   // socket thread
    void reconnectNow (std::uint32_t generation);       // retry timer's thread
    static bool closeIsFinal (std::uint16_t code, const std::string& reason) noexcept;
    void sendAnnouncement();
    void updateSendingStreams();           // socket thread, holding streamsLock
    void updateListeners();                // holding streamsLock
    bool compressionApplies() const noexcept;
    void sendCompressed (const float* const* channels, int numChannels, int numSamples, std::uint32_t streamId) noexcept;   // audio thread
    bool acceptsStream (std::uint32_t id) const noexcept;
    void answerResetRequest() noexcept;   // writer side
    void resetRingAsWriter (bool linkStart = false) noexcept;   // writer side: request a reset and mark it at once

    // Where the reader's samples begin: its own position, or the writer's mark of a reset the
    // reader has not taken yet; -1 while a reset still waits for the writer's mark.
    // `generation` is the reset the reader is at once it starts there.
    int readerStart (std::uint32_t& generation, std::uint64_t* framesBefore = nullptr) const noexcept;

    int announcedRate (std::uint32_t streamId) const;   // socket thread

    // Writer side: takes the ring to the frame's stream (emptying it for another stream); false
    // when a choice made meanwhile leaves the frame out.
    bool enterStream (std::uint32_t streamId, bool compressed) noexcept;

    // Writer side: a compressed frame, decoded (what was lost before it concealed) into the ring.
    void handleCompressedFrame (const std::uint8_t* bytes, std::size_t size, double seconds) noexcept;

    // Writer side: `count` frames of `channels` interleaved samples, `sample (index)` each, into
    // the ring as stereo frames, with their arrival noted for the player.
    template <typename SampleAt>
    void writeStereoFrames (int channels, int count, double seconds, SampleAt&& sample) noexcept;
    int floatsHeld (int readAt, int writeAt) const noexcept;
    void takeDueReset() noexcept;                        // audio thread

    std::unique_ptr<tonvia::receive::ReceivePlayer> player;   // the audio thread's

    // The writer's: compressed streams decoded to stereo at 48 kHz, a packet at a time.
    static constexpr int maxDecodedFrames = tonvia::wire::opus::maxSamplesPerPacket;
    std::unique_ptr<tonvia::codec::OpusStreamDecoder> decoder;
    std::vector<float> decoded;
    std::atomic<SendingFormat> receivingFormat { SendingFormat::pcm };   // written by the writer alone
    std::atomic<std::uint64_t> compressedBytesIn { 0 };

    // The receivers in the room by the stream id they announced, and whether each decodes Opus
    // (streamsLock); whether all of them do, for the audio thread.
    static constexpr std::size_t maxListeners = 64;
    std::map<int, bool> listeners;
    std::atomic<bool> listenersDecodeCompressed { false };
    std::atomic<int> listenersWithoutCompression { 0 };

    // The sending side of compression: what the musician chose, and the audio thread's encoder.
    std::atomic<bool> compressionWanted { false };
    std::atomic<int> compressedBitsPerSecond { tonvia::codec::OpusSettings::defaultBitsPerSecond };
    std::atomic<int> compressedFrameSamples { tonvia::codec::OpusSettings::defaultFrameSamples };
    std::atomic<SendingFormat> sendingFormat { SendingFormat::pcm };
    std::unique_ptr<tonvia::codec::OpusStreamEncoder> encoder;
    std::vector<float> encodeScratch;
    std::uint32_t compressedSequence = 0;
    std::unique_ptr<RingReader> ringReader;

    // The link's life beyond one connection.
    std::mutex controlLock;
    std::atomic<bool> linkWanted { false };       // from connect() until disconnect() or a final close
    std::atomic<bool> reconnecting { false };     // lost, and coming back
    std::atomic<bool> joinedOnce { false };       // this link has been up: a loss is worth a retry
    std::atomic<std::uint32_t> linkGeneration { 0 };
    std::atomic<int> reconnectAttempts { 0 };
    std::uint32_t jitterSeed = 1;                 // socket thread (seeded per instance)
    double openedAt = 0;                          // socket thread: when the last connection opened
    static constexpr double steadyLinkSeconds = 10.0;
    juce::String selectedStreamName;              // streamsLock: found again by name after a loss
    tonvia::RetryTimer retry;                     // after ws: joined before the socket goes
};
