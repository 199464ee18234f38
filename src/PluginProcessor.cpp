#include "PluginProcessor.h"

#include "PluginEditor.h"
#include "ProjectState.h"
#include "RelayAddress.h"
#include "RoomKey.h"

#include <mutex>

namespace
{
// Guards the posting of late completions against the framework's shutdown, which may follow
// the destruction of the last processor.
std::mutex postingLock;
int processorsAlive = 0;
} // namespace

TonviaProcessor::TonviaProcessor()
    : juce::AudioProcessor (
          BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true).withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apiBaseUrl (TONVIA_DEFAULT_API_URL)
{
    const std::lock_guard lock (postingLock);
    ++processorsAlive;
}

TonviaProcessor::~TonviaProcessor()
{
    {
        const std::lock_guard lock (postingLock);
        --processorsAlive;
    }

    cancelPendingUpdate();

    // Stop the socket (and any reconnection) before any member goes, so no event reaches a
    // half-destroyed instance.
    if (bridge.linkActive())
        bridge.disconnect();
}

bool TonviaProcessor::postToMessageThread (std::function<void()> fn)
{
    const std::lock_guard lock (postingLock);
    return processorsAlive > 0 && juce::MessageManager::callAsync (std::move (fn));
}

const juce::String TonviaProcessor::getName() const { return "Tonvia"; }

void TonviaProcessor::prepareToPlay (double sampleRate, int)
{
    if (sampleRate != 48000.0)
        bridge.setStatus (rateWarningFor (sampleRate));

    // The rate goes with the stream's announcement, sent from the message thread.
    if (bridge.getLocalSampleRate() != sampleRate)
    {
        bridge.setLocalSampleRate (sampleRate);
        rateToAnnounce.store (true);
        triggerAsyncUpdate();
    }
}

juce::String TonviaProcessor::rateWarningFor (double sampleRate) { return "Warning: best at 48kHz (current " + juce::String (sampleRate) + " Hz)"; }

juce::String TonviaProcessor::rateWarning() const
{
    const auto rate = bridge.getLocalSampleRate();
    return rate > 0 && rate != 48000.0 ? rateWarningFor (rate) : juce::String();
}

void TonviaProcessor::releaseResources() {}

void TonviaProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();

    if (mode.load (std::memory_order_relaxed) == 0)
    {
        // Send: the audio passes through untouched; a copy goes to the relay.
        if (bridge.connected.load() && bridge.isSender.load() && numChannels >= 1 && numSamples >= 1)
            bridge.sendAudio (buffer.getArrayOfReadPointers(), numChannels, numSamples);

        return;
    }

    // Receive: the stream as the player makes it, or silence. The player keeps running while the
    // link is down in the receive role, so what is held plays out and fades instead of stopping.
    auto* const* outputs = buffer.getArrayOfWritePointers();

    if (! bridge.isSender.load() && bridge.pullAudio (outputs, numChannels, numSamples))
        return;

    buffer.clear();
}

double TonviaProcessor::getTailLengthSeconds() const { return 0.0; }
bool TonviaProcessor::acceptsMidi() const { return false; }
bool TonviaProcessor::producesMidi() const { return false; }
bool TonviaProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* TonviaProcessor::createEditor() { return new TonviaEditor (*this); }
bool TonviaProcessor::hasEditor() const { return true; }

int TonviaProcessor::getNumPrograms() { return 1; }
int TonviaProcessor::getCurrentProgram() { return 0; }
void TonviaProcessor::setCurrentProgram (int) {}
const juce::String TonviaProcessor::getProgramName (int) { return {}; }
void TonviaProcessor::changeProgramName (int, const juce::String&) {}

void TonviaProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The server address travels only when it is not the built-in one, so a fresh instance's
    // state stays what it always was.
    const juce::String server = apiBaseUrl != TONVIA_DEFAULT_API_URL ? apiBaseUrl : juce::String();
    ProjectState::write ({ mode.load (std::memory_order_relaxed), sessionToken, server, opusKbps.load (std::memory_order_relaxed),
                           opusFrameSamples.load (std::memory_order_relaxed) },
                         destData);
}

void TonviaProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    ProjectState::Values values;

    if (! ProjectState::read (data, sizeInBytes, values))
        return;

    mode.store (values.mode, std::memory_order_relaxed);
    sessionToken = values.token;

    if (values.server.isNotEmpty())
        apiBaseUrl = RelayAddress::normalisedServerAddress (values.server);

    setCompression (values.opusKbps, values.opusFrameSamples);
}

void TonviaProcessor::setCompression (int kbps, int frameSamples)
{
    const tonvia::codec::OpusSettings settings { kbps * 1000, frameSamples };
    const bool compressed = kbps > 0 && settings.isValid();
    opusKbps.store (compressed ? kbps : 0, std::memory_order_relaxed);
    opusFrameSamples.store (compressed ? frameSamples : tonvia::codec::OpusSettings::defaultFrameSamples, std::memory_order_relaxed);
    bridge.setCompression (compressed, compressed ? settings : tonvia::codec::OpusSettings {});
}

bool TonviaProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    return in == out && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
}

void TonviaProcessor::toggleConnection()
{
    if (bridge.linkActive())
    {
        bridge.disconnect();
        return;
    }

    connectInCurrentMode (false);
}

void TonviaProcessor::connectInCurrentMode (bool comeBackAfterFailure)
{
    if (sessionToken.isEmpty())
        return;

    juce::String error;
    const auto url = relayUrl (error);

    if (url.isEmpty())
        return bridge.setStatus ("Error: " + error);

    bridge.connect (sessionToken, mode.load (std::memory_order_relaxed) == 0, url, comeBackAfterFailure);
}

void TonviaProcessor::setMode (int newMode)
{
    mode.store (newMode, std::memory_order_relaxed);

    // A link that is wanted (connecting, up, or coming back) follows the mode: it joins again in
    // the new role, so what the window says is what the track does. One that was up keeps
    // coming back if the network is still away.
    if (bridge.linkIsWanted() && bridge.isSender.load() != (newMode == 0))
        connectInCurrentMode (bridge.linkActive());
}

juce::String TonviaProcessor::relayUrl (juce::String& error) const
{
    if (apiBaseUrl == TONVIA_DEFAULT_API_URL)
        return bridge.signalingUrl;

    const auto url = RelayAddress::fromServerAddress (apiBaseUrl, error);

    if (url.isEmpty() || sessionToken.isEmpty())
        return url;

    // Our own server: the room's key lets its load balancer send the room's members to one node.
    const bool hasPath = url.fromFirstOccurrenceOf ("://", false, false).containsChar ('/');
    return url + (hasPath ? "" : "/") + (url.containsChar ('?') ? "&" : "?") + "room=" + juce::String (tonvia::roomKeyFor (sessionToken.toStdString()));
}

//==============================================================================
juce::String TonviaProcessor::streamName (const juce::String& account, const juce::String& track)
{
    const auto a = account.trim(), t = track.trim();

    if (a.isNotEmpty() && t.isNotEmpty())
        return a + juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 ")) + t;

    if (a.isNotEmpty() || t.isNotEmpty())
        return a + t;

    return "Stream";
}

void TonviaProcessor::setAccountName (const juce::String& name)
{
    {
        const juce::ScopedLock lock (namesLock);
        accountName = name;
    }

    handleAsyncUpdate();
}

void TonviaProcessor::updateTrackProperties (const TrackProperties& properties)
{
    {
        const juce::ScopedLock lock (namesLock);
        trackName = properties.name;
    }

    // The host may call this from any thread; the announcement goes out from the message thread.
    triggerAsyncUpdate();
}

void TonviaProcessor::handleAsyncUpdate()
{
    juce::String name;
    {
        const juce::ScopedLock lock (namesLock);
        name = streamName (accountName, trackName);
    }

    bridge.setLocalStreamName (name);

    if (rateToAnnounce.exchange (false))
        bridge.announceAgain();
}

void TonviaProcessor::chooseRemoteStream (int streamId)
{
    // The choice says what a receiver plays; it never turns a sender into a receiver. Choosing
    // the stream already chosen changes nothing (the ring keeps playing).
    if (streamId == 0 || streamId == bridge.selectedStreamId.load (std::memory_order_acquire))
        return;

    bridge.selectStream (streamId);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TonviaProcessor(); }
