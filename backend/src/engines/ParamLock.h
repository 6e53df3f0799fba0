#pragma once

#include <mutex>

namespace vantorel {

// Set while this thread already works under the engine's parameter mutex, held by itself or by the
// control thread that handed it the work (a bank switch applying its preset, or the audio thread
// applying a preset parked by one). Every setter takes the mutex only through ParamLock, so such work
// never locks the mutex a second time.
extern thread_local bool paramsHeld;

void setParamsHeld() noexcept;
void clearParamsHeld() noexcept;

// Scoped guard of the parameter mutex that takes no lock when this thread's paramsHeld is set.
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

} // namespace vantorel
