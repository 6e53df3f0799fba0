#pragma once

#include <memory>
#include <mutex>

namespace vantorel {

struct TitleUpdateJob;

// One stream's title updates: at most one in flight and one waiting. Listeners need the newest title,
// not every title in between, so a title handed over while another is being sent takes the waiting
// place and a title already waiting there is dropped unsent. One thread sends the stream's updates one
// after the other, so an earlier title can never land after a later one, and a slow or silent server
// holds at most two updates of a stream, never a growing line of threads.
class TitleUpdateOrder {
public:
    TitleUpdateOrder();
    ~TitleUpdateOrder();
    TitleUpdateOrder(const TitleUpdateOrder&) = delete;
    TitleUpdateOrder& operator=(const TitleUpdateOrder&) = delete;

    // Hands a job over. Returns the job when none is in flight: the caller starts the thread that runs
    // it and then `next`. Otherwise the job waits (replacing, and freeing, an earlier waiting one) and
    // the thread in flight takes it; the result is empty.
    std::unique_ptr<TitleUpdateJob> handOver(std::unique_ptr<TitleUpdateJob> job);
    // For the thread in flight once its job is done: the waiting job, or empty when there is none, and
    // then nothing is in flight any more.
    std::unique_ptr<TitleUpdateJob> next();
    // The job `handOver` returned will not run (its thread could not be started): nothing is in flight.
    void abandon();

private:
    std::mutex mutex_;
    bool inFlight_ = false;
    std::unique_ptr<TitleUpdateJob> waiting_;
};

} // namespace vantorel
