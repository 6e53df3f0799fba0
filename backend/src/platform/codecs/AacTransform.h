#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vantorel::platform {

// Results of the AAC transform's operations: 0 for success, FFmpeg's own negative codes passed through as
// they come, and the transform's own codes below (outside every range FFmpeg uses). Callers log them as
// unsigned 32-bit hexadecimal numbers.
using AacStatus = std::int32_t;
constexpr AacStatus kAacOk = 0;
constexpr AacStatus kAacNoMoreTypes = static_cast<AacStatus>(0xC00D36B9u);    // index past the offered types
constexpr AacStatus kAacInvalidMediaType = static_cast<AacStatus>(0xC00D36B4u); // a type the encoder cannot take
constexpr AacStatus kAacTypeNotSet = static_cast<AacStatus>(0xC00D6D60u);     // input or output type missing
constexpr AacStatus kAacNeedMoreInput = static_cast<AacStatus>(0xC00D6D72u);  // no frame ready yet
constexpr AacStatus kAacNotAccepting = static_cast<AacStatus>(0xC00D36B5u);   // read the output first
constexpr AacStatus kAacBufferTooSmall = static_cast<AacStatus>(0xC00D36B1u); // the frame stays for a bigger one
constexpr AacStatus kAacInvalidArgument = static_cast<AacStatus>(0x80070057u);

// A status in words for a log line or a status text: the transform's own codes say what they mean here,
// FFmpeg's come in FFmpeg's words; never a bare number.
std::string aacStatusText(AacStatus status);

enum class AacSubtype : std::uint8_t { None, Aac, Pcm };

// A media type as the transform offers and takes it; a field that was never set is 0.
struct AacMediaType {
    AacSubtype subtype = AacSubtype::None;
    std::uint32_t channels = 0;
    std::uint32_t samplesPerSecond = 0;
    std::uint32_t avgBytesPerSecond = 0;
    std::uint32_t bitsPerSample = 0;
    std::uint32_t blockAlignment = 0;
    std::uint32_t aacPayloadType = 0; // 1: each frame with its own ADTS header, the only payload made here
};

// Memory for samples and frames: `bytes` is allocated once at its maximum length, `length` says how much of
// it is valid. Reused call after call, so encoding allocates nothing per block.
struct AacMediaBuffer {
    explicit AacMediaBuffer(std::size_t maxLength = 0) : bytes(maxLength) {}
    std::vector<std::uint8_t> bytes;
    std::size_t length = 0;
};

// One block of input: interleaved 16-bit PCM with its presentation time and duration in 100-ns units.
struct AacSample {
    std::int64_t time = 0;
    std::int64_t duration = 0;
    AacMediaBuffer buffer;
};

// What the transform offers and takes: AAC at these rates, mono and stereo, at these bitrates (kbps).
struct AacTypeCatalogue {
    std::vector<std::int32_t> sampleRates;
    std::vector<std::int32_t> bitratesKbps;
};

// An AAC encoder transform on FFmpeg's native AAC encoder (low complexity, 1024-frame frames), offering the
// operations of a media transform: enumerate and set the output type, set the input type, stream messages,
// samples in, ADTS frames out. One transform serves one stream and one thread.
//
// The operations are virtual so that a test can stand between the encoder and the real transform.
class AacTransform {
public:
    enum class Message { BeginStreaming, StartOfStream, EndOfStream, Drain };

    // A transform, or none when FFmpeg has no AAC encoder.
    static std::unique_ptr<AacTransform> create(AacTypeCatalogue catalogue);

    // FFmpeg needs no per-thread or per-process start: these steps of the transform's users always succeed.
    static AacStatus enterThread() noexcept { return kAacOk; }
    static void leaveThread() noexcept {}
    static AacStatus startup() noexcept { return kAacOk; }
    static void shutdown() noexcept {}

    // On the machine's FFmpeg encoder; hasEncoder is false when there is none (create gives none then).
    explicit AacTransform(AacTypeCatalogue catalogue);
    virtual ~AacTransform();
    AacTransform(const AacTransform&) = delete;
    AacTransform& operator=(const AacTransform&) = delete;

    // The index-th offered output type: for each catalogue rate, mono then stereo, one AAC type per
    // catalogue bitrate (bytes per second, ascending); kAacNoMoreTypes past the end.
    bool hasEncoder() const noexcept { return codec_ != nullptr; }

    virtual AacStatus getOutputAvailableType(std::size_t index, AacMediaType& type) const;
    // Taken only for ADTS AAC at a catalogue rate, 1 or 2 channels, 16 bits and a bitrate the encoder can
    // carry (at most 6144 bits per channel per 1024-frame frame): FFmpeg would clamp a higher one and
    // say so only in its own log, so it is refused here. Whatever was refused, kAacInvalidMediaType.
    virtual AacStatus setOutputType(const AacMediaType& type);
    // 16-bit PCM at the output type's rate and channels, after the output type.
    virtual AacStatus setInputType(const AacMediaType& type);
    // The least output buffer one frame needs: 7 header bytes and 768 bytes per channel.
    virtual AacStatus getOutputStreamInfo(std::uint32_t& minimumBufferBytes) const;
    // BeginStreaming and StartOfStream open the encoder; EndOfStream and Drain end the stream, after which
    // processOutput hands out the remaining frames. Input after a completed drain starts a new stream.
    virtual AacStatus processMessage(Message message);
    // One block of at most 1024 frames (a whole number of frames). kAacNotAccepting while a frame waits to
    // be read or a drain is not read to its end.
    virtual AacStatus processInput(const AacSample& sample);
    // One frame with its ADTS header into `buffer`, or kAacNeedMoreInput.
    virtual AacStatus processOutput(AacMediaBuffer& buffer);

private:
    AacStatus open();
    void close() noexcept;
    bool acceptsOutput(const AacMediaType& type) const;
    AacStatus takePacket();

    const AVCodec* codec_;
    AacTypeCatalogue catalogue_;
    bool outputSet_ = false;
    bool inputSet_ = false;
    AacMediaType output_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool packetPending_ = false; // packet_ holds a frame not yet handed out
    bool draining_ = false;      // the final empty frame was sent
    bool drained_ = false;       // ... and every frame after it was handed out
};

} // namespace vantorel::platform
