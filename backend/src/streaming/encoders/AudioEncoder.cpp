/*
 * Maps a stream's codec code to a newly made, uninitialised encoder, with MP3 as the fallback.
 */
#include "streaming/encoders/AudioEncoder.h"

#include "streaming/StreamConfig.h"
#include "streaming/encoders/AacEncoder.h"
#include "streaming/encoders/Mp3Encoder.h"
#include "streaming/encoders/OpusEncoderWrapper.h"
#include "streaming/encoders/VorbisEncoder.h"

namespace vantorel {

std::unique_ptr<AudioEncoder> createEncoder(std::int32_t codec) {
    switch (static_cast<StreamCodec>(codec)) {
    case StreamCodec::OggVorbis:
        return std::make_unique<VorbisEncoder>();
    case StreamCodec::Opus:
        return std::make_unique<OpusEncoderWrapper>();
    case StreamCodec::Aac:
        return std::make_unique<AacEncoder>();
    // Breaks out to the MP3 return below; any code that matches no case also falls through the
    // switch to it.
    case StreamCodec::Mp3:
        break;
    }
    return std::make_unique<Mp3Encoder>();
}

} // namespace vantorel
