#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantorel {

// What a stream output turns its programme into before its protocol client sends it. The stream worker
// that creates an encoder owns it and is the only thread that calls it.
class AudioEncoder {
public:
    virtual ~AudioEncoder() = default;

    // Prepares to encode at sampleRate Hz with `channels` channels (below 2: mono, else stereo) and
    // bitrateKbps, discarding the state of any earlier init. inputSampleRate is the rate the samples come
    // at; only an encoder that converts the rate itself uses it, the others are fed audio already at
    // sampleRate. True when the encoder is ready; false leaves it uninitialised.
    virtual bool init(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrateKbps,
                      std::int32_t inputSampleRate) = 0;

    // Encodes `frames` interleaved frames (as many values per frame as init settled channels, nominally
    // -1..1) and returns the bytes produced, possibly none. Null samples, no frames or an encoder that is
    // not initialised give nothing and change nothing.
    virtual std::vector<std::uint8_t> encode(const float* samples, std::int32_t frames) = 0;

    // The bytes that end the stream; nothing when not initialised. The encoder stays initialised.
    virtual std::vector<std::uint8_t> flush() = 0;

    // The stream's content type.
    virtual std::string mimeType() const = 0;
};

// The encoder for a stream's codec code (the stream configuration's): 1 Ogg Vorbis, 2 Opus, 3 AAC, and the
// MP3 encoder for 0 and for every code that names no other encoder. The encoder comes uninitialised, with 2
// channels.
std::unique_ptr<AudioEncoder> createEncoder(std::int32_t codec);

} // namespace vantorel
