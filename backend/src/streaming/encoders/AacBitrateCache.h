#pragma once

#include "platform/codecs/AacTransform.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vantorel {

// Where AAC encoders and the bitrate probe get their transforms: the machine's FFmpeg encoder offering the
// AAC stream rates and bitrates, unless a test stands between.
using AacTransformFactory = std::function<std::unique_ptr<platform::AacTransform>()>;
AacTransformFactory machineAacTransforms();

// Which bitrates the AAC transform accepts for a rate and channel count, probed once per (rate, mono or
// stereo) for the life of the cache, an empty answer included. A probe tries every offered type on a fresh
// transform, so whole probes are serialised: a second caller for the same key waits and finds the answer.
class AacBitrateCache {
public:
    explicit AacBitrateCache(AacTransformFactory transforms);

    // The sorted, distinct kbps values the transform takes at sampleRate with `channels` (below 2: mono,
    // else stereo); possibly empty. Any thread.
    std::vector<std::int32_t> bitrates(std::int32_t sampleRate, std::int32_t channels);

    const AacTransformFactory& transforms() const noexcept { return transforms_; }

    // The process's cache, on the machine's transforms; created on first use, never emptied.
    static AacBitrateCache& processCache();

private:
    std::vector<std::int32_t> probe(std::int32_t sampleRate, std::int32_t channels) const;

    AacTransformFactory transforms_;
    std::mutex mutex_;
    std::map<std::pair<std::int32_t, std::int32_t>, std::vector<std::int32_t>> cache_;
};

} // namespace vantorel
