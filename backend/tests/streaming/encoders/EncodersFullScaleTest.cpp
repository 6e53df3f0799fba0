// Every stream encoder takes samples beyond full scale as full scale, and a NaN as silence: a +12 dBFS tone
// with a few NaN samples in it decodes (ffmpeg, float output, which keeps whatever level the stream
// carries) as the same tone clipped at full scale does, never at the four times full scale it came in at.
#include "streaming/encoders/AudioEncoder.h"

#include "support/EncodedAudio.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {
namespace encoders_full_scale_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

double largestMagnitude(const std::vector<float>& signal) {
    double largest = 0.0;
    for (const float x : signal) largest = std::max(largest, std::fabs(double(x)));
    return largest;
}

double rmsDb(const std::vector<float>& signal) {
    double sum = 0.0;
    for (const float x : signal) sum += double(x) * x;
    return 10.0 * std::log10(sum / double(std::max<std::size_t>(signal.size(), 1)) + 1e-30);
}

} // namespace

TEST(EncodersFullScale, EveryCodecTakesSamplesBeyondFullScaleAsFullScaleAndNaNAsSilence) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    struct Codec {
        std::int32_t code;
        const char* name;
        const char* extension;
    };
    const Codec codecs[] = {{0, "mp3", "mp3"}, {1, "ogg_vorbis", "ogg"}, {2, "opus", "opus"}, {3, "aac", "aac"}};

    // Two seconds of 997 Hz at +12 dBFS, with a NaN every 1000 samples.
    std::vector<float> hot = sine(997.0, 4.0, kRate, 2 * kRate, kChannels);
    for (std::size_t i = 0; i < hot.size(); i += 1000) hot[i] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> clipped(hot.size());
    for (std::size_t i = 0; i < hot.size(); ++i)
        clipped[i] = std::isnan(hot[i]) ? 0.0f : std::clamp(hot[i], -1.0f, 1.0f);

    for (const Codec& codec : codecs) {
        SCOPED_TRACE(codec.name);
        TemporaryFolder folder;
        std::vector<float> decoded[2];
        const std::vector<float>* inputs[2] = {&hot, &clipped};
        for (int k = 0; k < 2; ++k) {
            std::unique_ptr<AudioEncoder> encoder = createEncoder(codec.code);
            ASSERT_NE(encoder, nullptr);
            ASSERT_TRUE(encoder->init(kRate, kChannels, 128, kRate));
            const std::string file = folder.file("tone" + std::to_string(k) + "." + codec.extension);
            writeBytes(file, encodeAll(*encoder, *inputs[k], kChannels));
            decoded[k] = decodeWithFfmpeg(file, folder.file("decoded" + std::to_string(k) + ".f32"));
            ASSERT_GT(decoded[k].size(), hot.size() / 2);
        }
        // A clipped tone is nearly a square wave: its decode rings past full scale (the codec drops the
        // highest harmonics; the AAC coder's gaps at the NaN samples ring most), the same whether the encoder
        // or the test clipped it, and far below the 4.0 the samples came in at.
        const double peakHot = largestMagnitude(decoded[0]);
        const double peakClipped = largestMagnitude(decoded[1]);
        EXPECT_NEAR(peakHot, peakClipped, 0.05 * peakClipped);
        EXPECT_LT(peakHot, 2.5);
        EXPECT_NEAR(rmsDb(decoded[0]), rmsDb(decoded[1]), 0.2);
        EXPECT_GT(rmsDb(decoded[0]), -3.0) << "the tone is there";
    }
}

} // namespace encoders_full_scale_test
} // namespace
