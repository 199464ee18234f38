#include "WebRTCBridge.h"

#include "AudioFrame.h"
#include "JsonLimits.h"
#include "codec/OpusSettings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

namespace
{
// The ring's storage is read by the audio thread while the message thread may zero-fill it
// or the socket thread may refill a reset ring, so every element is accessed as a relaxed
// atomic: a reset that races with a read yields stale samples or zeros, never a torn value
// or undefined behaviour. The positions carry the ordering.
inline float loadSample (const float& slot) noexcept { return std::atomic_ref<const float> (slot).load (std::memory_order_relaxed); }

inline void storeSample (float& slot, float value) noexcept { std::atomic_ref<float> (slot).store (value, std::memory_order_relaxed); }

juce::String jsonText (const juce::DynamicObject::Ptr& object) { return juce::JSON::toString (juce::var (object.get()), false); }
} // namespace

//==============================================================================
// The ring as the player reads it: stereo frames from the reader's position, which only the
// audio thread moves. Positions count floats and stay even: a frame never straddles the wrap.
class WebRTCBridge::RingReader : public tonvia::receive::FrameSource
{
public:
    explicit RingReader (WebRTCBridge& b) : bridge (b) {}

    // Set by pullAudio: while a reset waits for the writer's mark, nothing is there to read.
    bool blocked = false;

    int capacityFrames() const noexcept override { return bridge.ringCapacity / 2 - 1; }

    int framesHeld() const noexcept override
    {
        if (blocked)
            return 0;

        return bridge.floatsHeld (bridge.readPos.load (std::memory_order_relaxed), bridge.writePos.load (std::memory_order_acquire)) / 2;
    }

    bool nextArrival (Arrival& arrival) noexcept override
    {
        const auto read = bridge.arrivalsRead.load (std::memory_order_relaxed);

        if (read == bridge.arrivalsWritten.load (std::memory_order_acquire))
            return false;

        const auto& record = bridge.arrivalLog[read % (std::uint32_t) arrivalRecords];
        arrival = { record.frames, record.seconds };
        bridge.arrivalsRead.store (read + 1, std::memory_order_release);
        return true;
    }

    void readFrames (float* left, float* right, int frames) noexcept override
    {
        // Never past what the writer has published: what is asked beyond it is silence.
        const int held = framesHeld();

        if (frames > held)
        {
            std::fill_n (left + held, frames - held, 0.0f);
            std::fill_n (right + held, frames - held, 0.0f);
            frames = held;
        }

        const float* storage = bridge.ring.data();
        int r = bridge.readPos.load (std::memory_order_relaxed);

        for (int i = 0; i < frames; ++i)
        {
            left[i] = loadSample (storage[r]);
            right[i] = loadSample (storage[r + 1]);
            r += 2;

            if (r == bridge.ringCapacity)
                r = 0;
        }

        bridge.readPos.store (r, std::memory_order_release);
    }

    void skipFrames (int frames) noexcept override
    {
        auto r = bridge.readPos.load (std::memory_order_relaxed) + 2 * std::min (frames, framesHeld());

        while (r >= bridge.ringCapacity)
            r -= bridge.ringCapacity;

        bridge.readPos.store (r, std::memory_order_release);
    }

private:
    WebRTCBridge& bridge;
};

WebRTCBridge::WebRTCBridge() : signalingUrl (TONVIA_DEFAULT_SIGNALING_URL), statusText ("Disconnected"), localStreamName ("Stream")
{
    ring.resize ((size_t) ringCapacity, 0.0f);
    ws = std::make_unique<Ws>();
    localStreamId.store (newLocalStreamId());
    arrivalLog.resize ((size_t) arrivalRecords);
    player = std::make_unique<tonvia::receive::ReceivePlayer>();
    decoder = std::make_unique<tonvia::codec::OpusStreamDecoder> (2);
    decoded.resize ((size_t) maxDecodedFrames * 2);
    encoder = std::make_unique<tonvia::codec::OpusStreamEncoder> (2, tonvia::codec::OpusSettings {});
    encodeScratch.resize (2 * 1024);
    ringReader = std::make_unique<RingReader> (*this);
    jitterSeed = std::random_device {}();
}

int WebRTCBridge::newLocalStreamId()
{
    static std::mutex lock;
    static std::mt19937 generator { std::random_device {}() };
    std::uniform_int_distribution<int> ids (1, 42355);

    const std::lock_guard guard (lock);

    for (;;)
        if (const auto id = ids (generator); id != 38848)
            return id;
}

