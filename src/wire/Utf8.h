/*
 * Checks that a byte string is strict UTF-8 by walking it one encoded character at a time. The
 * lead byte sets how many continuation bytes follow and the smallest code point that length may
 * carry. The continuations are folded six bits at a time into the code point, which is refused if
 * overlong, a surrogate or above U+10FFFF.
 */
#pragma once

#include <string_view>

namespace tonvia::wire
{
// Strict UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
inline bool isValidUtf8 (std::string_view text) noexcept
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto lead = (unsigned char) text[i];

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        int extra = 0;
        unsigned min = 0, codePoint = 0;

        if ((lead & 0xe0) == 0xc0)
        {
            extra = 1;
            min = 0x80;
            codePoint = lead & 0x1fu;
        }
        else if ((lead & 0xf0) == 0xe0)
        {
            extra = 2;
            min = 0x800;
            codePoint = lead & 0x0fu;
        }
        else if ((lead & 0xf8) == 0xf0)
        {
            extra = 3;
            min = 0x10000;
            codePoint = lead & 0x07u;
        }
        else
            return false;

        // The last continuation byte sits at i + extra, so it must be below the size: a lone 0xC3
        // at i = 0 in a one-byte string gives 0 + 1 >= 1 and is refused.
        if (i + (std::size_t) extra >= text.size())
            return false;   // cut off

        for (int k = 1; k <= extra; ++k)
        {
            const auto next = (unsigned char) text[i + (std::size_t) k];

            if ((next & 0xc0) != 0x80)
                return false;

            codePoint = (codePoint << 6) | (next & 0x3fu);
        }

        // C0 80 folds to 0, below the two-byte minimum 0x80, so it is refused as overlong.
        if (codePoint < min || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;

        i += (std::size_t) extra + 1;
    }

    return true;
}

} // namespace tonvia::wire
