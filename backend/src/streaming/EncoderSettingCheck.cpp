#include "streaming/EncoderSettingCheck.h"

#include "streaming/encoders/AacEncoder.h"

namespace vantorel {

StreamFailure aacBitrateRefused(const StreamConfig& config) {
    const std::int32_t channels = config.channels > 1 ? 2 : 1;
    const std::int32_t rate = config.sample_rate > 0 ? config.sample_rate : 48000;
    return {"aac_bitrate_refused", FailureArgs()
                                       .set("bitrate", config.bitrate)
                                       .set("channels", channels)
                                       .set("rate", rate)
                                       .set("bitrates", aacBitrates(rate, channels))};
}

EncoderSettingRefusal encoderSettingRefusal(const StreamConfig& config) {
    EncoderSettingRefusal refusal;
    refusal.text = checkSampleRate(config.codec, config.sample_rate);
    if (refusal.refused()) {
        refusal.failure = {"sample_rate_unsupported", FailureArgs()
                                                          .set("codec", codecText(config.codec))
                                                          .set("rate", config.sample_rate)
                                                          .set("rates", codecSampleRates(config.codec))};
        return refusal;
    }
    if (config.codec != StreamCodec::Aac) return refusal;
    // The encoder's own answer: which type it picks for a bitrate and whether it takes it is its business.
    AacEncoder trial;
    if (trial.init(config.sample_rate, config.channels, config.bitrate, config.sample_rate)) return refusal;
    refusal.text = aacLastErrorText();
    if (!refusal.refused()) return refusal; // failed for another reason than the settings: the worker says so
    refusal.failure = aacBitrateRefused(config);
    return refusal;
}

} // namespace vantorel
