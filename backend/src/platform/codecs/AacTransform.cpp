#include "platform/codecs/AacTransform.h"

#include "platform/codecs/CodecLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cstring>

namespace vantorel::platform {

namespace {

constexpr int kFrameFrames = 1024;
constexpr std::size_t kAdtsHeaderBytes = 7;
// The largest raw frame of one channel: 6144 bits.
constexpr std::uint32_t kMaxFrameBytesPerChannel = 768;
// ADTS frame lengths are 13-bit fields.
constexpr std::size_t kMaxAdtsFrameBytes = 8191;
// More than an encoder at its end holds (its look-ahead and the queue behind it): a bound, not a count.
constexpr int kMaxPacketsAtClose = 64;

// The ADTS sampling-frequency index of a rate; -1 for a rate ADTS cannot name.
int samplingIndex(std::uint32_t rate) {
    static constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < static_cast<int>(std::size(kRates)); ++i)
        if (kRates[i] == rate) return i;
    return -1;
}

// The 7-byte header without CRC: sync word, MPEG-4, layer 0, no CRC; low complexity profile, the rate's
// index, the channel configuration, the frame's length with its header, buffer fullness 0x7FF (variable
// rate) and one raw data block.
void writeAdtsHeader(std::uint8_t* out, int rateIndex, std::uint32_t channels, std::size_t frameBytes) {
    constexpr unsigned kLowComplexity = 1; // audio object type 2, minus 1
    const auto length = static_cast<unsigned>(frameBytes);
    out[0] = 0xFF;
    out[1] = 0xF1;
    out[2] = static_cast<std::uint8_t>((kLowComplexity << 6) | (unsigned(rateIndex) << 2) | ((channels >> 2) & 1));
    out[3] = static_cast<std::uint8_t>(((channels & 3) << 6) | (length >> 11));
    out[4] = static_cast<std::uint8_t>((length >> 3) & 0xFF);
    out[5] = static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F);
    out[6] = 0xFC;
}

} // namespace

std::string aacStatusText(AacStatus status) {
    switch (status) {
    case kAacOk: return "success";
    case kAacNoMoreTypes: return "no such output type";
    case kAacInvalidMediaType: return "the encoder cannot take this format";
    case kAacTypeNotSet: return "the input or output format is not set";
    case kAacNeedMoreInput: return "no frame is ready yet";
    case kAacNotAccepting: return "the encoder takes no input until its frames are read";
    case kAacBufferTooSmall: return "the frame does not fit the buffer";
    case kAacInvalidArgument: return "an invalid argument";
    default: break;
    }
    char words[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(status, words, sizeof words) == 0 && words[0] != '\0') return words;
    return "FFmpeg error " + std::to_string(status);
}

std::unique_ptr<AacTransform> AacTransform::create(AacTypeCatalogue catalogue) {
    auto transform = std::make_unique<AacTransform>(std::move(catalogue));
    if (!transform->hasEncoder()) return nullptr;
    return transform;
}

AacTransform::AacTransform(AacTypeCatalogue catalogue)
    // FFmpeg's messages go to the service's log, never to the standard error, from the first call on.
    : codec_((captureCodecLog(), avcodec_find_encoder_by_name("aac"))), catalogue_(std::move(catalogue)) {}

AacTransform::~AacTransform() {
    close();
}

AacStatus AacTransform::getOutputAvailableType(std::size_t index, AacMediaType& type) const {
    const std::size_t perChannelCount = catalogue_.bitratesKbps.size();
    const std::size_t perRate = 2 * perChannelCount;
    if (perChannelCount == 0 || index >= catalogue_.sampleRates.size() * perRate) return kAacNoMoreTypes;
    const std::size_t rate = index / perRate, channelsIndex = (index % perRate) / perChannelCount,
                      bitrate = index % perChannelCount;
    type = AacMediaType{};
    type.subtype = AacSubtype::Aac;
    type.channels = static_cast<std::uint32_t>(channelsIndex + 1);
    type.samplesPerSecond = static_cast<std::uint32_t>(catalogue_.sampleRates[rate]);
    type.avgBytesPerSecond = static_cast<std::uint32_t>(catalogue_.bitratesKbps[bitrate]) * 125u;
    type.bitsPerSample = 16;
    return kAacOk;
}

