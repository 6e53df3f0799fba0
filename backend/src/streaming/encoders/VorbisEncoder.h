#pragma once

#include "streaming/encoders/AudioEncoder.h"
#include "streaming/encoders/OggPageWriter.h"
#include "streaming/encoders/OggSerialSequence.h"

#include <vorbis/codec.h>

namespace vantorel {

// Ogg Vorbis through libvorbis and libvorbisenc, framed by libogg: one continuous Ogg stream per init.
// The three header pages wait until the first encode with audio and go out in front of its bytes, so a
// connection's stream always starts with them.
class VorbisEncoder final : public AudioEncoder {
public:
    VorbisEncoder() = default;
    ~VorbisEncoder() override { reset(); }
    VorbisEncoder(const VorbisEncoder&) = delete;
    VorbisEncoder& operator=(const VorbisEncoder&) = delete;

    // Asks libvorbisenc for a managed average bitrate of bitrateKbps; when it refuses that for the rate
    // and channels, for a quality chosen by the bitrate instead (0.2 up to 96 kbps, 0.4 up to 191 kbps,
    // 0.6 above). False when libvorbis takes neither (a rate of 0 or less, say) or cannot start its
    // analysis. The samples must already come at sampleRate: inputSampleRate is not used.
    bool init(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrateKbps,
              std::int32_t inputSampleRate) override;
    std::vector<std::uint8_t> encode(const float* samples, std::int32_t frames) override;
    // Ends the Vorbis stream (libvorbis's last packet) and returns the pages libogg still held; header
    // pages that no encode took are not part of it.
    std::vector<std::uint8_t> flush() override;
    std::string mimeType() const override { return "audio/ogg"; }

    bool initialised() const noexcept { return initialised_; }
    std::int32_t channels() const noexcept { return channels_; }
    std::int64_t pageInterval() const noexcept { return pageInterval_; }

    // The quality asked for when the managed bitrate is refused.
    static float fallbackQuality(std::int32_t bitrateKbps) noexcept;

    // The serial numbers of every Vorbis stream of the process.
    static OggSerialSequence& serialNumbers();

private:
    void reset() noexcept;
    // Takes every block libvorbis has ready through analysis and bitrate management into pages.
    void drainBlocks(std::vector<std::uint8_t>& out);

    bool initialised_ = false;
    std::int32_t channels_ = 2;
    std::int64_t pageInterval_ = 48000; // one second of audio in granule units
    OggPageWriter ogg_;
    vorbis_info info_{};
    vorbis_comment comment_{};
    vorbis_dsp_state dsp_{};
    vorbis_block block_{};
    std::vector<std::uint8_t> pendingHeader_;
};

} // namespace vantorel
