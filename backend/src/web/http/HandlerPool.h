#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {

// The threads on which request handlers and WebSocket messages run: a handler may block (a device scan,
// the disk, a plug-in load), so it never runs on the threads that read and write the connections. The
// pool is bounded, and what waits for a thread is taken in the order of admission: the machine itself
// first, then requests that carry a live session, then logins, then the rest. Requests of the last two
// classes, which anybody can send, run on at most half of the threads at once, so that whatever strangers
// send, half of the threads are there for the machine itself and the operators.
// Thread-safe.
class HandlerPool {
public:
    enum class Priority { machineItself = 0, session = 1, login = 2, rest = 3 };
    static constexpr std::size_t kPriorities = 4;

    // `threads` at least 2; the threads are named `name`.
    HandlerPool(int threads, std::string name);
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    using Task = std::function<void()>;
    // Queues a task; false (and nothing queued) once the pool stops. A task that throws ends only itself.
    bool submit(Priority priority, Task task);
    // Tasks of `priority` waiting for a thread.
    std::size_t waiting(Priority priority) const;
    std::size_t waiting() const;
    // Tasks running now.
    int running() const;
    int threads() const { return static_cast<int>(threads_.size()); }
    // How many tasks of the open classes (login, rest) may run at once.
    int openClassThreads() const { return openLimit_; }

    // No task is taken any more; those waiting are dropped (their functions destroyed, never run). Running
    // tasks go on. Returns at once.
    void stop();
    // Joins the threads once no task runs; false (nothing joined) when some still run after `budgetMs`.
    bool join(int budgetMs);

private:
    void work();
    bool takeable(std::size_t priority) const;

    const int openLimit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::array<std::deque<Task>, kPriorities> queues_;
    int running_ = 0;
    int runningOpen_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace vantorel
