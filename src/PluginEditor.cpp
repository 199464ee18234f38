/*
 * Drives the plug-in window: it builds and lays out a single column of account, session and
 * streaming controls, and keeps them in step with the processor and its streaming bridge. The
 * constructor wires each control's callback to the processor or to one of the account workflows. A
 * 250 ms timer copies the link's status, figures and remote stream list into the labels and boxes.
 * Each account workflow checks its input, shows an in-progress message and hands one ApiClient
 * call to runRequest. runRequest runs the call on a detached thread and brings the result back to
 * the message thread. There, the result goes to this window if it is still open; otherwise any
 * processor-owned part goes to the processor.
 */
#include "PluginEditor.h"

#include "DetachedThread.h"
#include "RelayAddress.h"

namespace
{
constexpr int editorWidth = 420;
constexpr int editorHeight = 560;

const juce::Colour inProgressColour = juce::Colours::darkgrey;
const juce::Colour failureColour = juce::Colours::red;
const juce::Colour successColour = juce::Colours::darkgreen;

// The name the others see: the account's display name, or its e-mail address up to the "@".
juce::String accountNameOf (const ApiClient::AuthResult& result)
{
    return result.displayName.trim().isNotEmpty() ? result.displayName.trim() : result.email.upToFirstOccurrenceOf ("@", false, false).trim();
}

// A session's room token belongs to the processor: it is kept even when the window has gone.
void keepRoomToken (TonviaProcessor& processor, const ApiClient::SessionResult& session)
{
    // A failed session leaves any earlier room token in place.
    if (session.ok)
        processor.sessionToken = session.roomToken;
}

// How a remote stream shows in the list: its name, or "Stream" and its id when it has none.
juce::String itemTextFor (const WebRTCBridge::RemoteStream& stream)
{
    // For example, an unnamed stream with id 7 shows as "Stream 7".
    return stream.name.isNotEmpty() ? stream.name : "Stream " + juce::String (stream.streamId);
}

// Appends a fixed UTF-8 suffix to the in-progress messages; both parts are read as UTF-8 so
// non-ASCII bytes survive.
juce::String withEllipsis (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)) + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6")); }
} // namespace

