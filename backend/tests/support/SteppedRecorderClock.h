#pragma once

#include "streaming/recorder/RecorderClock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace vantorel::test {

// A recorder clock the test moves by hand and that runs the writer in lock step: every reading of the
// steady clock (one per writer turn) parks the writer until the test releases it, so the test knows
// exactly which turn sees which time: a block and the time it arrives at are never split by a turn in
// between. `freeRun` ends the lock step (before the recorder stops, so its writer can leave).
class SteppedRecorderClock : public RecorderClock {
public:
    static constexpr std::chrono::seconds kWaitLimit{10};

    // The local wall time the clock starts at.
    explicit SteppedRecorderClock(const std::tm& local) { setLocal(local); }

    std::chrono::steady_clock::time_point steadyNow() override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++parked_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return freeRunning_ || permits_ > 0; });
        if (!freeRunning_) --permits_;
        --parked_;
        ++turns_;
        changed_.notify_all();
        return origin_ + elapsed_;
    }

    std::tm localNow() override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::time_t seconds = static_cast<std::time_t>(wallMs_ / 1000);
        std::tm local{};
        ::gmtime_r(&seconds, &local);
        return local;
    }

    // Both clocks move on (the wall clock by the same amount).
    void advance(std::chrono::milliseconds step) {
        std::lock_guard<std::mutex> lock(mutex_);
        elapsed_ += step;
        wallMs_ += step.count();
    }

    // The wall clock jumps (a new hour, a daylight saving change); the steady clock does not.
    void setLocal(const std::tm& local) {
        std::tm fields = local;
        std::lock_guard<std::mutex> lock(mutex_);
        wallMs_ = static_cast<std::int64_t>(::timegm(&fields)) * 1000;
    }

    // True once the writer is parked in a reading with no release pending: it has taken its block (or
    // found none) and waits for the time. False after kWaitLimit.
    bool waitParked() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [this] { return freeRunning_ || (parked_ > 0 && permits_ == 0); });
    }

    // Lets the parked writer read the time once and go on.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++permits_;
        changed_.notify_all();
    }

    void freeRun() {
        std::lock_guard<std::mutex> lock(mutex_);
        freeRunning_ = true;
        changed_.notify_all();
    }

    std::uint64_t turns() {
        std::lock_guard<std::mutex> lock(mutex_);
        return turns_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    std::chrono::milliseconds elapsed_{0};
    std::int64_t wallMs_ = 0;   // the local wall time in milliseconds, counted as if it were UTC
    int parked_ = 0;
    int permits_ = 0;
    bool freeRunning_ = false;
    std::uint64_t turns_ = 0;
};

// A local wall time from its fields.
inline std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

} // namespace vantorel::test
