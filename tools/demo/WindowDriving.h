#pragma once

// Driving the plug-in's window the way a musician does: typing into fields, pressing buttons,
// choosing from boxes, with the real message loop running in between; and one plug-in instance
// with its window, as a host would make them.

#include "MessageLoop.h"
#include "PluginEditor.h"
#include "SameSamples.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

namespace window_driving
{
using namespace std::chrono_literals;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

inline void type (juce::TextEditor& field, const juce::String& text)
{
    field.grabKeyboardFocus();
    field.clear();
    field.insertTextAtCaret (text);
}

inline void press (juce::Button& button)
{
    button.triggerClick();
    tonvia_tools::runMessageLoopFor (5ms);
}

inline void choose (juce::ComboBox& box, int itemId)
{
    box.setSelectedId (itemId, juce::sendNotificationSync);
    tonvia_tools::runMessageLoopFor (5ms);
}

// The id of the first item whose text contains `part`; 0 when none does.
inline int itemContaining (const juce::ComboBox& box, const juce::String& part)
{
    for (int i = 0; i < box.getNumItems(); ++i)
        if (box.getItemText (i).contains (part))
            return box.getItemId (i);

    return 0;
}

inline void snapshot (TonviaEditor& editor, const juce::File& folder, const char* name)
{
    if (folder == juce::File())
        return;

    folder.createDirectory();
    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    const auto file = folder.getChildFile (name);
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
}

// Waits for a workflow message (the refresh tick replaces it within 250 ms, so look closely).
inline bool waitForMessage (TonviaEditor& editor, const juce::String& text)
{
    return tonvia_tools::runMessageLoopUntil ([&] { return editor.statusLabel.getText() == text; }, 60s);
}

// One plug-in instance on a track, with its window open.
struct DrivenInstance
{
    TonviaProcessor processor;
    std::unique_ptr<TonviaEditor> window;

    explicit DrivenInstance (const juce::String& trackName = {})
    {
        processor.prepareToPlay (sampleRate, blockSize);

        if (trackName.isNotEmpty())
        {
            juce::AudioProcessor::TrackProperties track;
            track.name = trackName;
            processor.updateTrackProperties (track);
        }

        window.reset (static_cast<TonviaEditor*> (processor.createEditor()));
    }

    // Blocks the receive side has played that were the stream's audio from end to end.
    std::uint64_t blocksOfStreamPlayed() const { return processor.bridge.receiveStats().blocksPlayed.load(); }
};
// Plays block `index` of `input` through a send instance's audio callback (the last block
// padded with silence).
inline void sendBlock (DrivenInstance& sender, const juce::AudioBuffer<float>& input, int index, juce::MidiBuffer& midi)
{
    juce::AudioBuffer<float> work (input.getNumChannels(), blockSize);
    work.clear();
    const int n = std::min (blockSize, input.getNumSamples() - index * blockSize);

    for (int c = 0; c < input.getNumChannels(); ++c)
        work.copyFrom (c, 0, input, c, index * blockSize, n);

    sender.processor.processBlock (work, midi);
}

// A receive instance's audio callback, keeping the blocks it played of the stream (not the
// silence before the stream began, nor a fade).
struct Listener
{
    DrivenInstance& instance;
    juce::AudioBuffer<float>& received;        // sized to what is expected
    int played = 0, blocksReceived = 0, delayBlocks = -1;

    bool done() const { return played >= received.getNumSamples(); }

    void listen (int blockIndex, juce::MidiBuffer& midi)
    {
        const int channels = received.getNumChannels();
        juce::AudioBuffer<float> out (channels, blockSize);
        const auto before = instance.blocksOfStreamPlayed();
        instance.processor.processBlock (out, midi);

        if (instance.blocksOfStreamPlayed() == before || done())
            return;

        if (delayBlocks < 0)
            delayBlocks = blockIndex;

        ++blocksReceived;
        const int n = std::min (blockSize, received.getNumSamples() - played);

        for (int c = 0; c < channels; ++c)
            received.copyFrom (c, played, out, c, 0, n);

        played += n;
    }
};

using tonvia_tools::sameSamples;

// Keeps the message loop running until the next block is due, one block period after the last.
// After a stall the callbacks go on at their pace from now, as an audio device's do after an
// overrun, rather than catching up in a burst.
inline void waitForNextBlock (std::chrono::steady_clock::time_point& next)
{
    const auto period = std::chrono::microseconds ((long) (1.0e6 * blockSize / sampleRate));
    next = std::max (next + period, std::chrono::steady_clock::now());
    tonvia_tools::runMessageLoopUntil ([&] { return std::chrono::steady_clock::now() >= next; },
                                       std::chrono::duration_cast<std::chrono::milliseconds> (period * 2));
}

// Whether the listening goes on at this block: through every block sent, then while what is
// still on its way may yet arrive, a generous while however busy the machine is.
class ListeningTime
{
public:
    explicit ListeningTime (int blocksToSendIn) : blocksToSend (blocksToSendIn) {}

    bool goesOnAt (int block)
    {
        if (block < blocksToSend)
            return true;

        const auto now = std::chrono::steady_clock::now();

        if (block == blocksToSend)
            sendingEnded = now;

        return now - sendingEnded < std::chrono::seconds (30);
    }

private:
    int blocksToSend;
    std::chrono::steady_clock::time_point sendingEnded;
};
} // namespace window_driving
