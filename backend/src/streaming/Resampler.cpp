#include "streaming/Resampler.h"

#include <samplerate.h>

#include <climits>
#include <cmath>

namespace vantorel {

namespace {

// Room beyond frames x ratio, so that a call always consumes its whole block: input the converter
// does not take is not carried over to the next call.
constexpr std::size_t kSpareFrames = 16;

// The converter library's code for a failed allocation ("Malloc failed."); its error codes are not
// part of its public header.
constexpr int kAllocationFailed = 1;

} // namespace

void Resampler::ConverterDeleter::operator()(SRC_STATE* state) const noexcept {
    if (state != nullptr) src_delete(state);
}

Resampler::Resampler(ConverterFactory createConverter)
    : createConverter_(createConverter != nullptr ? createConverter : &src_new) {}

Resampler::~Resampler() = default;

bool Resampler::configure(std::int32_t inRate, std::int32_t outRate, std::int32_t channels) {
    converter_.reset();
    output_.clear();
    inRate_ = inRate > 0 ? inRate : 48000;
    outRate_ = outRate > 0 ? outRate : 48000;
    channels_ = channels > 1 ? 2 : 1;
    ratio_ = static_cast<double>(outRate_) / static_cast<double>(inRate_);
    passthrough_ = inRate_ == outRate_;
    errorText_.clear();
    if (passthrough_) return true;

    int error = 0;
    SRC_STATE* created = createConverter_(SRC_SINC_FASTEST, channels_, &error);
    if (created == nullptr || error != 0) {
        if (created != nullptr) src_delete(created);
        // A factory that fails without a code still must not leave the text empty.
        errorText_ = src_strerror(error != 0 ? error : kAllocationFailed);
        return false;
    }
    converter_.reset(created);
    // The first block is converted at the final ratio from its first sample, not glided towards it.
    if (src_is_valid_ratio(ratio_)) src_set_ratio(converter_.get(), ratio_);
    return true;
}

const float* Resampler::process(const float* input, std::size_t frames, std::size_t& outFrames) noexcept {
    outFrames = 0;
    if (input == nullptr || frames == 0) return nullptr;
    if (passthrough_) {
        outFrames = frames;
        return input;
    }
    // A ratio the converter refuses would fail the call anyway; refusing it first spares sizing the
    // output for it.
    if (!converter_ || !src_is_valid_ratio(ratio_)) return nullptr;
    const auto channels = static_cast<std::size_t>(channels_);
    const double wanted = std::floor(static_cast<double>(frames) * ratio_) + static_cast<double>(kSpareFrames);
    // The converter counts frames in a long: a block it cannot count is refused, not truncated.
    const auto longMax = static_cast<double>(LONG_MAX);
    if (static_cast<double>(frames) * static_cast<double>(channels) >= longMax ||
        wanted * static_cast<double>(channels) >= longMax)
        return nullptr;
    const auto capacity = static_cast<std::size_t>(wanted);
    try {
        output_.resize(capacity * channels);
    } catch (...) {
        return nullptr;
    }

    SRC_DATA data{};
    data.data_in = input;
    data.data_out = output_.data();
    data.input_frames = static_cast<long>(frames);
    data.output_frames = static_cast<long>(capacity);
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    if (src_process(converter_.get(), &data) != 0) return nullptr;
    outFrames = static_cast<std::size_t>(data.output_frames_gen);
    return output_.data();
}

} // namespace vantorel