TonviaEditor::TonviaEditor (TonviaProcessor& p) : juce::AudioProcessorEditor (p), processorRef (p)
{
    setSize (editorWidth, editorHeight);

    auto& lf = getLookAndFeel();
    lf.setColour (juce::ResizableWindow::backgroundColourId, juce::Colour (0xff0b1220));
    lf.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff0f1a2b));
    lf.setColour (juce::TextEditor::outlineColourId, juce::Colour (0x22ffffff));
    lf.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0xff2f81f7));
    lf.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    lf.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff15233a));
    lf.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    lf.setColour (juce::ComboBox::backgroundColourId, juce::Colour (0xff0f1a2b));
    lf.setColour (juce::ComboBox::textColourId, juce::Colours::white);
    lf.setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xff0f1a2b));

    // The client starts from the processor's stored address and token, so a reopened window is
    // still logged in.
    api->setBaseUrl (processorRef.apiBaseUrl);
    api->setToken (processorRef.authToken);

    titleLabel.setText ("Tonvia v2.5", juce::dontSendNotification);
    titleLabel.setFont (juce::Font (18.0f, juce::Font::plain));
    titleLabel.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (titleLabel);

    serverLabel.setText ("Server", juce::dontSendNotification);
    serverLabel.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (serverLabel);

    serverEditor.setText (processorRef.apiBaseUrl, false);
    serverEditor.setTextToShowWhenEmpty (juce::String (juce::CharPointer_UTF8 ("https://\xe2\x80\xa6")), juce::Colours::grey);
    addAndMakeVisible (serverEditor);

    saveServerButton.onClick = [this] { saveServer(); };
    addAndMakeVisible (saveServerButton);

    loginLabel.setText ("Login", juce::dontSendNotification);
    loginLabel.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (loginLabel);

    emailEditor.setTextToShowWhenEmpty ("email", juce::Colours::grey);
    addAndMakeVisible (emailEditor);

    passwordEditor.setTextToShowWhenEmpty ("password", juce::Colours::grey);
    passwordEditor.setPasswordCharacter ('*');
    addAndMakeVisible (passwordEditor);

    loginButton.onClick = [this] { doLogin (false); };
    addAndMakeVisible (loginButton);
    registerButton.onClick = [this] { doLogin (true); };
    addAndMakeVisible (registerButton);

    friendsLabel.setText ("Friends", juce::dontSendNotification);
    addAndMakeVisible (friendsLabel);

    friendsBox.setTextWhenNothingSelected ("select friend");
    addAndMakeVisible (friendsBox);

    friendEmailEditor.setTextToShowWhenEmpty ("friend email", juce::Colours::grey);
    addAndMakeVisible (friendEmailEditor);

    addFriendButton.onClick = [this] { doAddFriend(); };
    addAndMakeVisible (addFriendButton);
    startSessionButton.onClick = [this] { doStartSession (false); };
    addAndMakeVisible (startSessionButton);
    selfSessionButton.onClick = [this] { doStartSession (true); };
    addAndMakeVisible (selfSessionButton);

    modeBox.addItem ("Send", 1);
    modeBox.addItem ("Receive", 2);
    // Item 1 stands for mode 0 (send) and item 2 for any non-zero mode (receive); the onChange
    // below maps them back the same way.
    modeBox.setSelectedId (processorRef.mode.load (std::memory_order_relaxed) != 0 ? 2 : 1, juce::dontSendNotification);
    modeBox.onChange = [this] { processorRef.setMode (modeBox.getSelectedId() == 1 ? 0 : 1); };
    addAndMakeVisible (modeBox);

    // How the stream is sent: lossless float frames, or Opus at one of the rates in frames of
    // one of the lengths. Shorter frames cost less delay and more bits on headers.
    formatBox.addItem ("Lossless", 1);

    // Each Opus item's id is its rate in kbit/s, and all of these are above 1, so "id > 1" in
    // applyFormat means Opus at that rate. For example, picking "Opus 128" calls setCompression
    // (128, frame).
    for (const int kbps : { 64, 96, 128, 160, 192, 256 })
        formatBox.addItem ("Opus " + juce::String (kbps), kbps);

    formatBox.setTooltip ("Lossless sends 3 Mbit/s; Opus sends the kbit/s shown, while every receiver can decode it");
    // A stored rate of 0 means lossless, which is item 1.
    formatBox.setSelectedId (processorRef.compressionKbps() > 0 ? processorRef.compressionKbps() : 1, juce::dontSendNotification);

    // Frame items use their sample count as the id, so the selected id can be passed straight to
    // the processor.
    for (const int samples : tonvia::codec::OpusSettings::frameChoices)
        frameBox.addItem (frameLengthText (samples), samples);

    frameBox.setTooltip ("Opus frame length: shorter frames add less delay and send a little more");
    frameBox.setSelectedId (processorRef.compressionFrameSamples(), juce::dontSendNotification);
    // The frame length only matters for Opus, so its box is disabled while lossless is chosen.
    frameBox.setEnabled (processorRef.compressionKbps() > 0);

    // Shared by both boxes: every change sends the current format and frame length together, and
    // lossless sends a rate of 0 but still passes the frame choice.
    const auto applyFormat = [this]
    {
        const auto id = formatBox.getSelectedId();
        processorRef.setCompression (id > 1 ? id : 0, frameBox.getSelectedId());
        frameBox.setEnabled (id > 1);
    };
    formatBox.onChange = applyFormat;
    frameBox.onChange = applyFormat;
    addAndMakeVisible (formatBox);
    addAndMakeVisible (frameBox);

    connectButton.onClick = [this] { processorRef.toggleConnection(); };
    addAndMakeVisible (connectButton);

    streamsLabel.setText ("Remote streams", juce::dontSendNotification);
    addAndMakeVisible (streamsLabel);

    streamsBox.setTextWhenNothingSelected ("(none yet)");
    streamsBox.onChange = [this]
    {
        const auto id = streamsBox.getSelectedId();

        // Id 0 means no item is selected, and that is never passed on as a stream choice.
        if (id == 0)
            return;

        processorRef.chooseRemoteStream (id);
    };
    addAndMakeVisible (streamsBox);

    statusLabel.setText ("Disconnected", juce::dontSendNotification);
    statusLabel.setJustificationType (juce::Justification::centredLeft);
    statusLabel.setColour (juce::Label::textColourId, juce::Colours::orange);
    addAndMakeVisible (statusLabel);

    for (auto* figures : { &noticeLabel, &receiveLabel, &formatLabel })
    {
        figures->setFont (juce::Font (13.0f, juce::Font::plain));
        figures->setJustificationType (juce::Justification::centredRight);
        // These labels lie over other controls' rows, so they let mouse clicks through.
        figures->setInterceptsMouseClicks (false, false);
        addAndMakeVisible (*figures);
    }

    noticeLabel.setColour (juce::Label::textColourId, juce::Colours::orange);
    receiveLabel.setColour (juce::Label::textColourId, juce::Colour (0xffa0b4d0));
    formatLabel.setColour (juce::Label::textColourId, juce::Colour (0xffa0b4d0));

    // 250 ms gives the four refreshes a second; the first friends load does nothing until a token
    // is set.
    startTimer (250);
    refreshFriendsAsync();
}

