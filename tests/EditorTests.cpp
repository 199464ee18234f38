// The plug-in window with the real message loop: layout, colours, handlers, the refresh tick,
// the account workflows against scripted and real servers, and closing windows mid-request.

#include <gtest/gtest.h>

#include "PluginEditor.h"
#include "SameSamples.h"
#include "support/AccountTestServer.h"
#include "support/Frames.h"
#include "support/LoopbackPeer.h"
#include "MessageLoop.h"
#include "support/ScriptedHttpServer.h"
#include "support/Wait.h"
#include "JamRoad.h"
#include "WindowRoad.h"

using tonvia_tools::runMessageLoopFor;
using tonvia_tools::runMessageLoopUntil;
using tonvia_tools::runMessageLoopUntilDrained;
using testing_support::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace
{
const juce::String ellipsis = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));

juce::Colour statusColour (TonviaEditor& e) { return e.statusLabel.findColour (juce::Label::textColourId); }

// Clicks a button the way a user does (the click handler runs on the message thread).
void click (juce::Button& button)
{
    button.triggerClick();
    runMessageLoopFor (std::chrono::milliseconds (5));
}

// Waits for the status line to show a text (before the next tick replaces it).
bool waitForMessage (TonviaEditor& e, const juce::String& text)
{
    return runMessageLoopUntil ([&] { return e.statusLabel.getText() == text; });
}

// A scripted account service keyed by path.
ScriptedHttpServer::Script byPath (std::map<std::string, std::string> bodies)
{
    return [bodies] (const ScriptedHttpServer::Request& r)
    {
        Reply reply;
        const auto found = bodies.find (r.target);
        reply.body = found != bodies.end() ? found->second : R"({"ok":false,"error":"not_found"})";
        return reply;
    };
}
} // namespace

TEST (Editor, BoundsAtTheFixedSize)
{
    TonviaProcessor p;
    TonviaEditor e (p);

    struct Expected
    {
        juce::Component& c;
        int x, y, w, h;
    };
    const Expected table[] = {
        { e.titleLabel, 14, 14, 392, 28 },       { e.serverLabel, 14, 52, 392, 18 },         { e.serverEditor, 14, 76, 302, 30 },
        { e.saveServerButton, 326, 76, 80, 30 }, { e.loginLabel, 14, 120, 392, 18 },         { e.emailEditor, 14, 144, 392, 30 },
        { e.passwordEditor, 14, 180, 392, 30 },  { e.loginButton, 14, 218, 191, 30 },        { e.registerButton, 215, 218, 191, 30 },
        { e.friendsLabel, 14, 262, 392, 18 },    { e.friendsBox, 14, 286, 392, 30 },         { e.friendEmailEditor, 14, 322, 302, 30 },
        { e.addFriendButton, 326, 322, 80, 30 }, { e.startSessionButton, 14, 362, 272, 30 }, { e.selfSessionButton, 296, 362, 110, 30 },
        { e.modeBox, 14, 408, 100, 30 },         { e.formatBox, 124, 408, 100, 30 },         { e.frameBox, 234, 408, 70, 30 },
        { e.connectButton, 314, 408, 92, 30 },   { e.streamsLabel, 14, 452, 392, 18 },       { e.streamsBox, 14, 476, 392, 30 },
        { e.statusLabel, 14, 520, 392, 26 },
    };

    EXPECT_EQ (420, e.getWidth());
    EXPECT_EQ (560, e.getHeight());
    EXPECT_FALSE (e.isResizable());

    for (const auto& t : table)
        EXPECT_EQ (juce::Rectangle<int> (t.x, t.y, t.w, t.h), t.c.getBounds()) << t.c.getName() << " at row y=" << t.y;
}

