/*
 * Drives one account through a send window and a receive window of two plug-in instances, against
 * the account service at apiUrl. The steps are a failed login, registration, a friend request to a
 * bandmate registered directly through ApiClient, and a self session joined from both windows. It
 * then connects both windows and picks the receive side's first listed stream. The input is played
 * through the sender's processBlock in real time while a Listener gathers what the receiver
 * played, ending with a bit-exact comparison. Any step whose expected status text or list size
 * does not appear returns early, with failure set and ok false.
 */
#include "WindowRoad.h"

#include "ApiClient.h"
#include "WindowDriving.h"

#include <thread>

using namespace window_driving;
using tonvia_tools::runMessageLoopFor;
using tonvia_tools::runMessageLoopUntil;

WindowRoadResult runWindowRoad (const WindowRoadOptions& o)
{
    WindowRoadResult result;
    // Records the reason and returns the partial result with ok false; every early exit goes
    // through it.
    auto fail = [&] (const juce::String& why)
    {
        result.failure = why;
        return result;
    };

    // The windows are given the server's address; the relay's is derived from it.
    DrivenInstance sender, receiver;
    // Neither instance gets a track name, so both skip updateTrackProperties. Each window exists
    // because the DrivenInstance constructor always creates it.
    auto& a = *sender.window;
    auto& b = *receiver.window;
    snapshot (a, o.snapshotFolder, "window-fresh.png");

    // A random 64-bit hex suffix keeps both addresses unregistered on a service that earlier runs
    // have used.
    const auto suffix = juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());
    const auto email = "musician-" + suffix + "@example.com";
    const auto bandmate = "bandmate-" + suffix + "@example.com";
    const juce::String password ("a long demo password");

    // Both windows: the account service's address, then Save.
    for (auto* w : { &a, &b })
    {
        type (w->serverEditor, o.apiUrl);
        press (w->saveServerButton);
    }

    // A wrong password first: the window says so in red.
    a.stopTimer();
    // The send timer is stopped just above, so its status messages stay up; the receive window's
    // timer is stopped only before its own login.
    type (a.emailEditor, email);
    type (a.passwordEditor, "not the password");
    press (a.loginButton);

    if (! waitForMessage (a, "Auth failed: invalid_credentials"))
        return fail ("expected a failed login, saw: " + a.statusLabel.getText());

    snapshot (a, o.snapshotFolder, "window-failure.png");
    o.log ("send window:    " + a.statusLabel.getText());

    // Register, then add a bandmate (an account made beside the windows) as a friend.
    ApiClient other;
    // The bandmate is registered through the API at the same address, not through a window, so a
    // friend exists to add.
    other.setBaseUrl (o.apiUrl);

    if (! other.registerUser (bandmate, password).ok)
        return fail ("could not register the bandmate's account");

    // The email field still holds the address from the failed login, so only the password is
    // retyped before Register.
    type (a.passwordEditor, password);
    press (a.registerButton);

    if (! waitForMessage (a, "Logged in: " + email))
        return fail ("registration: " + a.statusLabel.getText());

    o.log ("send window:    " + a.statusLabel.getText());
    type (a.friendEmailEditor, bandmate);
    press (a.addFriendButton);

    // Requires both the message and a one-item friends box; the list may fill after the message
    // appears.
    if (! waitForMessage (a, "Friend added") || ! runMessageLoopUntil ([&] { return a.friendsBox.getNumItems() == 1; }, 60s))
        return fail ("adding the friend: " + a.statusLabel.getText());

    choose (a.friendsBox, 1);
    snapshot (a, o.snapshotFolder, "window-logged-in.png");
    o.log ("send window:    friends: " + a.friendsBox.getItemText (0));

    // A session with oneself, from both windows: the same account logged in on the receive side.
    press (a.selfSessionButton);

    if (! waitForMessage (a, "Self session ready (token set)"))
        return fail ("self session: " + a.statusLabel.getText());

    // Stops the receive window's refresh so its login and session messages can be read.
    b.stopTimer();
    type (b.emailEditor, email);
    type (b.passwordEditor, password);
    press (b.loginButton);

    if (! waitForMessage (b, "Logged in: " + email))
        return fail ("receive window login: " + b.statusLabel.getText());

    press (b.selfSessionButton);

    if (! waitForMessage (b, "Self session ready (token set)"))
        return fail ("receive window self session: " + b.statusLabel.getText());

    // The two processors must hold one token to meet in one room.
    if (sender.processor.sessionToken != receiver.processor.sessionToken)
        return fail ("the two windows got different room tokens");

    o.log ("both windows:   self session ready, one room");

    // Modes and Connect.
    a.startTimer (250);
    b.startTimer (250);
    choose (a.modeBox, 1);
    choose (b.modeBox, 2);
    // The receive window connects before the send window.
    press (b.connectButton);
    press (a.connectButton);

    // Both buttons reading "Disconnect" marks both windows connected, within 60 seconds.
    if (! runMessageLoopUntil ([&] { return a.connectButton.getButtonText() == "Disconnect" && b.connectButton.getButtonText() == "Disconnect"; }, 60s))
        return fail ("connecting: " + a.statusLabel.getText() + " / " + b.statusLabel.getText());

    // The receive window lists the sender's stream; choose it.
    if (! runMessageLoopUntil ([&] { return b.streamsBox.getNumItems() > 0; }, 60s))
        return fail ("the receive window listed no stream");

    // Uses the first item's actual id instead of assuming it is 1.
    choose (b.streamsBox, b.streamsBox.getItemId (0));
    runMessageLoopFor (300ms);
    snapshot (b, o.snapshotFolder, "window-connected.png");
    o.log ("receive window: " + b.statusLabel.getText() + ", playing \"" + b.streamsBox.getText() + "\"");

    // Both instances run their audio callbacks, one block per block period, while the message
    // loop keeps the windows refreshed.
    const auto& input = o.input;
    // Rounds up to whole blocks; sendBlock pads the last with silence.
    result.blocksSent = (input.getNumSamples() + blockSize - 1) / blockSize;
    result.received.setSize (input.getNumChannels(), input.getNumSamples());
    result.received.clear();
    Listener listener { receiver, result.received };
    juce::MidiBuffer midi;
    auto next = std::chrono::steady_clock::now();

    ListeningTime listening (result.blocksSent);

    // Stops when the listener has filled the input's length, or 30 seconds after sending ends.
    for (int i = 0; ! listener.done() && listening.goesOnAt (i); ++i)
    {
        if (i < result.blocksSent)
            sendBlock (sender, input, i, midi);

        listener.listen (i, midi);
        waitForNextBlock (next);
    }

    // Pressing each button again disconnects it.
    press (a.connectButton);
    press (b.connectButton);

    result.blocksReceived = listener.blocksReceived;
    result.delayBlocks = listener.delayBlocks;
    // bitExact stays false unless the whole input was received and matches bit for bit.
    result.bitExact = listener.done() && sameSamples (input, result.received);

    // ok only means that no workflow step failed; the audio outcome is in the other fields.
    result.ok = true;
    return result;
}
