#pragma once

#include "streaming/StreamConfig.h"
#include "streaming/StreamFailure.h"

#include <string>

namespace vantorel {

// Settings of an output that its encoder refuses whatever the server: a sample rate the codec cannot encode
// at, or an AAC bitrate the AAC encoder will not stream at the output's rate and channel count. Known
// before the output connects, so that a change asking for them is refused when it is made, and an output
// restored with them says why it does not start.
struct EncoderSettingRefusal {
    std::string text;      // empty: nothing refused
    StreamFailure failure; // "sample_rate_unsupported" or "aac_bitrate_refused" with their values
    bool refused() const noexcept { return !text.empty(); }
};

// The kind of an AAC refusal of `config`'s bitrate, with the bitrates the encoder takes there.
StreamFailure aacBitrateRefused(const StreamConfig& config);

// Tries the settings on the encoder itself where that is what tells (AAC: an encoder is set up and
// dropped, on the calling thread); safe on any thread.
EncoderSettingRefusal encoderSettingRefusal(const StreamConfig& config);

} // namespace vantorel