// The format box sets how the processor sends, and the status row says what goes and comes.
TEST (Editor, TheFormatBoxChoosesCompressionAndTheStatusRowShowsIt)
{
    TonviaProcessor p;
    TonviaEditor e (p);
    EXPECT_EQ (1, e.formatBox.getSelectedId());
    EXPECT_EQ (juce::String ("Lossless"), e.formatBox.getText());

    EXPECT_EQ (juce::String ("5 ms"), e.frameBox.getText());
    EXPECT_FALSE (e.frameBox.isEnabled()) << "a frame length means nothing to lossless frames";

    e.formatBox.setSelectedId (160, juce::sendNotificationSync);
    EXPECT_EQ (160, p.compressionKbps());
    EXPECT_EQ (240, p.compressionFrameSamples());
    EXPECT_TRUE (e.frameBox.isEnabled());

    e.frameBox.setSelectedId (120, juce::sendNotificationSync);
    EXPECT_EQ (juce::String ("2.5 ms"), e.frameBox.getText());
    EXPECT_EQ (160, p.compressionKbps());
    EXPECT_EQ (120, p.compressionFrameSamples());
    EXPECT_EQ (120, p.bridge.compressedFrameLength());

    e.formatBox.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (0, p.compressionKbps());
    EXPECT_FALSE (e.frameBox.isEnabled());

    EXPECT_EQ (juce::String ("sending Opus 160 kbit/s, 5 ms"), TonviaEditor::formatText (true, true, 160, 240));
    EXPECT_EQ (juce::String ("sending lossless"), TonviaEditor::formatText (true, false, 160, 240));
    EXPECT_EQ (juce::String ("receiving Opus 189 kbit/s, 2.5 ms"), TonviaEditor::formatText (false, true, 189, 120));
    EXPECT_EQ (juce::String ("receiving Opus 96 kbit/s, 10 ms"), TonviaEditor::formatText (false, true, 96, 480));
    EXPECT_EQ (juce::String ("receiving lossless"), TonviaEditor::formatText (false, false, 0, 512));
    EXPECT_EQ (juce::String ("sending lossless (Opus needs 48 kHz)"),
               TonviaEditor::formatText (true, false, 160, 240, WebRTCBridge::CompressionHeld::projectRate));
    EXPECT_EQ (juce::String ("sending lossless (a receiver cannot decode Opus)"),
               TonviaEditor::formatText (true, false, 160, 240, WebRTCBridge::CompressionHeld::receiverCannotDecode));
}

TEST (Editor, InitialContentsAndColours)
{
    TonviaProcessor p;
    p.apiBaseUrl = "http://accounts.example";
    TonviaEditor e (p);

    EXPECT_EQ (juce::String ("Tonvia v2.5"), e.titleLabel.getText());
    EXPECT_EQ (juce::String ("Server"), e.serverLabel.getText());
    EXPECT_EQ (juce::String ("http://accounts.example"), e.serverEditor.getText());
    EXPECT_EQ (juce::String ("Save"), e.saveServerButton.getButtonText());
    EXPECT_EQ (juce::String ("Login"), e.loginButton.getButtonText());
    EXPECT_EQ (juce::String ("Register"), e.registerButton.getButtonText());
    EXPECT_EQ (juce::String ("Friends"), e.friendsLabel.getText());
    EXPECT_EQ (0, e.friendsBox.getNumItems());
    EXPECT_EQ (juce::String ("select friend"), e.friendsBox.getTextWhenNothingSelected());
    EXPECT_EQ (juce::String ("Start session"), e.startSessionButton.getButtonText());
    EXPECT_EQ (juce::String ("Self session"), e.selfSessionButton.getButtonText());
    EXPECT_EQ (2, e.modeBox.getNumItems());
    EXPECT_EQ (juce::String ("Send"), e.modeBox.getItemText (0));
    EXPECT_EQ (juce::String ("Receive"), e.modeBox.getItemText (1));
    EXPECT_EQ (juce::String ("Connect"), e.connectButton.getButtonText());
    EXPECT_EQ (juce::String ("Remote streams"), e.streamsLabel.getText());
    EXPECT_EQ (juce::String ("(none yet)"), e.streamsBox.getTextWhenNothingSelected());
    EXPECT_EQ (juce::String ("Disconnected"), e.statusLabel.getText());
    EXPECT_EQ (juce::Colours::orange, statusColour (e));
    EXPECT_EQ (juce::String ("https://") + ellipsis, e.serverEditor.getTextToShowWhenEmpty());
    EXPECT_EQ (juce::String ("email"), e.emailEditor.getTextToShowWhenEmpty());
    EXPECT_EQ (juce::String ("password"), e.passwordEditor.getTextToShowWhenEmpty());
    EXPECT_EQ ((juce::juce_wchar) '*', e.passwordEditor.getPasswordCharacter());
    EXPECT_EQ (juce::String ("friend email"), e.friendEmailEditor.getTextToShowWhenEmpty());
    EXPECT_EQ (18.0f, e.titleLabel.getFont().getHeight());

    auto& lf = e.getLookAndFeel();
    const std::pair<int, juce::uint32> colours[] = {
        { 0x1005700, 0xff0b1220 }, { 0x1000200, 0xff0f1a2b }, { 0x1000205, 0x22ffffff }, { 0x1000206, 0xff2f81f7 }, { 0x1000201, 0xffffffff },
        { 0x1000100, 0xff15233a }, { 0x1000102, 0xffffffff }, { 0x1000b00, 0xff0f1a2b }, { 0x1000a00, 0xffffffff }, { 0x1000700, 0xff0f1a2b },
    };

    for (const auto& [id, argb] : colours)
        EXPECT_EQ (juce::Colour (argb), lf.findColour (id)) << std::hex << id;
}

