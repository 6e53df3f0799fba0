#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vantorel::test {

// Bounds a call that must return: when the scope is still open after `limit`, the test is failed with a
// message naming `what`, and the process aborts. A thread stuck in a lock or inside a library cannot be
// taken back, so a regression then ends the run at once instead of hanging it.
class Deadline {
public:
    Deadline(std::string what, std::chrono::seconds limit) : what_(std::move(what)) {
        watcher_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (done_.wait_for(lock, limit, [this] { return disarmed_; })) return;
            ADD_FAILURE() << what_ << " did not return within " << limit.count() << " s; aborting rather than hanging";
            std::fflush(stdout);
            std::fflush(stderr);
            std::abort();
        });
    }
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            disarmed_ = true;
        }
        done_.notify_all();
        watcher_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool disarmed_ = false;
    std::thread watcher_;
};

} // namespace vantorel::test
