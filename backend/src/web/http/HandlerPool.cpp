/*
 * Runs handler tasks on a fixed set of threads fed by four queues, one per priority, all under one
 * mutex. submit pushes a task and wakes one worker. Each worker takes the front of the
 * lowest-numbered queue it may take, runs the task with the lock released, then relocks to update
 * the counts. Login and rest tasks count against openLimit_, so a worker may pass over a waiting
 * open task and take a later, higher-numbered one, or nothing. stop empties the queues and wakes
 * every worker; join first waits until nothing runs.
 */
#include "web/http/HandlerPool.h"

#include "platform/threads/ThreadName.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace vantorel {

namespace {

bool isOpenClass(std::size_t priority) {
    return priority == static_cast<std::size_t>(HandlerPool::Priority::login) ||
           priority == static_cast<std::size_t>(HandlerPool::Priority::rest);
}

} // namespace

// Fewer than 2 threads are raised to 2, and the open limit is half of that, rounded down: 5
// threads give 2, while 2 or 3 give 1.
HandlerPool::HandlerPool(int threads, std::string name) : openLimit_(std::max(threads, 2) / 2) {
    const int count = std::max(threads, 2);
    threads_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Each thread keeps its own copy of the name.
        threads_.emplace_back([this, name] {
            platform::nameCurrentThread(name);
            work();
        });
    }
}

HandlerPool::~HandlerPool() {
    stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

bool HandlerPool::submit(Priority priority, Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        queues_[static_cast<std::size_t>(priority)].push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

std::size_t HandlerPool::waiting(Priority priority) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queues_[static_cast<std::size_t>(priority)].size();
}

std::size_t HandlerPool::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    for (const auto& queue : queues_) total += queue.size();
    return total;
}

int HandlerPool::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

// Called with mutex_ held. With openLimit_ 2 and runningOpen_ 2, a waiting login task is not
// takeable, but a session task is.
bool HandlerPool::takeable(std::size_t priority) const {
    return !queues_[priority].empty() && (!isOpenClass(priority) || runningOpen_ < openLimit_);
}

void HandlerPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        std::size_t chosen = kPriorities;
        // Queues are scanned in index order, so the machine itself is served before sessions, and
        // both before the open classes.
        wake_.wait(lock, [&] {
            if (stopping_) return true;
            for (std::size_t p = 0; p < kPriorities; ++p) {
                if (takeable(p)) {
                    chosen = p;
                    return true;
                }
            }
            return false;
        });
        if (stopping_) return;
        Task task = std::move(queues_[chosen].front());
        queues_[chosen].pop_front();
        ++running_;
        const bool open = isOpenClass(chosen);
        if (open) ++runningOpen_;
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            poco_error(Poco::Logger::get("vantorel.http"), std::string("request handler failed: ") + e.what());
        } catch (...) {
            poco_error(Poco::Logger::get("vantorel.http"), "request handler failed: unknown exception");
        }
        // The task's function is destroyed before the lock is taken again, so what it owns is
        // released outside the mutex.
        task = nullptr;
        lock.lock();
        --running_;
        if (open) {
            --runningOpen_;
            // A task of an open class may have waited for this one's place while the others slept.
            wake_.notify_all();
        }
        // Wakes join, which waits for the pool to fall idle.
        if (running_ == 0) idle_.notify_all();
    }
}

void HandlerPool::stop() {
    std::array<std::deque<Task>, kPriorities> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(queues_);
    }
    wake_.notify_all();
    // Destroyed outside the lock: a task may own what takes locks of its own as it goes.
    for (auto& queue : dropped) queue.clear();
}

bool HandlerPool::join(int budgetMs) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A negative budget counts as zero; a pool that is still busy is left running.
        if (!idle_.wait_for(lock, std::chrono::milliseconds(std::max(budgetMs, 0)), [this] { return running_ == 0; })) {
            return false;
        }
    }
    // Stopping lets the waiting workers leave their wait so that they can be joined.
    stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    return true;
}

} // namespace vantorel