WebRTCBridge::~WebRTCBridge() { disconnect(); }

bool WebRTCBridge::closeIsFinal (std::uint16_t code, const std::string& reason) noexcept
{
    // The relay's "no" (a refused token, a full room, a broken protocol) stands, and a normal
    // close is meant; a relay going away, failing, or a connection that just ended is worth
    // coming back to, and so is our relay's "not reading" (this end stalled for a moment).
    if (reason == "not reading")
        return false;

    switch (code)
    {
        case 1000:
        case 1002:
        case 1003:
        case 1007:
        case 1008:
        case 1009:
        case 1010: return true;
        default: return false;
    }
}

int WebRTCBridge::streamIdForName (const juce::String& name) noexcept { return (int) ((juce::uint32) name.hashCode() % 42356u); }

juce::String WebRTCBridge::connectingText() { return juce::String (juce::CharPointer_UTF8 ("Connecting\xe2\x80\xa6")); }
juce::String WebRTCBridge::joiningText() { return juce::String (juce::CharPointer_UTF8 ("Connected (joining\xe2\x80\xa6)")); }

juce::String WebRTCBridge::reconnectingText (const juce::String& reason)
{
    return "Connection lost (" + reason + juce::String (juce::CharPointer_UTF8 ("), reconnecting\xe2\x80\xa6"));
}

//==============================================================================
void WebRTCBridge::setStatus (const juce::String& newStatus)
{
    juce::String old (newStatus);

    {
        const juce::ScopedLock lock (statusLock);
        std::swap (statusText, old);
    }
    // `old` now holds the previous text and is released here, outside the lock.
}

juce::String WebRTCBridge::getStatus() const
{
    const juce::ScopedLock lock (statusLock);
    return statusText;
}

std::vector<WebRTCBridge::RemoteStream> WebRTCBridge::getRemoteStreams() const
{
    const juce::ScopedLock lock (streamsLock);
    return remoteStreams;
}

void WebRTCBridge::setLocalStreamName (const juce::String& name)
{
    auto trimmed = name.trim().substring (0, maxStreamNameLength);

    if (trimmed.isEmpty())
        trimmed = "Stream";

    {
        const juce::ScopedLock lock (streamsLock);

        if (localStreamName == trimmed)
            return;

        localStreamName = trimmed;
    }

    announceAgain();
}

juce::String WebRTCBridge::getLocalStreamName() const
{
    const juce::ScopedLock lock (streamsLock);
    return localStreamName;
}

void WebRTCBridge::announceAgain()
{
    const std::lock_guard lock (controlLock);   // not while a reconnection restarts the socket

    if (connected.load())
        sendAnnouncement();
}

//==============================================================================
void WebRTCBridge::connect (const juce::String& token, bool asSender, const juce::String& relayUrl, bool comeBackAfterFailure)
{
    disconnect();

    const std::lock_guard lock (controlLock);
    isSender.store (asSender);
    setStatus (connectingText());

    auto& socket = ws->socket;
    socket.setUrl ((relayUrl.isNotEmpty() ? relayUrl : signalingUrl).toStdString());
    socket.setKeepAlive (keepAlive);
    socket.setOnMessageCallback ([this] (const tonvia::WebSocketMessage& m) { onMessage (m); });

    juce::DynamicObject::Ptr join (new juce::DynamicObject());
    join->setProperty ("type", "join");
    join->setProperty ("token", token);
    join->setProperty ("role", asSender ? "send" : "receive");
    ws->joinMessage = jsonText (join).toStdString();

    joinedOnce.store (comeBackAfterFailure);
    reconnectAttempts.store (0);
    linkGeneration.fetch_add (1);
    linkWanted.store (true);
    socket.start();
}

void WebRTCBridge::disconnect()
{
    {
        const std::lock_guard lock (controlLock);
        linkWanted.store (false);
        linkGeneration.fetch_add (1);
        ws->socket.stop (tonvia::WebSocketClient::normalClosureCode, tonvia::WebSocketClient::normalClosureReason);

        // Only now, with the socket's thread joined, can no loss schedule a retry any more.
        retry.cancel();
        reconnecting.store (false);
    }

    connected.store (false);
    setStatus ("Disconnected");

    // The socket's thread has been joined, so this thread is the ring's only writer now.
    resetRingAsWriter (true);

    for (auto& sample : ring)
        storeSample (sample, 0.0f);

    const juce::ScopedLock lock (streamsLock);
    remoteStreams.clear();
    updateSendingStreams();
    listeners.clear();
    updateListeners();
    selectedStreamName = {};
    selectedStreamId.store (0, std::memory_order_release);
}