// Stops the ticks before the members they touch are destroyed.
TonviaEditor::~TonviaEditor() { stopTimer(); }

//==============================================================================
void TonviaEditor::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    g.fillAll (juce::Colour (0xff0b1220));
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff111c30), 0.0f, 0.0f, juce::Colour (0xff0b1220), 0.0f, h, false));
    g.fillRect (0.0f, 0.0f, w, h);
    g.setColour (juce::Colour (0x220071e3));
    // The ellipse starts at 55% of the width and 15% of the height above the top edge; at 420 by
    // 560 it spans x 231 to 525, so it is clipped on the right and at the top.
    g.fillEllipse (0.55f * w, -0.15f * h, 0.7f * w, 0.7f * h);
}

void TonviaEditor::resized()
{
    // After the 14-pixel margin the column is 392 pixels wide at the default size.
    auto area = getLocalBounds().reduced (14);

    auto gap = [&area] (int n) { area.removeFromTop (n); };
    auto rightColumn = [&area] (juce::Rectangle<int> row, juce::Component& left, juce::Component& right, int leftReserve, int rightWidth)
    {
        // The left control's width is the column width minus leftReserve, and the right control is
        // right-aligned at rightWidth. For the server row, that gives 302 pixels for the editor, a
        // 10-pixel gap, then the 80-pixel button.
        left.setBounds (row.withWidth (area.getWidth() - leftReserve));
        right.setBounds (row.withX (area.getRight() - rightWidth).withWidth (rightWidth));
    };

    titleLabel.setBounds (area.removeFromTop (28));
    gap (10);
    serverLabel.setBounds (area.removeFromTop (18));
    gap (6);
    // The row is taken from area before the lambda reads area's width, which removeFromTop does
    // not change.
    rightColumn (area.removeFromTop (30), serverEditor, saveServerButton, 90, 80);
    gap (14);
    loginLabel.setBounds (area.removeFromTop (18));
    gap (6);
    emailEditor.setBounds (area.removeFromTop (30));
    gap (6);
    passwordEditor.setBounds (area.removeFromTop (30));
    gap (8);
    {
        auto row = area.removeFromTop (30);
        // Half the column less 5 pixels for each button leaves a 10-pixel gap: 191, 10, 191 at the
        // default width.
        loginButton.setBounds (row.removeFromLeft (area.getWidth() / 2 - 5));
        row.removeFromLeft (10);
        registerButton.setBounds (row);
    }
    gap (14);
    friendsLabel.setBounds (area.removeFromTop (18));
    gap (6);
    friendsBox.setBounds (area.removeFromTop (30));
    gap (6);
    rightColumn (area.removeFromTop (30), friendEmailEditor, addFriendButton, 90, 80);
    gap (10);
    // 392 − 120 = 272 pixels for "Start session", then a 110-pixel button, 10 pixels apart.
    rightColumn (area.removeFromTop (30), startSessionButton, selfSessionButton, 120, 110);
    gap (16);
    {
        auto row = area.removeFromTop (30);
        modeBox.setBounds (row.removeFromLeft (100));
        row.removeFromLeft (10);
        formatBox.setBounds (row.removeFromLeft (100));
        row.removeFromLeft (10);
        frameBox.setBounds (row.removeFromLeft (70));
        row.removeFromLeft (10);
        // The connect button gets what remains after 300 pixels of boxes and gaps, which is 92 at
        // the default width.
        connectButton.setBounds (row);
    }
    gap (14);
    streamsLabel.setBounds (area.removeFromTop (18));
    gap (6);
    streamsBox.setBounds (area.removeFromTop (30));
    gap (14);
    statusLabel.setBounds (area.removeFromTop (30));

    // Over the right of the title's and the streams label's rows, whose texts sit on the left.
    noticeLabel.setBounds (titleLabel.getBounds());
    receiveLabel.setBounds (streamsLabel.getBounds());
    // The status text sits on the left, and the right-justified format text shares its row.
    formatLabel.setBounds (statusLabel.getBounds());
}

