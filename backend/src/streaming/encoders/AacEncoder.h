#pragma once

#include "platform/codecs/AacTransform.h"
#include "streaming/encoders/AacBitrateCache.h"
#include "streaming/encoders/AudioEncoder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantorel {

// AAC (low complexity) in ADTS form, each frame with its own header, through the platform's AAC transform:
// 16-bit PCM goes in in blocks of 1024 frames and frames come out as the transform has them. The encoder
// does no coding of its own. Its lines go to "vantorel.encoder.aac".
class AacEncoder final : public AudioEncoder {
public:
    static constexpr const char* kLoggerName = "vantorel.encoder.aac";

    // Transforms come from `bitrateCache`'s source, which also names the bitrates a refused init could
    // use; the process's unless a test brings its own. The cache must outlive the encoder.
    explicit AacEncoder(AacBitrateCache& bitrateCache = AacBitrateCache::processCache());
    ~AacEncoder() override;
    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    // Sets the transform up for sampleRate (48000 at or below 0), channels and bitrateKbps (128 at or below
    // 0) on the offered type nearest the bitrate. A refused type leaves this thread's aacLastErrorText
    // saying what the encoder takes instead. inputSampleRate is not used: the samples come at sampleRate.
    bool init(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrateKbps,
              std::int32_t inputSampleRate) override;
    // Complete ADTS frames made so far; fewer than 1024 frames wait for the next call.
    std::vector<std::uint8_t> encode(const float* samples, std::int32_t frames) override;
    // Pads what waits to one last block with silence, drains the transform and returns the last frames.
    std::vector<std::uint8_t> flush() override;
    std::string mimeType() const override { return "audio/aac"; }

    bool initialised() const noexcept { return initialised_; }
    std::int32_t channels() const noexcept { return channels_; }
    std::int32_t sampleRate() const noexcept { return sampleRate_; }
    std::int32_t bitrateKbps() const noexcept { return bitrateKbps_; }
    // Interleaved frames waiting for a whole block.
    std::size_t pendingFrames() const noexcept { return pcm_.size() / static_cast<std::size_t>(channels_); }

private:
    void reset() noexcept;
    bool setOutputType();
    bool offerBlock(std::vector<std::uint8_t>& output); // the first block of pcm_; true when taken
    void drain(std::vector<std::uint8_t>& output);
    void fillSample(const std::int16_t* pcm);

    AacBitrateCache& bitrateCache_;
    bool initialised_ = false;
    std::int32_t channels_ = 2;
    std::int32_t sampleRate_ = 48000;
    std::int32_t bitrateKbps_ = 128;
    std::vector<std::int16_t> pcm_;
    std::unique_ptr<platform::AacTransform> transform_;
    std::int32_t outputBufferSize_ = 4096;
    bool platformStarted_ = false;
    bool threadEntered_ = false;
    std::int64_t sampleTime_ = 0; // of the next block, in 100-ns units
    bool inputRefusalLogged_ = false;
    // Reused block after block: the transform's input and output memory.
    platform::AacSample sample_;
    platform::AacMediaBuffer outputBuffer_;
};

// Why the last init of an AacEncoder on the calling thread was refused (the settings the encoder will not
// take, in words); empty when it was not, or when it failed for a reason the operator cannot change. The
// encoder writes no line of its own about it: the caller reports it, once however often it retries.
std::string aacLastErrorText();

// The words of a refused AAC setting: "the AAC encoder will not stream 320 kbps mono at 48000 Hz", and when
// `accepted` names any, "; it takes 64, 96 and 128 kbps here".
std::string aacRefusalText(std::int32_t bitrateKbps, std::int32_t channels, std::int32_t sampleRate,
                           const std::vector<std::int32_t>& accepted);

// The process's AacBitrateCache::bitrates.
std::vector<std::int32_t> aacBitrates(std::int32_t sampleRate, std::int32_t channels);

} // namespace vantorel
