// The fuzzers' checks on the seed corpora and on every input a fuzzer once broke: what the
// fuzzers hold the code to, kept in the ordinary suites and their sanitizer builds.

#include <gtest/gtest.h>

#include "FuzzChecks.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace
{
using Check = std::string (*) (const std::uint8_t*, std::size_t);

void runEveryInput (const char* name, Check check)
{
    const auto top = std::filesystem::path (TONVIA_SOURCE_DIR) / "fuzz";
    int inputs = 0;

    for (const auto* folder : { "corpus", "regressions" })
    {
        const auto dir = top / folder / name;
        ASSERT_TRUE (std::filesystem::is_directory (dir)) << dir;

        for (const auto& entry : std::filesystem::directory_iterator (dir))
        {
            if (! entry.is_regular_file() || entry.path().filename().string().front() == '.')
                continue;

            std::ifstream in (entry.path(), std::ios::binary);
            const std::string bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
            EXPECT_EQ ("", check (reinterpret_cast<const std::uint8_t*> (bytes.data()), bytes.size())) << entry.path();
            ++inputs;
        }
    }

    EXPECT_GT (inputs, 0) << "no seed inputs for " << name;
}
} // namespace

TEST (FuzzInputs, LinkFrames) { runEveryInput ("linkFrames", tonvia::fuzz::linkFrames); }
TEST (FuzzInputs, LinkTexts) { runEveryInput ("linkTexts", tonvia::fuzz::linkTexts); }
TEST (FuzzInputs, StateRestore) { runEveryInput ("stateRestore", tonvia::fuzz::stateRestore); }
TEST (FuzzInputs, HttpRequest) { runEveryInput ("httpRequest", tonvia::fuzz::httpRequest); }
TEST (FuzzInputs, RelayMessages) { runEveryInput ("relayMessages", tonvia::fuzz::relayMessages); }
