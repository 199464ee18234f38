// The listening page in a real browser: Debian's Chromium, headless, driven over its DevTools
// pipe by tests/browser/drive-listen.mjs, against the whole server in-process and a plug-in
// instance that sends a known signal in real time.

#include <gtest/gtest.h>

#include "PluginProcessor.h"
#include "support/AccountClient.h"
#include "support/AccountTestServer.h"
#include "support/ChildProcess.h"
#include "support/Signals.h"
#include "support/Wait.h"
#include "StallingProxy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using json = nlohmann::json;
using testing_support::AccountTestServer;
using testing_support::ChildProcess;
using testing_support::waitUntil;

namespace
{
const std::string email = "listener@example.com", password = "correct horse battery";

// The sender's signal, a function of the frame's place in the stream: a gliding tone on the
// left and another on the right, so that every frame tells where it sits.
float signalAt (std::int64_t frame, int channel, double rate)
{
    const double t = (double) frame / rate;

    if (channel == 0)
        return (float) (0.5 * std::sin (2.0 * M_PI * 440.0 * t + 3.0 * std::sin (2.0 * M_PI * 0.7 * t)));

    return (float) (0.4 * std::sin (2.0 * M_PI * 660.0 * t));
}

// A plug-in instance in a room, its host calling it with a block every block's time from a
// thread of its own; `fill` writes each block's input (a receiver's is silent).
class PacedInstance
{
public:
    PacedInstance (const AccountTestServer& server, const juce::String& roomToken, double rate, bool sends,
                   std::function<void (juce::AudioBuffer<float>&, std::int64_t first)> fill, const juce::String& name = "Alice")
    {
        processor.bridge.signalingUrl = server.wsUrl();
        processor.sessionToken = roomToken;
        processor.mode = sends ? 0 : 1;
        processor.setAccountName (name);
        processor.prepareToPlay (rate, block);
        processor.toggleConnection();
        connected = waitUntil ([&] { return processor.bridge.getStatus() == "Connected"; });

        thread = std::thread ([this, rate, fill = std::move (fill)]
        {
            const auto start = std::chrono::steady_clock::now();
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;

            for (std::int64_t n = 0; running.load(); ++n)
            {
                std::this_thread::sleep_until (start + std::chrono::microseconds ((std::int64_t) (1e6 * (double) (n * block) / rate)));
                fill (buffer, n * block);
                processor.processBlock (buffer, midi);
                processed = (n + 1) * block;
            }
        });
    }

    ~PacedInstance()
    {
        running = false;
        thread.join();
        processor.releaseResources();
    }

    std::int64_t framesProcessed() const { return processed.load(); }

    static constexpr int block = 512;
    bool connected = false;
    TonviaProcessor processor;

private:
    std::atomic<bool> running { true };
    std::atomic<std::int64_t> processed { 0 };
    std::thread thread;
};

// A sender of the signal, or of a 1 kHz sine at 0.5, named after its account.
struct Sender
{
    Sender (const AccountTestServer& server, const juce::String& roomToken, double rateIn, bool sineIn, const juce::String& name = "Alice")
        : rate (rateIn), sine (sineIn), instance (server, roomToken, rate, true, [this] (auto& buffer, std::int64_t first) { fill (buffer, first); }, name)
    {}

    void fill (juce::AudioBuffer<float>& buffer, std::int64_t first) const
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (c, i, sample (first + i, c));
    }

    float sample (std::int64_t frame, int channel) const
    {
        return sine ? (float) (0.5 * std::sin (2.0 * M_PI * 1000.0 * (double) frame / rate)) : signalAt (frame, channel, rate);
    }

    const double rate;
    const bool sine;
    PacedInstance instance;
};

// A plug-in that receives in the same room: the page's delay is measured beside its own.
struct PluginListener : PacedInstance
{
    PluginListener (const AccountTestServer& server, const juce::String& roomToken, double rate)
        : PacedInstance (server, roomToken, rate, false, [] (juce::AudioBuffer<float>& buffer, std::int64_t) { buffer.clear(); })
    {}
};

// A page driven in Chromium through one case; its lines of JSON as they come.
class Browser
{
public:
    Browser (const std::string& baseUrl, const std::string& testCase, const std::string& pass, const std::string& seconds = "0", const std::string& stream = {})
        : profile (std::filesystem::temp_directory_path() / ("tonvia-chromium-" + std::to_string (getpid()) + "-" + std::to_string (counter++))),
          child ({ "/usr/bin/node", TONVIA_SOURCE_DIR "/tests/browser/drive-listen.mjs", "/usr/bin/chromium", baseUrl, profile.string(), testCase, email, pass,
                   (profile / "go").string(), seconds, stream },
                 (std::filesystem::temp_directory_path() / ("tonvia-chromium-" + std::to_string (getpid()) + ".log")).string())
    {
        std::filesystem::create_directories (profile);
    }