bool AacTransform::acceptsOutput(const AacMediaType& type) const {
    if (type.subtype != AacSubtype::Aac || type.aacPayloadType != 1 || type.bitsPerSample != 16) return false;
    if (type.channels != 1 && type.channels != 2) return false;
    if (std::find(catalogue_.sampleRates.begin(), catalogue_.sampleRates.end(),
                  static_cast<std::int32_t>(type.samplesPerSecond)) == catalogue_.sampleRates.end())
        return false;
    if (samplingIndex(type.samplesPerSecond) < 0 || type.avgBytesPerSecond == 0) return false;
    // 6144 bits per channel and 1024-frame frame, in bits per second, in 64 bits so nothing wraps.
    const std::uint64_t carried = 6144ull * type.channels * type.samplesPerSecond / kFrameFrames;
    return std::uint64_t(type.avgBytesPerSecond) * 8u <= carried;
}

AacStatus AacTransform::setOutputType(const AacMediaType& type) {
    if (context_) return kAacNotAccepting; // not while streaming
    if (!acceptsOutput(type)) return kAacInvalidMediaType;
    output_ = type;
    outputSet_ = true;
    inputSet_ = false; // an input type belongs to the output type it was set against
    return kAacOk;
}

AacStatus AacTransform::setInputType(const AacMediaType& type) {
    if (context_) return kAacNotAccepting;
    if (!outputSet_) return kAacTypeNotSet;
    if (type.subtype != AacSubtype::Pcm || type.bitsPerSample != 16 || type.channels != output_.channels ||
        type.samplesPerSecond != output_.samplesPerSecond ||
        (type.blockAlignment != 0 && type.blockAlignment != type.channels * 2))
        return kAacInvalidMediaType;
    inputSet_ = true;
    return kAacOk;
}

AacStatus AacTransform::getOutputStreamInfo(std::uint32_t& minimumBufferBytes) const {
    if (!outputSet_) return kAacTypeNotSet;
    minimumBufferBytes = static_cast<std::uint32_t>(kAdtsHeaderBytes) + kMaxFrameBytesPerChannel * output_.channels;
    return kAacOk;
}

AacStatus AacTransform::open() {
    if (context_) return kAacOk;
    if (!codec_) return AVERROR_ENCODER_NOT_FOUND;
    if (!outputSet_ || !inputSet_) return kAacTypeNotSet;
    context_ = avcodec_alloc_context3(codec_);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !frame_ || !packet_) {
        close();
        return AVERROR(ENOMEM);
    }
    const int rate = static_cast<int>(output_.samplesPerSecond);
    const int channels = static_cast<int>(output_.channels);
    context_->sample_rate = rate;
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&context_->ch_layout, channels);
    context_->bit_rate = static_cast<std::int64_t>(output_.avgBytesPerSecond) * 8;
    context_->profile = FF_PROFILE_AAC_LOW;
    context_->time_base = AVRational{1, rate};
    context_->thread_count = 1;
    int result = avcodec_open2(context_, codec_, nullptr);
    if (result >= 0) {
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = rate;
        frame_->nb_samples = kFrameFrames;
        result = av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
        if (result >= 0) result = av_frame_get_buffer(frame_, 0);
    }
    if (result < 0) {
        close();
        return result;
    }
    packetPending_ = draining_ = drained_ = false;
    return kAacOk;
}

void AacTransform::close() noexcept {
    if (context_ && packet_) {
        // Read to its end first: an encoder freed with frames still queued says so on FFmpeg's log at every
        // connection a stream gives up, and those frames belong to a stream that is over anyway.
        int flushed = avcodec_send_frame(context_, nullptr);
        for (int packets = 0; packets < kMaxPacketsAtClose; ++packets) {
            const int got = avcodec_receive_packet(context_, packet_);
            if (got == AVERROR(EAGAIN) && flushed == AVERROR(EAGAIN)) {
                // A frame waited to be read when the end was sent: read, so the end goes in now.
                flushed = avcodec_send_frame(context_, nullptr);
                continue;
            }
            if (got < 0) break;
            av_packet_unref(packet_);
        }
    }
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    packetPending_ = draining_ = drained_ = false;
}

