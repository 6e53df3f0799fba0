/*
 * Lets one title-update job run per stream and keeps one waiting, all under one mutex: handOver
 * either returns the job to start a thread or parks it, replacing any older waiting job; the
 * running thread drains jobs with next, and abandon clears the running flag.
 */
#include "streaming/protocols/TitleUpdateOrder.h"

#include "streaming/protocols/StreamClient.h"

namespace vantorel {

TitleUpdateOrder::TitleUpdateOrder() = default;
TitleUpdateOrder::~TitleUpdateOrder() = default;

std::unique_ptr<TitleUpdateJob> TitleUpdateOrder::handOver(std::unique_ptr<TitleUpdateJob> job) {
    std::unique_ptr<TitleUpdateJob> overtaken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!inFlight_) {
            inFlight_ = true;
            return job;
        }
        overtaken = std::move(waiting_);
        waiting_ = std::move(job);
    }
    // The overtaken job is freed here, outside the lock.
    return nullptr;
}

std::unique_ptr<TitleUpdateJob> TitleUpdateOrder::next() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing the flag in the same locked step as finding nothing waiting means a job handed over
    // afterwards starts its own thread rather than waiting on one that is ending.
    if (!waiting_) inFlight_ = false;
    return std::move(waiting_);
}

void TitleUpdateOrder::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_ = false;
}

} // namespace vantorel
