/*
 * Restores a project's saved state from arbitrary bytes and checks three rules: a refused read
 * leaves the values untouched, an accepted one gives mode 0 or 1, and writing the result and
 * reading it back gives the same mode, token and server.
 */
#include "FuzzChecks.h"

#include "ProjectState.h"

namespace tonvia::fuzz
{
std::string stateRestore (const std::uint8_t* data, std::size_t size)
{
    ProjectState::Values restored;
    restored.mode = 7;   // a value no restore gives: untouched unless the read succeeded

    if (! ProjectState::read (data, (int) size, restored))
        return restored.mode == 7 ? std::string() : "a refused state changed the values";

    if (restored.mode != 0 && restored.mode != 1)
        return "a restored mode of " + std::to_string (restored.mode);

    juce::MemoryBlock saved;
    ProjectState::write (restored, saved);
    ProjectState::Values again;

    // Anything the restore accepted and wrote back out must be readable again.
    if (! ProjectState::read (saved.getData(), (int) saved.getSize(), again))
        return "a saved state does not restore";

    if (again.mode != restored.mode || again.token != restored.token || again.server != restored.server)
        return "a saved state restores to other values";

    return {};
}
} // namespace tonvia::fuzz
