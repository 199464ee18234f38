/*
 * Hashes a room token into a short hex key, and finds such a key in a request target's query
 * string.
 */
#include "RoomKey.h"

#include <openssl/evp.h>

namespace tonvia
{
std::string roomKeyFor (std::string_view roomToken)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    if (EVP_Digest (roomToken.data(), roomToken.size(), digest, &length, EVP_blake2b512(), nullptr) != 1 || length < 8)
        return {};

    static constexpr char hex[] = "0123456789abcdef";
    std::string key;

    for (int i = 0; i < 8; ++i)
    {
        // High nibble first, so the byte 0x3c gives "3c", and 8 bytes give 16 digits.
        key += hex[digest[i] >> 4];
        key += hex[digest[i] & 0xf];
    }

    return key;
}

std::string roomKeyInTarget (std::string_view target)
{
    const auto question = target.find ('?');

    if (question == std::string_view::npos)
        return {};

    auto query = target.substr (question + 1);

    while (! query.empty())
    {
        const auto amp = query.find ('&');
        const auto pair = query.substr (0, amp);

        if (pair.starts_with ("room="))
            return std::string (pair.substr (5));

        // With no '&' left, this pair was the last. "a=1&room=ab" yields "ab" on the second pair.
        // The value is returned exactly as written.
        query = amp == std::string_view::npos ? std::string_view() : query.substr (amp + 1);
    }

    return {};
}
} // namespace tonvia
