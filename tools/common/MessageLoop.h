#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace juce
{
// JUCE's own step of its message loop (what runDispatchLoopUntil is made of).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace tonvia_tools
{
// Runs the real message loop on this (the message) thread until the condition holds or the
// time is up; returns the condition's last value. The default bound is generous: it is for
// something that should happen, and a busy machine may take a while to show it.
inline bool runMessageLoopUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();

        if (! juce::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return true;
}

// Runs the message loop for a while. A message already waiting is handled even when this thread
// was held up past the duration before it got here.
inline void runMessageLoopFor (std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;

    do
    {
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    } while (std::chrono::steady_clock::now() < deadline);
}
// Runs the message loop until everything posted to it before this call has been handled (the
// queue is first in, first out), or the time is up.
inline bool runMessageLoopUntilDrained (std::chrono::milliseconds timeout = std::chrono::seconds (30))
{
    auto reached = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([reached] { *reached = true; });
    return runMessageLoopUntil ([reached] { return reached->load(); }, timeout);
}
} // namespace tonvia_tools
