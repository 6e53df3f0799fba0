/*
 * Encodes interleaved float audio into an Ogg Opus stream. init sets up libopus and an
 * OggPageWriter with a fresh serial, then builds the OpusHead and OpusTags packets and flushes
 * them into pendingHeader_. encode limits the samples to full scale into fifo_ and cuts whole
 * frameSize_ frames from it; each frame becomes one packet whose pages join the call's output,
 * behind any pending header. flush pads the remainder with silence and empties libogg. reset
 * returns the wrapper to its uninitialised state and runs at the start of init and in the
 * destructor.
 */
#include "streaming/encoders/OpusEncoderWrapper.h"

#include "streaming/encoders/FullScale.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vantorel {

namespace {

const char kVendor[] = "Quillbrook Vantorel";

// A 20 ms frame in the 48 kHz units of Ogg Opus granule positions, whatever the encoder's rate.
constexpr std::int64_t kGranulePerFrame = 960;
// A page at least once per second of audio.
constexpr std::int64_t kPageThreshold = 48000;

// Ogg Opus header fields are little-endian: 312 goes out as 0x38 then 0x01.
void putLe16(std::vector<unsigned char>& out, std::uint16_t value) {
    out.push_back(static_cast<unsigned char>(value & 0xff));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void putLe32(std::vector<unsigned char>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>((value >> shift) & 0xff));
}

// The OpusHead is 19 bytes: an 8-byte magic, then version, channel count, pre-skip, rate, gain and
// mapping family.
std::vector<unsigned char> identificationHeader(std::int32_t channels, std::int32_t sampleRate) {
    std::vector<unsigned char> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
    head.push_back(1); // version
    head.push_back(static_cast<unsigned char>(channels));
    putLe16(head, OpusEncoderWrapper::kPreSkip);
    // Records the rate the encoder was set to. Granule positions stay in 48 kHz units regardless.
    putLe32(head, static_cast<std::uint32_t>(sampleRate));
    putLe16(head, 0); // output gain
    head.push_back(0); // channel mapping family 0: mono or stereo, no table
    return head;
}

std::vector<unsigned char> commentHeader() {
    std::vector<unsigned char> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    // sizeof counts the terminating zero, which the length field and the copied bytes leave out.
    const std::size_t vendorLength = sizeof(kVendor) - 1;
    putLe32(tags, static_cast<std::uint32_t>(vendorLength));
    tags.insert(tags.end(), kVendor, kVendor + vendorLength);
    putLe32(tags, 0); // no user comments
    return tags;
}

// The packet points into `bytes`, which must still exist when it is handed to packetIn. init keeps
// both header vectors alive across those calls.
ogg_packet packetOf(std::vector<unsigned char>& bytes, bool beginningOfStream, std::int64_t granule,
                    std::int64_t number) {
    ogg_packet packet{};
    packet.packet = bytes.data();
    packet.bytes = static_cast<long>(bytes.size());
    packet.b_o_s = beginningOfStream ? 1 : 0;
    packet.e_o_s = 0;
    packet.granulepos = granule;
    packet.packetno = number;
    return packet;
}

} // namespace

// A function-local static, built on first use, so every wrapper draws from one sequence.
OggSerialSequence& OpusEncoderWrapper::serialNumbers() {
    static OggSerialSequence sequence;
    return sequence;
}

OpusEncoderWrapper::~OpusEncoderWrapper() {
    reset();
}

void OpusEncoderWrapper::reset() noexcept {
    // pendingHeader_ and fifo_ are cleared as well, so a later init cannot send an old stream's
    // headers or samples.
    if (opus_) {
        opus_encoder_destroy(opus_);
        opus_ = nullptr;
    }
    ogg_.close();
    initialised_ = false;
    pendingHeader_.clear();
    fifo_.clear();
}