//==============================================================================
void TonviaEditor::timerCallback()
{
    auto& bridge = processorRef.bridge;

    const auto status = bridge.getStatus();
    // The status colour follows whether the link is connected, and the button caption follows
    // whether a link is active; these can differ while a link is still being set up.
    const bool isConnected = bridge.connected.load();
    statusLabel.setText (status, juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, isConnected ? juce::Colours::darkgreen : juce::Colours::orange);

    const juce::String caption = bridge.linkActive() ? "Disconnect" : "Connect";

    // The caption is only set when it changes, not on every tick.
    if (connectButton.getButtonText() != caption)
        connectButton.setButtonText (caption);

    noticeLabel.setText (processorRef.rateWarning(), juce::dontSendNotification);

    const auto& received = bridge.receiveStats();
    // Receive figures show only for a receiver, and stay up while buffered audio still plays after
    // the link has gone.
    const bool receiving = ! bridge.isSender.load() && (bridge.linkActive() || received.playing.load());
    receiveLabel.setText (receiving ? receiveText (received.delayMs.load(), received.driftPpm.load(), received.dropouts.load()) : juce::String(),
                          juce::dontSendNotification);

    // The received rate over about a second of this timer's calls.
    const auto now = juce::Time::getMillisecondCounterHiRes() / 1000.0;

    // The rate is updated about every fourth tick. The first pass only records a baseline and
    // shows 0. For example, 25 000 new bytes over 1.0 s give 25 000 × 8 / 1000 = 200 kbit/s.
    if (now - lastMeasureSeconds >= 1.0)
    {
        const auto bytes = bridge.compressedBytesReceived();
        receivedKbps = lastMeasureSeconds > 0 ? (int) std::lround ((double) (bytes - bytesAtLastMeasure) * 8.0 / 1000.0 / (now - lastMeasureSeconds)) : 0;
        bytesAtLastMeasure = bytes;
        lastMeasureSeconds = now;
    }

    const bool sending = bridge.isSender.load() && bridge.connected.load();
    const bool sendingCompressed = bridge.currentSendingFormat() == WebRTCBridge::SendingFormat::opus;
    const bool receivingCompressed = bridge.currentReceivingFormat() == WebRTCBridge::SendingFormat::opus;
    // While sending Opus, no hold-back reason applies. While sending lossless, the bridge says
    // whether Opus was chosen but held back. Receiving uses the locally measured rate.
    formatLabel.setText (sending         ? formatText (true, sendingCompressed, bridge.compressedBitRate() / 1000, bridge.compressedFrameLength(),
                                               sendingCompressed ? WebRTCBridge::CompressionHeld::no : bridge.compressionHeldBack())
                                     : receiving ? formatText (false, receivingCompressed, receivedKbps, bridge.receivedFrameLength())
                                         : juce::String(),
                         juce::dontSendNotification);

    const auto streams = bridge.getRemoteStreams();
    // The list is compared by count, id and text in order, and rebuilt only when any of them
    // differs.
    bool unchanged = streamsBox.getNumItems() == (int) streams.size();

    for (int i = 0; unchanged && i < (int) streams.size(); ++i)
        unchanged = streamsBox.getItemId (i) == streams[(size_t) i].streamId && streamsBox.getItemText (i) == itemTextFor (streams[(size_t) i]);

    if (unchanged)
        return;

    // Rebuilt without a change notification: the choice stays as it is.
    const auto selected = bridge.selectedStreamId.load (std::memory_order_acquire);
    // Clearing without notification keeps the onChange above from choosing a stream during the
    // rebuild.
    streamsBox.clear (juce::dontSendNotification);

    for (const auto& stream : streams)
        streamsBox.addItem (itemTextFor (stream), stream.streamId);

    // The selection comes from the bridge, so it returns even if the box lost it; 0 leaves nothing
    // selected.
    if (selected != 0)
        streamsBox.setSelectedId (selected, juce::dontSendNotification);
}

