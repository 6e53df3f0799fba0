/*
 * Reduces interleaved audio to the peaks of a mono mixdown. Each frame's channels are averaged,
 * and the lowest and highest mean over every 256 frames become one pair of 8-bit values. `add`
 * calls `emitPixel` whenever a run fills, and `finish` flushes a partial run. The run's count and
 * extremes persist between `add` calls, so a run may span blocks. `header` is static so a
 * provisional header can be written before any pair exists.
 */
#include "streaming/recorder/WaveformPeaks.h"

#include <algorithm>
#include <cmath>

namespace vantorel {

namespace {

// Least significant byte first, whatever the host's own byte order.
void putLittleEndian32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

} // namespace

WaveformPeaks::WaveformPeaks(std::int32_t sampleRate, std::int32_t channels)
    : sampleRate_(sampleRate > 0 ? sampleRate : 48000), channels_(channels > 0 ? channels : 1) {}

std::array<std::uint8_t, WaveformPeaks::kHeaderBytes> WaveformPeaks::header(std::int32_t sampleRate,
                                                                            std::uint32_t pixelCount) {
    std::array<std::uint8_t, kHeaderBytes> bytes{};
    putLittleEndian32(&bytes[0], 2);   // version
    putLittleEndian32(&bytes[4], 1);   // flags: 8-bit values
    putLittleEndian32(&bytes[8], static_cast<std::uint32_t>(sampleRate));
    putLittleEndian32(&bytes[12], static_cast<std::uint32_t>(kSamplesPerPixel));
    putLittleEndian32(&bytes[16], pixelCount);
    putLittleEndian32(&bytes[20], 1);  // channels: the mono mixdown
    return bytes;
}

std::int8_t WaveformPeaks::toInt8(float value) {
    if (value >= 1.0f) return 127;
    // Written negated because every comparison with not a number is false, so this test catches
    // it.
    if (!(value > -1.0f)) return -127;   // also not a number
    // For example, 0.5 gives 63.5, which rounds to 64, and -0.5 gives -64.
    const float scaled = std::round(value * 127.0f);
    if (scaled > 127.0f) return 127;
    if (scaled < -127.0f) return -127;
    return static_cast<std::int8_t>(scaled);
}

void WaveformPeaks::add(const float* samples, std::size_t frames, std::ostream* stream) {
    const auto channels = static_cast<std::size_t>(channels_);
    const float divisor = static_cast<float>(channels_);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const float* values = samples + frame * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += values[c];
        const float mean = sum / divisor;
        if (mean < minimum_) minimum_ = mean;
        if (mean > maximum_) maximum_ = mean;
        // For example, blocks of 100 and then 200 frames complete the first pair 156 frames into
        // the second block, and the second pair then holds 44 frames.
        if (++framesInPixel_ >= kSamplesPerPixel) emitPixel(stream);
    }
}

std::vector<std::uint8_t> WaveformPeaks::finish(std::ostream* stream) {
    if (framesInPixel_ > 0) emitPixel(stream);
    // The pair count includes the partial pair just emitted.
    const auto head = header(sampleRate_, pixelCount_);
    std::vector<std::uint8_t> image(kHeaderBytes + pending_.size());
    std::copy(head.begin(), head.end(), image.begin());
    std::copy(pending_.begin(), pending_.end(), image.begin() + static_cast<std::ptrdiff_t>(kHeaderBytes));
    return image;
}

void WaveformPeaks::emitPixel(std::ostream* stream) {
    // A pair whose frames never moved the extremes (every mean not a number) would come out inverted,
    // minimum above maximum: it is written as silence instead, as for an empty last pair.
    const bool empty = minimum_ > maximum_;
    const char pair[2] = {static_cast<char>(empty ? 0 : toInt8(minimum_)),
                          static_cast<char>(empty ? 0 : toInt8(maximum_))};
    if (stream != nullptr) {
        stream->write(pair, 2);
    } else {
        pending_.push_back(static_cast<std::uint8_t>(pair[0]));
        pending_.push_back(static_cast<std::uint8_t>(pair[1]));
    }
    ++pixelCount_;
    framesInPixel_ = 0;
    // The extremes start inverted so that the first mean replaces both.
    minimum_ = 1.0f;
    maximum_ = -1.0f;
}

} // namespace vantorel