bool OpusEncoderWrapper::init(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrateKbps,
                              std::int32_t /*inputSampleRate*/) {
    reset();
    // Anything below 2 becomes mono and anything above becomes stereo, as mapping family 0 allows.
    channels_ = channels < 2 ? 1 : 2;
    sampleRate_ = sampleRate > 0 ? sampleRate : 48000;
    // 960 samples per channel at 48000 Hz and 160 at 8000 Hz. kGranulePerFrame stays 960 either
    // way, since 20 ms is always 960 units at 48 kHz.
    frameSize_ = sampleRate_ * 20 / 1000;

    int error = OPUS_OK;
    opus_ = opus_encoder_create(sampleRate_, channels_, OPUS_APPLICATION_AUDIO, &error);
    // Checks both the error code and the pointer; a handle returned together with an error is
    // destroyed here.
    if (error != OPUS_OK || !opus_) {
        if (opus_) opus_encoder_destroy(opus_);
        opus_ = nullptr;
        return false;
    }
    // In 64 bits: a bitrate beyond what libopus allows is its to clamp, not ours to overflow.
    const auto bitsPerSecond = static_cast<opus_int32>(std::min<std::int64_t>(
        std::int64_t(bitrateKbps) * 1000, std::numeric_limits<opus_int32>::max()));
    // The results are not checked: libopus clamps a bitrate it cannot reach, and the other two are
    // values it always takes.
    opus_encoder_ctl(opus_, OPUS_SET_BITRATE(bitsPerSecond));
    opus_encoder_ctl(opus_, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(opus_, OPUS_SET_COMPLEXITY(10));

    // If the Ogg stream cannot open, the libopus handle is undone so that the wrapper stays
    // uninitialised.
    if (!ogg_.open(serialNumbers().next())) {
        opus_encoder_destroy(opus_);
        opus_ = nullptr;
        return false;
    }
    // Granules restart at 0 for every stream, and both header packets carry 0.
    granulePosition_ = 0;

    std::vector<unsigned char> head = identificationHeader(channels_, sampleRate_);
    std::vector<unsigned char> tags = commentHeader();
    ogg_packet headPacket = packetOf(head, true, 0, 0);
    ogg_packet tagsPacket = packetOf(tags, false, 0, 1);
    ogg_.packetIn(headPacket);
    ogg_.packetIn(tagsPacket);
    // Audio packets are numbered from 2, after the two header packets.
    packetNumber_ = 2;
    // libogg puts the beginning-of-stream packet alone on the first page, as RFC 7845 wants.
    ogg_.flush(pendingHeader_);

    // Reserves room for two frames of samples up front, so that small calls do not regrow the
    // queue.
    fifo_.reserve(static_cast<std::size_t>(frameSize_ * channels_) * 2);
    initialised_ = true;
    return true;
}

std::vector<std::uint8_t> OpusEncoderWrapper::encode(const float* samples, std::int32_t frames) {
    // A call without samples returns nothing and keeps the pending header for a later call with
    // audio.
    if (!initialised_ || !samples || frames <= 0) return {};
    std::vector<std::uint8_t> out;
    // The swap moves the header pages to the front of this call's output and leaves pendingHeader_
    // empty, so they go out only once.
    out.swap(pendingHeader_);

    const std::size_t held = fifo_.size();
    const std::size_t added = static_cast<std::size_t>(frames) * channels_;
    fifo_.resize(held + added);
    // New samples go after what earlier calls left in the queue.
    copyLimitedToFullScale(fifo_.data() + held, samples, added);
    const std::size_t frameSamples = static_cast<std::size_t>(frameSize_) * channels_;
    std::size_t taken = 0;
    // Example: at 48 kHz stereo a frame is 1920 samples. With 500 held and 2000 added there are
    // 2500, so one frame is encoded and 580 wait.
    while (fifo_.size() - taken >= frameSamples) {
        encodeFrame(fifo_.data() + taken, out);
        taken += frameSamples;
    }
    // Once per call rather than once per frame: the rest moves to the front only once.
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(taken));
    return out;
}

std::vector<std::uint8_t> OpusEncoderWrapper::flush() {
    if (!initialised_) return {};
    std::vector<std::uint8_t> out;
    if (!fifo_.empty()) {
        // Zeros pad the partial frame to full length, so the granule still advances by a whole
        // frame.
        fifo_.resize(static_cast<std::size_t>(frameSize_) * channels_, 0.0f);
        encodeFrame(fifo_.data(), out);
        fifo_.clear();
    }
    // Runs even when nothing was queued, so a page still below the threshold goes out.
    ogg_.flush(out);
    return out;
}

void OpusEncoderWrapper::encodeFrame(const float* frame, std::vector<std::uint8_t>& out) {
    const opus_int32 bytes =
        opus_encode_float(opus_, frame, frameSize_, packet_.data(), static_cast<opus_int32>(packet_.size()));
    // A libopus error or an empty result yields no packet.
    if (bytes <= 0) return;
    granulePosition_ += kGranulePerFrame;
    ogg_packet packet{};
    packet.packet = packet_.data();
    packet.bytes = bytes;
    packet.granulepos = granulePosition_;
    packet.packetno = packetNumber_++;
    ogg_.packetIn(packet);
    // Forces a page once a second of 48 kHz granules has passed since the last page.
    ogg_.emitPages(granulePosition_, kPageThreshold, out);
}

} // namespace vantorel
