#pragma once

// The plug-in's receive path under simulation: a streaming link as the socket's thread and the
// audio thread drive it, without a socket.

#include "LinkSimulation.h"
#include "WebRTCBridge.h"

namespace link_simulation
{

class BridgePath : public ReceivePath
{
public:
    explicit BridgePath (double receiverRate)
    {
        bridge.setLocalSampleRate (receiverRate);
        bridge.isSender = false;
    }

    void announce (const std::string& json) override { bridge.handleTextMessage (json); }
    void frameArrived (const std::string& frame, double seconds) override { bridge.handleBinaryFrameAt (frame, seconds); }

    bool play (float* const* outputs, int channels, int samples, double seconds) override
    {
        const auto before = bridge.receiveStats().blocksPlayed.load();

        if (! bridge.pullAudioAt (outputs, channels, samples, seconds))
            for (int c = 0; c < channels; ++c)
                std::fill_n (outputs[c], samples, 0.0f);

        return bridge.receiveStats().blocksPlayed.load() != before;
    }

    WebRTCBridge bridge;
};

} // namespace link_simulation