TEST (Editor, ModeBoxFollowsTheProcessorWithoutRunningItsHandler)
{
    for (const int mode : { 0, 1 })
    {
        TonviaProcessor p;
        p.mode = mode;
        TonviaEditor e (p);
        EXPECT_EQ (mode == 0 ? 1 : 2, e.modeBox.getSelectedId());
        runMessageLoopFor (std::chrono::milliseconds (20));
        EXPECT_EQ (mode, p.mode.load());
    }
}

TEST (Editor, HandlersActOnTheProcessor)
{
    TonviaProcessor p;
    TonviaEditor e (p);

    // Save server trims and stores in both places; the message lasts until the next tick.
    e.serverEditor.setText ("  http://127.0.0.1:9  ");
    click (e.saveServerButton);
    EXPECT_EQ (juce::String ("http://127.0.0.1:9"), p.apiBaseUrl);
    EXPECT_EQ (juce::String ("http://127.0.0.1:9"), e.api->getBaseUrl());
    EXPECT_EQ (juce::String ("Server saved"), e.statusLabel.getText());
    EXPECT_EQ (juce::Colours::lightgreen, statusColour (e));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return e.statusLabel.getText() == "Disconnected"; }));

    e.serverEditor.setText ("");
    click (e.saveServerButton);
    EXPECT_TRUE (p.apiBaseUrl.isEmpty());

    // Mode choice.
    e.modeBox.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (1, p.mode.load());
    e.modeBox.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (0, p.mode.load());

    // Stream choice: the ring empties; the window stays a sender (the choice is what a receiver
    // plays). Some frames are read first, so the reader has moved on from the start of the ring.
    p.bridge.handleTextMessage (R"({"type":"stream","name":"Guitar","streamId":7,"direction":"send"})");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return e.streamsBox.getNumItems() == 1; }));
    p.bridge.handleBinaryFrame (testing_support::makeFrame (7, 1, 12, testing_support::counting (12)));
    std::vector<float> left (4), right (4);
    ASSERT_EQ (4, p.bridge.takeRingFrames (left.data(), right.data(), 4));
    ASSERT_EQ (8, p.bridge.heldFrames());

    e.streamsBox.setSelectedId (7, juce::sendNotificationSync);
    EXPECT_EQ (7, p.bridge.selectedStreamId.load());
    EXPECT_EQ (0, p.bridge.heldFrames());
    EXPECT_EQ (0, p.bridge.takeRingFrames (left.data(), right.data(), 4));   // the 8 frames from before never play
    EXPECT_EQ (0, p.mode.load());
    EXPECT_EQ (1, e.modeBox.getSelectedId());

    // Connect with no session token does nothing.
    click (e.connectButton);
    EXPECT_FALSE (p.bridge.connected.load());
}

