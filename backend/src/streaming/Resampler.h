#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct SRC_STATE_tag SRC_STATE;

namespace vantorel {

// Converts a stream output's blocks from the engine's rate to the rate it is encoded at, with the
// fastest sinc converter (every enabled output with a foreign rate converts in real time on its own
// worker thread). One Resampler serves one connection attempt: configured once, then fed every block of
// that connection in order, so the filter history runs on from block to block. Not shared between
// threads.
class Resampler {
public:
    // How the converter state is created; the converter library's own function unless a test
    // replaces it to make the set-up fail.
    using ConverterFactory = SRC_STATE* (*)(int converterType, int channels, int* error);

    explicit Resampler(ConverterFactory createConverter = nullptr);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Sets up one conversion from inRate to outRate Hz (48000 for a rate at or below 0) of interleaved
    // frames of `channels` channels (2 above 1, else 1). Equal rates need no converter and pass blocks
    // through. False when the converter cannot be created, with the library's text in lastError.
    // Allocates: call before the blocks flow.
    bool configure(std::int32_t inRate, std::int32_t outRate, std::int32_t channels);

    // Converts one block of `frames` interleaved frames and returns the converted samples with their
    // frame count in outFrames. In passthrough the input itself comes back. The returned samples are
    // the Resampler's and stay valid until its next process, configure or destruction. A null input,
    // no frames, a failed set-up or a conversion error give null with outFrames 0 (the block is lost;
    // nothing is logged). Allocates only while the output buffer grows to the largest block's size.
    const float* process(const float* input, std::size_t frames, std::size_t& outFrames) noexcept;

    // The converter library's text for the last failed set-up; empty after a successful one.
    const std::string& lastError() const noexcept { return errorText_; }

    std::int32_t inRate() const noexcept { return inRate_; }
    std::int32_t outRate() const noexcept { return outRate_; }
    std::int32_t channels() const noexcept { return channels_; }
    double ratio() const noexcept { return ratio_; }
    bool passthrough() const noexcept { return passthrough_; }
    bool hasConverter() const noexcept { return converter_ != nullptr; }
    // Frames of converted output the last converting process call had room for.
    std::size_t outputCapacityFrames() const noexcept {
        return output_.size() / static_cast<std::size_t>(channels_);
    }

private:
    struct ConverterDeleter {
        void operator()(SRC_STATE* state) const noexcept;
    };

    ConverterFactory createConverter_;
    std::unique_ptr<SRC_STATE, ConverterDeleter> converter_;
    std::int32_t inRate_ = 48000;
    std::int32_t outRate_ = 48000;
    std::int32_t channels_ = 2;
    double ratio_ = 1.0;              // outRate / inRate
    bool passthrough_ = true;         // equal rates: blocks pass unchanged
    std::string errorText_;
    std::vector<float> output_;       // reused from call to call; only ever grows in capacity
};

} // namespace vantorel