    ~Browser()
    {
        child.stop();
        std::error_code ignored;
        std::filesystem::remove_all (profile, ignored);
    }

    // The next line whose "event" is one of these, or an error line; null when none comes.
    json next (std::initializer_list<const char*> events, std::chrono::seconds timeout = std::chrono::seconds (90))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;

        while (std::chrono::steady_clock::now() < deadline)
        {
            const auto line = child.readLine (std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()));
            const auto message = json::parse (line, nullptr, false);

            if (! message.is_object())
                continue;

            if (message.value ("event", "") == "error")
            {
                ADD_FAILURE() << "the page's driver: " << message.dump().substr (0, 2000);
                return nullptr;
            }

            for (const auto* event : events)
                if (message.value ("event", "") == event)
                    return message;
        }

        ADD_FAILURE() << "no word from the page's driver";
        return nullptr;
    }

    void go() { std::ofstream (profile / "go") << "go"; }

private:
    static inline int counter = 0;
    std::filesystem::path profile;
    ChildProcess child;
};

// An account with a self session whose room the sender joins.
juce::String signUpAndOpenARoom (const AccountTestServer& server)
{
    auto client = testing_support::clientFor (server);
    const auto account = client.registerUser (email, password);
    EXPECT_TRUE (account.ok) << account.error;
    client.setToken (account.token);
    const auto session = client.startSession (account.userId);
    EXPECT_TRUE (session.ok) << session.error;
    return session.roomToken;
}

// The first samples the page's player output, interleaved stereo, as the driver saved them.
std::vector<float> playedSamples (const json& result)
{
    std::ifstream file (result.value ("samplesFile", ""), std::ios::binary);
    const std::string bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    std::vector<float> samples (bytes.size() / sizeof (float));
    std::memcpy (samples.data(), bytes.data(), samples.size() * sizeof (float));
    return samples;
}

// Every request the page made went to the server it came from.
void expectOnlyItsOwnOrigin (const json& result, const AccountTestServer& server)
{
    const auto http = server.httpUrl() + "/", ws = server.wsUrl() + "/";
    ASSERT_TRUE (result.contains ("requests"));
    EXPECT_FALSE (result["requests"].empty());

    for (const auto& url : result["requests"])
    {
        const auto text = url.get<std::string>();
        EXPECT_TRUE (text.rfind (http, 0) == 0 || text.rfind (ws, 0) == 0) << text;
    }

    EXPECT_TRUE (result["problems"].empty()) << result["problems"].dump();
}

// One road through the page at its own rate: signed in, the session started, Alice's stream
// chosen by name (after the page began with Bob's, which came first), played bit for bit, the
// page stopped and out of the room.
void expectABitExactRoad (const std::string& road)
{
    AccountTestServer server;
    const auto room = signUpAndOpenARoom (server);

    // Headless Chromium's output runs at 44.1 kHz: senders at that rate match it.
    Sender other (server, room, 44100.0, true, "Bob");
    ASSERT_TRUE (other.instance.connected);
    Sender sender (server, room, 44100.0, false);
    ASSERT_TRUE (sender.instance.connected);
    PluginListener plugin (server, room, 44100.0);
    ASSERT_TRUE (plugin.connected);
    const auto alice = (int) sender.instance.processor.bridge.localStreamId.load();
    ASSERT_TRUE (waitUntil ([&]
    {
        const auto streams = plugin.processor.bridge.getRemoteStreams();
        return std::any_of (streams.begin(), streams.end(), [&] (const auto& s) { return s.streamId == alice; });
    }));
    plugin.processor.chooseRemoteStream (alice);

    Browser browser (server.httpUrl(), road, password, "0", "Alice");
    const auto result = browser.next ({ "result" });
    ASSERT_TRUE (result.is_object());

    const auto& stats = result["stats"];
    ASSERT_EQ (44100, stats.value ("contextRate", 0)) << "the test assumes the page plays at 44.1 kHz";
    EXPECT_TRUE (stats.value ("isolated", false)) << "the page is served to be cross-origin isolated";
    EXPECT_EQ (road == "road", stats.value ("shared", false)) << "shared memory, unless the road posts";
    EXPECT_TRUE (waitUntil ([&] { return server.server->memberCount (room.toStdString()) == 3; })) << "Stop leaves the room";
    EXPECT_EQ ("Alice", stats.value ("playing", "")) << "the sender's stream, by its name";
    EXPECT_FALSE (result.value ("signInShownAfterSignIn", true)) << "the sign-in form stays on screen once signed in";
    EXPECT_TRUE (result.value ("listenShown", false));
    expectOnlyItsOwnOrigin (result, server);
    std::cout << "[ page ] delay " << stats.value ("delayMs", 0.0) << " ms (held " << stats.value ("heldFrames", 0) << " frames, target "
              << stats.value ("targetFrames", 0) << ", base latency " << stats.value ("baseLatencyMs", 0.0) << " ms, output latency "
              << stats.value ("outputLatencyMs", 0.0) << " ms), dropouts " << stats.value ("dropouts", -1) << "; a plug-in beside it: delay "
              << plugin.processor.bridge.receiveStats().delayMs.load() << " ms, dropouts " << plugin.processor.bridge.receiveStats().dropouts.load() << "\n";

    // Where the page came in: the first frame played, found in what was sent.
    const auto played = playedSamples (result);
    ASSERT_EQ ((size_t) (2 * 2 * 44100), played.size());
    std::optional<std::int64_t> start;

    for (std::int64_t n = 0; n < sender.instance.framesProcessed() && ! start; ++n)
        if (sender.sample (n, 0) == played[0] && sender.sample (n, 1) == played[1] && sender.sample (n + 1, 0) == played[2])
            start = n;

    ASSERT_TRUE (start.has_value()) << "the first frame played is nowhere in what was sent";
    size_t differing = 0;

    for (size_t i = 0; i < played.size() / 2; ++i)
        for (int c = 0; c < 2; ++c)
        {
            const float sent = sender.sample (*start + (std::int64_t) i, c);
            differing += std::memcmp (&played[2 * i + (size_t) c], &sent, sizeof (float)) != 0;
        }

    EXPECT_EQ (0u, differing) << "of " << played.size() << " samples, from frame " << *start;
}

} // namespace