void WebRTCBridge::connectionLost (const juce::String& reason)
{
    reconnecting.store (true);
    setStatus (reconnectingText (reason));

    // A link that stayed up a while starts its waits from the shortest again; one dropped soon
    // after it opened (a proxy that lets it in and throws it out) keeps backing off.
    if (clockSeconds() - openedAt >= steadyLinkSeconds)
        reconnectAttempts.store (0);

    // A small generator of the socket thread's own for the spread of the waits.
    jitterSeed = jitterSeed * 1664525u + 1013904223u;
    const auto delay = tonvia::RetryTimer::backoff (reconnectAttempts.fetch_add (1), (double) (jitterSeed >> 8) / (double) (1u << 24));
    const auto generation = linkGeneration.load();
    retry.schedule (delay, [this, generation] { reconnectNow (generation); });
}

void WebRTCBridge::reconnectNow (std::uint32_t generation)
{
    const std::lock_guard lock (controlLock);

    if (! linkWanted.load() || generation != linkGeneration.load())
        return;   // disconnected, or connected anew, meanwhile

    ws->socket.stop();   // joins the thread of the connection that was lost

    // The relay announces the room's streams again on the join; the choice stays, by id, and by
    // name for a sender that comes back with a new id.
    {
        const juce::ScopedLock streams (streamsLock);
        remoteStreams.clear();
        updateSendingStreams();
    }

    setStatus (connectingText());
    ws->socket.start();
}

void WebRTCBridge::selectStream (int streamId)
{
    {
        // The name and the id change together: the socket's thread reads both under the lock.
        const juce::ScopedLock lock (streamsLock);
        const auto chosen = std::find_if (remoteStreams.begin(), remoteStreams.end(), [&] (const RemoteStream& s) { return s.streamId == streamId; });
        selectedStreamName = chosen != remoteStreams.end() ? chosen->name : juce::String();

        // The id goes before the reset: a writer that sees the reset request also sees the choice.
        selectedStreamId.store (streamId, std::memory_order_release);
    }

    resetIsLinkStart.store (false, std::memory_order_release);
    requestRingReset();
}

void WebRTCBridge::requestRingReset() noexcept { resetRequests.fetch_add (1, std::memory_order_acq_rel); }

