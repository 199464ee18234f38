// The relay's own WebSocket framing, its pool of message buffers and its bounded outgoing
// queue, as plain units.

#include <gtest/gtest.h>

#include "relay/FramePool.h"
#include "relay/OutgoingQueue.h"
#include "relay/RelaySession.h"
#include "relay/WebSocketFrames.h"

#include <string>
#include <vector>

namespace
{
using namespace tonvia::server;
using websocket::ClientFrameReader;
using websocket::Opcode;

// A client's frame: `fin`, the opcode, the payload masked with `key`.
std::string clientFrame (Opcode opcode, const std::string& payload, bool fin = true, std::uint32_t key = 0x37fa213d, bool masked = true)
{
    std::string out;
    // The first byte is the FIN bit 0x80 or-ed with the opcode; a non-final fragment leaves the
    // bit clear.
    out.push_back ((char) ((fin ? 0x80 : 0) | (int) opcode));
    const char maskBit = masked ? (char) 0x80 : 0;

    // Lengths under 126 fit in the second byte's low seven bits. Up to 65535 the marker 126 is
    // followed by a 16-bit big-endian length, and beyond that 127 by a 64-bit one. For example,
    // 300 masked bytes give 0xFE 0x01 0x2C.
    if (payload.size() < 126)
        out.push_back ((char) (maskBit | (char) payload.size()));
    else if (payload.size() < 65536)
    {
        out.push_back ((char) (maskBit | 126));
        out.push_back ((char) (payload.size() >> 8));
        out.push_back ((char) payload.size());
    }
    else
    {
        out.push_back ((char) (maskBit | 127));

        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back ((char) (payload.size() >> shift));
    }

    // The key is written big-endian, and payload byte i is XOR-ed with mask[i % 4].
    const std::uint8_t mask[4] = { (std::uint8_t) (key >> 24), (std::uint8_t) (key >> 16), (std::uint8_t) (key >> 8), (std::uint8_t) key };

    // An unmasked frame carries no key at all, which the refusal case relies on.
    if (masked)
        out.append (reinterpret_cast<const char*> (mask), 4);

    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back (masked ? (char) (payload[i] ^ mask[i % 4]) : payload[i]);

    return out;
}

// The close code goes first as two big-endian bytes, so 1000 becomes 0x03 0xE8, followed by the
// raw reason.
std::string closePayload (int code, const std::string& reason = {}) { return std::string { (char) (code >> 8), (char) (code & 0xff) } + reason; }

struct Read
{
    std::vector<std::pair<Opcode, std::string>> messages;
    // The error is the close code the reader chose, 0 if none. Needed is how many bytes it wants
    // before it can go on.
    std::uint16_t error = 0;
    std::size_t consumed = 0, needed = 0;
};

// Everything in `bytes` through one reader, whole.
Read readAll (std::string bytes, std::size_t maxMessage = 1 << 20)
{
    ClientFrameReader reader (maxMessage);
    Read r;
    // The callback returns true so the reader carries on through every frame in the buffer.
    const auto result = reader.read (bytes.data(), bytes.size(), [&] (const websocket::Message& m)
    {
        r.messages.emplace_back (m.opcode, std::string (m.payload));
        return true;
    });
    r.error = result.error.code;
    r.consumed = result.consumed;
    r.needed = result.needed;
    return r;
}

TEST (RelayFraming, ClientFramesAreTakenApartOrRefusedWithTheirCloseCode)
{
    // Seventy thousand bytes force the 64-bit length form. The euro sign is a three-byte UTF-8
    // sequence that one case splits across two fragments.
    const std::string big (70000, 'b');
    const std::string euro = "\xe2\x82\xac";

    struct Case
    {
        const char* what;
        std::string bytes;
        std::vector<std::pair<Opcode, std::string>> messages;
        std::uint16_t error;
    };

    // Traced from the cases: a control frame between fragments is delivered at once, before the
    // reassembled text. Messages before a bad frame are still delivered. 0xc2 sets RSV1 next to
    // FIN and binary, and 0x83 is an unassigned opcode. Pings over 125 bytes are refused, as is
    // the close code 1005, which may not be sent. The codes are 1002 for a protocol error and 1007
    // for text that is not UTF-8.
    const Case cases[] = {
        { "a binary message", clientFrame (Opcode::binary, "TNVA frame"), { { Opcode::binary, "TNVA frame" } }, 0 },
        { "a text, a 16-bit and a 64-bit length",
          clientFrame (Opcode::text, "{}") + clientFrame (Opcode::binary, std::string (300, 'x')) + clientFrame (Opcode::binary, big),
          { { Opcode::text, "{}" }, { Opcode::binary, std::string (300, 'x') }, { Opcode::binary, big } },
          0 },
        { "an empty message", clientFrame (Opcode::binary, ""), { { Opcode::binary, "" } }, 0 },
        { "fragments with a ping between them, a character split across two",
          clientFrame (Opcode::text, "ab\xe2", false) + clientFrame (Opcode::ping, "p") + clientFrame (Opcode::continuation, "\x82\xac", false)
              + clientFrame (Opcode::continuation, "c"),
          { { Opcode::ping, "p" }, { Opcode::text, "ab" + euro + "c" } },
          0 },
        { "a close with a code and a reason", clientFrame (Opcode::close, closePayload (1000, "bye")), { { Opcode::close, closePayload (1000, "bye") } }, 0 },
        { "an empty close", clientFrame (Opcode::close, ""), { { Opcode::close, "" } }, 0 },
        { "unmasked", clientFrame (Opcode::binary, "x", true, 0, false), {}, 1002 },
        { "a reserved bit", std::string (1, (char) 0xc2) + clientFrame (Opcode::binary, "x").substr (1), {}, 1002 },
        { "an unknown opcode", std::string (1, (char) 0x83) + clientFrame (Opcode::binary, "x").substr (1), {}, 1002 },
        { "a fragmented ping", clientFrame (Opcode::ping, "p", false), {}, 1002 },
        { "a ping of 126 bytes", clientFrame (Opcode::ping, std::string (126, 'p')), {}, 1002 },
        { "a continuation of nothing", clientFrame (Opcode::continuation, "x"), {}, 1002 },
        { "a message inside a fragmented one", clientFrame (Opcode::binary, "a", false) + clientFrame (Opcode::binary, "b"), {}, 1002 },
        { "text that is not UTF-8", clientFrame (Opcode::binary, "ok") + clientFrame (Opcode::text, "\xc0\xaf"), { { Opcode::binary, "ok" } }, 1007 },
        { "a close of one byte", clientFrame (Opcode::close, "x"), {}, 1002 },
        { "a close with a code no one may send", clientFrame (Opcode::close, closePayload (1005)), {}, 1002 },
        { "a close reason that is not UTF-8", clientFrame (Opcode::close, closePayload (1000, "\xff")), {}, 1002 },
    };

    for (const auto& c : cases)
    {
        const auto r = readAll (c.bytes);
        EXPECT_EQ (c.error, r.error) << c.what;
        EXPECT_EQ (c.messages, r.messages) << c.what;

        // Consumed and needed are only compared on success, since a refused stream is not read to
        // its end.
        if (c.error == 0)
        {
            EXPECT_EQ (c.bytes.size(), r.consumed) << c.what;
            EXPECT_EQ (0u, r.needed) << c.what;
        }
    }
}

TEST (RelayFraming, TooLargeIsKnownFromTheHeaderAlone)
{
    // Only the header of a 2 MB frame is there: it is refused before anything of it is gathered.
    const auto header = clientFrame (Opcode::binary, std::string (2 << 20, 'x')).substr (0, 14);
    EXPECT_EQ (1009, readAll (header, 1 << 20).error);

    // Fragments that add up to more than the bound are refused too.
    const auto fragments = clientFrame (Opcode::binary, std::string (600, 'a'), false) + clientFrame (Opcode::continuation, std::string (600, 'b'));
    // 600 plus 600 is 1200, which passes a bound of exactly 1200, so the bound is inclusive.
    EXPECT_EQ (1009, readAll (fragments, 1000).error);
    EXPECT_EQ (0, readAll (fragments, 1200).error);

    // Control frames do not count against it.
    EXPECT_EQ (0, readAll (clientFrame (Opcode::ping, std::string (100, 'p')), 10).error);
}

TEST (RelayFraming, BytesArrivingInAnyPiecesGiveTheSameMessages)
{
    const auto stream = clientFrame (Opcode::text, R"({"type":"join"})") + clientFrame (Opcode::binary, std::string (5000, 'z'))
        + clientFrame (Opcode::binary, "frag", false) + clientFrame (Opcode::pong, "") + clientFrame (Opcode::continuation, "ment")
        + clientFrame (Opcode::close, closePayload (1001));
    // The five messages are the text, the 5000-byte binary, the pong, the reassembled "fragment"
    // and the close. The pong comes first because it arrives between the fragments.
    const auto whole = readAll (stream).messages;
    ASSERT_EQ (5u, whole.size());

    // A piece of 1 feeds one byte at a time. The odd sizes cut through headers and mask keys, and
    // 4099 splits the 5000-byte frame once.
    for (const std::size_t piece : { 1u, 2u, 3u, 7u, 100u, 4099u })
    {
        // As a connection reads: what is not consumed stays at the front, new bytes join it.
        ClientFrameReader reader (1 << 20);
        std::vector<std::pair<Opcode, std::string>> got;
        std::string buffer;

        for (std::size_t at = 0; at < stream.size(); at += piece)
        {
            buffer += stream.substr (at, piece);
            const auto result = reader.read (buffer.data(), buffer.size(), [&] (const websocket::Message& m)
            {
                got.emplace_back (m.opcode, std::string (m.payload));
                return true;
            });
            ASSERT_EQ (0, result.error.code);
            // What the reader did not consume stays at the front of the buffer, and the next piece
            // is appended to it.
            buffer.erase (0, result.consumed);

            if (! buffer.empty())
            {
                // Needed beyond what is buffered shows the reader never stalls on a frame that is
                // already complete.
                EXPECT_GT (result.needed, buffer.size()) << piece;
            }
        }

        EXPECT_TRUE (buffer.empty()) << piece;
        EXPECT_EQ (whole, got) << piece;
    }
}

TEST (RelayFraming, AReaderThatIsToldToStopKeepsTheRestForLater)
{
    auto bytes = clientFrame (Opcode::text, "join") + clientFrame (Opcode::binary, "first frame");
    ClientFrameReader reader (1 << 20);
    std::vector<std::string> got;
    auto onMessage = [&] (const websocket::Message& m)
    {
        got.emplace_back (m.payload);
        // Returning false stops the reader right after this message.
        return false;
    };

    const auto first = reader.read (bytes.data(), bytes.size(), onMessage);
    ASSERT_EQ (std::vector<std::string> { "join" }, got);

    // Reading resumes from first.consumed, so the second frame is read exactly once.
    const auto second = reader.read (bytes.data() + first.consumed, bytes.size() - first.consumed, onMessage);
    EXPECT_EQ ((std::vector<std::string> { "join", "first frame" }), got);
    EXPECT_EQ (bytes.size(), first.consumed + second.consumed);
}

TEST (RelayFraming, ServerHeadersUseTheShortestLength)
{
    struct Case
    {
        std::uint64_t length;
        std::vector<std::uint8_t> header;
    };
    // 0x82 is FIN plus binary. A server frame sets no mask bit. 125 still fits inline, 126 through
    // 65535 take the 16-bit form, and 65536 needs the 64-bit form.
    const Case cases[] = {
        { 0, { 0x82, 0 } },
        { 125, { 0x82, 125 } },
        { 126, { 0x82, 126, 0, 126 } },
        { 65535, { 0x82, 126, 0xff, 0xff } },
        { 65536, { 0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        std::uint8_t out[websocket::maxServerHeaderBytes] {};
        const auto n = websocket::writeServerHeader (out, Opcode::binary, c.length);
        EXPECT_EQ (c.header, std::vector<std::uint8_t> (out, out + n)) << c.length;
    }

    FramePool pool;
    const auto message = frameMessage (pool, Opcode::text, "hello");
    // frameMessage writes the header and then the payload: 0x81 is FIN plus text, followed by the
    // length 5.
    EXPECT_EQ (std::string ("\x81\x05hello"), std::string (message.view()));
}

TEST (FramePool, BuffersComeBackWhenTheLastReferenceGoesAndAreReused)
{
    // Traced from the asserts: 40 freed frames of 4108 bytes leave 8 cached, which matches a cache
    // bound of 64 KiB over 8 KiB buffers, and a 100000-byte buffer is never kept.
    FramePool pool (64 * 1024, 16 * 1024);
    auto fill = [] (char* out) { out[0] = 'x'; };

    {
        auto frame = pool.make (4108, fill);
        // Copies share one buffer, and it returns to the pool only when the last copy is gone.
        auto sharedByAnotherQueue = frame;
        EXPECT_EQ (1u, pool.buffersInUse());
        frame = {};
        EXPECT_EQ (1u, pool.buffersInUse()) << "still queued elsewhere";
        EXPECT_EQ ('x', sharedByAnotherQueue.data()[0]);
    }

    EXPECT_EQ (0u, pool.buffersInUse());
    EXPECT_EQ (1u, pool.buffersCached());

    // In steady state, frames of the same size take no new memory.
    const auto allocations = pool.systemAllocations();

    // Each discarded frame is freed at the end of its statement, so sizes 4100 to 4199 keep
    // reusing one cached buffer.
    for (int i = 0; i < 1000; ++i)
        pool.make (4100 + (std::size_t) i % 100, fill);

    EXPECT_EQ (allocations, pool.systemAllocations());

    // What is cached stays within its bound; larger buffers are never kept.
    {
        std::vector<SharedFrame> many;

        for (int i = 0; i < 40; ++i)
            many.push_back (pool.make (4108, fill));
    }

    EXPECT_EQ (8u, pool.buffersCached()) << "64 KiB of 8 KiB buffers";
    // This frame is freed at once, and its size keeps it out of the cache.
    pool.make (100000, fill);
    EXPECT_EQ (8u, pool.buffersCached());
    EXPECT_EQ (0u, pool.buffersInUse());
}

class OutgoingQueueTest : public ::testing::Test
{
protected:
    using Clock = OutgoingQueue::Clock;

    SharedFrame message (char tag, std::size_t size = 100)
    {
        // Every byte holds the tag, so the first byte of any gathered buffer identifies its
        // message.
        return pool.make (size, [&] (char* out) { std::fill (out, out + size, tag); });
    }

    // The tags of what a write would take, in order.
    std::string tagsOfNextWrite (OutgoingQueue& queue)
    {
        std::vector<boost::asio::const_buffer> buffers;
        // A thousand buffers and a 1 GiB bound take everything waiting. Gathering marks a write in
        // flight until written() is called.
        queue.gather (buffers, 1000, 1 << 30);
        std::string tags;

        for (const auto& b : buffers)
            tags += static_cast<const char*> (b.data())[0];

        return tags;
    }

    FramePool pool;
    const Clock::time_point t0 = Clock::now();
};

TEST_F (OutgoingQueueTest, StaleAudioGoesOldestFirstButTextsAndTheWriteInFlightStay)
{
    // Traced from the tests, the options are the byte bound, the age after which audio is stale
    // and the byte bound for texts.
    OutgoingQueue queue ({ 1 << 20, std::chrono::milliseconds (100), 1 << 16 });
    std::size_t dropped = 0;

    ASSERT_TRUE (queue.pushAudio (message ('a'), t0, dropped));
    std::vector<boost::asio::const_buffer> inFlight;
    // Gathering at most one buffer puts 'a' in flight.
    ASSERT_EQ (1u, queue.gather (inFlight, 1, 1 << 20));   // 'a' is being written

    ASSERT_TRUE (queue.pushAudio (message ('b'), t0, dropped));
    ASSERT_TRUE (queue.pushText (message ('T')));
    ASSERT_TRUE (queue.pushAudio (message ('c'), t0 + std::chrono::milliseconds (50), dropped));

    // 150 ms later, 'b' is stale; 'c' is not yet; the text and the write in flight stay.
    ASSERT_TRUE (queue.pushAudio (message ('d'), t0 + std::chrono::milliseconds (150), dropped));
    EXPECT_EQ (1u, dropped);
    EXPECT_EQ (4u, queue.size()) << "'a' is still being written";
    // Finishing the write releases 'a', and the rest follow in queue order.
    queue.written();
    EXPECT_EQ ("Tcd", tagsOfNextWrite (queue));

    queue.written();
    EXPECT_EQ (0u, queue.size());
    EXPECT_EQ (0u, queue.bytes());
    // Once written, every buffer is back in the pool.
    EXPECT_EQ (0u, pool.buffersInUse());
}

TEST_F (OutgoingQueueTest, TheByteBoundDropsTheOldestFreshFramesOnlyWhenThatMakesRoom)
{
    OutgoingQueue queue ({ 1000, std::chrono::milliseconds (0), 1 << 16 });
    std::size_t dropped = 0;

    for (char tag : { 'a', 'b', 'c' })
        ASSERT_TRUE (queue.pushAudio (message (tag, 300), t0, dropped));

    // 900 queued: 400 more makes room by dropping 'a'.
    ASSERT_TRUE (queue.pushAudio (message ('d', 400), t0, dropped));
    EXPECT_EQ (1u, dropped);

    // A frame larger than everything droppable is refused, and nothing goes for it.
    EXPECT_FALSE (queue.pushAudio (message ('e', 1200), t0, dropped));
    EXPECT_EQ (0u, dropped);
    EXPECT_EQ ("bcd", tagsOfNextWrite (queue));
}

TEST_F (OutgoingQueueTest, TextsHaveTheirOwnBoundAndDropWaitingKeepsTheWriteInFlight)
{
    OutgoingQueue queue ({ 1 << 20, std::chrono::milliseconds (100), 250 });
    EXPECT_TRUE (queue.pushText (message ('a')));
    EXPECT_TRUE (queue.pushText (message ('b')));
    // Texts of 100 bytes each: a third would make 300.
    EXPECT_FALSE (queue.pushText (message ('c'))) << "300 bytes of text over a bound of 250";
    EXPECT_EQ (200u, queue.textBytes());

    std::vector<boost::asio::const_buffer> inFlight;
    queue.gather (inFlight, 1, 1 << 20);
    queue.pushControl (message ('C'));
    // dropWaiting removes the waiting control frame and the text but keeps 'a', which is being
    // written.
    queue.dropWaiting();
    EXPECT_EQ (1u, queue.size());
    EXPECT_TRUE (queue.isWriting());
    EXPECT_FALSE (queue.hasWaiting());
    queue.written();
    EXPECT_EQ (0u, queue.textBytes());
    EXPECT_EQ (0u, pool.buffersInUse());
}

TEST_F (OutgoingQueueTest, AWriteGathersUpToItsBoundsButAlwaysOne)
{
    OutgoingQueue queue ({ 1 << 20, std::chrono::milliseconds (0), 1 << 16 });
    std::size_t dropped = 0;

    for (int i = 0; i < 6; ++i)
        queue.pushAudio (message ((char) ('a' + i), 4000), t0, dropped);

    std::vector<boost::asio::const_buffer> buffers;
    // Six frames of 4000 bytes against 16384: four make 16000, and a fifth would make 20000.
    EXPECT_EQ (4u, queue.gather (buffers, 64, 16 * 1024));
    EXPECT_EQ (0u, queue.gather (buffers, 64, 16 * 1024)) << "a second write while one is in flight takes nothing more";
    queue.written();

    buffers.clear();
    // A limit of one buffer takes only 'e'.
    EXPECT_EQ (1u, queue.gather (buffers, 1, 16 * 1024));
    queue.written();

    // A message larger than the bound still goes, alone.
    queue.pushAudio (message ('z', 20000), t0, dropped);
    buffers.clear();
    // 'f' goes alone, because adding the 20000-byte frame would pass the bound.
    EXPECT_EQ (1u, queue.gather (buffers, 64, 16 * 1024)) << "'f': the large one would pass the bound";
    queue.written();
    buffers.clear();
    // A frame larger than the bound still goes, alone, so a write always takes at least one
    // message.
    EXPECT_EQ (1u, queue.gather (buffers, 64, 16 * 1024));
    EXPECT_EQ (20000u, buffers.front().size());
}
} // namespace
