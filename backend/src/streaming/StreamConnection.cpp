#include "streaming/StreamConnection.h"

#include <limits>

namespace vantorel {

void StreamConnection::setAudioFormat(std::uint32_t sampleRate, std::uint32_t blockFrames, std::uint32_t channels) {
    if (sampleRate != 0 && sampleRate <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        engineRate.store(static_cast<std::int32_t>(sampleRate));
    {
        std::lock_guard<std::mutex> lock(ringMutex);
        ring.configure(sampleRate, blockFrames, channels);
    }
    ringCv.notify_all();
}

} // namespace vantorel
