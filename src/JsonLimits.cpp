#include "JsonLimits.h"

#include "Utf8.h"

namespace
{
// The most digits an integer part may have (10^18 - 1 still fits in 63 bits), and an exponent
// (gathered in an int: 10^9 - 1 fits in 31 bits). A fraction's digits are not gathered.
constexpr int maxIntegerDigits = 18;
constexpr int maxExponentDigits = 9;

bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }

} // namespace

bool withinJsonLimits (std::string_view text, std::size_t maxBytes, int maxDepth) noexcept
{
    // The framework decodes a stray byte as the ASCII character of its low bits (0xb2 reads as
    // '2'), so only in valid text are the bytes checked here the characters the parser will see.
    if (text.size() > maxBytes || ! tonvia::wire::isValidUtf8 (text))
        return false;

    enum class Run
    {
        integer,
        fraction,
        exponent
    };
    int depth = 0, digits = 0;
    bool inString = false, escaped = false;
    Run run = Run::integer;
    char before = 0, beforeThat = 0;

    for (const char c : text)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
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
