#pragma once

#include "WebSocketClient.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace testing_support
{
// A relay member driven by the project's own WebSocket client.
class Member
{
public:
    explicit Member (const TestServer& server, bool keepFramesIn = true) : Member (server.url(), keepFramesIn) {}

    // `lookup` stands in for the system's name lookup (a test's own host names), when given.
    explicit Member (const std::string& url, bool keepFramesIn = true, tonvia::WebSocketClient::NameLookup lookup = {}) : keepFrames (keepFramesIn)
    {
        client.setUrl (url);

        if (lookup)
            client.setNameLookup (std::move (lookup));

        client.setOnMessageCallback ([this] (const tonvia::WebSocketMessage& m)
        {
            const std::lock_guard lock (mutex);

            if (m.type == tonvia::WebSocketMessage::Type::message && m.binary)
            {
                ++frameTotal;

                if (keepFrames)
                    frames.push_back (m.payload);
            }
            else if (m.type == tonvia::WebSocketMessage::Type::message)
                texts.push_back (m.payload);
            else if (m.type == tonvia::WebSocketMessage::Type::close || m.type == tonvia::WebSocketMessage::Type::error)
            {
                ended = true;
                error = m.errorReason;
                closeCode = m.closeCode;
                closeReason = m.closeReason;
            }
        });
        client.start();
        opened = waitUntil ([this] { return client.isOpen() || hasEnded(); }) && client.isOpen();
    }

    // The client's thread writes into the members below: stop it before they go.
    ~Member() { client.stop(); }

    // With `announceId`, announces a stream of that id right after; `decodesCompressed` adds the
    // formats a receiver that decodes Opus names.
    void join (const std::string& token, const std::string& role, int announceId = 0, bool decodesCompressed = false)
    {
        client.sendText (nlohmann::json { { "type", "join" }, { "token", token }, { "role", role } }.dump (2));

        if (announceId == 0)
            return;

        nlohmann::json announcement {
            { "type", "stream" }, { "name", "Stream " + std::to_string (announceId) }, { "streamId", announceId }, { "direction", role }
        };

        if (decodesCompressed)
            announcement["decodes"] = { "pcm", "opus" };

        client.sendText (announcement.dump (2));
    }

    void sendFrame (const std::string& frame) { ASSERT_TRUE (client.sendBinary (frame.data(), frame.size())); }

    size_t frameCount() const
    {
        const std::lock_guard lock (mutex);
        return frameTotal;
    }
    std::vector<std::string> receivedFrames() const
    {
        const std::lock_guard lock (mutex);
        return frames;
    }
    std::vector<std::string> receivedTexts() const
    {
        const std::lock_guard lock (mutex);
        return texts;
    }
    bool hasEnded() const
    {
        const std::lock_guard lock (mutex);
        return ended;
    }
    std::string errorReason() const
    {
        const std::lock_guard lock (mutex);
        return error;
    }
    // How the relay closed: "1008 room full", say ("1006 " when the connection just ended).
    std::string howClosed() const
    {
        const std::lock_guard lock (mutex);
        return std::to_string (closeCode) + " " + closeReason;
    }

    bool opened = false;
    tonvia::WebSocketClient client;

private:
    const bool keepFrames;
    mutable std::mutex mutex;
    std::vector<std::string> frames, texts;
    std::string error, closeReason;
    std::uint16_t closeCode = 0;
    size_t frameTotal = 0;
    bool ended = false;
};

} // namespace testing_support