juce::String TonviaEditor::formatText (bool sending, bool compressed, int kbps, int frameSamples, WebRTCBridge::CompressionHeld held)
{
    const juce::String verb = sending ? "sending " : "receiving ";

    if (compressed)
        return verb + "Opus " + juce::String (kbps) + " kbit/s, " + frameLengthText (frameSamples);

    switch (held)
    {
        case WebRTCBridge::CompressionHeld::projectRate: return verb + "lossless (Opus needs 48 kHz)";
        case WebRTCBridge::CompressionHeld::receiverCannotDecode: return verb + "lossless (a receiver cannot decode Opus)";
        case WebRTCBridge::CompressionHeld::no: break;
    }

    return verb + "lossless";
}

juce::String TonviaEditor::frameLengthText (int frameSamples)
{
    constexpr int samplesPerMs = tonvia::codec::opusSampleRate / 1000;
    // Whole milliseconds get no decimal and others get one. At 48 samples per millisecond, 480
    // samples give "10 ms" and 120 give "2.5 ms".
    return juce::String ((double) frameSamples / samplesPerMs, frameSamples % samplesPerMs == 0 ? 0 : 1) + " ms";
}

juce::String TonviaEditor::receiveText (float delayMs, float driftPpm, std::uint32_t dropouts)
{
    const auto dot = juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 "));
    // Positive drift gets an explicit "+"; negative drift already carries its "-", and zero gets
    // no sign.
    const auto ppm = juce::roundToInt (driftPpm);
    // For example, 41.6 ms, −3.4 ppm and one dropout read "delay 42 ms", "drift -3 ppm" and "1
    // dropout", joined by the separator.
    return "delay " + juce::String (juce::roundToInt (delayMs)) + " ms" + dot + "drift " + (ppm > 0 ? "+" : "") + juce::String (ppm) + " ppm" + dot
        + juce::String (dropouts) + (dropouts == 1 ? " dropout" : " dropouts");
}

