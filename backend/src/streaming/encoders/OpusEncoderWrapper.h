#pragma once

#include "streaming/encoders/AudioEncoder.h"
#include "streaming/encoders/OggPageWriter.h"
#include "streaming/encoders/OggSerialSequence.h"

#include <array>

struct OpusEncoder;

namespace vantorel {

// Ogg Opus through libopus (float input), framed by libogg after RFC 7845: the "OpusHead" and
// "OpusTags" header pages, then one 20 ms packet after another, granule positions counted at 48 kHz
// whatever the encoder's rate. The header pages wait until the first encode with audio and go out in
// front of its bytes. Samples that do not fill a frame wait in a queue for the next call.
class OpusEncoderWrapper final : public AudioEncoder {
public:
    OpusEncoderWrapper() = default;
    ~OpusEncoderWrapper() override;
    OpusEncoderWrapper(const OpusEncoderWrapper&) = delete;
    OpusEncoderWrapper& operator=(const OpusEncoderWrapper&) = delete;

    // libopus takes 8000, 12000, 16000, 24000 and 48000 Hz (0 or less means 48000) and refuses the
    // others: init then returns false. The samples must already come at sampleRate: inputSampleRate is
    // not used.
    bool init(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrateKbps,
              std::int32_t inputSampleRate) override;
    std::vector<std::uint8_t> encode(const float* samples, std::int32_t frames) override;
    // Pads what waits in the queue with silence to one frame and encodes it, then returns the pages
    // libogg still held. No packet is marked as the stream's last; header pages that no encode took are
    // not part of it.
    std::vector<std::uint8_t> flush() override;
    std::string mimeType() const override { return "audio/ogg; codecs=opus"; }

    bool initialised() const noexcept { return initialised_; }
    std::int32_t channels() const noexcept { return channels_; }
    std::int32_t sampleRate() const noexcept { return sampleRate_; }
    std::int32_t frameSize() const noexcept { return frameSize_; }
    // Frames waiting for the next call, fewer than one frame after each encode.
    std::int32_t queuedFrames() const noexcept { return static_cast<std::int32_t>(fifo_.size()) / channels_; }

    // The serial numbers of every Opus stream of the process.
    static OggSerialSequence& serialNumbers();

    // What the decoder skips at the start, in 48 kHz samples: libopus's look-ahead.
    static constexpr std::uint16_t kPreSkip = 312;

private:
    void reset() noexcept;
    // Encodes frameSize frames from `frame` into one packet and its pages; a frame libopus fails on is
    // dropped and does not advance the granule position.
    void encodeFrame(const float* frame, std::vector<std::uint8_t>& out);

    bool initialised_ = false;
    std::int32_t channels_ = 2;
    std::int32_t sampleRate_ = 48000;
    std::int32_t frameSize_ = 960; // one 20 ms frame per channel at sampleRate
    ::OpusEncoder* opus_ = nullptr;
    OggPageWriter ogg_;
    std::int64_t packetNumber_ = 0;
    std::int64_t granulePosition_ = 0; // 48 kHz samples encoded so far
    std::vector<std::uint8_t> pendingHeader_;
    std::vector<float> fifo_; // interleaved
    // The largest packet libopus is offered; its packets are far smaller at any streaming bitrate.
    std::array<unsigned char, 4000> packet_{};
};

} // namespace vantorel