// Sign in, start the session, play the stream a plug-in sends: at the page's own rate the first
// seconds played are the sender's samples, bit for bit, from wherever the page came in; Stop
// leaves the room. The player's ring shared with the page, and filled by posted messages.
TEST (ListenPageInBrowser, PlaysTheChosenStreamBitExactWhenTheRatesMatch)
{
    for (const std::string road : { "road", "road-posted" })
    {
        SCOPED_TRACE (road);
        expectABitExactRoad (road);
    }
}

// A stream at 48 kHz played at the page's 44.1 kHz, as float frames and compressed (the page
// decodes Opus, so the sender compresses while it listens): the sine keeps its pitch and level.
TEST (ListenPageInBrowser, ConvertsAStreamAtAnotherRateLosslessOrCompressed)
{
    for (const bool compressed : { false, true })
    {
        SCOPED_TRACE (compressed ? "Opus" : "float frames");
        AccountTestServer server;
        const auto room = signUpAndOpenARoom (server);
        Sender sender (server, room, 48000.0, true);
        ASSERT_TRUE (sender.instance.connected);
        sender.instance.processor.setCompression (compressed ? 160 : 0);

        Browser browser (server.httpUrl(), "road", password);
        const auto result = browser.next ({ "result" });
        ASSERT_TRUE (result.is_object());
        EXPECT_TRUE (result["stats"].value ("decodesOpus", false)) << "Chromium decodes Opus with WebCodecs";
        EXPECT_EQ (compressed ? "Opus" : "lossless", result["stats"].value ("format", "").substr (0, compressed ? 4 : 8));

        const auto played = playedSamples (result);
        ASSERT_EQ ((size_t) (2 * 2 * 44100), played.size());

        // The second half second of the recording, left channel.
        std::vector<float> left;

        for (size_t i = 44100 / 2; i < 44100; ++i)
            left.push_back (played[2 * i]);

        const double level = 20.0 * std::log10 (testing_support::rmsOf (left.data(), (int) left.size()) / (0.5 / std::sqrt (2.0)));
        EXPECT_NEAR (0.0, level, 0.5);
        EXPECT_NEAR (500, testing_support::upwardZeroCrossings (left.data(), (int) left.size()), 1);
    }
}

