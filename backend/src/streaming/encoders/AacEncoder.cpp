/*
 * Encodes interleaved float audio to AAC through the platform transform, in blocks of 1024 frames
 * of 16-bit PCM. init() picks the output type nearest the requested bitrate, sets the PCM input
 * type and sizes the buffers. encode() converts and queues samples, then alternates between
 * draining output and offering whole blocks; flush() pads a partial block with silence and drains
 * what the transform still holds. A refused output type leaves its reason in a per-thread text
 * that aacLastErrorText() returns, built from the bitrate cache's accepted list. Thread entry and
 * platform startup are tried in the constructor, retried in init() and undone in the destructor.
 */
#include "streaming/encoders/AacEncoder.h"

#include "streaming/encoders/FullScale.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cstring>

namespace vantorel {

using platform::AacMediaType;
using platform::AacStatus;
using platform::AacSubtype;
using platform::AacTransform;
using platform::kAacNotAccepting;
using platform::kAacOk;

namespace {

// Frames per block offered to the transform; the input buffer, the sample's duration and the queue
// reservation are all sized from it.
constexpr std::int32_t kBlockFrames = 1024;
constexpr std::int32_t kMinOutputBufferBytes = 4096;

// Per thread, so an init on one thread cannot overwrite the refusal another thread is about to
// read; every init clears it first.
thread_local std::string aacLastError;

Poco::Logger& logger() {
    return Poco::Logger::get(AacEncoder::kLoggerName);
}

// "64", "64 and 96", "64, 96 and 128".
std::string joinKbps(const std::vector<std::int32_t>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += i + 1 == values.size() ? " and " : ", ";
        text += std::to_string(values[i]);
    }
    return text;
}

// Limited to full scale and scaled by 32767 toward zero, so both signs reach the same full scale.
std::int16_t toPcm16(float value) {
    // A full-scale -1.0 becomes -32767, never -32768, and 0.5 becomes 16383 because the cast
    // truncates 16383.5.
    return static_cast<std::int16_t>(limitToFullScale(value) * 32767.0f);
}

} // namespace

std::string aacRefusalText(std::int32_t bitrateKbps, std::int32_t channels, std::int32_t sampleRate,
                           const std::vector<std::int32_t>& accepted) {
    std::string text = "the AAC encoder will not stream " + std::to_string(bitrateKbps) + " kbps " +
                       (channels < 2 ? "mono" : "stereo") + " at " + std::to_string(sampleRate) + " Hz";
    // The accepted list is added only when the probe found some; an empty list leaves just the
    // refusal.
    if (!accepted.empty()) text += "; it takes " + joinKbps(accepted) + " kbps here";
    return text;
}

std::string aacLastErrorText() {
    return aacLastError;
}

std::vector<std::int32_t> aacBitrates(std::int32_t sampleRate, std::int32_t channels) {
    return AacBitrateCache::processCache().bitrates(sampleRate, channels);
}

AacEncoder::AacEncoder(AacBitrateCache& bitrateCache) : bitrateCache_(bitrateCache) {
    // Either step may fail here; init() retries whichever did not succeed, and the destructor
    // undoes only the ones that did.
    threadEntered_ = AacTransform::enterThread() == kAacOk;
    platformStarted_ = AacTransform::startup() == kAacOk;
}

AacEncoder::~AacEncoder() {
    reset();
    if (platformStarted_) AacTransform::shutdown();
    if (threadEntered_) AacTransform::leaveThread();
}

void AacEncoder::reset() noexcept {
    if (transform_) {
        // Output is not collected: whatever was pending belongs to the stream being given up.
        transform_->processMessage(AacTransform::Message::EndOfStream);
        transform_->processMessage(AacTransform::Message::Drain);
        transform_.reset();
    }
    initialised_ = false;
    pcm_.clear();
}