TEST (Editor, RefreshFollowsTheLink)
{
    TonviaProcessor p;
    TonviaEditor e (p);
    const auto tick = [&] { e.timerCallback(); };

    // Colours and caption.
    p.bridge.connected = true;
    p.bridge.setStatus ("Connected");
    tick();
    EXPECT_EQ (juce::String ("Connected"), e.statusLabel.getText());
    EXPECT_EQ (juce::Colours::darkgreen, statusColour (e));
    EXPECT_EQ (juce::String ("Disconnect"), e.connectButton.getButtonText());
    p.bridge.connected = false;
    p.bridge.setStatus ("Error: boom");
    tick();
    EXPECT_EQ (juce::Colours::orange, statusColour (e));
    EXPECT_EQ (juce::String ("Connect"), e.connectButton.getButtonText());

    // Stream box: names, "Stream " and the id for an empty name; only streams that send.
    p.bridge.handleTextMessage (R"({"type":"stream","name":"Keys","streamId":3,"direction":"send"})");
    p.bridge.handleTextMessage (R"({"type":"stream","streamId":7,"direction":"send"})");
    p.bridge.handleTextMessage (R"({"type":"stream","name":"Ears","streamId":8,"direction":"receive"})");
    p.bridge.handleTextMessage (R"({"type":"stream","streamId":-7,"direction":"send"})");
    tick();
    ASSERT_EQ (3, e.streamsBox.getNumItems());
    EXPECT_EQ (juce::String ("Keys"), e.streamsBox.getItemText (0));
    EXPECT_EQ (juce::String ("Stream 7"), e.streamsBox.getItemText (1));
    EXPECT_EQ (juce::String ("Stream -7"), e.streamsBox.getItemText (2));
    EXPECT_EQ (0, e.streamsBox.getSelectedId());

    // A new name for the same id shows at the next tick: names are how musicians choose.
    p.bridge.handleTextMessage (R"({"type":"stream","name":"Renamed","streamId":3,"direction":"send"})");
    tick();
    EXPECT_EQ (juce::String ("Renamed"), e.streamsBox.getItemText (0));

    // A stream with id 0 is never shown.
    p.bridge.handleTextMessage (R"({"type":"stream","name":"zero","streamId":0,"direction":"send"})");
    tick();
    EXPECT_EQ (3, e.streamsBox.getNumItems());

    // A rebuild keeps the choice, and neither empties the ring nor touches the mode.
    e.streamsBox.setSelectedId (7, juce::sendNotificationSync);
    ASSERT_EQ (7, p.bridge.selectedStreamId.load());
    e.modeBox.setSelectedId (1, juce::sendNotificationSync);
    ASSERT_EQ (0, p.mode.load());
    p.bridge.handleBinaryFrame (testing_support::makeFrame (7, 2, 8, testing_support::counting (16)));
    ASSERT_EQ (8, p.bridge.heldFrames());
    p.bridge.handleTextMessage (R"({"type":"stream","name":"more","streamId":9,"direction":"send"})");
    tick();
    EXPECT_EQ (7, e.streamsBox.getSelectedId());
    runMessageLoopFor (std::chrono::milliseconds (100));
    EXPECT_EQ (0, p.mode.load());
    EXPECT_EQ (1, e.modeBox.getSelectedId());
    EXPECT_EQ (8, p.bridge.heldFrames());

    // After a disconnect the next tick empties the box.
    p.bridge.disconnect();
    tick();
    EXPECT_EQ (0, e.streamsBox.getNumItems());
}

// An address pasted as a browser copies it is saved in one form, and every account call uses it.
TEST (Editor, APastedServerAddressReachesTheService)
{
    ScriptedHttpServer server (byPath ({ { "/api/auth/login", R"({"ok":true,"token":"T","user":{"userId":"1","email":"me@x.com","displayName":""}})" } }));
    TonviaProcessor p;
    TonviaEditor e (p);
    e.stopTimer();

    e.serverEditor.setText ("  HTTP://127.0.0.1:" + juce::String (server.port()) + "/  ");
    click (e.saveServerButton);
    const auto saved = "http://127.0.0.1:" + juce::String (server.port());
    EXPECT_EQ (saved, p.apiBaseUrl);
    EXPECT_EQ (saved, e.api->getBaseUrl());
    EXPECT_EQ (saved, e.serverEditor.getText());

    e.emailEditor.setText ("me@x.com");
    e.passwordEditor.setText ("password");
    click (e.loginButton);
    ASSERT_TRUE (waitForMessage (e, "Logged in: me@x.com"));
    ASSERT_EQ (1u, server.requests().size());
    EXPECT_EQ ("/api/auth/login", server.requests().front().target);
}

namespace
{
// A window on a processor connected in the mode its box shows, to a loopback peer.
struct ConnectedWindow
{
    testing_support::LoopbackPeer peer;
    TonviaProcessor processor;
    std::unique_ptr<TonviaEditor> window;

    explicit ConnectedWindow (int mode, double sampleRate = 48000.0)
    {
        processor.bridge.signalingUrl = peer.url();
        processor.sessionToken = "room";
        processor.mode = mode;
        processor.prepareToPlay (sampleRate, 512);
        window = std::make_unique<TonviaEditor> (processor);
        click (window->connectButton);
    }

    bool waitConnected()
    {
        return runMessageLoopUntil ([this] { return processor.bridge.getStatus() == "Connected"; });
    }
};
} // namespace

