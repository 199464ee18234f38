// The link's text side: stream announcements in and out, and the join.

#include <gtest/gtest.h>

#include "PluginProcessor.h"
#include "support/Frames.h"
#include "support/LoopbackPeer.h"
#include "support/Wait.h"

using testing_support::LoopbackPeer;
using testing_support::waitUntil;

namespace
{
struct Entry
{
    std::string name;
    int id;
    bool isSender;
};

std::vector<Entry> entries (const WebRTCBridge& b)
{
    std::vector<Entry> result;
    for (const auto& s : b.getRemoteStreams())
        result.push_back ({ s.name.toStdString(), s.streamId, s.isSender });
    return result;
}

bool operator== (const Entry& a, const Entry& b) { return a.name == b.name && a.id == b.id && a.isSender == b.isSender; }
std::ostream& operator<< (std::ostream& o, const Entry& e) { return o << "(" << e.name << ", " << e.id << ", " << e.isSender << ")"; }
} // namespace

TEST (Announcements, FillTheStreamListAsTheyArrive)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> messages;
        std::vector<Entry> expected;
    };

    // Only streams that send are offered: a receiver can play nothing else.
    const Case cases[] = {
        { "a new stream", { R"({"type":"stream","name":"Guitar","streamId":7,"direction":"send"})" }, { { "Guitar", 7, true } } },
        { "same id updates in place",
          { R"({"type":"stream","name":"Guitar","streamId":7,"direction":"send"})", R"({"type":"stream","name":"Bass","streamId":7,"direction":"send"})" },
          { { "Bass", 7, true } } },
        { "a stream that turns to receiving is no longer offered",
          { R"({"type":"stream","name":"Guitar","streamId":7,"direction":"send"})", R"({"type":"stream","name":"Guitar","streamId":7,"direction":"receive"})" },
          {} },
        { "receiving streams are not offered", { R"({"type":"stream","name":"Ears","streamId":4,"direction":"receive"})" }, {} },
        { "ids 3, 9, 3 keep first-seen order",
          { R"({"type":"stream","name":"a","streamId":3,"direction":"send"})", R"({"type":"stream","name":"b","streamId":9,"direction":"send"})",
            R"({"type":"stream","name":"c","streamId":3,"direction":"send"})" },
          { { "c", 3, true }, { "b", 9, true } } },
        { "a sender back with a new id keeps its place",
          { "{\"type\":\"stream\",\"name\":\"alice \xc2\xb7 Gtr\",\"streamId\":5,\"direction\":\"send\"}",
            R"({"type":"stream","name":"bob","streamId":6,"direction":"send"})",
            "{\"type\":\"stream\",\"name\":\"alice \xc2\xb7 Gtr\",\"streamId\":9,\"direction\":\"send\"}" },
          { { "alice \xc2\xb7 Gtr", 9, true }, { "bob", 6, true } } },
        { "streams named Stream, or not named, are never taken for one another",
          { R"({"type":"stream","name":"Stream","streamId":5,"direction":"send"})", R"({"type":"stream","name":"Stream","streamId":9,"direction":"send"})",
            R"({"type":"stream","streamId":11,"direction":"send"})", R"({"type":"stream","name":"","streamId":12,"direction":"send"})" },
          { { "Stream", 5, true }, { "Stream", 9, true }, { "", 11, true }, { "", 12, true } } },
        { "capital S is another type", { R"({"type":"Stream","name":"x","streamId":1,"direction":"send"})" }, {} },
        { "other types", { R"({"type":"join","token":"t","role":"send"})", R"({"type":"hello"})" }, {} },
        { "not JSON", { "stream", "{", "", "\xff\xfe" }, {} },
        { "not an object", { R"([{"type":"stream"}])", "42", R"("stream")" }, {} },
        { "only a type", { R"({"type":"stream"})" }, {} },
        { "id 0 cannot be chosen", { R"({"type":"stream","name":"z","streamId":0,"direction":"send"})" }, {} },
        { "id as a string", { R"({"type":"stream","name":"s","streamId":"12","direction":"send"})" }, { { "s", 12, true } } },
        { "id as text without digits", { R"({"type":"stream","streamId":"abc","direction":"send"})" }, {} },
        { "numeric name", { R"({"type":"stream","name":5,"streamId":1,"direction":"send"})" }, { { "5", 1, true } } },
        { "direction not a string", { R"({"type":"stream","streamId":1,"direction":true})" }, {} },
        { "negative id", { R"({"type":"stream","streamId":-7,"direction":"send"})" }, { { "", -7, true } } },
        { "id beyond 32 bits keeps the low bits", { R"({"type":"stream","streamId":4294967301,"direction":"send"})" }, { { "", 5, true } } },
        { "multi-line layout",
          { "{\n  \"type\": \"stream\",\n  \"name\": \"Keys\",\n  \"streamId\": 38848,\n  \"direction\": \"send\"\n}" },
          { { "Keys", 38848, true } } },
        { "UTF-8 names", { "{\"type\":\"stream\",\"name\":\"B\xc3\xa4ss\",\"streamId\":2,\"direction\":\"send\"}" }, { { "B\xc3\xa4ss", 2, true } } },
    };

    for (const auto& c : cases)
    {
        WebRTCBridge b;

        for (const auto& m : c.messages)
            b.handleTextMessage (m);

        EXPECT_EQ (c.expected, entries (b)) << c.what;
    }
}

