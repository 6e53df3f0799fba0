#pragma once

#include <chrono>
#include <thread>

namespace vantorel::test {

// Polls `done` until it holds or `limit` has passed; true when it held. It yields between polls, so it
// suits the quick hand-offs between a test's threads as well as slower ones, and a thread that stopped
// making progress fails the test at the limit instead of hanging it.
template <class Done>
bool waitBounded(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace vantorel::test