// Choosing a stream in a Send window picks what a receiver would play; the window stays a
// sender, the track's audio passes and its frames keep going out.
TEST (Editor, ASendWindowThatChoosesAStreamKeepsSending)
{
    ConnectedWindow w (0);
    ASSERT_TRUE (w.waitConnected());
    ASSERT_TRUE (w.peer.waitForMessages (2));
    w.peer.sendText (R"({"type":"stream","name":"Bea","streamId":7,"direction":"send"})");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return w.window->streamsBox.getNumItems() == 1; }));

    w.window->streamsBox.setSelectedId (7, juce::sendNotificationSync);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return w.processor.bridge.selectedStreamId.load() == 7; }));
    runMessageLoopFor (std::chrono::milliseconds (300));   // and nothing else follows from the choice
    EXPECT_EQ (7, w.processor.bridge.selectedStreamId.load());
    EXPECT_EQ (0, w.processor.mode.load());
    EXPECT_EQ (1, w.window->modeBox.getSelectedId());
    EXPECT_TRUE (w.processor.bridge.isSender.load());

    juce::AudioBuffer<float> block (2, 512);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            block.setSample (c, i, (float) (c * 1000 + i + 1));

    const auto original = block;
    juce::MidiBuffer midi;
    w.processor.processBlock (block, midi);
    EXPECT_TRUE (tonvia_tools::sameSamples (original, block));
    EXPECT_TRUE (w.peer.waitForMessages (3));
    EXPECT_TRUE (w.peer.messages().back().binary);
}

// The mode box tells what the track does: changed while connected, the link joins again in the
// new role.
TEST (Editor, AModeChangeWhileConnectedJoinsAgainInTheNewRole)
{
    ConnectedWindow w (0);
    ASSERT_TRUE (w.waitConnected());
    ASSERT_TRUE (w.peer.waitForMessages (2));

    w.window->modeBox.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (1, w.processor.mode.load());
    ASSERT_TRUE (w.peer.waitForConnections (2));
    ASSERT_TRUE (w.waitConnected());
    ASSERT_TRUE (w.peer.waitForMessages (4));
    EXPECT_FALSE (w.processor.bridge.isSender.load());
    const auto join = juce::JSON::parse (juce::String (w.peer.messages()[2].data));
    EXPECT_EQ (juce::String ("receive"), join["role"].toString());
}

// While receiving, the window shows the delay, the drift and the dropouts beside the stream; a
// host rate that is not 48 kHz stays on show beside the title whatever the status line says.
TEST (Editor, ShowsTheReceiveFiguresAndTheRateWarning)
{
    const auto dot = juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 "));
    EXPECT_EQ ("delay 37 ms" + dot + "drift -100 ppm" + dot + "0 dropouts", TonviaEditor::receiveText (37.4f, -100.2f, 0));
    EXPECT_EQ ("delay 5 ms" + dot + "drift +4 ppm" + dot + "1 dropout", TonviaEditor::receiveText (5.0f, 3.6f, 1));

    ConnectedWindow w (1, 44100.0);   // the warning goes to the status line first, then Connect's texts
    ASSERT_TRUE (w.waitConnected());
    w.window->timerCallback();
    EXPECT_EQ (juce::String ("Connected"), w.window->statusLabel.getText());
    EXPECT_EQ (juce::String ("Warning: best at 48kHz (current 44100 Hz)"), w.window->noticeLabel.getText());
    EXPECT_TRUE (w.window->receiveLabel.getText().startsWith ("delay ")) << w.window->receiveLabel.getText();

    w.processor.prepareToPlay (48000.0, 512);
    w.window->timerCallback();
    EXPECT_TRUE (w.window->noticeLabel.getText().isEmpty());

    // A sender shows no receive figures.
    ConnectedWindow sender (0);
    ASSERT_TRUE (sender.waitConnected());
    sender.window->timerCallback();
    EXPECT_TRUE (sender.window->receiveLabel.getText().isEmpty());
}

