#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support
{
// How long a test waits for something that should happen (a message, a connection, a close):
// long enough that a machine busy with other work does not fail the test, and no cost to one
// that passes, since every wait returns as soon as the event is seen.
inline constexpr std::chrono::milliseconds eventTimeout = std::chrono::seconds (30);

// Polls until the condition holds or the timeout passes; returns the condition's last value.
inline bool waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout = eventTimeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    return true;
}
} // namespace testing_support
