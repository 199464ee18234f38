// One libFuzzer entry point per check; TONVIA_FUZZ_CHECK names it.

#include "FuzzChecks.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto problem = tonvia::fuzz::TONVIA_FUZZ_CHECK (data, size);

    if (! problem.empty())
    {
        std::fprintf (stderr, "broken rule: %s\n", problem.c_str());
        std::abort();   // libFuzzer saves the input that did it
    }

    return 0;
}