void TonviaEditor::saveServer()
{
    // The normalised form goes back into the field, the processor and the client, so all three
    // agree.
    const auto url = RelayAddress::normalisedServerAddress (serverEditor.getText());
    serverEditor.setText (url, false);
    processorRef.apiBaseUrl = url;
    api->setBaseUrl (url);
    showMessage ("Server saved", juce::Colours::lightgreen);
}

void TonviaEditor::showMessage (const juce::String& text, juce::Colour colour)
{
    // The next timer tick replaces this text and colour with the link status.
    statusLabel.setText (text, juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, colour);
}

// This counts every detached thread still running, not only this window's requests.
int TonviaEditor::requestsInFlight() noexcept { return tonvia::DetachedThread::running(); }

//==============================================================================
template <typename Result>
void TonviaEditor::runRequest (std::function<Result (ApiClient&)> work, std::function<void (TonviaEditor&, Result)> done,
                               std::function<void (TonviaProcessor&, const Result&)> keep)
{
    // The completion finds its window through a safe pointer and its processor through the
    // processor's lifetime token. When the window has closed in the meantime, what belongs to
    // the window is dropped, but `keep` still stores what belongs to the processor (a token)
    // while the processor lives.
    auto work_ = [client = api, work = std::move (work), done = std::move (done), keep = std::move (keep),
                  window = juce::Component::SafePointer<TonviaEditor> (this), processor = processorRef.lifetime()]() mutable
    {
        // Runs on the worker thread with the shared client, which stays alive even if the window
        // closes meanwhile.
        auto result = work (*client);

        TonviaProcessor::postToMessageThread ([window, processor, done = std::move (done), keep = std::move (keep), result = std::move (result)]() mutable
        {
            // When the window is still open, only `done` runs, and `keep` is skipped.
            if (auto* editor = window.getComponent())
                return done (*editor, std::move (result));

            // Requests without a `keep`, or whose processor has gone, drop their result here.
            if (auto alive = processor.lock(); alive != nullptr && keep != nullptr)
                keep (**alive, result);
        });
    };

    // A thread that cannot start leaves the in-progress message standing; nothing escapes
    // into the host.
    tonvia::DetachedThread::launch (std::move (work_));
}

void TonviaEditor::doLogin (bool isRegister)
{
    const auto email = emailEditor.getText().trim();
    // The password is not trimmed, so spaces in it are kept.
    const auto password = passwordEditor.getText();

    if (email.isEmpty() || password.isEmpty())
        return showMessage ("Enter email + password", failureColour);

    showMessage (withEllipsis ("Authenticating"), inProgressColour);

    // The lambda captures email, password and isRegister by copy; the worker must not read the
    // editors, which belong to the message thread.
    runRequest<ApiClient::AuthResult> ([=] (ApiClient& client) { return isRegister ? client.registerUser (email, password) : client.login (email, password); },
                                       [] (TonviaEditor& editor, ApiClient::AuthResult result)
    {
        if (! result.ok)
            return editor.showMessage ("Auth failed: " + result.error, failureColour);

        // The token goes to both the processor, which keeps it across windows, and this window's
        // client, which sends it with the friends request that follows.
        editor.processorRef.authToken = result.token;
        editor.processorRef.setAccountName (accountNameOf (result));
        editor.api->setToken (result.token);
        editor.showMessage ("Logged in: " + result.email, successColour);
        editor.refreshFriendsAsync();
    }, [] (TonviaProcessor& owner, const ApiClient::AuthResult& result)
    {
        // With the window closed, only the processor-owned token and name are kept; the client
        // went with the window.
        if (result.ok)
        {
            owner.authToken = result.token;
            owner.setAccountName (accountNameOf (result));
        }
    });
}

