/*
 * Finds out which AAC bitrates the transform will take for a sample rate and for mono or stereo,
 * and remembers each answer per key. bitrates() normalises the channel count and looks the key up
 * under the mutex. On a miss it probes while still holding the lock, then sorts and removes
 * duplicates before storing the list. The probe enters the platform thread and starts the platform
 * around its work, undoing only the steps that succeeded, and checks every offered output type on
 * a fresh transform.
 */
#include "streaming/encoders/AacBitrateCache.h"

#include "streaming/StreamConfig.h"
#include "streaming/encoders/CodecMessages.h"

#include <algorithm>

namespace vantorel {

using platform::AacMediaType;
using platform::AacSubtype;
using platform::AacTransform;
using platform::kAacOk;

AacTransformFactory machineAacTransforms() {
    // Before the first transform calls into FFmpeg, whose messages would otherwise reach the console.
    CodecMessages::routeToServiceLog();
    return [] {
        return AacTransform::create({codecSampleRates(StreamCodec::Aac), aacBitrateList()});
    };
}

AacBitrateCache::AacBitrateCache(AacTransformFactory transforms) : transforms_(std::move(transforms)) {}

AacBitrateCache& AacBitrateCache::processCache() {
    // Never destroyed: stream workers may still ask while the process ends.
    static AacBitrateCache* const cache = new AacBitrateCache(machineAacTransforms());
    return *cache;
}

std::vector<std::int32_t> AacBitrateCache::bitrates(std::int32_t sampleRate, std::int32_t channels) {
    // Any count below 2 keys as mono and every other count as stereo, so 6 channels share the
    // stereo entry.
    const std::pair<std::int32_t, std::int32_t> key{sampleRate, channels < 2 ? 1 : 2};
    std::lock_guard<std::mutex> lock(mutex_);
    const auto cached = cache_.find(key);
    if (cached != cache_.end()) return cached->second;
    std::vector<std::int32_t> list = probe(key.first, key.second);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    cache_.emplace(key, list);
    return list;
}

std::vector<std::int32_t> AacBitrateCache::probe(std::int32_t sampleRate, std::int32_t channels) const {
    std::vector<std::int32_t> list;
    const bool entered = AacTransform::enterThread() == kAacOk;
    if (AacTransform::startup() == kAacOk) {
        if (std::unique_ptr<AacTransform> transform = transforms_ ? transforms_() : nullptr) {
            AacMediaType type;
            for (std::size_t i = 0; transform->getOutputAvailableType(i, type) == kAacOk; ++i) {
                if (type.subtype != AacSubtype::Aac || type.channels != static_cast<std::uint32_t>(channels) ||
                    type.samplesPerSecond != static_cast<std::uint32_t>(sampleRate) || type.avgBytesPerSecond == 0)
                    continue;
                // Offered is not yet taken: only a fresh transform that takes the type counts it.
                std::unique_ptr<AacTransform> fresh = transforms_();
                if (!fresh) continue;
                type.aacPayloadType = 1;
                // A type the fresh transform refuses is skipped; one it takes adds
                // avgBytesPerSecond * 8 / 1000 kbps, so 16000 bytes per second gives 128.
                if (fresh->setOutputType(type) == kAacOk)
                    list.push_back(static_cast<std::int32_t>(type.avgBytesPerSecond * 8u / 1000u));
            }
        }
        AacTransform::shutdown();
    }
    // Leaving the thread only when entering it succeeded keeps the two calls paired.
    if (entered) AacTransform::leaveThread();
    return list;
}

} // namespace vantorel
