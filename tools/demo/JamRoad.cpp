/*
 * Drives two musicians, each owning a send and a receive plug-in instance, through the whole
 * window workflow against one server. The setup steps go through the real message loop by typing,
 * pressing and choosing. Each step waits for an exact status text or list size, and on failure
 * returns at once with that text in the result. The audio phase then calls processBlock on all
 * four instances directly at block pace, while two Listeners gather what each receive instance
 * played. Finally each Listener's count and delay are copied into the result, and the gathered
 * audio is compared bit for bit with the other musician's input.
 */
#include "JamRoad.h"

#include "WindowDriving.h"

#include <tuple>

using namespace window_driving;
using tonvia_tools::runMessageLoopFor;
using tonvia_tools::runMessageLoopUntil;

namespace
{
// One musician: an account, a send instance on the played track, a receive instance to hear.
struct Musician
{
    juce::String name, email;
    DrivenInstance sends, hears;

    Musician (const juce::String& nameIn, const juce::String& suffix, const juce::String& track)
        : name (nameIn), email (nameIn + "-" + suffix + "@example.com"), sends (track), hears ("Monitor")
    {}

    TonviaEditor& sendWindow() { return *sends.window; }
    TonviaEditor& hearWindow() { return *hears.window; }
};

const juce::String password ("a long demo password");
} // namespace