void WebRTCBridge::answerResetRequest() noexcept
{
    const auto requested = resetRequests.load (std::memory_order_acquire);

    if (requested == writerGeneration)
        return;

    writerGeneration = requested;
    ringStream = 0;
    const auto position = (std::uint32_t) writePos.load (std::memory_order_relaxed);

    // The mark and the count of frames written by then go out together: odd while they change.
    resetSequence.fetch_add (1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    framesWrittenAtReset.store (framesWritten.load (std::memory_order_relaxed), std::memory_order_relaxed);
    writerReset.store (((std::uint64_t) requested << 32) | position, std::memory_order_relaxed);
    resetSequence.fetch_add (1, std::memory_order_release);
}

void WebRTCBridge::resetRingAsWriter (bool linkStart) noexcept
{
    resetIsLinkStart.store (linkStart, std::memory_order_release);
    requestRingReset();
    answerResetRequest();
}

int WebRTCBridge::readerStart (std::uint32_t& generation, std::uint64_t* framesBefore) const noexcept
{
    generation = resetRequests.load (std::memory_order_acquire);

    if (generation == readerGeneration.load (std::memory_order_acquire))
        return readPos.load (std::memory_order_acquire);

    const auto sequence = resetSequence.load (std::memory_order_acquire);
    const auto answer = writerReset.load (std::memory_order_relaxed);
    const auto count = framesWrittenAtReset.load (std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_acquire);

    if ((sequence & 1) != 0 || resetSequence.load (std::memory_order_relaxed) != sequence)
        return -1;   // the writer is marking a reset right now: look again next time

    if ((std::uint32_t) (answer >> 32) != generation)
        return -1;   // the writer has not marked the reset yet: nothing from after it

    if (framesBefore != nullptr)
        *framesBefore = count;

    return (int) (std::uint32_t) answer;
}

//==============================================================================
void WebRTCBridge::onMessage (const tonvia::WebSocketMessage& message)
{
    using Type = tonvia::WebSocketMessage::Type;

    switch (message.type)
    {
        case Type::open:
            connected.store (true);
            reconnecting.store (false);
            joinedOnce.store (true);
            openedAt = clockSeconds();
            setStatus (joiningText());
            sendJoinAndAnnouncement();
            setStatus ("Connected");
            break;

        case Type::message:
            if (message.binary)
                handleBinaryFrame (message.payload);
            else
                handleTextMessage (message.payload);
            break;

        case Type::close:
        {
            connected.store (false);
            const auto reason = juce::String (juce::CharPointer_UTF8 (message.closeReason.c_str()));

            if (linkWanted.load() && joinedOnce.load() && ! closeIsFinal (message.closeCode, message.closeReason))
                return connectionLost (reason.isNotEmpty() ? reason : juce::String ("the relay closed the connection"));

            linkWanted.store (false);
            reconnecting.store (false);
            setStatus (reason.isNotEmpty() && message.closeCode != tonvia::WebSocketClient::normalClosureCode ? "Disconnected: " + reason
                                                                                                              : juce::String ("Disconnected"));
            break;
        }

        case Type::error:
        {
            connected.store (false);
            const auto reason = juce::String (juce::CharPointer_UTF8 (message.errorReason.c_str()));

            // A link that was up comes back; a first attempt that fails says why and stops.
            if (linkWanted.load() && joinedOnce.load())
                return connectionLost (reason);

            linkWanted.store (false);
            reconnecting.store (false);
            setStatus ("Error: " + reason);
            break;
        }
    }
}

void WebRTCBridge::sendJoinAndAnnouncement()
{
    {
        // The room tells a newcomer of its members again: who listens is learnt afresh.
        const juce::ScopedLock lock (streamsLock);
        listeners.clear();
        updateListeners();
    }

    if (! ws->joinMessage.empty())
        ws->socket.sendText (ws->joinMessage);

    sendAnnouncement();
}

void WebRTCBridge::sendAnnouncement()
{
    auto& socket = ws->socket;
    juce::String name;
    {
        const juce::ScopedLock lock (streamsLock);
        name = localStreamName;
    }

    juce::DynamicObject::Ptr announcement (new juce::DynamicObject());
    announcement->setProperty ("type", "stream");
    announcement->setProperty ("name", name);
    announcement->setProperty ("streamId", localStreamId.load());
    announcement->setProperty ("direction", isSender.load() ? "send" : "receive");

    // Beside the four keys every peer knows: the rate the stream's samples are at, and for a
    // receiver the formats it decodes (one that does not say decodes only float frames).
    if (const auto rate = (int) std::lround (localSampleRate.load()); rate >= minSampleRate && rate <= maxSampleRate)
        announcement->setProperty ("sampleRate", rate);

    if (! isSender.load())
        announcement->setProperty ("decodes", juce::Array<juce::var> { "pcm", "opus" });

    socket.sendText (jsonText (announcement).toStdString());
}

void WebRTCBridge::handleTextMessage (const std::string& payload)
{
    // The framework's parser trusts what it reads: a hostile text must not reach it.
    if (! withinJsonLimits (payload, maxTextMessageBytes, maxTextMessageDepth))
        return;

    const auto text = juce::String::fromUTF8 (payload.data(), (int) payload.size());
    const auto parsed = juce::JSON::parse (text);
    auto* object = parsed.getDynamicObject();

    if (object == nullptr)
        return;

    const auto type = object->getProperty ("type").toString();

    if (type == "left")
    {
        // A member gone from the room: a receiver no longer counts for the format sent.
        const juce::ScopedLock lock (streamsLock);
        listeners.erase ((int) (juce::uint32) (juce::uint64) (juce::int64) object->getProperty ("streamId"));
        updateListeners();
        return;
    }

    if (type != "stream")
        return;

    RemoteStream stream;
    stream.name = object->getProperty ("name").toString().substring (0, maxStreamNameLength);
    stream.streamId = (int) (juce::uint32) (juce::uint64) (juce::int64) object->getProperty ("streamId");
    stream.isSender = object->getProperty ("direction").toString() == "send";

    if (const auto& rate = object->getProperty ("sampleRate"); rate.isInt() || rate.isInt64() || rate.isDouble())
        if (const auto hz = (double) rate; hz >= minSampleRate && hz <= maxSampleRate)
            stream.sampleRate = (int) std::lround (hz);

    const juce::ScopedLock lock (streamsLock);

    // A receiver says which formats it decodes; one that says nothing decodes float frames only.
    if (! stream.isSender && stream.streamId != 0)
    {
        bool opus = false;

        if (const auto* formats = object->getProperty ("decodes").getArray())
            opus = formats->contains ("opus");

        if (listeners.count (stream.streamId) != 0 || listeners.size() < maxListeners)
            listeners[stream.streamId] = opus;

        updateListeners();
    }

    auto sameId = std::find_if (remoteStreams.begin(), remoteStreams.end(), [&] (const RemoteStream& s) { return s.streamId == stream.streamId; });

    if (! stream.isSender || stream.streamId == 0)
    {
        // Nothing a receiver could play: not listed, and an id that stopped sending goes.
        if (sameId != remoteStreams.end())
            remoteStreams.erase (sameId);
    }
    else if (sameId != remoteStreams.end())
    {
        *sameId = stream;
    }
    else if (auto sameName = std::find_if (remoteStreams.begin(), remoteStreams.end(), [&] (const RemoteStream& s) { return s.name == stream.name; });
             sameName != remoteStreams.end() && stream.name.isNotEmpty() && stream.name != "Stream")
    {
        // A sender that came back with a new id (a reloaded project): the same entry, and the
        // same choice if it was chosen. The ring starts afresh with the new id's frames.
        const auto oldId = sameName->streamId;
        *sameName = stream;

        // Only if the musician has not chosen another stream meanwhile.
        if (auto expected = oldId; selectedStreamId.compare_exchange_strong (expected, stream.streamId))
            resetRingAsWriter();   // this thread is the ring's writer
    }
    else if (remoteStreams.size() < maxRemoteStreams)
    {
        remoteStreams.push_back (stream);

        // The chosen stream's name, under a new id, while the chosen id is not there (the link
        // came back and the sender had come back too): the same choice.
        const auto selected = selectedStreamId.load (std::memory_order_acquire);

        if (selected != 0 && stream.name.isNotEmpty() && stream.name != "Stream" && stream.name == selectedStreamName
            && std::none_of (remoteStreams.begin(), remoteStreams.end(), [&] (const RemoteStream& s) { return s.streamId == selected; }))
        {
            if (auto expected = selected; selectedStreamId.compare_exchange_strong (expected, stream.streamId))
                resetRingAsWriter();   // this thread is the ring's writer
        }
    }

    // The chosen stream is known by its latest name.
    if (stream.isSender && stream.streamId != 0 && stream.streamId == selectedStreamId.load (std::memory_order_acquire))
        selectedStreamName = stream.name;

    // The stream in the ring says it comes at another rate than the ring's samples were taken
    // to be: start the ring afresh (its next frame looks the rate up again).
    if ((std::uint32_t) stream.streamId == ringStream && stream.isSender
        && (std::uint32_t) stream.sampleRate != ringStreamRate.load (std::memory_order_relaxed))
        resetRingAsWriter();

    updateSendingStreams();
}

void WebRTCBridge::updateListeners()
{
    const auto cannotDecode = std::count_if (listeners.begin(), listeners.end(), [] (const auto& l) { return ! l.second; });
    listenersDecodeCompressed.store (! listeners.empty() && cannotDecode == 0, std::memory_order_release);
    listenersWithoutCompression.store ((int) cannotDecode, std::memory_order_relaxed);
}

void WebRTCBridge::updateSendingStreams()
{
    sendingStreams.store ((int) remoteStreams.size(), std::memory_order_release);
    soleSendingStreamId.store (remoteStreams.size() == 1 ? remoteStreams.front().streamId : 0, std::memory_order_release);
}

// Which frames enter the ring: the chosen stream's; with none chosen, the only stream that
// sends; with none announced (a relay that does not announce), the first stream seen since the
// ring's last reset. Never two streams at once.
bool WebRTCBridge::acceptsStream (std::uint32_t id) const noexcept
{
    if (const auto selected = selectedStreamId.load (std::memory_order_acquire); selected != 0)
        return id == (std::uint32_t) selected;

    switch (sendingStreams.load (std::memory_order_acquire))
    {
        case 0: return ringStream == 0 || id == ringStream;
        case 1: return id == (std::uint32_t) soleSendingStreamId.load (std::memory_order_acquire);
        default: return false;   // several: the musician chooses
    }
}

int WebRTCBridge::announcedRate (std::uint32_t streamId) const
{
    const juce::ScopedLock lock (streamsLock);

    for (const auto& s : remoteStreams)
        if ((std::uint32_t) s.streamId == streamId)
            return s.sampleRate;

    return 0;
}

//==============================================================================
double WebRTCBridge::clockSeconds() noexcept { return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count(); }

void WebRTCBridge::handleBinaryFrame (const std::string& payload) noexcept { handleBinaryFrameAt (payload, clockSeconds()); }

void WebRTCBridge::handleBinaryFrameAt (const std::string& payload, double seconds) noexcept
{
    namespace wire = tonvia::wire;
    const auto* bytes = reinterpret_cast<const std::uint8_t*> (payload.data());
    const auto size = payload.size();

    answerResetRequest();   // before the stream check, so a reset's new choice applies from here

    if (wire::opus::hasMagic (bytes, size))
        return handleCompressedFrame (bytes, size, seconds);

    if (! wire::hasMagic (bytes, size))
        return;

    const auto header = wire::readHeader (bytes);

    if (! acceptsStream (header.streamId))
        return;

    if (wire::frameSize (header.channels, header.samples) != size)
        return;

    if (! enterStream (header.streamId, false))
        return;

    receivingFormat.store (SendingFormat::pcm, std::memory_order_relaxed);

    ringFrameSize.store ((int) header.samples, std::memory_order_relaxed);

    const int channels = (int) header.channels;

    if (channels == 0 || header.samples == 0)
        return;

    const auto* samples = bytes + wire::headerSize;

    writeStereoFrames (channels, (int) header.samples, seconds, [samples] (std::size_t index)
    {
        float value;
        std::memcpy (&value, samples + 4 * index, sizeof (float));
        return value;
    });
}

bool WebRTCBridge::enterStream (std::uint32_t streamId, bool compressed) noexcept
{
    // Another stream than the ring holds (the only sender changed): start the ring afresh.
    if (ringStream != 0 && streamId != ringStream)
    {
        resetRingAsWriter();

        // The mark may also answer a choice the musician made since the check above: it
        // must not be followed by a frame that choice leaves out.
        if (! acceptsStream (streamId))
            return false;
    }

    if (ringStream != streamId)
    {
        // A stream's first frame since the ring's reset: what rate it is at (Opus is always at
        // 48 kHz; float frames at the rate their stream said). Once per stream, so the lock is
        // taken only then.
        ringStream = streamId;
        ringStreamRate.store (compressed ? (std::uint32_t) tonvia::codec::opusSampleRate : (std::uint32_t) announcedRate (streamId), std::memory_order_release);
        receivingFormat.store (SendingFormat::pcm, std::memory_order_relaxed);   // no compressed run of this stream yet
    }

    return true;
}

void WebRTCBridge::handleCompressedFrame (const std::uint8_t* bytes, std::size_t size, double seconds) noexcept
{
    namespace wire = tonvia::wire;
    const auto header = wire::opus::parseFrame (bytes, size);

    if (! header || ! acceptsStream (header->streamId) || ! enterStream (header->streamId, true))
        return;

    // A compressed run starts (a new stream, or one back to compressing after float frames):
    // its sender started a fresh encoder.
    if (receivingFormat.load (std::memory_order_relaxed) != SendingFormat::opus)
    {
        decoder->reset();
        receivingFormat.store (SendingFormat::opus, std::memory_order_relaxed);
    }

    compressedBytesIn.fetch_add (size, std::memory_order_relaxed);

    ringFrameSize.store ((int) header->samples, std::memory_order_relaxed);
    const auto play = [&] (int frames)
    {
        if (frames > 0)
            writeStereoFrames (2, frames, seconds, [this] (std::size_t index) { return decoded[index]; });
    };

    // What went missing since the last packet is concealed first, so that the stream stays
    // continuous; a packet that cannot be decoded, or holds more than its header says, is
    // concealed as a lost one is.
    const auto packetSamples = (int) header->samples;

    for (auto lost = decoder->lostBefore (header->sequence); lost > 0; --lost)
        play (decoder->conceal (packetSamples, decoded.data(), maxDecodedFrames));

    // Never more than the header says: the stream's timing is the headers'.
    const int frames = decoder->decode (bytes + wire::opus::headerSize, size - wire::opus::headerSize, decoded.data(), packetSamples);
    play (frames > 0 ? frames : decoder->conceal (packetSamples, decoded.data(), maxDecodedFrames));
}

template <typename SampleAt>
void WebRTCBridge::writeStereoFrames (int channels, int count, double seconds, SampleAt&& sample) noexcept
{
    // Stereo frames, whole ones only: a mono sample goes to both sides, a third channel and
    // beyond are not kept. A frame that does not fit loses its newest samples.
    const int r = readPos.load (std::memory_order_acquire);
    const int w = writePos.load (std::memory_order_acquire);
    const int freeSpace = ringCapacity - floatsHeld (r, w);
    const int frames = std::min ((freeSpace - 1) / 2, count);

    int at = w;

    for (int i = 0; i < frames; ++i)
    {
        const auto first = (std::size_t) i * (std::size_t) channels;
        const float left = sample (first);
        storeSample (ring[(size_t) at], left);
        storeSample (ring[(size_t) at + 1], channels > 1 ? sample (first + 1) : left);
        at += 2;

        if (at == ringCapacity)
            at = 0;
    }

    writePos.store (at, std::memory_order_release);

    if (frames <= 0)
        return;

    const auto total = framesWritten.load (std::memory_order_relaxed) + (std::uint64_t) frames;
    framesWritten.store (total, std::memory_order_release);

    // When they came, for the player's measure of lateness; dropped if the reader is far behind.
    const auto written = arrivalsWritten.load (std::memory_order_relaxed);

    if (written - arrivalsRead.load (std::memory_order_acquire) < (std::uint32_t) arrivalRecords)
    {
        arrivalLog[written % (std::uint32_t) arrivalRecords] = { total, seconds };
        arrivalsWritten.store (written + 1, std::memory_order_release);
    }
}

int WebRTCBridge::floatsHeld (int r, int w) const noexcept { return w >= r ? w - r : w + ringCapacity - r; }

int WebRTCBridge::heldFrames() const noexcept
{
    std::uint32_t generation;
    const int r = readerStart (generation);

    if (r < 0)
        return 0;

    return floatsHeld (r, writePos.load (std::memory_order_acquire)) / 2;
}

//==============================================================================
void WebRTCBridge::setCompression (bool wanted, const tonvia::codec::OpusSettings& settings) noexcept
{
    if (! settings.isValid())
        return;

    compressedBitsPerSecond.store (settings.bitsPerSecond, std::memory_order_relaxed);
    compressedFrameSamples.store (settings.frameSamples, std::memory_order_relaxed);
    compressionWanted.store (wanted, std::memory_order_release);
}

WebRTCBridge::CompressionHeld WebRTCBridge::compressionHeldBack() const noexcept
{
    if (! compressionWanted.load (std::memory_order_acquire))
        return CompressionHeld::no;

    if (localSampleRate.load (std::memory_order_relaxed) != (double) tonvia::codec::opusSampleRate)
        return CompressionHeld::projectRate;

    return listenersWithoutCompression.load (std::memory_order_relaxed) > 0 ? CompressionHeld::receiverCannotDecode : CompressionHeld::no;
}

bool WebRTCBridge::compressionApplies() const noexcept
{
    // Opus runs at 48 kHz, and only while every receiver in the room has said it decodes it.
    return compressionWanted.load (std::memory_order_acquire) && listenersDecodeCompressed.load (std::memory_order_acquire)
        && localSampleRate.load (std::memory_order_relaxed) == (double) tonvia::codec::opusSampleRate;
}

void WebRTCBridge::sendAudio (const float* const* channels, int numChannels, int numSamples) noexcept
{
    namespace wire = tonvia::wire;
    const int ch = std::min (numChannels, 2);
    const auto streamId = (std::uint32_t) localStreamId.load (std::memory_order_relaxed);
    auto& socket = ws->socket;

    if (compressionApplies())
        return sendCompressed (channels, ch, numSamples, streamId);

    sendingFormat.store (SendingFormat::pcm, std::memory_order_relaxed);

    // A block longer than the 16-bit sample count travels as consecutive frames.
    for (int offset = 0; offset < numSamples; offset += wire::maxSamplesPerFrame)
    {
        const int n = std::min (numSamples - offset, wire::maxSamplesPerFrame);
        auto* frame = socket.beginBinary ((size_t) wire::frameSize ((std::uint64_t) ch, (std::uint64_t) n));

        if (frame == nullptr)
            return;   // not open, or the queue is full: the frame is dropped

        wire::writeHeader (frame, { streamId, (std::uint16_t) ch, (std::uint16_t) n });
        auto* out = frame + wire::headerSize;

        const float* left = channels[0] + offset;

        if (ch == 1)
        {
            std::memcpy (out, left, sizeof (float) * (size_t) n);
        }
        else
        {
            const float* right = channels[1] + offset;

            for (int i = 0; i < n; ++i)
            {
                std::memcpy (out + 8 * (size_t) i, left + i, sizeof (float));
                std::memcpy (out + 8 * (size_t) i + 4, right + i, sizeof (float));
            }
        }

        socket.commitBinary();
    }
}

void WebRTCBridge::sendCompressed (const float* const* channels, int numChannels, int numSamples, std::uint32_t streamId) noexcept
{
    namespace opus = tonvia::wire::opus;
    auto& socket = ws->socket;

    if (sendingFormat.load (std::memory_order_relaxed) != SendingFormat::opus)
    {
        encoder->reset();   // a fresh stream for the receivers' decoders
        sendingFormat.store (SendingFormat::opus, std::memory_order_relaxed);
    }

    encoder->changeSettings ({ compressedBitsPerSecond.load (std::memory_order_relaxed), compressedFrameSamples.load (std::memory_order_relaxed) });

    const auto onPacket = [&] (const std::uint8_t* packet, std::size_t bytes, int samples)
    {
        auto* frame = socket.beginBinary (opus::headerSize + bytes);

        if (frame == nullptr)
            return;   // not open, or the queue is full: the packet is lost, and concealed there

        opus::writeHeader (frame, { streamId, 2, (std::uint16_t) samples, compressedSequence++ });
        std::memcpy (frame + opus::headerSize, packet, bytes);
        socket.commitBinary();
    };

    // Interleaved stereo a piece at a time (a mono block goes to both sides).
    const int piece = (int) encodeScratch.size() / 2;

    for (int offset = 0; offset < numSamples; offset += piece)
    {
        const int n = std::min (piece, numSamples - offset);
        const float* left = channels[0] + offset;
        const float* right = (numChannels > 1 ? channels[1] : channels[0]) + offset;

        for (int i = 0; i < n; ++i)
        {
            encodeScratch[(std::size_t) (2 * i)] = left[i];
            encodeScratch[(std::size_t) (2 * i + 1)] = right[i];
        }

        encoder->push (encodeScratch.data(), n, onPacket);
    }
}

bool WebRTCBridge::pullAudio (float* const* outputs, int numChannels, int numSamples) noexcept
{
    return pullAudioAt (outputs, numChannels, numSamples, clockSeconds());
}

void WebRTCBridge::takeDueReset() noexcept
{
    // After a reset, reading starts at the writer's mark; until it is marked, nothing is there.
    std::uint32_t generation;
    std::uint64_t framesBefore = 0;
    const int r = readerStart (generation, &framesBefore);
    ringReader->blocked = r < 0;

    if (r < 0)
    {
        player->interrupt();   // what played fades out while the new stream is on its way
        return;
    }

    if (generation != readerGeneration.load (std::memory_order_relaxed))
    {
        readPos.store (r, std::memory_order_release);
        readerGeneration.store (generation, std::memory_order_release);
        player->newStream (framesBefore, resetIsLinkStart.load (std::memory_order_acquire));
    }
}

bool WebRTCBridge::pullAudioAt (float* const* outputs, int numChannels, int numSamples, double seconds) noexcept
{
    takeDueReset();

    const auto outputRate = localSampleRate.load (std::memory_order_relaxed);
    return player->render (*ringReader, outputs, numChannels, numSamples, seconds, outputRate > 0 ? outputRate : 48000.0,
                           (double) ringStreamRate.load (std::memory_order_acquire), ringFrameSize.load (std::memory_order_relaxed));
}

int WebRTCBridge::takeRingFrames (float* left, float* right, int maxFrames) noexcept
{
    takeDueReset();
    const int frames = std::min (maxFrames, ringReader->framesHeld());

    if (frames > 0)
        ringReader->readFrames (left, right, frames);

    return std::max (frames, 0);
}
