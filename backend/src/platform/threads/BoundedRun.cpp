#include "platform/threads/BoundedRun.h"

#include <condition_variable>
#include <mutex>

namespace vantorel::platform {

struct BoundedRun::Shared {
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;
};

BoundedRun::BoundedRun(std::function<void()> work) : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_, work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // Nobody waits for a result: an exception escaping a thread would end the process.
        }
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->finished = true;
        }
        shared->finishedChanged.notify_all();
    });
}

BoundedRun::~BoundedRun() {
    bool finished = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        finished = shared_->finished;
    }
    // A finished thread is past its last use of the shared state and ends at once.
    if (finished) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

bool BoundedRun::finishedBy(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->finishedChanged.wait_until(lock, deadline, [this] { return shared_->finished; });
}

} // namespace vantorel::platform
