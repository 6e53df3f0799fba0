#pragma once

#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel::test {

// Runs an interleaved signal through the chain in blocks of `frames`, as the block handler would, and
// returns the output. A signal that is not a whole number of blocks is padded with silence.
inline std::vector<float> renderChain(VantorelEngine& engine, std::vector<float> input, uint32_t frames,
                                      bool dryRun = false) {
    const std::size_t block = std::size_t(frames) * engine.config.channels;
    input.resize((input.size() + block - 1) / block * block, 0.0f);
    std::vector<float> output(input.size());
    for (std::size_t at = 0; at < input.size(); at += block)
        processChain(engine, output.data() + at, input.data() + at, frames, dryRun);
    return output;
}

} // namespace vantorel::test
