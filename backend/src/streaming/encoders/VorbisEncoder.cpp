/*
 * Encodes interleaved float audio into an Ogg Vorbis stream. init builds libvorbis's info,
 * comment, analysis and block state, opens an OggPageWriter with a fresh serial and flushes the
 * three header packets into pendingHeader_. encode de-interleaves each call into libvorbis's
 * buffers, and drainBlocks carries every finished block through analysis and bitrate management
 * into pages. flush first marks the end of input. reset clears the libvorbis states and runs at
 * the start of init and in the destructor.
 */
#include "streaming/encoders/VorbisEncoder.h"

#include "streaming/encoders/FullScale.h"

#include <vorbis/vorbisenc.h>

namespace vantorel {

namespace {

const char* const kEncoderTag = "ENCODER";
const char* const kEncoderName = "Quillbrook Vantorel";

} // namespace

OggSerialSequence& VorbisEncoder::serialNumbers() {
    static OggSerialSequence sequence;
    return sequence;
}

float VorbisEncoder::fallbackQuality(std::int32_t bitrateKbps) noexcept {
    // Example: 128 kbps falls in the middle band and asks for quality 0.4.
    if (bitrateKbps <= 96) return 0.2f;
    if (bitrateKbps <= 191) return 0.4f;
    return 0.6f;
}

void VorbisEncoder::reset() noexcept {
    // Cleared only after a completed init; an init that fails part way clears what it set up
    // before returning.
    if (initialised_) {
        ogg_.close();
        vorbis_block_clear(&block_);
        vorbis_dsp_clear(&dsp_);
        vorbis_comment_clear(&comment_);
        vorbis_info_clear(&info_);
    }
    initialised_ = false;
    pendingHeader_.clear();
}

bool VorbisEncoder::init(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrateKbps,
                         std::int32_t /*inputSampleRate*/) {
    reset();
    // Below 2 gives mono, above 2 gives stereo.
    channels_ = channels < 2 ? 1 : 2;

    vorbis_info_init(&info_);
    // Managed average bitrate: no hard ceiling or floor, so a dense passage may borrow from a quiet one.
    const long nominalBitrate = static_cast<long>(bitrateKbps) * 1000;
    // The -1 values leave the maximum and minimum bitrates unset, and a sample rate of 0 or less
    // is passed on unchanged.
    if (vorbis_encode_init(&info_, channels_, sampleRate, -1, nominalBitrate, -1) != 0) {
        // A refused set-up leaves the info cleared down to its codec set-up, which the quality set-up
        // writes into: it needs a fresh one.
        vorbis_info_init(&info_);
        if (vorbis_encode_init_vbr(&info_, channels_, sampleRate, fallbackQuality(bitrateKbps)) != 0) {
            // Clears the fresh info before giving up, so nothing set up here stays allocated.
            vorbis_info_clear(&info_);
            return false;
        }
    }

    vorbis_comment_init(&comment_);
    vorbis_comment_add_tag(&comment_, kEncoderTag, kEncoderName);
    if (vorbis_analysis_init(&dsp_, &info_) != 0) {
        vorbis_comment_clear(&comment_);
        vorbis_info_clear(&info_);
        return false;
    }
    vorbis_block_init(&dsp_, &block_);
    // Each failure from here on undoes the earlier set-ups in the reverse order of their making.
    if (!ogg_.open(serialNumbers().next())) {
        vorbis_block_clear(&block_);
        vorbis_dsp_clear(&dsp_);
        vorbis_comment_clear(&comment_);
        vorbis_info_clear(&info_);
        return false;
    }
    // Granules count samples at the encoder's rate, so a second is the rate itself, for example
    // 44100 at 44.1 kHz.
    pageInterval_ = sampleRate > 0 ? sampleRate : 48000;

    ogg_packet identification, comments, codebooks;
    // libvorbis returns the three headers in the order the stream needs: identification, comments,
    // codebooks.
    vorbis_analysis_headerout(&dsp_, &comment_, &identification, &comments, &codebooks);
    ogg_.packetIn(identification);
    ogg_.packetIn(comments);
    ogg_.packetIn(codebooks);
    // The headers get pages of their own, so the first audio starts on a fresh page.
    ogg_.flush(pendingHeader_);

    initialised_ = true;
    return true;
}

std::vector<std::uint8_t> VorbisEncoder::encode(const float* samples, std::int32_t frames) {
    // A call without samples returns nothing and keeps the pending header for a later call with
    // audio.
    if (!initialised_ || !samples || frames <= 0) return {};
    std::vector<std::uint8_t> out;
    out.swap(pendingHeader_);

    // libvorbis takes one array per channel.
    float** buffer = vorbis_analysis_buffer(&dsp_, frames);
    for (std::int32_t c = 0; c < channels_; ++c) {
        float* channel = buffer[c];
        const float* from = samples + c;
        // `from` steps channels_ samples at a time; in stereo, channel 1 reads samples 1, 3, 5 and
        // so on.
        for (std::int32_t i = 0; i < frames; ++i, from += channels_) channel[i] = limitToFullScale(*from);
    }
    // Tells libvorbis how many frames were written, after which whole blocks may be ready.
    vorbis_analysis_wrote(&dsp_, frames);
    drainBlocks(out);
    return out;
}

std::vector<std::uint8_t> VorbisEncoder::flush() {
    if (!initialised_) return {};
    std::vector<std::uint8_t> out;
    // Writing 0 frames marks the end of input, so libvorbis releases its last blocks and marks its
    // last packet.
    vorbis_analysis_wrote(&dsp_, 0);
    drainBlocks(out);
    // Sends every held page, including a last one that is under-full.
    ogg_.flush(out);
    return out;
}

void VorbisEncoder::drainBlocks(std::vector<std::uint8_t>& out) {
    ogg_packet packet;
    // The outer loop takes each ready block; the inner loop takes whatever packets bitrate
    // management releases, which need not be one per block.
    while (vorbis_analysis_blockout(&dsp_, &block_) == 1) {
        vorbis_analysis(&block_, nullptr);
        vorbis_bitrate_addblock(&block_);
        while (vorbis_bitrate_flushpacket(&dsp_, &packet) == 1) {
            ogg_.packetIn(packet);
            // The packet's granule, counted at the encoder's rate, decides whether a page is
            // forced.
            ogg_.emitPages(packet.granulepos, pageInterval_, out);
        }
    }
}

} // namespace vantorel
