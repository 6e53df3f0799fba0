#pragma once

#include "engines/host/VantorelEngine.h"

#include <thread>

namespace vantorel::test {

// Engines built while this lives start no monitor thread, so a test that drives the analyser's work
// itself (spectrum, meters, cycles) is never raced by the engine's own monitor.
class NoMonitorThread {
public:
    NoMonitorThread() { VantorelEngine::analyserStarter = [](VantorelEngine&) { return std::thread(); }; }
    ~NoMonitorThread() { VantorelEngine::analyserStarter = saved_; }
    NoMonitorThread(const NoMonitorThread&) = delete;
    NoMonitorThread& operator=(const NoMonitorThread&) = delete;

private:
    VantorelEngine::AnalyserStarter saved_ = VantorelEngine::analyserStarter;
};

} // namespace vantorel::test