bool AacEncoder::init(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrateKbps, std::int32_t) {
    // Any earlier transform and queued PCM are given up, so init can be called again to
    // reconfigure the encoder.
    reset();
    aacLastError.clear();
    channels_ = channels < 2 ? 1 : 2;
    // A rate or bitrate of zero or below falls back to 48000 Hz or 128 kbps; the fourth argument
    // is ignored.
    sampleRate_ = sampleRate > 0 ? sampleRate : 48000;
    bitrateKbps_ = bitrateKbps > 0 ? bitrateKbps : 128;

    if (!threadEntered_) threadEntered_ = AacTransform::enterThread() == kAacOk;
    if (!platformStarted_) {
        // Without startup there is no transform to make, so init fails and initialised_ stays
        // false.
        if (AacTransform::startup() != kAacOk) return false;
        platformStarted_ = true;
    }

    transform_ = bitrateCache_.transforms() ? bitrateCache_.transforms()() : nullptr;
    if (!transform_) {
        logger().error("Failed to create AAC Encoder transform");
        return false;
    }
    if (!setOutputType()) return false;

    AacMediaType input;
    input.subtype = AacSubtype::Pcm;
    input.bitsPerSample = 16;
    input.samplesPerSecond = static_cast<std::uint32_t>(sampleRate_);
    input.channels = static_cast<std::uint32_t>(channels_);
    // The input is interleaved 16-bit PCM: stereo at 44100 Hz has a block alignment of 4 bytes and
    // 176400 bytes per second.
    input.blockAlignment = static_cast<std::uint32_t>(channels_) * 2;
    input.avgBytesPerSecond = static_cast<std::uint32_t>(sampleRate_) * static_cast<std::uint32_t>(channels_) * 2;
    if (const AacStatus status = transform_->setInputType(input); status != kAacOk) {
        logger().error("Failed to set AAC input media type: " + platform::aacStatusText(status));
        transform_.reset();
        return false;
    }

    std::uint32_t minimumBufferBytes = 0;
    outputBufferSize_ = transform_->getOutputStreamInfo(minimumBufferBytes) == kAacOk &&
                                minimumBufferBytes >= static_cast<std::uint32_t>(kMinOutputBufferBytes)
                            ? static_cast<std::int32_t>(minimumBufferBytes)
                            : kMinOutputBufferBytes;
    // These messages are sent only once both types are set; reset() ends the stream with
    // EndOfStream and Drain.
    transform_->processMessage(AacTransform::Message::BeginStreaming);
    transform_->processMessage(AacTransform::Message::StartOfStream);

    // Sized once here, so that encoding allocates nothing for the transform.
    const std::size_t blockSamples = static_cast<std::size_t>(channels_) * kBlockFrames;
    sample_.buffer = platform::AacMediaBuffer(blockSamples * sizeof(std::int16_t));
    outputBuffer_ = platform::AacMediaBuffer(static_cast<std::size_t>(outputBufferSize_));
    pcm_.reserve(2 * blockSamples);
    sampleTime_ = 0;
    initialised_ = true;
    return true;
}

bool AacEncoder::setOutputType() {
    // Bitrate in bytes per second, as the types carry it.
    const std::int64_t target = static_cast<std::int64_t>(bitrateKbps_) * 125;
    AacMediaType chosen;
    bool kept = false;
    std::int64_t nearest = 1000000;
    AacMediaType offered;
    for (std::size_t i = 0; transform_->getOutputAvailableType(i, offered) == kAacOk; ++i) {
        if (offered.subtype != AacSubtype::Aac) continue;
        if (offered.channels != static_cast<std::uint32_t>(channels_) ||
            offered.samplesPerSecond != static_cast<std::uint32_t>(sampleRate_))
            continue;
        const std::int64_t distance = std::llabs(static_cast<std::int64_t>(offered.avgBytesPerSecond) - target);
        // Strictly nearer only: of equally near types the first offered stays.
        if (distance < nearest) {
            nearest = distance;
            chosen = offered;
            kept = true;
        }
    }
    // No offered type matched the rate and channels, so the type is built by hand with the target
    // byte rate and the transform decides whether to take it.
    if (!kept) {
        chosen = AacMediaType{};
        chosen.subtype = AacSubtype::Aac;
        chosen.bitsPerSample = 16;
        chosen.samplesPerSecond = static_cast<std::uint32_t>(sampleRate_);
        chosen.channels = static_cast<std::uint32_t>(channels_);
        chosen.avgBytesPerSecond = static_cast<std::uint32_t>(target);
    }
    chosen.aacPayloadType = 1;
    const AacStatus status = transform_->setOutputType(chosen);
    if (status == kAacOk) return true;

    // Not logged here: the stream that asked writes the refusal in its own folded lines, which a refusal
    // met at every retry would otherwise flood.
    aacLastError = aacRefusalText(bitrateKbps_, channels_, sampleRate_, bitrateCache_.bitrates(sampleRate_, channels_));
    transform_.reset();
    return false;
}

