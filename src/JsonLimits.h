#pragma once

#include <cstddef>
#include <string_view>

// The framework's JSON parser trusts what it reads: it recurses once per nesting level (a
// million nested arrays run the stack out) and gathers an integer's digits in a 64-bit signed
// value, and an exponent's in an int, without a check (nineteen digits, or ten of an exponent,
// overflow them, which is undefined). Text from someone else passes this first.
//
// True when the text is valid UTF-8, at most `maxBytes` long, nests at most `maxDepth` deep, no number's
// integer part has more than 18 digits and no exponent more than 9; what lies inside strings
// does not count.
bool withinJsonLimits (std::string_view text, std::size_t maxBytes, int maxDepth) noexcept;
