#pragma once

// The WebSocket framing of an open relay connection, seen from the server: frames from a
// client (masked, possibly fragmented, with control frames in between) taken apart where they
// lie in the read buffer, and the headers of the frames the server sends. The opening handshake
// is not here: Beast does it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tonvia::server::websocket
{
enum class Opcode : std::uint8_t
{
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xa
};

// What closes a connection whose client broke the protocol, with its close code.
struct ProtocolError
{
    std::uint16_t code = 0;   // 0: none
    const char* reason = "";
};

// A whole message or control frame, its payload unmasked.
struct Message
{
    Opcode opcode;       // text, binary, close, ping or pong
    std::string_view payload;
};

// Takes frames from a client apart. Payloads are unmasked in place, so a message in one frame
// is handed on where it lies in the caller's buffer; a fragmented one is gathered here first.
class ClientFrameReader
{
public:
    explicit ClientFrameReader (std::size_t maxMessageBytes) : maxMessage (maxMessageBytes) {}

    void setMaxMessageBytes (std::size_t bytes) noexcept { maxMessage = bytes; }

    struct Result
    {
        std::size_t consumed = 0;   // bytes of whole frames taken from the front of the buffer
        std::size_t needed = 0;     // the whole of the next frame, when it is not all there yet
        ProtocolError error;        // reading stops at a broken frame
    };

    // Reads whole frames from `data`, handing each whole message to `onMessage`, which answers
    // whether to go on. A frame cut off at the end stays (see `needed`): call again once the
    // rest is there, with the unconsumed bytes first.
    template <typename OnMessage>
    Result read (char* data, std::size_t size, OnMessage&& onMessage);

private:
    struct Header
    {
        bool fin;
        Opcode opcode;
        std::size_t headerBytes;
        std::uint64_t payloadBytes;
        std::uint8_t mask[4];
    };

    // 0 when more bytes are needed for the header; else its length, with `error` set when it is broken.
    std::size_t parseHeader (const std::uint8_t* data, std::size_t size, Header& header, ProtocolError& error) const noexcept;
    // Checks a whole message before it is handed on; the error, if any.
    static ProtocolError check (Opcode opcode, std::string_view payload) noexcept;

    static constexpr std::size_t keptFragmentBytes = 64 * 1024;

    std::size_t maxMessage;
    std::string fragments;
    Opcode fragmentedOpcode = Opcode::continuation;   // continuation: no message in progress
};

void unmask (char* data, std::size_t size, const std::uint8_t key[4]) noexcept;

// The header of an unfragmented, unmasked frame carrying `payloadBytes`, written to `out` (room
// for 10 bytes); its length.
std::size_t writeServerHeader (std::uint8_t* out, Opcode opcode, std::uint64_t payloadBytes) noexcept;

constexpr std::size_t maxServerHeaderBytes = 10;

// The payload of a message framed by writeServerHeader (unmasked, its length in the shortest form).
inline std::string_view serverFramePayload (std::string_view framed) noexcept
{
    if (framed.size() < 2)
        return {};

    const auto lengthCode = (std::uint8_t) framed[1] & 0x7f;
    const std::size_t headerBytes = lengthCode < 126 ? 2 : (lengthCode == 126 ? 4 : 10);
    return framed.size() < headerBytes ? std::string_view() : framed.substr (headerBytes);
}

template <typename OnMessage>
ClientFrameReader::Result ClientFrameReader::read (char* data, std::size_t size, OnMessage&& onMessage)
{
    Result result;

    while (result.consumed < size)
    {
        char* frame = data + result.consumed;
        const auto available = size - result.consumed;
        Header header {};
        const auto headerBytes = parseHeader (reinterpret_cast<const std::uint8_t*> (frame), available, header, result.error);

        if (result.error.code != 0)
            return result;

        if (headerBytes == 0 || available - headerBytes < header.payloadBytes)
        {
            result.needed = headerBytes == 0 ? maxServerHeaderBytes + 4 : headerBytes + (std::size_t) header.payloadBytes;
            return result;
        }

        char* payload = frame + headerBytes;
        const auto payloadBytes = (std::size_t) header.payloadBytes;
        unmask (payload, payloadBytes, header.mask);
        result.consumed += headerBytes + payloadBytes;

        Message message { header.opcode, { payload, payloadBytes } };

        if (header.opcode == Opcode::continuation || ! header.fin)
        {
            // Part of a fragmented message: gathered until its last frame.
            if (header.opcode != Opcode::continuation)
                fragmentedOpcode = header.opcode;

            fragments.append (payload, payloadBytes);

            if (! header.fin)
                continue;

            message = { fragmentedOpcode, fragments };
            fragmentedOpcode = Opcode::continuation;
        }

        result.error = check (message.opcode, message.payload);

        if (result.error.code != 0)
            return result;

        const bool goOn = onMessage (message);

        if (message.payload.data() == fragments.data())
        {
            fragments.clear();

            if (fragments.capacity() > keptFragmentBytes)
                fragments.shrink_to_fit();   // one large message does not keep its room
        }

        if (! goOn)
            return result;
    }

    return result;
}

} // namespace tonvia::server::websocket
