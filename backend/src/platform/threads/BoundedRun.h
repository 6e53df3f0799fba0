#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace vantorel::platform {

// Work on a thread of its own that whoever started it waits for only so long. Meant for work that may wait
// on a lock held by a thread that never lets go (a save that needs the engine's parameters while a plug-in
// holds the audio thread): the starter goes on past its bound and the work is left to finish, or not, on
// its own. The thread keeps what it shares with this object alive by itself, so the object may go first.
class BoundedRun {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `work` at once. Anything it throws ends the work and counts as finished. Throws
    // std::system_error when no thread can be started.
    explicit BoundedRun(std::function<void()> work);
    // Joins a thread that has finished; one still running is left to itself.
    ~BoundedRun();
    BoundedRun(const BoundedRun&) = delete;
    BoundedRun& operator=(const BoundedRun&) = delete;

    // Waits until the work has finished or `deadline` (steady clock) has passed; true when it has finished.
    bool finishedBy(Clock::time_point deadline);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace vantorel::platform
