#pragma once

// Two musicians playing together, driven through four windows of the plug-in the way they
// would drive them: each has a send instance on the track they play and a receive instance on
// the track where they hear the other. Both register, become friends, start a session with
// each other from all four windows (one room), connect, and each receive window chooses the
// other musician's stream by its name. Then all four instances run their audio callbacks in
// real time, both directions at once, and what each receiver played is compared with what the
// other musician sent. Only the server's one address is typed: the relay's is derived from it.

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <string>

struct JamRoadOptions
{
    std::string serverAddress;                 // http://host:port, typed into every window
    juce::AudioBuffer<float> aliceInput;       // what each musician plays, 1 or 2 channels,
    juce::AudioBuffer<float> bobInput;         // the same length
    juce::File snapshotFolder;                 // where to write the window pictures; none if empty
    std::function<void (const juce::String&)> log = [] (const juce::String&) {};
};

struct JamRoadResult
{
    struct Heard
    {
        juce::String listener;                 // whose receive instance
        juce::String streamName;               // the stream it chose and played
        int blocksReceived = 0, delayBlocks = -1;
        bool bitExact = false;
        juce::AudioBuffer<float> received;
    };

    bool ok = false;
    juce::String failure;                      // what went wrong, when not ok
    int blocksSent = 0;
    Heard alice, bob;                          // what alice heard (bob's stream), what bob heard
};

// Runs on the message thread (JUCE initialised); pumps the message loop itself.
JamRoadResult runJamRoad (const JamRoadOptions& options);
