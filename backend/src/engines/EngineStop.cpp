// Engine stop: audio ends, the recorder closes its file, every stream closes and the meters show silence
// rather than the last values.

#include "engines/VantorelEngine.h"

#include "FileWriter.h"
#include "engines/AtomicAccess.h"

#include <Poco/Logger.h>

namespace vantorel {

void VantorelEngine::stop() noexcept {
    // Cleared before anything closes, so a callback still running outputs silence.
    const bool wasRunning = running.exchange(false);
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
