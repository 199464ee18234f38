#pragma once

// Each check runs one input through the product's own parsing code, as it runs in the product,
// and says what must hold afterwards. The fuzzers call them on generated inputs; the test suites
// call them on the seed corpora and on every input a fuzzer once broke, so those run in the
// normal and sanitizer builds too. An empty answer means every rule held.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tonvia::fuzz
{
// Binary frames from the relay into a receiving link's ring, a block pulled after each. Input:
// chunks of [2-byte little-endian length][that many bytes], one frame each.
std::string linkFrames (const std::uint8_t* data, std::size_t size);

// Text messages from the relay (announcements and anything else), same chunking.
std::string linkTexts (const std::uint8_t* data, std::size_t size);

// A project's saved state restored, then saved and restored again.
std::string stateRestore (const std::uint8_t* data, std::size_t size);

// Bytes from a client as one HTTP request to the account service over a SQLite store.
std::string httpRequest (const std::uint8_t* data, std::size_t size);

// Bytes from a client after its WebSocket upgrade, to a relay whose room has a sender and a
// receiver streaming, which must go on hearing each other unharmed.
std::string relayMessages (const std::uint8_t* data, std::size_t size);

// Splits an input into chunks of [2-byte little-endian length][bytes]; a short last chunk keeps
// what there is.
template <typename Fn>
void forEachChunk (const std::uint8_t* data, std::size_t size, Fn&& fn)
{
    std::size_t at = 0;

    while (at + 2 <= size)
    {
        std::size_t length = (std::size_t) data[at] | ((std::size_t) data[at + 1] << 8);
        at += 2;
        length = length < size - at ? length : size - at;
        fn (data + at, length);
        at += length;
    }
}
} // namespace tonvia::fuzz