JamRoadResult runJamRoad (const JamRoadOptions& o)
{
    JamRoadResult result;
    // Stores the reason and returns the partly filled result with ok still false. Each step
    // returns through it, so nothing after a failed step runs.
    auto fail = [&] (const juce::String& why)
    {
        result.failure = why;
        return result;
    };

    // Takes at most the first six hex digits of a random int; e.g. 0x1a2b3c4d gives "1a2b3c".
    const auto suffix = juce::String::toHexString (juce::Random::getSystemRandom().nextInt()).substring (0, 6);
    Musician alice ("alice", suffix, "Guitar"), bob ("bob", suffix, "Keys");
    // Iterated in this order: alice's send, alice's receive, bob's send, bob's receive window.
    auto windows = { &alice.sendWindow(), &alice.hearWindow(), &bob.sendWindow(), &bob.hearWindow() };

    snapshot (alice.sendWindow(), o.snapshotFolder, "window-fresh.png");

    // Every window: the server's one address, then Save. Keep workflow messages on screen.
    for (auto* w : windows)
    {
        // With the refresh timer stopped, each workflow message stays on the status label until
        // waitForMessage sees it. The timers restart only before Connect.
        w->stopTimer();
        type (w->serverEditor, o.serverAddress);
        press (w->saveServerButton);
    }

    // Alice mistypes her password first: the window says so in red.
    auto& a = alice.sendWindow();
    type (a.emailEditor, alice.email);
    type (a.passwordEditor, "not the password");
    press (a.loginButton);

    if (! waitForMessage (a, "Auth failed: invalid_credentials"))
        return fail ("expected a failed login, saw: " + a.statusLabel.getText());

    snapshot (a, o.snapshotFolder, "window-failure.png");

    // Both register from their send windows; alice adds bob as a friend.
    for (auto* m : { &alice, &bob })
    {
        auto& w = m->sendWindow();
        type (w.emailEditor, m->email);
        type (w.passwordEditor, password);
        press (w.registerButton);

        if (! waitForMessage (w, "Logged in: " + m->email))
            return fail (m->name + " registering: " + w.statusLabel.getText());

        o.log (m->name + " registered as " + m->email);
    }

    type (a.friendEmailEditor, bob.email);
    press (a.addFriendButton);

    if (! waitForMessage (a, "Friend added"))
        return fail ("adding the friend: " + a.statusLabel.getText());

    // Bob's send window learns of the friendship when he signs in again; both receive windows
    // sign in too. Each window then lists the other musician as its one friend.
    for (auto* w : { &bob.sendWindow(), &alice.hearWindow(), &bob.hearWindow() })
    {
        // In this list only alice's receive window belongs to alice; the other two are bob's.
        const auto& m = (w == &alice.hearWindow()) ? alice : bob;
        type (w->emailEditor, m.email);
        type (w->passwordEditor, password);
        press (w->loginButton);

        if (! waitForMessage (*w, "Logged in: " + m.email))
            return fail (m.name + " signing in: " + w->statusLabel.getText());
    }

    // Each of the four windows must list exactly one friend within 60 seconds. Bob's send window
    // only learns of the friendship after signing in again.
    for (auto* w : windows)
        if (! runMessageLoopUntil ([w] { return w->friendsBox.getNumItems() == 1; }, 60s))
            return fail ("a window did not list the friend");

    snapshot (a, o.snapshotFolder, "window-logged-in.png");
    o.log ("friends: alice lists " + a.friendsBox.getItemText (0) + ", bob lists " + bob.sendWindow().friendsBox.getItemText (0));

    // A session with the friend, from all four windows: one room.
    for (auto* w : windows)
    {
        choose (w->friendsBox, 1);
        press (w->startSessionButton);

        if (! waitForMessage (*w, "Session ready (token set)"))
            return fail ("starting the session: " + w->statusLabel.getText());
    }

    // Alice's send instance's token is the reference that the other three processors must match.
    const auto room = alice.sends.processor.sessionToken;

    for (auto* p : { &alice.hears.processor, &bob.sends.processor, &bob.hears.processor })
        if (p->sessionToken != room)
            return fail ("the four windows got different room tokens");

    o.log ("session: all four windows share one room");

    // Modes, then Connect: receivers first.
    for (auto* m : { &alice, &bob })
    {
        choose (m->sendWindow().modeBox, 1);
        choose (m->hearWindow().modeBox, 2);
    }

    // The refresh ticks resume here, once every workflow message has been checked.
    for (auto* w : windows)
        w->startTimer (250);

    for (auto* w : { &alice.hearWindow(), &bob.hearWindow(), &alice.sendWindow(), &bob.sendWindow() })
        press (w->connectButton);

    // A window counts as connected when its Connect button's text has become "Disconnect"; all
    // four must get there.
    if (! runMessageLoopUntil ([&]
    {
        for (auto* w : windows)
            if (w->connectButton.getButtonText() != "Disconnect")
                return false;
        return true;
    }, 60s))
        return fail ("connecting: " + a.statusLabel.getText());

    // Each receive window lists both musicians' streams and chooses the other's by name.
    for (auto* m : { &alice, &bob })
    {
        auto& w = m->hearWindow();
        const auto& other = m == &alice ? bob : alice;

        // Both senders' streams must be listed before choosing. The wanted item is found by its
        // text, since its position in the list is not assumed.
        if (! runMessageLoopUntil ([&] { return w.streamsBox.getNumItems() == 2; }, 60s))
            return fail (m->name + "'s receive window lists " + juce::String (w.streamsBox.getNumItems()) + " streams, not 2");

        const auto id = itemContaining (w.streamsBox, other.name + "-" + suffix);

        // itemContaining returns 0 when no item matches; a real item id here is never 0.
        if (id == 0)
            return fail (m->name + "'s receive window does not list " + other.name + "'s stream");

        choose (w.streamsBox, id);
        (m == &alice ? result.alice : result.bob).listener = m->name;
        (m == &alice ? result.alice : result.bob).streamName = w.streamsBox.getText();
        o.log (m->name + " hears: \"" + w.streamsBox.getText() + "\" (of " + w.streamsBox.getItemText (0) + ", " + w.streamsBox.getItemText (1) + ")");
    }

    // Lets the windows repaint after the choice before the snapshot is taken.
    runMessageLoopFor (300ms);
    snapshot (alice.hearWindow(), o.snapshotFolder, "window-connected.png");

    // All four callbacks, one block per block period, both directions at once, while the
    // message loop keeps the windows refreshed.
    const int length = o.aliceInput.getNumSamples();
    // Rounds up: e.g. 48000 samples in blocks of 512 gives 94 blocks, and sendBlock pads the last
    // one's missing 128 samples with silence.
    result.blocksSent = (length + blockSize - 1) / blockSize;

    for (auto* heard : { &result.alice, &result.bob })
    {
        // Both buffers are sized from aliceInput, so bobInput must have the same length and
        // channels.
        heard->received.setSize (o.aliceInput.getNumChannels(), length);
        heard->received.clear();
    }

    Listener aliceListens { alice.hears, result.alice.received }, bobListens { bob.hears, result.bob.received };
    juce::MidiBuffer midi;
    // waitForNextBlock advances next by one period each iteration, 10666 µs for 512 samples at 48
    // kHz.
    auto next = std::chrono::steady_clock::now();

    ListeningTime listening (result.blocksSent);

    // Ends when both listeners have filled their buffers, or when ListeningTime stops it. With 94
    // blocks sent, iterations 0 to 93 send, and later ones only listen, for up to 30 seconds after
    // iteration 94.
    for (int i = 0; ! (aliceListens.done() && bobListens.done()) && listening.goesOnAt (i); ++i)
    {
        if (i < result.blocksSent)
        {
            sendBlock (alice.sends, o.aliceInput, i, midi);
            sendBlock (bob.sends, o.bobInput, i, midi);
        }

        // Receivers run on every iteration, including after sending stops, so audio still in
        // transit can arrive.
        aliceListens.listen (i, midi);
        bobListens.listen (i, midi);
        waitForNextBlock (next);
    }

    // Each button now reads "Disconnect", so pressing it ends that window's connection.
    for (auto* w : windows)
        press (w->connectButton);

    // Pairs each result with its listener and with what the other musician sent: alice heard
    // bobInput.
    for (auto [heard, listener, sent] :
         { std::make_tuple (&result.alice, &aliceListens, &o.bobInput), std::make_tuple (&result.bob, &bobListens, &o.aliceInput) })
    {
        heard->blocksReceived = listener->blocksReceived;
        heard->delayBlocks = listener->delayBlocks;
        // A partly filled buffer is never bit-exact, even if its beginning matches.
        heard->bitExact = listener->done() && sameSamples (*sent, heard->received);
    }

    // ok only means that every workflow step succeeded; how the audio fared is in the Heard
    // fields.
    result.ok = true;
    return result;
}
