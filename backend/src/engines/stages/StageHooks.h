#pragma once

#include <cstdint>

namespace Poco {
class Logger;
}

namespace vantorel {

struct DspState;
struct EngineConfig;

// The chain's stages process at most this many channels; further channels pass unchanged.
inline constexpr uint32_t kMaxStageChannels = 8;

// One block as a stage body sees it: interleaved samples worked on in place, with `channels` as the
// frame stride. Bodies process channels below min(channels, kMaxStageChannels). In a dry run a body
// processes and advances its memories as usual but merges no gain-minimum or peak meter and touches no
// counter; detector level maxima are still stored.
struct StageBlock {
    float* samples;
    uint32_t frames;
    uint32_t channels;
    bool dryRun;
};

// What engine start gives each stage's initialisation: the format audio will run at and the logger for
// the stage's activation line.
struct StageStart {
    double sampleRate;
    uint32_t channels;
    uint32_t frames;
    Poco::Logger& logger;
};

} // namespace vantorel
