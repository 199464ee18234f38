#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

#include "WebRTCBridge.h"

// The processor the host creates for every instance: owns the mode, the tokens, the
// account-service address and the streaming link, and runs the audio callback.
class TonviaProcessor : public juce::AudioProcessor, private juce::AsyncUpdater
{
public:
    TonviaProcessor();
    ~TonviaProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void updateTrackProperties (const TrackProperties& properties) override;

    // The Connect button: disconnects when connected (or coming back after a loss), otherwise
    // joins the session's room in the role of the current mode; does nothing without a session
    // token. Message thread.
    void toggleConnection();

    // The mode choice: 0 send, 1 receive. A link that is up joins again in the new role.
    void setMode (int newMode);

    // How the stream is sent: compressed with Opus at `kbps` kbit/s (64 to 256) in frames of
    // `frameSamples` at 48 kHz (120, 240 or 480: 2.5, 5 or 10 ms), or lossless float frames
    // (kbps 0). Compressed only while every receiver decodes Opus and the project runs at
    // 48 kHz. Saved with the project.
    void setCompression (int kbps, int frameSamples = tonvia::codec::OpusSettings::defaultFrameSamples);
    int compressionKbps() const noexcept { return opusKbps.load (std::memory_order_relaxed); }
    int compressionFrameSamples() const noexcept { return opusFrameSamples.load (std::memory_order_relaxed); }

    // The remote-stream choice: the stream a receiver plays, from an empty ring. The mode stays.
    void chooseRemoteStream (int streamId);

    // Where Connect goes: the built-in relay while the server address is the built-in one,
    // otherwise the relay derived from the server address, with the room's key. Empty, with
    // `error` set, when the address cannot be used.
    juce::String relayUrl (juce::String& error) const;

    // The warning about the host's rate while it is not 48 kHz, empty otherwise. It stays on show
    // in the window whatever the status line says.
    juce::String rateWarning() const;
    static juce::String rateWarningFor (double sampleRate);

    // The signed-in account's name, shown to the others in the stream's name. Message thread.
    void setAccountName (const juce::String& name);

    // The stream's name from what is known: "account · track", either alone, or "Stream".
    static juce::String streamName (const juce::String& accountName, const juce::String& trackName);

    // A token that lives exactly as long as this processor: late completions on the message
    // thread hold it weakly to find the processor, or to learn that it has gone.
    std::weak_ptr<TonviaProcessor*> lifetime() const { return self; }

    // Posts `fn` to the message thread from any thread, while any processor of this module
    // lives (the framework's message loop may be shutting down once the last one has gone).
    // False when it was not posted.
    static bool postToMessageThread (std::function<void()> fn);

    //==============================================================================
    std::atomic<int> mode { 0 };          // 0 = send, anything else = receive
    juce::String sessionToken;            // room token of the started session
    juce::String apiBaseUrl;              // account-service base URL
    juce::String authToken;               // bearer token of the signed-in account
    WebRTCBridge bridge;                  // last, so it goes first on destruction

private:
    void handleAsyncUpdate() override;   // the stream's name changed: announce it
    void connectInCurrentMode (bool comeBackAfterFailure);

    juce::CriticalSection namesLock;     // the host may report the track from any thread
    juce::String accountName, trackName;
    std::atomic<bool> rateToAnnounce { false };
    std::atomic<int> opusKbps { 0 };
    std::atomic<int> opusFrameSamples { tonvia::codec::OpusSettings::defaultFrameSamples };

    const std::shared_ptr<TonviaProcessor*> self = std::make_shared<TonviaProcessor*> (this);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TonviaProcessor)
};