// What a hostile relay (or anyone on the path of a clear-text link) may send: texts nested a
// million deep or far larger than any announcement are dropped before the recursive parser
// sees them; announcements within the bounds still count, brackets inside strings included.
TEST (Announcements, HostileTextsAreDroppedUnparsed)
{
    const std::string announcement = R"({"type":"stream","name":"Guitar","streamId":7,"direction":"send"})";
    const std::string deepArrays (1000000, '[');
    std::string deepObjects;
    for (int i = 0; i < 200000; ++i)
        deepObjects += "{\"a\":";

    std::string nestedWithinBounds = R"({"type":"stream","name":"N","streamId":8,"direction":"send","extra":)";
    nestedWithinBounds += std::string (14, '[') + std::string (14, ']') + "}";
    const std::string bracketsInName = R"({"type":"stream","name":"[[[[[[[[[[[[[[[[[[[[{{{{{{{{{{{{{{{{\"","streamId":9,"direction":"send"})";
    const std::string huge = R"({"type":"stream","name":")" + std::string (70000, 'x') + R"(","streamId":10})";

    // Integers of 19 digits or more overflow the parser's 64-bit accumulator.
    const std::string longId = R"({"type":"stream","name":"L","streamId":1111111111111111111,"direction":"send"})";
    const std::string longExtra = R"({"type":"stream","name":"M","streamId":12,"direction":"send","x":-99999999999999999999})";
    const std::string longExponent = R"({"type":"stream","name":"E","streamId":14,"direction":"send","x":1E+1234567890})";
    // A byte that is not UTF-8 reads as the ASCII character of its low bits (0xb2 as '2'),
    // which joins the two runs into one of 23 digits.
    const std::string joinedDigits = "{\"type\":\"stream\",\"name\":\"J\",\"streamId\":1111111111\xb2"
                                     "111111111111,\"direction\":\"send\"}";

    WebRTCBridge b;

    for (const auto& text : { deepArrays, deepObjects, huge, std::string (17, '[') + "]", longId, longExtra, longExponent, joinedDigits })
        b.handleTextMessage (text);

    EXPECT_TRUE (entries (b).empty());

    b.handleTextMessage (announcement);
    b.handleTextMessage (nestedWithinBounds);
    b.handleTextMessage (bracketsInName);

    // Long digit runs that are fractions, exponents or text are no integer's.
    b.handleTextMessage (
        R"({"type":"stream","name":"1234567890123456789012","streamId":13,"direction":"send","f":0.12345678901234567890,"e":2E+123456789,"n":999999999999999999})");
    const std::vector<Entry> expected {
        { "Guitar", 7, true }, { "N", 8, true }, { "[[[[[[[[[[[[[[[[[[[[{{{{{{{{{{{{{{{{\"", 9, true }, { "1234567890123456789012", 13, true }
    };
    EXPECT_EQ (expected, entries (b));
}

// A flood of announcements, huge names: the list stays bounded and every name short.
TEST (Announcements, AFloodStaysBounded)
{
    WebRTCBridge b;

    for (int id = 1; id <= 5000; ++id)
        b.handleTextMessage (R"({"type":"stream","name":")" + std::to_string (id) + std::string (2000, 'n') + R"(","streamId":)" + std::to_string (id)
                             + R"(,"direction":"send"})");

    const auto streams = b.getRemoteStreams();
    EXPECT_EQ (WebRTCBridge::maxRemoteStreams, streams.size());

    for (const auto& s : streams)
        EXPECT_LE (s.name.length(), WebRTCBridge::maxStreamNameLength);
}

TEST (Announcements, ChoosingAStreamFiltersFrames)
{
    TonviaProcessor p;
    p.bridge.handleTextMessage (R"({"type":"stream","name":"Guitar","streamId":7,"direction":"send"})");

    // One stream sends: it plays before anything is chosen, and nothing else does.
    p.bridge.handleBinaryFrame (testing_support::makeFrame (9, 1, 4, testing_support::counting (4)));
    EXPECT_EQ (0, p.bridge.heldFrames());
    p.bridge.handleBinaryFrame (testing_support::makeFrame (7, 1, 4, testing_support::counting (4)));
    ASSERT_EQ (4, p.bridge.heldFrames());

    p.chooseRemoteStream (7);
    EXPECT_EQ (7, p.bridge.selectedStreamId.load());
    EXPECT_EQ (0, p.mode.load());   // choosing what to hear leaves a sender sending
    EXPECT_EQ (0, p.bridge.heldFrames());

    p.bridge.handleBinaryFrame (testing_support::makeFrame (9, 1, 4, testing_support::counting (4)));
    EXPECT_EQ (0, p.bridge.heldFrames());
    p.bridge.handleBinaryFrame (testing_support::makeFrame (7, 1, 4, testing_support::counting (4)));
    EXPECT_EQ (4, p.bridge.heldFrames());

    p.chooseRemoteStream (0);   // no item selected: nothing changes
    EXPECT_EQ (7, p.bridge.selectedStreamId.load());
}

// Until a stream is chosen: with one sender it plays; with two, nothing plays (never a mix);
// with none announced, the first stream seen plays and no other joins it in the ring.
TEST (Announcements, WithoutAChoiceTheRingNeverMixesStreams)
{
    auto frame = [] (std::uint32_t id, int first) { return testing_support::makeFrame (id, 1, 4, testing_support::counting (4, first)); };
    std::vector<float> mono (4), other (4);
    auto takeFour = [&] (WebRTCBridge& b) { return b.takeRingFrames (mono.data(), other.data(), 4) == 4; };

    {
        WebRTCBridge b;   // nothing announced
        b.handleBinaryFrame (frame (3, 1));
        b.handleBinaryFrame (frame (4, 100));
        b.handleBinaryFrame (frame (3, 5));
        EXPECT_EQ (8, b.heldFrames());
        ASSERT_TRUE (takeFour (b));
        ASSERT_TRUE (takeFour (b));
        EXPECT_EQ ((std::vector<float> { 5, 6, 7, 8 }), mono);
    }
    {
        WebRTCBridge b;
        b.handleTextMessage (R"({"type":"stream","name":"a","streamId":3,"direction":"send"})");
        b.handleBinaryFrame (frame (3, 1));
        EXPECT_EQ (4, b.heldFrames());

        // A second sender: until the musician chooses, nothing more enters the ring.
        b.handleTextMessage (R"({"type":"stream","name":"b","streamId":4,"direction":"send"})");
        b.handleBinaryFrame (frame (3, 5));
        b.handleBinaryFrame (frame (4, 100));
        EXPECT_EQ (4, b.heldFrames());

        // The first turns to receiving: the other is now the only sender, and the ring starts
        // afresh with it.
        b.handleTextMessage (R"({"type":"stream","name":"a","streamId":3,"direction":"receive"})");
        b.handleBinaryFrame (frame (4, 200));
        EXPECT_EQ (4, b.heldFrames());
        ASSERT_TRUE (takeFour (b));
        EXPECT_EQ ((std::vector<float> { 200, 201, 202, 203 }), mono);
    }
}

// A chosen sender that comes back with a new id under the same name is chosen again, and its
// new frames play from an empty ring.
TEST (Announcements, AChosenSenderBackWithANewIdIsPickedUpByName)
{
    WebRTCBridge b;
    b.handleTextMessage (R"({"type":"stream","name":"alice","streamId":3,"direction":"send"})");
    b.handleTextMessage (R"({"type":"stream","name":"bob","streamId":4,"direction":"send"})");
    b.selectStream (3);
    b.handleBinaryFrame (testing_support::makeFrame (3, 1, 4, testing_support::counting (4)));
    EXPECT_EQ (4, b.heldFrames());

    b.handleTextMessage (R"({"type":"stream","name":"alice","streamId":30,"direction":"send"})");
    EXPECT_EQ (30, b.selectedStreamId.load());
    EXPECT_EQ (0, b.heldFrames());
    b.handleBinaryFrame (testing_support::makeFrame (4, 1, 4, testing_support::counting (4)));
    b.handleBinaryFrame (testing_support::makeFrame (30, 1, 4, testing_support::counting (4, 50)));
    EXPECT_EQ (4, b.heldFrames());
}

TEST (Join, SentFirstThenTheAnnouncementInMultiLineJson)
{
    for (const bool asSender : { true, false })
    {
        LoopbackPeer peer;
        TonviaProcessor p;
        p.bridge.signalingUrl = peer.url();
        p.mode = asSender ? 0 : 1;
        p.sessionToken = juce::String (juce::CharPointer_UTF8 ("t\xc3\xb6ken \"42\""));
        p.toggleConnection();

        ASSERT_TRUE (peer.waitForMessages (2));
        ASSERT_TRUE (waitUntil ([&] { return p.bridge.getStatus() == "Connected"; }));
        EXPECT_EQ (asSender, p.bridge.isSender.load());

        const auto messages = peer.messages();
        ASSERT_EQ (2u, messages.size());
        EXPECT_FALSE (messages[0].binary);
        EXPECT_FALSE (messages[1].binary);

        const auto role = asSender ? "send" : "receive";
        const auto join = juce::JSON::parse (juce::String::fromUTF8 (messages[0].data.data(), (int) messages[0].data.size()));
        EXPECT_NE (std::string::npos, messages[0].data.find ('\n'));   // multi-line layout, JUCE's CRLF
        EXPECT_EQ (juce::String ("join"), join["type"].toString());
        EXPECT_EQ (p.sessionToken, join["token"].toString());
        EXPECT_EQ (juce::String (role), join["role"].toString());
        EXPECT_EQ (0u, messages[0].data.find ("{\r\n  \"type\": \"join\",\r\n  \"token\": "));

        // A receiver adds the formats it decodes after the four keys every peer knows.
        const auto expectedAnnouncement = std::string ("{\r\n  \"type\": \"stream\",\r\n  \"name\": \"Stream\",\r\n  \"streamId\": ")
            + std::to_string (p.bridge.localStreamId.load()) + ",\r\n  \"direction\": \"" + role + "\""
            + (asSender ? "" : ",\r\n  \"decodes\": [\r\n    \"pcm\",\r\n    \"opus\"\r\n  ]") + "\r\n}";
        EXPECT_EQ (expectedAnnouncement, messages[1].data);
    }
}
