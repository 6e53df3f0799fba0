#include "streaming/encoders/AudioEncoder.h"

#include "streaming/StreamConfig.h"
#include "streaming/encoders/Mp3Encoder.h"

namespace vantorel {

std::unique_ptr<AudioEncoder> createEncoder(std::int32_t codec) {
    switch (static_cast<StreamCodec>(codec)) {
    case StreamCodec::OggVorbis:
    case StreamCodec::Opus:
    case StreamCodec::Aac:
        return nullptr;
    case StreamCodec::Mp3:
        break;
    }
    return std::make_unique<Mp3Encoder>();
}

} // namespace vantorel
