#include "JsonLimits.h"

namespace
{
// The most digits an integer part may have (10^18 - 1 still fits in 63 bits), and an exponent
// (gathered in an int: 10^9 - 1 fits in 31 bits). A fraction's digits are not gathered.
constexpr int maxIntegerDigits = 18;
constexpr int maxExponentDigits = 9;

bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }

// Strict UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates,
// nothing beyond U+10FFFF. The framework decodes a stray byte as the ASCII character of its low
// bits (0xb2 reads as '2'), so only in valid text are the bytes checked here the characters the
// parser will see.
bool isValidUtf8 (std::string_view text) noexcept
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

        if ((lead & 0xe0) == 0xc0)      { extra = 1; min = 0x80;    codePoint = lead & 0x1fu; }
        else if ((lead & 0xf0) == 0xe0) { extra = 2; min = 0x800;   codePoint = lead & 0x0fu; }
        else if ((lead & 0xf8) == 0xf0) { extra = 3; min = 0x10000; codePoint = lead & 0x07u; }
        else return false;

        if (i + (std::size_t) extra >= text.size())
            return false;   // cut off

        for (int k = 1; k <= extra; ++k)
        {
            const auto next = (unsigned char) text[i + (std::size_t) k];

            if ((next & 0xc0) != 0x80)
                return false;

            codePoint = (codePoint << 6) | (next & 0x3fu);
        }

        if (codePoint < min || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;

        i += (std::size_t) extra + 1;
    }

    return true;
}
} // namespace

bool withinJsonLimits (std::string_view text, std::size_t maxBytes, int maxDepth) noexcept
{
    if (text.size() > maxBytes || ! isValidUtf8 (text))
        return false;

    enum class Run { integer, fraction, exponent };
    int depth = 0, digits = 0;
    bool inString = false, escaped = false;
    Run run = Run::integer;
    char before = 0, beforeThat = 0;

    for (const char c : text)
    {
        if (inString)
        {
            if (escaped)         escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"')   inString = false;
        }
        else if (isDigit (c))
        {
            // A run of digits after '.' is a fraction, after an 'e' or its sign an exponent;
            // any other run is an integer part.
            if (digits == 0)
            {
                const bool afterE = before == 'e' || before == 'E';
                const bool afterSignOfE = (before == '+' || before == '-') && (beforeThat == 'e' || beforeThat == 'E');
                run = before == '.' ? Run::fraction : (afterE || afterSignOfE) ? Run::exponent : Run::integer;
            }

            ++digits;

            if ((run == Run::integer && digits > maxIntegerDigits) || (run == Run::exponent && digits > maxExponentDigits))
                return false;
        }
        else
        {
            digits = 0;

            if (c == '"')
                inString = true;
            else if (c == '[' || c == '{')
            {
                if (++depth > maxDepth)
                    return false;
            }
            else if (c == ']' || c == '}')
                --depth;
        }

        beforeThat = before;
        before = c;
    }

    return true;
}
