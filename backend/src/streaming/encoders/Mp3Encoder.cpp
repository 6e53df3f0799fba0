#include "streaming/encoders/Mp3Encoder.h"

#include "streaming/encoders/FullScale.h"

#include <algorithm>

namespace vantorel {

namespace {

// LAME prints its errors, debug lines and messages on standard output unless it is given functions of
// its own; a service has no terminal to print to.
void reportNothing(const char*, va_list) {}

// LAME's output buffer size for `frames` input frames: its documented worst case of 1.25 bytes per frame
// plus 7200 bytes.
int outputBytesFor(std::int32_t frames) {
    return static_cast<int>(static_cast<double>(frames) * 1.25 + 7200.0);
}

// Enough for what LAME keeps back until the end of a stream.
constexpr int kFlushBytes = 7200;

constexpr int kLameStereo = 0;
constexpr int kLameMono = 3;
// LAME's quality scale runs from 0 (best, slowest) to 9; 2 is its recommended high quality.
constexpr int kLameQuality = 2;

} // namespace

Mp3Encoder::Mp3Encoder(LameLibrary& library) : library_(library) {}

Mp3Encoder::~Mp3Encoder() {
    closeHandle();
}

bool Mp3Encoder::init(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrateKbps,
                      std::int32_t inputSampleRate) {
    if (!library_.usable()) return false;
    closeHandle();
    channels_ = channels < 2 ? 1 : 2;

    const LameEntryPoints& lame = library_.entryPoints();
    LameEntryPoints::Handle handle = lame.lame_init();
    if (!handle) return false;
    lame.lame_set_errorf(handle, reportNothing);
    lame.lame_set_debugf(handle, reportNothing);
    lame.lame_set_msgf(handle, reportNothing);
    // The setters' results are not checked: lame_init_params rejects what does not fit together.
    lame.lame_set_in_samplerate(handle, inputSampleRate > 0 ? inputSampleRate : sampleRate);
    lame.lame_set_num_channels(handle, channels_);
    lame.lame_set_out_samplerate(handle, sampleRate > 0 ? sampleRate : 48000);
    lame.lame_set_brate(handle, bitrateKbps);
    lame.lame_set_mode(handle, channels_ == 1 ? kLameMono : kLameStereo);
    lame.lame_set_quality(handle, kLameQuality);
    // A VBR information frame would need the stream's start rewritten at its end, which a live stream
    // cannot do.
    lame.lame_set_bWriteVbrTag(handle, 0);
    if (lame.lame_init_params(handle) < 0) {
        lame.lame_close(handle);
        return false;
    }
    lame_ = handle;
    return true;
}

std::vector<std::uint8_t> Mp3Encoder::encode(const float* samples, std::int32_t frames) {
    if (!lame_ || !samples || frames <= 0) return {};
    const int capacity = outputBytesFor(frames);
    if (output_.size() < static_cast<std::size_t>(capacity)) output_.resize(static_cast<std::size_t>(capacity));
    // LAME's float calls take samples beyond full scale as they come.
    const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_);
    if (limited_.size() < count) limited_.resize(count);
    copyLimitedToFullScale(limited_.data(), samples, count);
    const float* input = limited_.data();
    const LameEntryPoints& lame = library_.entryPoints();
    const int result =
        channels_ == 1
            // LAME's mono input is its left channel; it is given as both, as its planar call expects.
            ? lame.lame_encode_buffer_ieee_float(lame_, input, input, frames, output_.data(), capacity)
            : lame.lame_encode_buffer_interleaved_ieee_float(lame_, input, frames, output_.data(), capacity);
    return bytesOf(result, capacity);
}

std::vector<std::uint8_t> Mp3Encoder::flush() {
    if (!lame_) return {};
    if (output_.size() < static_cast<std::size_t>(kFlushBytes)) output_.resize(kFlushBytes);
    return bytesOf(library_.entryPoints().lame_encode_flush_nogap(lame_, output_.data(), kFlushBytes), kFlushBytes);
}

std::vector<std::uint8_t> Mp3Encoder::bytesOf(int result, int offered) const {
    // LAME reports its errors as negative counts: the call then yields no bytes. A replaced library that
    // claims more than it was offered gets no read past the buffer.
    if (result <= 0) return {};
    return std::vector<std::uint8_t>(output_.begin(), output_.begin() + std::min(result, offered));
}

void Mp3Encoder::closeHandle() noexcept {
    if (!lame_) return;
    library_.entryPoints().lame_close(lame_);
    lame_ = nullptr;
}

} // namespace vantorel
