/*
 * Locks the engine's parameter mutex in scope and, once locked, can wait for deferred work tied to
 * that mutex to settle. A ParamsWorkGate registers itself for one mutex, and leaveOutstanding
 * hands it a predicate. The next ParamLock on that mutex polls the predicate every millisecond,
 * holding the mutex, until it returns true. A global count of pending gates lets locks skip the
 * registry when nothing is pending.
 */
#include "engines/control/ParamLock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vantorel {

// Set on a thread that already holds the params mutex, so ParamLocks it creates take no lock and
// unlock nothing.
thread_local bool paramsHeld = false;

void setParamsHeld() noexcept { paramsHeld = true; }
void clearParamsHeld() noexcept { paramsHeld = false; }

namespace {

// Gates by the mutex they guard. Looked up only while some gate has outstanding work, so a setter pays
// one atomic load when none has.
std::mutex gateRegistryMutex;
std::vector<ParamsWorkGate*> gateRegistry;
std::atomic<int> outstandingGates{0};

} // namespace

ParamLock::ParamLock(std::mutex& paramsMutex) {
    if (paramsHeld) return;
    paramsMutex.lock();   // std::system_error on failure
    locked_ = &paramsMutex;
    if (outstandingGates.load(std::memory_order_acquire) == 0) return;
    try {
        // Waits with the mutex held, so no setter gets in before the work settles. If the
        // predicate throws, the mutex is released here, because a throwing constructor runs no
        // destructor.
        if (ParamsWorkGate* gate = ParamsWorkGate::of(paramsMutex)) gate->awaitSettled();
    } catch (...) {
        paramsMutex.unlock();
        throw;
    }
}

ParamLock::~ParamLock() {
    if (locked_ != nullptr) locked_->unlock();
}

ParamsWorkGate::ParamsWorkGate(std::mutex& paramsMutex) : guarded_(paramsMutex) {
    std::lock_guard<std::mutex> lock(gateRegistryMutex);
    gateRegistry.push_back(this);
}

ParamsWorkGate::~ParamsWorkGate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (settled_) outstandingGates.fetch_sub(1, std::memory_order_acq_rel);
        settled_ = nullptr;
    }
    std::lock_guard<std::mutex> lock(gateRegistryMutex);
    gateRegistry.erase(std::remove(gateRegistry.begin(), gateRegistry.end(), this), gateRegistry.end());
}

ParamsWorkGate* ParamsWorkGate::of(const std::mutex& paramsMutex) {
    std::lock_guard<std::mutex> lock(gateRegistryMutex);
    for (ParamsWorkGate* gate : gateRegistry)
        if (&gate->guarded_ == &paramsMutex) return gate;
    return nullptr;
}

void ParamsWorkGate::leaveOutstanding(std::function<bool()> settled) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The gate is counted once, however often its predicate is replaced before it settles.
    if (!settled_) outstandingGates.fetch_add(1, std::memory_order_acq_rel);
    settled_ = std::move(settled);
}

void ParamsWorkGate::awaitSettled() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!settled_) return;
            if (settled_()) {
                settled_ = nullptr;
                outstandingGates.fetch_sub(1, std::memory_order_acq_rel);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool ParamsWorkGate::outstanding() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(settled_);
}

} // namespace vantorel
