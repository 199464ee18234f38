#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace tonvia_tools
{
// The value below which `fraction` of `values` lie (the one at rank floor(fraction * n)); a
// default value when there are none. Takes a copy, which it partly sorts.
template <typename Value>
Value percentile (std::vector<Value> values, double fraction)
{
    if (values.empty())
        return {};

    const auto k = (std::size_t) std::min<double> ((double) values.size() - 1, std::floor (fraction * (double) values.size()));
    std::nth_element (values.begin(), values.begin() + (std::ptrdiff_t) k, values.end());
    return values[k];
}
} // namespace tonvia_tools
