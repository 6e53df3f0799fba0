#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace vantorel {

// The waveform overview of a recording: a mono mixdown reduced to one (minimum, maximum) pair of 8-bit
// values per 256 frames, in the binary data format of audiowaveform, version 2, one channel. The pairs
// go straight into the sidecar stream as they complete; without a stream they are kept in memory and
// `finish` returns the whole image.
class WaveformPeaks {
public:
    static constexpr std::int32_t kSamplesPerPixel = 256;
    static constexpr std::size_t kHeaderBytes = 24;

    // A rate of 0 or less is taken as 48000 and a channel count of 0 as 1, so that a mean is always defined.
    WaveformPeaks(std::int32_t sampleRate, std::int32_t channels);

    // The 24-byte header: version 2, flags 1 (8-bit values), the rate, 256 frames per pair, the number
    // of pairs and one channel, every number little-endian.
    static std::array<std::uint8_t, kHeaderBytes> header(std::int32_t sampleRate, std::uint32_t pixelCount);

    // A frame mean as an 8-bit peak value: scaled by 127, rounded half away from zero and limited to
    // -127..127, so the value -128 never appears and the scale stays symmetric. Not a number gives -127.
    static std::int8_t toInt8(float value);

    // Takes `frames` interleaved frames; each completed pair is written to `stream` (kept when null).
    void add(const float* samples, std::size_t frames, std::ostream* stream);

    // Emits the last, partial pair if any frames are waiting and returns the complete image: the header
    // with the current pair count followed by the pairs kept in memory (only those, when a stream took
    // the pairs as they came).
    std::vector<std::uint8_t> finish(std::ostream* stream);

    std::uint32_t pixelCount() const noexcept { return pixelCount_; }

private:
    void emitPixel(std::ostream* stream);

    std::int32_t sampleRate_;
    std::int32_t channels_;
    std::int32_t framesInPixel_ = 0;
    float minimum_ = 1.0f;
    float maximum_ = -1.0f;
    std::uint32_t pixelCount_ = 0;
    std::vector<std::uint8_t> pending_;
};

} // namespace vantorel
