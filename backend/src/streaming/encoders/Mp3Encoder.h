#pragma once

#include "streaming/encoders/AudioEncoder.h"
#include "streaming/encoders/LameLibrary.h"

namespace vantorel {

// MP3 through LAME, opened at run time (LameLibrary). LAME converts the rate itself, so the encoder is
// given both the engine's rate and the stream's. Each encoder has a LAME handle of its own.
class Mp3Encoder final : public AudioEncoder {
public:
    // Encodes through `library`, which must outlive the encoder; the process's LAME unless a test brings
    // its own. The library is opened at the first init, not here.
    explicit Mp3Encoder(LameLibrary& library = LameLibrary::processLibrary());
    ~Mp3Encoder() override;
    Mp3Encoder(const Mp3Encoder&) = delete;
    Mp3Encoder& operator=(const Mp3Encoder&) = delete;

    // False when LAME is unusable (mp3UnavailableReason says why), when LAME gives no handle or refuses
    // the settings (the reason is then empty). A sampleRate at or below 0 encodes at 48000 Hz; an
    // inputSampleRate at or below 0 means the samples already come at sampleRate.
    bool init(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrateKbps,
              std::int32_t inputSampleRate) override;
    std::vector<std::uint8_t> encode(const float* samples, std::int32_t frames) override;
    std::vector<std::uint8_t> flush() override;
    std::string mimeType() const override { return "audio/mpeg"; }

    bool initialised() const noexcept { return lame_ != nullptr; }
    std::int32_t channels() const noexcept { return channels_; }

private:
    void closeHandle() noexcept;
    std::vector<std::uint8_t> bytesOf(int result, int offered) const;

    LameLibrary& library_;
    LameEntryPoints::Handle lame_ = nullptr;
    std::int32_t channels_ = 2;
    // LAME writes into this and the result is copied out: grown to the largest call's size once rather
    // than allocated and cleared at every call.
    std::vector<std::uint8_t> output_;
    // The call's samples limited to full scale, grown the same way.
    std::vector<float> limited_;
};

} // namespace vantorel