void AacEncoder::fillSample(const std::int16_t* pcm) {
    const std::size_t bytes = static_cast<std::size_t>(channels_) * kBlockFrames * sizeof(std::int16_t);
    std::memcpy(sample_.buffer.bytes.data(), pcm, bytes);
    sample_.buffer.length = bytes;
    sample_.time = sampleTime_;
    // 1024 frames in 100-ns units, rounded down.
    sample_.duration = 10240000000LL / sampleRate_;
}

std::vector<std::uint8_t> AacEncoder::encode(const float* samples, std::int32_t frames) {
    std::vector<std::uint8_t> output;
    if (!initialised_ || !samples || frames <= 0) return output;
    const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_);
    const std::size_t queued = pcm_.size();
    pcm_.resize(queued + count);
    std::int16_t* into = pcm_.data() + queued;
    for (std::size_t i = 0; i < count; ++i) into[i] = toPcm16(samples[i]);

    const std::size_t blockSamples = static_cast<std::size_t>(channels_) * kBlockFrames;
    while (pcm_.size() >= blockSamples) {
        // Output is collected before each offer as well as after it, so a transform holding
        // encoded frames gives them up before it has to take more input.
        drain(output);
        if (!offerBlock(output)) break; // the block stays queued for the next call
        // Only an accepted block leaves the front of the queue; fewer samples than a block wait
        // for more input or for flush().
        pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(blockSamples));
        drain(output);
    }
    return output;
}

bool AacEncoder::offerBlock(std::vector<std::uint8_t>& output) {
    fillSample(pcm_.data());
    AacStatus status = transform_->processInput(sample_);
    if (status == kAacNotAccepting) {
        // The transform wants its frames read first.
        drain(output);
        status = transform_->processInput(sample_);
    }
    if (status != kAacOk) {
        // Once per encoder: a block refused stays queued and is offered again at every call.
        if (!inputRefusalLogged_) logger().warning("the AAC encoder refused a block of audio: " + platform::aacStatusText(status));
        inputRefusalLogged_ = true;
        return false;
    }
    // The time advances only for accepted blocks, so a block offered again keeps its timestamp.
    sampleTime_ += sample_.duration;
    return true;
}

void AacEncoder::drain(std::vector<std::uint8_t>& output) {
    for (;;) {
        // Any status but OK ends the loop; each OK appends the buffer's valid length of bytes.
        if (transform_->processOutput(outputBuffer_) != kAacOk) return;
        output.insert(output.end(), outputBuffer_.bytes.begin(),
                      outputBuffer_.bytes.begin() + static_cast<std::ptrdiff_t>(outputBuffer_.length));
    }
}

std::vector<std::uint8_t> AacEncoder::flush() {
    std::vector<std::uint8_t> output;
    if (!initialised_) return output;
    if (!pcm_.empty()) {
        // The partial block is padded with zeros, which is silence, up to a full 1024 frames.
        pcm_.resize(static_cast<std::size_t>(channels_) * kBlockFrames, 0);
        fillSample(pcm_.data());
        (void)transform_->processInput(sample_);
        sampleTime_ += sample_.duration;
        pcm_.clear();
    }
    if (transform_) {
        // Drain is sent before collecting, so the frames the transform still holds come back with
        // this call.
        transform_->processMessage(AacTransform::Message::Drain);
        drain(output);
    }
    return output;
}

} // namespace vantorel