TEST (Editor, WorkflowMessagesAgainstAScriptedService)
{
    ScriptedHttpServer server (byPath ({
        { "/api/auth/login", R"({"ok":true,"token":"T","user":{"userId":"1","email":"me@x.com","displayName":""}})" },
        { "/api/friends",
          R"({"ok":true,"friends":[{"userId":"2","email":"b@x.com","displayName":"Bea"},{"userId":"3","email":"","displayName":""},{"userId":"4","email":"d@x.com","displayName":""}]})" },
        { "/api/friends/add", R"({"ok":true})" },
        { "/api/me", R"({"ok":true,"user":{"userId":"1"}})" },
        { "/api/sessions/start", R"({"ok":true,"sessionId":"9","roomToken":"ROOM"})" },
    }));

    TonviaProcessor p;
    p.apiBaseUrl = server.baseUrl();
    TonviaEditor e (p);
    e.stopTimer();   // keep workflow messages on screen while they are checked

    // Input checks come before any request.
    click (e.loginButton);
    EXPECT_EQ (juce::String ("Enter email + password"), e.statusLabel.getText());
    EXPECT_EQ (juce::Colours::red, statusColour (e));
    e.emailEditor.setText ("   ");
    e.passwordEditor.setText ("pw");
    click (e.loginButton);
    EXPECT_EQ (juce::String ("Enter email + password"), e.statusLabel.getText());
    click (e.addFriendButton);   // empty friend e-mail: nothing at all
    EXPECT_EQ (juce::String ("Enter email + password"), e.statusLabel.getText());
    e.friendEmailEditor.setText ("x@y.z");
    click (e.addFriendButton);
    EXPECT_EQ (juce::String ("Login first"), e.statusLabel.getText());
    click (e.selfSessionButton);
    EXPECT_EQ (juce::String ("Login first"), e.statusLabel.getText());
    EXPECT_TRUE (server.requests().empty());

    // Login: the trimmed e-mail, the untrimmed password; the reply's e-mail is shown.
    e.emailEditor.setText ("  typed@x.com ");
    e.passwordEditor.setText (" pass word ");
    click (e.loginButton);
    EXPECT_EQ ("Authenticating" + ellipsis, e.statusLabel.getText());
    EXPECT_EQ (juce::Colours::darkgrey, statusColour (e));
    ASSERT_TRUE (waitForMessage (e, "Logged in: me@x.com"));
    EXPECT_EQ (juce::Colours::darkgreen, statusColour (e));
    EXPECT_EQ (juce::String ("T"), p.authToken);
    EXPECT_EQ (juce::String ("T"), e.api->getToken());
    EXPECT_EQ (R"({"email": "typed@x.com", "password": " pass word "})", server.requests()[0].body);

    // The friend list follows; a friend with neither name nor e-mail gets no item but keeps its id.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return e.friendsBox.getNumItems() == 2; }));
    EXPECT_EQ (juce::String ("Bea (b@x.com)"), e.friendsBox.getItemText (0));
    EXPECT_EQ (1, e.friendsBox.getItemId (0));
    EXPECT_EQ (juce::String ("d@x.com"), e.friendsBox.getItemText (1));
    EXPECT_EQ (3, e.friendsBox.getItemId (1));

    // Start session needs a valid selection.
    click (e.startSessionButton);
    EXPECT_EQ (juce::String ("Select a friend first"), e.statusLabel.getText());
    e.friendsBox.setSelectedId (3);
    e.friends.removeLast (2);   // the list shrank under the selection
    click (e.startSessionButton);
    EXPECT_EQ (juce::String ("Select a friend first"), e.statusLabel.getText());

    e.friendsBox.setSelectedId (1);
    click (e.startSessionButton);
    EXPECT_EQ ("Starting session" + ellipsis, e.statusLabel.getText());
    ASSERT_TRUE (waitForMessage (e, "Session ready (token set)"));
    EXPECT_EQ (juce::String ("ROOM"), p.sessionToken);
    EXPECT_EQ (R"({"friendId": "2"})", server.requests().back().body);

    p.sessionToken = {};
    click (e.selfSessionButton);
    EXPECT_EQ ("Loading your userId" + ellipsis, e.statusLabel.getText());
    ASSERT_TRUE (waitForMessage (e, "Self session ready (token set)"));
    EXPECT_EQ (juce::String ("ROOM"), p.sessionToken);
    EXPECT_EQ (R"({"friendId": "1"})", server.requests().back().body);

    // Adding a friend clears the field and reloads the list (which clears the selection).
    e.friendEmailEditor.setText (" new@x.com ");
    click (e.addFriendButton);
    ASSERT_TRUE (waitForMessage (e, "Friend added"));
    EXPECT_TRUE (e.friendEmailEditor.getText().isEmpty());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return e.friendsBox.getSelectedId() == 0; }));
}