// The page behind a link that jitters and stalls for 60 ms twice a second, so that frames come
// late and then in a burst: once the cushion has grown to the lateness, the page plays on
// without running dry again and again, also after its first 10 s, when it stops tolerating the
// surplus a start brings and holds the fill near its target. Then the link resets: the page
// comes back by itself and plays on.
TEST (ListenPageInBrowser, AJitteringConnectionPlaysWithoutDropoutsOnceTheBufferSettles)
{
    AccountTestServer server;
    const auto room = signUpAndOpenARoom (server);
    Sender sender (server, room, 48000.0, true);
    ASSERT_TRUE (sender.instance.connected);
    tonvia::tools::StallingProxy link ("127.0.0.1", (std::uint16_t) server.port(), { std::chrono::milliseconds (5), std::chrono::milliseconds (20) });
    const int listened = 20, comingBack = 6;
    std::atomic<bool> stalling { true };
    std::thread stalls ([&]
    {
        for (int i = 0; i < 2 * (listened + comingBack + 10) && stalling.load(); ++i)
        {
            link.stall (std::chrono::milliseconds (60));
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
        }
    });

    Browser browser ("http://127.0.0.1:" + std::to_string (link.port()), "listen-for", password, std::to_string (listened + comingBack));
    std::vector<json> seconds;

    for (int s = 0; s < listened + comingBack; ++s)
    {
        const auto stats = browser.next ({ "stats" });

        if (! stats.is_object())
            break;

        seconds.push_back (stats["stats"]);

        if (s + 1 == listened)
            link.resetAll();
    }

    stalling = false;
    stalls.join();
    ASSERT_EQ ((size_t) (listened + comingBack), seconds.size());

    for (const auto& s : seconds)
        std::cout << "[ page ] delay " << s.value ("delayMs", 0.0) << " ms, cushion " << s.value ("cushionMs", 0.0) << " ms, dropouts "
                  << s.value ("dropouts", -1) << ", drops " << s.value ("drops", -1) << ", output latency " << s.value ("outputLatencyMs", 0.0) << " ms\n";

    // Every stall holds back at least one message for the stall less a message's length, and
    // there are 16 stalls in the page's 8 s window: the cushion must cover that much all along.
    // It follows the 99.5th percentile, so a message later than any in the window still runs the
    // player dry, and this machine's own scheduler can make one: one more dropout at most, after
    // which the cushion holds that lateness too.
    const double stallLessAMessageMs = 60.0 - 1000.0 * PacedInstance::block / 48000.0;
    const auto& settled = seconds[5];
    const auto& end = seconds[(size_t) listened - 1];

    for (int s = 5; s < listened; ++s)
        EXPECT_GE (seconds[(size_t) s].value ("cushionMs", 0.0), stallLessAMessageMs) << "second " << s;

    EXPECT_LE (end.value ("dropouts", 1000) - settled.value ("dropouts", 0), 1) << "dropouts after the first 6 s";
    EXPECT_EQ (settled.value ("drops", -1), end.value ("drops", -2));

    // Back after the reset, and playing.
    const auto& back = seconds.back();
    const auto& before = seconds[seconds.size() - 3];
    EXPECT_EQ ("Connected.", back.value ("status", "")) << "after the link reset";
    EXPECT_GT (back.value ("readFrames", 0) - before.value ("readFrames", 0), 48000) << "the page plays on after coming back";
    ASSERT_TRUE (browser.next ({ "result" }).is_object());
}

// The API's refusals reach the listener in its own words: a wrong password, and a sign-in that
// expired while the page was open (back to the sign-in form). And where the password would
// cross a network in clear, the page refuses to sign in at all.
TEST (ListenPageInBrowser, ShowsTheApiErrors)
{
    AccountTestServer server;
    signUpAndOpenARoom (server);

    {
        Browser browser (server.httpUrl(), "wrong-password", "not the password");
        const auto result = browser.next ({ "result" });
        ASSERT_TRUE (result.is_object());
        EXPECT_EQ ("Sign-in failed: Wrong e-mail or password (invalid_credentials)", result.value ("status", ""));
        EXPECT_TRUE (result.value ("signInShown", false));
        expectOnlyItsOwnOrigin (result, server);
    }

    // Over plain http under a name that is not loopback's, the page does not send the password.
    {
        Browser browser ("http://tonvia.test:" + std::to_string (server.port()), "insecure", password);
        const auto result = browser.next ({ "result" });
        ASSERT_TRUE (result.is_object());
        EXPECT_EQ (0u, result.value ("status", "").rfind ("This page works only over https://", 0)) << result.value ("status", "");
        EXPECT_TRUE (result.value ("signInDisabled", false));
        EXPECT_FALSE (result.value ("sessionShown", true));

        for (const auto& url : result["requests"])
            EXPECT_EQ (std::string::npos, url.get<std::string>().find ("/api/")) << "the page sent " << url;
    }

    Browser browser (server.httpUrl(), "expired", password);
    ASSERT_TRUE (browser.next ({ "signed-in" }).is_object());
    server.store->ageEverything (std::chrono::hours (24 * 31));
    browser.go();
    const auto result = browser.next ({ "result" });
    ASSERT_TRUE (result.is_object());
    EXPECT_EQ ("Your sign-in has expired: sign in again (unauthorized)", result.value ("status", ""));
    EXPECT_TRUE (result.value ("signInShown", false));
}
