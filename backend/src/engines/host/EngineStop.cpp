// Engine stop: audio ends, the recorder closes its file, every stream closes and the meters show silence
// rather than the last values.

#include "engines/host/VantorelEngine.h"

#include "streaming/recorder/FileWriter.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/control/ParamLock.h"

#include <Poco/Logger.h>

#include <optional>
#include <thread>

namespace vantorel {

bool VantorelEngine::endRunning() noexcept {
    std::optional<ParamLock> params;
    try {
        params.emplace(paramsMutex);
    } catch (...) {
        // Audio ends without the lock rather than keep running.
    }
    const bool wasRunning = running.exchange(false, std::memory_order_seq_cst);
    // A block that began before the exchange may still be running the chain. The setters decide by
    // `running` whether to hand audio-owned state to the audio thread or to write it themselves, so they
    // wait (on the lock) until that block is over.
    const auto deadline = std::chrono::steady_clock::now() + kBlockInFlightWait;
    while (chainBlocksInFlight.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            try {
                poco_warning(engineLogger(state->quietRestart),
                             "VantorelEngine: a block was still being processed 2 s after audio was stopped");
            } catch (...) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return wasRunning;
}

void VantorelEngine::stop() noexcept {
    // Cleared before anything closes, so a callback still running outputs silence.
    const bool wasRunning = endRunning();
    Poco::Logger& logger = engineLogger(state->quietRestart);
    if (writer) {
        try {
            writer->stop();
        } catch (...) {
            // The recorder stops itself without failing; nothing else to do here.
        }
    }
    closeStreams();
    // After the streams are closed, so that no callback writes them again.
    DspState& s = *state;
    relaxedStore(s.inMomentary, -100.0);
    relaxedStore(s.inIntegrated, -100.0);
    relaxedStore(s.outMomentary, -100.0);
    relaxedStore(s.outIntegrated, -100.0);
    relaxedStore(s.corrIn, 0.0);
    relaxedStore(s.corrOut, 0.0);
    relaxedStore(s.stereo.effectiveWidth, 1.0);
    relaxedStore(s.goniometerCount, 0);
    if (wasRunning && logger.information()) {
        try {
            poco_information(logger, "VantorelEngine stopped.");
        } catch (...) {
        }
    }
}

} // namespace vantorel