TEST (Editor, WorkflowFailuresAreRedAndKeepEarlierTokens)
{
    struct Case
    {
        std::map<std::string, std::string> replies;
        std::function<void (TonviaEditor&)> act;
        juce::String expected;
    };

    // clang-format off: a table of cases, one to a row
    const Case cases[] = {
        { { { "/api/auth/login", R"({"ok":false,"error":"invalid_credentials"})" } },
          [] (TonviaEditor& e) { e.emailEditor.setText ("a@x"); e.passwordEditor.setText ("p"); click (e.loginButton); },
          "Auth failed: invalid_credentials" },
        { { { "/api/me", R"({"ok":false,"error":"unauthorized"})" } },
          [] (TonviaEditor& e) { click (e.selfSessionButton); }, "Self session failed: unauthorized" },
        { { { "/api/me", R"({"ok":true,"user":{"userId":"1"}})" }, { "/api/sessions/start", R"({"ok":false,"error":"not_friends"})" } },
          [] (TonviaEditor& e) { click (e.selfSessionButton); }, "Session failed: not_friends" },
        { { { "/api/friends/add", "[]" } },
          [] (TonviaEditor& e) { e.friendEmailEditor.setText ("b@x"); click (e.addFriendButton); }, "Add friend failed: bad_resp" },
        { { { "/api/friends", "<html>oops</html>" } },
          [] (TonviaEditor& e) { e.refreshFriendsAsync(); }, "Friends load failed: bad_json" },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        ScriptedHttpServer server (byPath (c.replies));
        TonviaProcessor p;
        p.apiBaseUrl = server.baseUrl();
        p.authToken = "earlier";
        p.sessionToken = "earlier room";

        // Opening with a token loads the friend list at once; let that settle first.
        TonviaEditor e (p);
        e.stopTimer();
        ASSERT_TRUE (runMessageLoopUntil ([] { return TonviaEditor::requestsInFlight() == 0; }));
        ASSERT_TRUE (runMessageLoopUntilDrained());

        c.act (e);
        ASSERT_TRUE (waitForMessage (e, c.expected)) << c.expected << " / shown: " << e.statusLabel.getText();
        EXPECT_EQ (juce::Colours::red, statusColour (e));
        EXPECT_EQ (juce::String ("earlier"), p.authToken);
        EXPECT_EQ (juce::String ("earlier room"), p.sessionToken);
    }
}

TEST (Editor, ClosingWindowsWithRequestsInFlightIsSafe)
{
    // A service that answers slowly: each window closes while its requests are still running.
    // Its tokens differ from the processor's, so what changes can be seen.
    ScriptedHttpServer server ([] (const ScriptedHttpServer::Request& r)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (r.target == "/api/friends" ? 30 : 10));
        Reply reply;
        reply.body = R"({"ok":true,"token":"NEW-BEARER","friends":[],"user":{"userId":"1","email":"e"},"roomToken":"NEW-ROOM"})";
        return reply;
    });

    TonviaProcessor p;
    p.apiBaseUrl = server.baseUrl();
    p.authToken = "OLD-BEARER";
    p.sessionToken = "OLD-ROOM";

    for (int i = 0; i < 60; ++i)
    {
        auto editor = std::make_unique<TonviaEditor> (p);
        editor->emailEditor.setText ("a@b.c");
        editor->passwordEditor.setText ("pw");
        editor->friendEmailEditor.setText ("f@b.c");
        editor->loginButton.triggerClick();
        editor->selfSessionButton.triggerClick();
        editor->addFriendButton.triggerClick();
        runMessageLoopFor (std::chrono::milliseconds (i % 7));   // sometimes the clicks run, sometimes a completion
        editor.reset();
    }

    // Let every worker finish and every completion come back to a closed window.
    EXPECT_TRUE (runMessageLoopUntil ([] { return TonviaEditor::requestsInFlight() == 0; }, std::chrono::seconds (60)));
    EXPECT_TRUE (runMessageLoopUntilDrained());

    // Every login that was sent came back, to an open or a closed window: the bearer token is
    // the service's. The room token is either untouched or the service's, never anything else.
    EXPECT_EQ (juce::String ("NEW-BEARER"), p.authToken);
    EXPECT_TRUE (p.sessionToken == "OLD-ROOM" || p.sessionToken == "NEW-ROOM") << p.sessionToken;
    EXPECT_EQ (juce::String ("Disconnected"), p.bridge.getStatus());
}

