#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "ApiClient.h"
#include "PluginProcessor.h"

#include <memory>

// The plug-in's window: one column of controls over the processor's state, refreshed from the
// streaming link four times a second.
class TonviaEditor : public juce::AudioProcessorEditor, public juce::Timer
{
public:
    explicit TonviaEditor (TonviaProcessor&);
    ~TonviaEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // The controls, reachable by tests and by the demo that drives the window.
    juce::Label titleLabel, serverLabel;
    juce::TextEditor serverEditor;
    juce::TextButton saveServerButton { "Save" };
    juce::Label loginLabel;
    juce::TextEditor emailEditor, passwordEditor;
    juce::TextButton loginButton { "Login" }, registerButton { "Register" };
    juce::Label friendsLabel;
    juce::ComboBox friendsBox;
    juce::TextEditor friendEmailEditor;
    juce::TextButton addFriendButton { "Add" };
    juce::TextButton startSessionButton { "Start session" }, selfSessionButton { "Self session" };
    juce::ComboBox modeBox, formatBox, frameBox;
    juce::TextButton connectButton { "Connect" };
    juce::Label streamsLabel;
    juce::ComboBox streamsBox;
    juce::Label statusLabel;

    // Beside the title: the host's rate while it is not 48 kHz. Beside "Remote streams", while
    // this instance receives: the delay it plays with, the measured clock drift and dropouts.
    juce::Label noticeLabel, receiveLabel;

    // Over the right of the status row: the format and bit rate of the stream being sent or
    // received.
    juce::Label formatLabel;

    // What formatLabel says: "lossless" (and, when Opus was chosen, why it is not used), or
    // "Opus", the rate in kbit/s and the frame length.
    static juce::String formatText (bool sending, bool compressed, int kbps, int frameSamples,
                                    WebRTCBridge::CompressionHeld held = WebRTCBridge::CompressionHeld::no);

    // A frame length at 48 kHz as the window shows it: "2.5 ms", "5 ms", "10 ms".
    static juce::String frameLengthText (int frameSamples);

    // What receiveLabel says for these figures.
    static juce::String receiveText (float delayMs, float driftPpm, std::uint32_t dropouts);

    void timerCallback() override;

    // The account and session workflows: each checks its input here, runs one request on a
    // detached worker thread and shows the outcome when the completion comes back to the
    // message thread.
    void doLogin (bool isRegister);
    void refreshFriendsAsync();
    void doAddFriend();
    void doStartSession (bool withSelf);

    // This window's client of the account service. Workers hold it by shared pointer, so a
    // request still running when the window closes never uses a client that is gone.
    std::shared_ptr<ApiClient> api = std::make_shared<ApiClient>();

    juce::Array<ApiFriend> friends;

    // Account requests of all windows (and other detached work of the plug-in's) still running
    // on their threads.
    static int requestsInFlight() noexcept;

private:
    TonviaProcessor& processorRef;

    // The received rate, measured over the last second or so.
    std::uint64_t bytesAtLastMeasure = 0;
    double lastMeasureSeconds = 0;
    int receivedKbps = 0;

    void saveServer();
    void showMessage (const juce::String& text, juce::Colour colour);

    // Runs `work` on a detached thread and `done` with its result on the message thread while
    // this window still exists; once it has closed, `keep` (if any) gets the result instead
    // while the processor still exists.
    template <typename Result>
    void runRequest (std::function<Result (ApiClient&)> work, std::function<void (TonviaEditor&, Result)> done,
                     std::function<void (TonviaProcessor&, const Result&)> keep = nullptr);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TonviaEditor)
};
