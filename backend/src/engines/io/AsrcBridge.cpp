#include "engines/io/AsrcBridge.h"

#include "engines/frame/AtomicAccess.h"
#include "core/SpscRing.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantorel {

namespace {
// Each conversion pass asks for this many input frames more than the ratio needs, so that the sinc
// filter never runs short of look-ahead in the middle of a block.
constexpr double kExtraInputFrames = 32.0;
// Room in the staging buffer beyond the largest block.
constexpr std::size_t kStagingSpareFrames = 64;
} // namespace

AsrcBridge::~AsrcBridge() {
    close();
}

bool AsrcBridge::open(int32_t channelCount, int32_t sampleRate, uint64_t target, uint32_t maxFrames) {
    close();
    channels = channelCount < 1 ? 1 : channelCount;
    rate = sampleRate == 0 ? 48000 : sampleRate;
    targetFill = target == 0 ? static_cast<uint64_t>(channels) * 2048 : target;

    int error = 0;
    SRC_STATE* created = src_new(SRC_SINC_FASTEST, channels, &error);
    if (created == nullptr || error != 0) {
        if (created != nullptr) src_delete(created);
        return false;
    }
    converter = created;

    const std::size_t frames = maxFrames == 0 ? 1 : maxFrames;
    staging.reserve((frames + kStagingSpareFrames) * static_cast<std::size_t>(channels));

    src_reset(converter);
    staging.clear();
    ratio = 1.0;
    integral = 0.0;
    filteredError = 0.0;
    relaxedStore(driftPpm, 0.0f);
    relaxedStore(fillPercent, 0.0f);
    return true;
}

void AsrcBridge::close() noexcept {
    if (converter != nullptr) src_delete(converter);
    converter = nullptr;
    staging.clear();
}

uint32_t AsrcBridge::process(SpscRing& ring, float* out, uint32_t frames) noexcept {
    if (converter == nullptr || out == nullptr || frames == 0) return 0;
    const auto perFrame = static_cast<std::size_t>(channels);

    // --- Controller step -------------------------------------------------------------------------------
    const double buffered = static_cast<double>(staging.size()) + static_cast<double>(ring.filled());
    const double capacity = static_cast<double>(ring.capacity);
    relaxedStore(fillPercent, capacity > 0.0 ? static_cast<float>(buffered / capacity * 100.0) : 0.0f);

    const double error = buffered - (0.5 * frames * channels + static_cast<double>(targetFill));
    const double previous = filteredError;
    filteredError = 0.95 * previous + 0.05 * error;
    integral += 0.0095 * previous + 0.0005 * error;   // a hundredth of the new filteredError
    const double integralLimit = limitPpm / (ki > 1e-9 ? ki : 1.0);
    integral = std::clamp(integral, -integralLimit, integralLimit);

    const double correction = kp * filteredError + ki * integral;
    const double ppm = std::clamp(-correction, -limitPpm, limitPpm);
    relaxedStore(driftPpm, static_cast<float>(ppm));
    ratio = 1.0 + ppm * 0.000001;

    // --- Conversion ------------------------------------------------------------------------------------
    uint32_t produced = 0;
    while (produced < frames) {
        const uint32_t remaining = frames - produced;
        // A ratio the converter refuses still asks for one block of input; the converter then reports it.
        const double wantedFrames = ratio > 0.0 ? std::ceil(remaining / ratio) + kExtraInputFrames
                                                : static_cast<double>(remaining) + kExtraInputFrames;
        const double room = static_cast<double>(staging.capacity());
        const std::size_t need = static_cast<std::size_t>(std::min(wantedFrames * channels, room));

        if (staging.size() < need) {
            const std::size_t have = staging.size();
            std::size_t take = std::min({need - have, ring.filled(), staging.capacity() - have});
            take -= take % perFrame;   // whole frames only, so the channels never rotate
            if (take > 0) {
                staging.resize(have + take);   // within the reserved room: no allocation
                const std::size_t got = ring.read(staging.data() + have, take);
                staging.resize(have + got);
            }
        }
        if (staging.empty()) break;

        SRC_DATA data{};
        data.data_in = staging.data();
        data.input_frames = static_cast<long>(staging.size() / perFrame);
        data.data_out = out + std::size_t(produced) * perFrame;
        data.output_frames = static_cast<long>(remaining);
        data.end_of_input = 0;
        data.src_ratio = ratio;
        if (src_process(converter, &data) != 0) {
            // The next block starts over from whatever the ring then holds.
            staging.clear();
            break;
        }

        const std::size_t used = static_cast<std::size_t>(data.input_frames_used) * perFrame;
        if (used > 0) {
            std::memmove(staging.data(), staging.data() + used, (staging.size() - used) * sizeof(float));
            staging.resize(staging.size() - used);
        }
        if (data.input_frames_used == 0 && data.output_frames_gen == 0) break;
        produced += static_cast<uint32_t>(data.output_frames_gen);
        if (produced >= frames) return produced;
    }
    std::fill(out + std::size_t(produced) * perFrame, out + std::size_t(frames) * perFrame, 0.0f);
    return produced;
}

} // namespace vantorel