// A token belongs to the processor: closing the window right after Login or Start session
// must not lose it. With the processor gone too, the late reply touches nothing.
TEST (Editor, TokensArriveAfterTheWindowHasClosed)
{
    ScriptedHttpServer server ([] (const ScriptedHttpServer::Request& r)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (150));
        Reply reply;
        reply.body = r.target == "/api/friends" ? R"({"ok":true,"friends":[{"userId":"2","email":"b@x.com","displayName":"Bea"}]})"
                                                : R"({"ok":true,"token":"NEW-BEARER","user":{"userId":"1","email":"e"},"roomToken":"NEW-ROOM"})";
        return reply;
    });

    // The workers have ended and their completions, posted before they ended, have run.
    auto waitForWorkers = [] { return runMessageLoopUntil ([] { return TonviaEditor::requestsInFlight() == 0; }) && runMessageLoopUntilDrained(); };

    TonviaProcessor p;
    p.apiBaseUrl = server.baseUrl();
    p.authToken = "OLD-BEARER";
    p.sessionToken = "OLD-ROOM";

    {   // Login, then the window closes at once.
        auto editor = std::make_unique<TonviaEditor> (p);
        editor->emailEditor.setText ("a@b.c");
        editor->passwordEditor.setText ("password");
        click (editor->loginButton);
        editor.reset();
        ASSERT_TRUE (waitForWorkers());
        EXPECT_EQ (juce::String ("NEW-BEARER"), p.authToken);
        EXPECT_EQ (juce::String ("OLD-ROOM"), p.sessionToken);
    }
    {   // Start session with a friend, then the window closes at once.
        auto editor = std::make_unique<TonviaEditor> (p);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return editor->friendsBox.getNumItems() == 1; }));
        editor->friendsBox.setSelectedId (1, juce::sendNotificationSync);
        click (editor->startSessionButton);
        editor.reset();
        ASSERT_TRUE (waitForWorkers());
        EXPECT_EQ (juce::String ("NEW-ROOM"), p.sessionToken);
    }
    {   // Window and processor both gone before the reply.
        auto other = std::make_unique<TonviaProcessor>();
        other->apiBaseUrl = server.baseUrl();
        auto editor = std::make_unique<TonviaEditor> (*other);
        editor->emailEditor.setText ("a@b.c");
        editor->passwordEditor.setText ("password");
        click (editor->loginButton);
        editor.reset();
        other.reset();
        ASSERT_TRUE (waitForWorkers());
    }
}

TEST (Editor, ReopeningKeepsModeServerAndLoginButNotTheFields)
{
    ScriptedHttpServer server (byPath ({ { "/api/friends", R"({"ok":true,"friends":[{"userId":"2","email":"b@x.com"}]})" } }));
    TonviaProcessor p;
    p.apiBaseUrl = server.baseUrl();
    p.mode = 1;
    p.authToken = "T";

    {
        TonviaEditor first (p);
        first.emailEditor.setText ("typed");
        ASSERT_TRUE (runMessageLoopUntil ([&] { return first.friendsBox.getNumItems() == 1; }));
    }

    TonviaEditor second (p);
    EXPECT_EQ (2, second.modeBox.getSelectedId());
    EXPECT_EQ (juce::String (server.baseUrl()), second.serverEditor.getText());
    EXPECT_EQ (juce::String ("T"), second.api->getToken());
    EXPECT_TRUE (second.emailEditor.getText().isEmpty());
    EXPECT_TRUE (runMessageLoopUntil ([&] { return second.friendsBox.getNumItems() == 1; }));
}

TEST (WholeRoad, TwoWindowsTwoProcessorsOneServerBitExact)
{
    testing_support::AccountTestServer server;
    WindowRoadOptions options;
    options.apiUrl = server.httpUrl();
    options.input.setSize (2, 512 * 60);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < options.input.getNumSamples(); ++i)
            options.input.setSample (c, i, (float) ((i * 7 + c * 3) % 65536) / 32768.0f - 1.0f);

    const auto result = runWindowRoad (options);
    ASSERT_TRUE (result.ok) << result.failure;
    EXPECT_TRUE (result.bitExact);
    EXPECT_EQ (60, result.blocksSent);
    EXPECT_EQ (60, result.blocksReceived);
    EXPECT_GE (result.delayBlocks, 0);
}

// Two musicians, four windows, one typed server address, both directions at once: each
// receive window plays the other musician's stream, chosen by its name, bit-exact.
TEST (WholeRoad, TwoMusiciansFourWindowsBothWaysBitExact)
{
    testing_support::AccountTestServer server;
    JamRoadOptions options;
    options.serverAddress = server.httpUrl();
    options.aliceInput.setSize (2, 512 * 60);
    options.bobInput.setSize (2, 512 * 60);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512 * 60; ++i)
        {
            options.aliceInput.setSample (c, i, (float) ((i * 7 + c * 3) % 65536) / 32768.0f - 1.0f);
            options.bobInput.setSample (c, i, (float) std::sin (0.02 * i + c) * 0.25f);
        }

    const auto result = runJamRoad (options);
    ASSERT_TRUE (result.ok) << result.failure;

    for (const auto* heard : { &result.alice, &result.bob })
    {
        const auto other = heard == &result.alice ? "bob-" : "alice-";
        EXPECT_TRUE (heard->streamName.startsWith (other)) << heard->listener << " played " << heard->streamName;
        EXPECT_TRUE (heard->streamName.endsWith (heard == &result.alice ? "Keys" : "Guitar")) << heard->streamName;
        EXPECT_TRUE (heard->bitExact) << heard->listener;
        EXPECT_EQ (60, heard->blocksReceived) << heard->listener;
    }
}
