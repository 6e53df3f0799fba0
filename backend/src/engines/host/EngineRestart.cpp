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
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        if (!relaxedLoad(s.wantRunning)) return false;
        s.quietRestart = quiet;
        try {
            stop();
            // Gives the driver a moment to let go of the device before it is opened again.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            start();
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        } catch (...) {
            failed = true;
            error = "unknown exception";
        }
        s.quietRestart = false;
    }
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
