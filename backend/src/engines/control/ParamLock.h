#pragma once

#include <functional>
#include <mutex>

namespace vantorel {

// Set while this thread already works under the engine's parameter mutex, held by itself or by the
// control thread that handed it the work (a bank switch applying its preset, or the audio thread
// applying a preset parked by one). Every setter takes the mutex only through ParamLock, so such work
// never locks the mutex a second time.
extern thread_local bool paramsHeld;

void setParamsHeld() noexcept;
void clearParamsHeld() noexcept;

// Scoped guard of the parameter mutex that takes no lock when this thread's paramsHeld is set. Once it
// holds the mutex it also waits for work still outstanding on it (see ParamsWorkGate).
class ParamLock {
public:
    explicit ParamLock(std::mutex& paramsMutex);
    ~ParamLock();
    ParamLock(const ParamLock&) = delete;
    ParamLock& operator=(const ParamLock&) = delete;

    bool ownsLock() const noexcept { return locked_ != nullptr; }

private:
    std::mutex* locked_ = nullptr;
};

// Work that another thread still does on behalf of a parameter-mutex holder that has stopped waiting for
// it: a bank hand-off that the audio thread claimed but had not finished when its requester's wait ran
// out. The requester leaves the work here before it releases the mutex; from then on every ParamLock on
// that mutex, once it holds the mutex, waits until the work reports itself settled, so no setter,
// snapshot or new bank request runs beside it. The audio thread takes no lock, so the waiting never
// holds up the work itself. One gate per parameter mutex, living no longer than the mutex.
class ParamsWorkGate {
public:
    explicit ParamsWorkGate(std::mutex& paramsMutex);
    ~ParamsWorkGate();
    ParamsWorkGate(const ParamsWorkGate&) = delete;
    ParamsWorkGate& operator=(const ParamsWorkGate&) = delete;

    // Called with the mutex held. `settled` is polled (every 1 ms, with the mutex held by the poller)
    // until it returns true, then dropped; it may release what the work used.
    void leaveOutstanding(std::function<bool()> settled);
    // Called with the mutex held: returns once nothing is outstanding.
    void awaitSettled();
    bool outstanding() const;

    // The gate of `paramsMutex`, or none.
    static ParamsWorkGate* of(const std::mutex& paramsMutex);

private:
    const std::mutex& guarded_;
    mutable std::mutex mutex_;
    std::function<bool()> settled_;
};

} // namespace vantorel
