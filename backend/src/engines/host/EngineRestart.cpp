// Closing and reopening the stream for the watchdogs, and the start attempt of the start retry.

#include "engines/host/VantorelEngine.h"

#include "engines/frame/AtomicAccess.h"

#include <chrono>
#include <exception>
#include <thread>

namespace vantorel {

void VantorelEngine::attemptStart() {
    std::lock_guard<std::mutex> lock(engineMutex);
    // Another thread may have started the engine, or given it up, since the cycle looked.
    if (relaxedLoad(state->wantRunning) && !running.load()) start();
}

bool VantorelEngine::restart(bool quiet, std::string& error) {
    error.clear();
    DspState& s = *state;
    std::unique_lock<std::mutex> lock(engineMutex);
    if (!relaxedLoad(s.wantRunning)) return false;
    s.quietRestart = quiet;
    stop();
    s.quietRestart = false;
    // The pause gives the driver a moment to let go of the device before it is opened again. The engine
    // mutex is free meanwhile: a stop, a destruction or another restart waiting for it gets it between
    // the bounded steps instead of after a whole restart, whose steps each may take seconds when a JACK
    // server is lost or the machine is loaded.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock.lock();
    // Given up in the pause (stop, destruction): nothing to reopen. Started in the pause (the start retry,
    // a device request, a restart that came in): start returns at once.
    if (!relaxedLoad(s.wantRunning)) return false;
    bool failed = false;
    s.quietRestart = quiet;
    try {
        start();
    } catch (const std::exception& e) {
        failed = true;
        error = e.what();
    } catch (...) {
        failed = true;
        error = "unknown exception";
    }
    s.quietRestart = false;
    lock.unlock();
    if (failed) return false;
    s.monitor.resyncCount.fetch_add(1);
    if (hasBroadcaster()) {
        try {
            broadcast(devicesJson());
        } catch (...) {
            // The clients see the new state with the next device list.
        }
    }
    return true;
}

} // namespace vantorel
