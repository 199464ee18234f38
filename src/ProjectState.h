#pragma once

#include "codec/OpusSettings.h"

#include <juce_data_structures/juce_data_structures.h>

// The state saved with the host project: a tree "TonviaState" holding the mode ("send" or
// "receive"), the room token, when one was typed, the server address, and when the stream is
// sent compressed, its bit rate in kbit/s ("opusKbps") and its frame length in samples at 48 kHz
// ("opusFrameSamples"), in JUCE's binary ValueTree form.
namespace ProjectState
{
struct Values
{
    int mode = 0;
    juce::String token;
    juce::String server;   // saved only when not empty
    int opusKbps = 0;      // the stream sent compressed at this rate; 0: lossless (not saved)
    int opusFrameSamples = tonvia::codec::OpusSettings::defaultFrameSamples;   // its frames' length (saved only with a rate)
};

// Appends the serialised tree to the block, after whatever it already holds.
void write (const Values& values, juce::MemoryBlock& destData);

// Reads a saved state; false (and `values` untouched) when the bytes hold no readable tree.
bool read (const void* data, int sizeInBytes, Values& values);

// True when the bytes hold one whole tree that juce::ValueTree::readFromStream can read without
// danger: nothing is cut off, every count fits in the bytes that remain and nesting stays
// shallow. JUCE's reader trusts the counts it reads, so a damaged or hostile blob could
// otherwise make it allocate gigabytes, loop for billions of steps or recurse until the stack
// runs out, and it reads a truncated blob as a tree that lacks its later properties.
bool isSafeToRead (const void* data, size_t sizeInBytes);
} // namespace ProjectState
