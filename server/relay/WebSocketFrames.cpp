/*
 * Implements the server side of WebSocket framing that the header's reader relies on: payloads are
 * unmasked in place, server headers are written in the shortest length form, and one client header
 * is parsed against the reader's fragmentation state. A whole message is checked only once it is
 * complete, so UTF-8 is judged over all of its gathered fragments together.
 */
#include "relay/WebSocketFrames.h"

#include "Utf8.h"

#include <cstring>

namespace tonvia::server::websocket
{
namespace
{
bool isControl (Opcode opcode) noexcept { return ((std::uint8_t) opcode & 0x8) != 0; }

constexpr ProtocolError protocolError (const char* reason) noexcept { return { 1002, reason }; }

// The close codes a peer may send (RFC 6455, section 7.4).
bool isSendableCloseCode (std::uint16_t code) noexcept
{
    // Codes 1004 to 1006, 1015 to 2999 and 5000 upward fall outside these ranges, so check refuses
    // a close frame that carries them.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}
} // namespace

void unmask (char* data, std::size_t size, const std::uint8_t key[4]) noexcept
{
    std::uint32_t key32;
    std::memcpy (&key32, key, 4);

    if (key32 == 0)
        return;

    // Key and word both come through memcpy in the same byte order, so byte j of each word meets
    // key[j % 4] on any endianness.
    const std::uint64_t key64 = ((std::uint64_t) key32 << 32) | key32;
    std::size_t i = 0;

    // Eight bytes at a time: the key repeats every four, so a doubled key lines up.
    for (; i + 8 <= size; i += 8)
    {
        std::uint64_t word;
        std::memcpy (&word, data + i, 8);
        word ^= key64;
        std::memcpy (data + i, &word, 8);
    }

    // The tail starts at a multiple of eight, so key[i % 4] keeps the key's phase: with 11 bytes,
    // bytes 8 to 10 take key[0] to key[2].
    for (; i < size; ++i)
        data[i] = (char) (data[i] ^ key[i % 4]);
}

std::size_t writeServerHeader (std::uint8_t* out, Opcode opcode, std::uint64_t payloadBytes) noexcept
{
    out[0] = (std::uint8_t) (0x80 | (std::uint8_t) opcode);

    if (payloadBytes < 126)
    {
        out[1] = (std::uint8_t) payloadBytes;
        return 2;
    }

    // A 300-byte payload gives 126, then 0x01 and 0x2c big-endian, and a header of 4 bytes.
    if (payloadBytes < 65536)
    {
        out[1] = 126;
        out[2] = (std::uint8_t) (payloadBytes >> 8);
        out[3] = (std::uint8_t) payloadBytes;
        return 4;
    }

    out[1] = 127;

    for (int i = 0; i < 8; ++i)
        out[2 + i] = (std::uint8_t) (payloadBytes >> (56 - 8 * i));

    return 10;
}

std::size_t ClientFrameReader::parseHeader (const std::uint8_t* data, std::size_t size, Header& header, ProtocolError& error) const noexcept
{
    if (size < 2)
        return 0;

    header.fin = (data[0] & 0x80) != 0;
    header.opcode = (Opcode) (data[0] & 0x0f);
    const bool masked = (data[1] & 0x80) != 0;
    std::uint64_t length = data[1] & 0x7f;
    std::size_t bytes = 2;

    // The full header length follows from the first two bytes: 2, plus 2 or 8, plus 4 for the key,
    // so code 127 means 14 bytes.
    if (length == 126)
        bytes += 2;
    else if (length == 127)
        bytes += 8;

    bytes += 4;   // the mask key

    if ((data[0] & 0x70) != 0)
        return error = protocolError ("reserved bits set"), bytes;   // no extension was agreed

    switch (header.opcode)
    {
        case Opcode::continuation:
        case Opcode::text:
        case Opcode::binary:
        case Opcode::close:
        case Opcode::ping:
        case Opcode::pong: break;
        default: return error = protocolError ("unknown opcode"), bytes;
    }

    if (! masked)
        return error = protocolError ("unmasked frame"), bytes;

    if (isControl (header.opcode) && (! header.fin || length > 125))
        return error = protocolError ("bad control frame"), bytes;

    // fragmentedOpcode carries state between frames: a continuation needs a message in progress,
    // and a new text or binary frame needs none.
    if (header.opcode == Opcode::continuation && fragmentedOpcode == Opcode::continuation)
        return error = protocolError ("continuation of nothing"), bytes;

    if ((header.opcode == Opcode::text || header.opcode == Opcode::binary) && fragmentedOpcode != Opcode::continuation)
        return error = protocolError ("new message inside a fragmented one"), bytes;

    // The checks above need only the first two bytes, so a broken frame is refused before its
    // extended length and key arrive.
    if (size < bytes)
        return 0;

    if (length == 126)
    {
        length = ((std::uint64_t) data[2] << 8) | data[3];
    }
    else if (length == 127)
    {
        length = 0;

        for (int i = 0; i < 8; ++i)
            length = (length << 8) | data[2 + i];
    }

    std::memcpy (header.mask, data + bytes - 4, 4);
    header.payloadBytes = length;
    header.headerBytes = bytes;

    // Too large is known from the header: nothing of it is gathered.
    const auto sofar = header.opcode == Opcode::continuation ? fragments.size() : 0;

    if (! isControl (header.opcode) && (length > maxMessage || sofar + length > maxMessage))
        return error = { 1009, "message too big" }, bytes;

    return bytes;
}

ProtocolError ClientFrameReader::check (Opcode opcode, std::string_view payload) noexcept
{
    if (opcode == Opcode::text && ! wire::isValidUtf8 (payload))
        return { 1007, "text is not UTF-8" };

    if (opcode == Opcode::close)
    {
        // An empty close payload is allowed, but a single byte cannot hold the two-byte code.
        if (payload.size() == 1)
            return protocolError ("bad close frame");

        if (payload.size() >= 2)
        {
            const auto code = (std::uint16_t) (((std::uint8_t) payload[0] << 8) | (std::uint8_t) payload[1]);

            if (! isSendableCloseCode (code) || ! wire::isValidUtf8 (payload.substr (2)))
                return protocolError ("bad close frame");
        }
    }

    return {};
}

} // namespace tonvia::server::websocket