void TonviaEditor::refreshFriendsAsync()
{
    // Without a token nothing is requested, and the list keeps its items.
    if (api->getToken().isEmpty())
        return;

    struct FriendList
    {
        juce::Array<ApiFriend> list;
        juce::String error;
    };

    runRequest<FriendList> (
        [] (ApiClient& client)
    {
        FriendList result;
        result.list = client.getFriends (result.error);
        return result;
    }, [] (TonviaEditor& editor, FriendList result)
    {
        // A non-empty error marks failure, and any list returned with it is ignored.
        if (result.error.isNotEmpty())
            return editor.showMessage ("Friends load failed: " + result.error, failureColour);

        editor.friends = result.list;
        editor.friendsBox.clear();

        for (int i = 0; i < editor.friends.size(); ++i)
        {
            const auto& f = editor.friends.getReference (i);
            editor.friendsBox.addItem (f.displayName.isNotEmpty() ? f.displayName + " (" + f.email + ")" : f.email, i + 1);
        }
    });
}

void TonviaEditor::doAddFriend()
{
    const auto email = friendEmailEditor.getText().trim();

    // An empty address is ignored without a message.
    if (email.isEmpty())
        return;

    if (api->getToken().isEmpty())
        return showMessage ("Login first", failureColour);

    showMessage (withEllipsis ("Adding friend"), inProgressColour);

    struct Added
    {
        bool ok = false;
        juce::String error;
    };

    runRequest<Added> (
        [email] (ApiClient& client)
    {
        Added result;
        result.ok = client.addFriend (email, result.error);
        return result;
    }, [] (TonviaEditor& editor, Added result)
    {
        if (! result.ok)
            return editor.showMessage ("Add friend failed: " + result.error, failureColour);

        editor.friendEmailEditor.setText ({}, false);   // also forgets the field's undo history
        editor.showMessage ("Friend added", successColour);
        // Reloads the friends so the new one shows up in the box.
        editor.refreshFriendsAsync();
    });
}

void TonviaEditor::doStartSession (bool withSelf)
{
    if (api->getToken().isEmpty())
        return showMessage ("Login first", failureColour);

    if (withSelf)
    {
        showMessage (withEllipsis ("Loading your userId"), inProgressColour);

        // Two requests in a row: this one fetches the user's own id, and its completion starts the
        // session with that id. If the window closes first, this step has no `keep`, so no session
        // is started.
        runRequest<ApiClient::MeResult> ([] (ApiClient& client) { return client.me(); }, [] (TonviaEditor& editor, ApiClient::MeResult me)
        {
            if (! me.ok)
                return editor.showMessage ("Self session failed: " + me.error, failureColour);

            editor.showMessage (withEllipsis ("Starting self session"), inProgressColour);

            // Started from the message thread through the editor the completion was given.
            editor.runRequest<ApiClient::SessionResult> ([userId = me.userId] (ApiClient& client) { return client.startSession (userId); },
                                                         [] (TonviaEditor& e, ApiClient::SessionResult session)
            {
                if (! session.ok)
                    return e.showMessage ("Session failed: " + session.error, failureColour);

                e.processorRef.sessionToken = session.roomToken;
                e.showMessage ("Self session ready (token set)", successColour);
            }, keepRoomToken);
        });
        return;
    }

    const auto id = friendsBox.getSelectedId();

    // Catches both "nothing selected" (0) and an id beyond the current list.
    if (id < 1 || id > friends.size())
        return showMessage ("Select a friend first", failureColour);

    // The id is copied now, so the request does not depend on `friends` being reloaded while it
    // runs.
    const auto friendId = friends.getReference (id - 1).userId;
    showMessage (withEllipsis ("Starting session"), inProgressColour);

    runRequest<ApiClient::SessionResult> ([friendId] (ApiClient& client) { return client.startSession (friendId); },
                                          [] (TonviaEditor& editor, ApiClient::SessionResult session)
    {
        if (! session.ok)
            return editor.showMessage ("Session failed: " + session.error, failureColour);

        editor.processorRef.sessionToken = session.roomToken;
        editor.showMessage ("Session ready (token set)", successColour);
    }, keepRoomToken);
}