AacStatus AacTransform::processMessage(Message message) {
    switch (message) {
    case Message::BeginStreaming:
    case Message::StartOfStream:
        return open();
    case Message::EndOfStream:
    case Message::Drain:
        if (!context_ || draining_) return kAacOk;
        draining_ = true;
        {
            const int result = avcodec_send_frame(context_, nullptr);
            // EAGAIN: a frame waits to be read; the empty frame is sent once it has been.
            if (result == AVERROR(EAGAIN)) return kAacOk;
            return result < 0 && result != AVERROR_EOF ? result : kAacOk;
        }
    }
    return kAacInvalidArgument;
}

AacStatus AacTransform::processInput(const AacSample& sample) {
    const std::size_t blockBytes = std::size_t(output_.channels) * 2;
    if (!outputSet_ || !inputSet_) return kAacTypeNotSet;
    if (sample.buffer.length == 0 || sample.buffer.length % blockBytes != 0 ||
        sample.buffer.length > sample.buffer.bytes.size() || sample.buffer.length / blockBytes > kFrameFrames)
        return kAacInvalidArgument;
    if (drained_) close(); // a stream after a completed drain starts afresh
    if (draining_ || packetPending_) return kAacNotAccepting;
    if (const AacStatus opened = open(); opened != kAacOk) return opened;

    int result = av_frame_make_writable(frame_);
    if (result < 0) return result;
    const auto frames = static_cast<int>(sample.buffer.length / blockBytes);
    const auto channels = static_cast<int>(output_.channels);
    // The last frame of a stream may be shorter; FFmpeg pads it.
    frame_->nb_samples = frames;
    const auto* pcm = reinterpret_cast<const std::int16_t*>(sample.buffer.bytes.data());
    for (int ch = 0; ch < channels; ++ch) {
        auto* planar = reinterpret_cast<float*>(frame_->extended_data[ch]);
        for (int f = 0; f < frames; ++f) planar[f] = float(pcm[f * channels + ch]) * (1.0f / 32768.0f);
    }
    // 100-ns units to frames, the encoder's time base (in 128 bits: a long stream's times would overflow).
    frame_->pts = av_rescale_rnd(sample.time, context_->sample_rate, 10000000, AV_ROUND_DOWN);
    result = avcodec_send_frame(context_, frame_);
    frame_->nb_samples = kFrameFrames;
    if (result == AVERROR(EAGAIN)) return kAacNotAccepting;
    return result < 0 ? result : kAacOk;
}

AacStatus AacTransform::takePacket() {
    if (packetPending_) return kAacOk;
    if (!context_ || drained_) return kAacNeedMoreInput;
    const int result = avcodec_receive_packet(context_, packet_);
    if (result == AVERROR(EAGAIN)) return kAacNeedMoreInput;
    if (result == AVERROR_EOF) {
        drained_ = true;
        return kAacNeedMoreInput;
    }
    if (result < 0) return result;
    packetPending_ = true;
    return kAacOk;
}

AacStatus AacTransform::processOutput(AacMediaBuffer& buffer) {
    buffer.length = 0;
    if (!outputSet_ || !inputSet_) return kAacTypeNotSet;
    if (draining_ && !drained_ && context_ && !packetPending_) {
        // The empty frame may have been refused while a frame waited; it goes out now that one is read.
        const int sent = avcodec_send_frame(context_, nullptr);
        if (sent < 0 && sent != AVERROR_EOF && sent != AVERROR(EAGAIN)) return sent;
    }
    if (const AacStatus taken = takePacket(); taken != kAacOk) return taken;
    const std::size_t frameBytes = kAdtsHeaderBytes + static_cast<std::size_t>(packet_->size);
    if (frameBytes > kMaxAdtsFrameBytes) {
        // ADTS cannot carry it; it is dropped so that the stream goes on.
        packetPending_ = false;
        av_packet_unref(packet_);
        return kAacInvalidArgument;
    }
    if (buffer.bytes.size() < frameBytes) return kAacBufferTooSmall;
    writeAdtsHeader(buffer.bytes.data(), samplingIndex(output_.samplesPerSecond), output_.channels, frameBytes);
    std::memcpy(buffer.bytes.data() + kAdtsHeaderBytes, packet_->data, static_cast<std::size_t>(packet_->size));
    buffer.length = frameBytes;
    packetPending_ = false;
    av_packet_unref(packet_);
    return kAacOk;
}

} // namespace vantorel::platform
