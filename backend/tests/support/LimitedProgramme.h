#pragma once

#include "engines/host/VantorelEngine.h"
#include "support/ChainRender.h"
#include "support/Signals.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace vantorel::test {

// Stereo pink noise at 48 kHz through the look-ahead limiter alone (ceiling -1 dBTP, true-peak
// detection on), driven so that the noise peaks driveDb above full scale: a programme as dense as the
// drive makes it, whose true peak sits at the ceiling. Encoders are judged by what their decoded output
// makes of that ceiling.
inline std::vector<float> limitedPinkNoise(double driveDb, std::size_t frames, std::uint32_t seed = 23) {
    EngineConfig config;
    config.sampleRate = 48000;
    config.channels = 2;
    config.brickwall.enabled = true;
    config.brickwall.ceiling_db = -1.0;
    config.brickwall.oversample = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(256);
    return renderChain(*engine, pinkNoise(std::pow(10.0, driveDb / 20.0), frames, 2, seed), 256);
}

} // namespace vantorel::test
