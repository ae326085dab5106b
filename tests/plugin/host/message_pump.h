#pragma once
// The host's message loop run by hand: a headless host has no loop of its own,
// and what a plug-in posts to the host's message thread arrives only when the
// host dispatches it.

#include <chrono>
#include <functional>
#include <thread>

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace tstest {

// Runs the message loop until `done` or the timeout; true when done.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tstest
