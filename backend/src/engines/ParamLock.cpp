/*
 * Scoped parameter-mutex guard that skips locking when this thread's paramsHeld flag is set.
 */
#include "engines/ParamLock.h"

namespace vantorel {

thread_local bool paramsHeld = false;

void setParamsHeld() noexcept { paramsHeld = true; }
void clearParamsHeld() noexcept { paramsHeld = false; }

ParamLock::ParamLock(std::mutex& paramsMutex) {
    // Already held: locked_ stays null, so the destructor unlocks nothing.
    if (paramsHeld) return;
    paramsMutex.lock();   // std::system_error on failure
    locked_ = &paramsMutex;
}

ParamLock::~ParamLock() {
    if (locked_ != nullptr) locked_->unlock();
}

} // namespace vantorel
