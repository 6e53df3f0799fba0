// The AAC encoder on the machine's FFmpeg, read back by independent tools: the ADTS frames chain from
// header to header, ffprobe identifies the stream, ffmpeg decodes it without complaint, the decoded tone
// keeps its frequency and level, and the byte rate follows the bitrate. A limited programme's true peak
// after encoding is reported beside the fixture's; the encoded bytes are the platform's business, so it
// is not asserted.
#include "streaming/encoders/AacEncoder.h"
#include "streaming/encoders/AudioEncoder.h"

#include "support/EncodedAudio.h"
#include "support/LimitedProgramme.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace {
namespace aac_encoder_real_ffmpeg_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr int kEngineRate = 48000;

struct Case {
    std::int32_t rate, channels, kbps;
    std::string what() const {
        return std::to_string(kbps) + " kbps, " + std::to_string(channels) + " channel(s), " + std::to_string(rate) +
               " Hz";
    }
};
const Case kCases[] = {{48000, 2, 128}, {32000, 1, 64}};

// The number of ADTS frames when every frame starts with the sync word and its length field reaches
// exactly the next one (and the last one the stream's end); 0 after a failure.
std::size_t countChainedFrames(const std::vector<std::uint8_t>& stream) {
    std::size_t at = 0, frames = 0;
    while (at < stream.size()) {
        if (at + 7 > stream.size() || stream[at] != 0xFF || (stream[at + 1] & 0xF6) != 0xF0) {
            ADD_FAILURE() << "frame " << frames << " at byte " << at << " does not start with an ADTS sync word";
            return 0;
        }
        const std::size_t length =
            std::size_t(stream[at + 3] & 3) << 11 | std::size_t(stream[at + 4]) << 3 | stream[at + 5] >> 5;
        if (length < 7) {
            ADD_FAILURE() << "frame " << frames << " claims " << length << " bytes";
            return 0;
        }
        at += length;
        ++frames;
    }
    EXPECT_EQ(at, stream.size()) << "the last frame runs past the stream";
    return frames;
}

} // namespace

TEST(AacEncoderRealFfmpeg, ASteadyToneComesBackAsLowComplexityAacAtItsFrequencyAndLevel) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    VANTOREL_REQUIRE_PEER("ffprobe");
    const double toneHz = 997.0;
    const double amplitude = std::pow(10.0, -6.0 / 20.0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what());
        TemporaryFolder folder;
        const std::string aac = folder.file("tone.aac");
        std::unique_ptr<AudioEncoder> encoder = createEncoder(3);
        ASSERT_TRUE(encoder->init(c.rate, c.channels, c.kbps, kEngineRate)) << aacLastErrorText();
        const auto channels = static_cast<unsigned>(c.channels);
        const std::vector<std::uint8_t> stream =
            encodeAll(*encoder, sine(toneHz, amplitude, c.rate, 3 * std::size_t(c.rate), channels), c.channels);
        // Three seconds of 1024-frame frames, with one frame of priming and the padded last one.
        EXPECT_EQ(countChainedFrames(stream), (3 * std::size_t(c.rate) + 1023) / 1024 + 1);
        writeBytes(aac, stream);

        const PeerResult probe = runPeer("ffprobe", {"-v", "error", "-show_entries",
                                                     "stream=codec_name,profile,sample_rate,channels", "-of",
                                                     "compact=p=0", aac});
        EXPECT_EQ(probe.exitCode, 0) << probe.output;
        EXPECT_EQ(probe.output, "codec_name=aac|profile=LC|sample_rate=" + std::to_string(c.rate) +
                                    "|channels=" + std::to_string(c.channels) + "\n");

        const std::vector<float> decoded = decodeWithFfmpeg(aac, folder.file("tone.f32"));
        const std::size_t decodedFrames = decoded.size() / channels;
        ASSERT_GE(decodedFrames, 3 * std::size_t(c.rate)) << "the decoded stream is too short";
        // The encoder's delay shifts the edges: the middle second is steady.
        const std::size_t first = decodedFrames / 2 - std::size_t(c.rate) / 2;
        const std::size_t second = std::size_t(c.rate);
        for (unsigned ch = 0; ch < channels; ++ch) {
            std::vector<float> middle(decoded.begin() + std::ptrdiff_t(first * channels),
                                      decoded.begin() + std::ptrdiff_t((first + second) * channels));
            const double hz = toneFrequency(decoded, channels, ch, c.rate, first, second);
            const double levelDb = toDb(toneAmplitude(middle, channels, ch, toneHz, c.rate));
            std::cout << c.what() << ", channel " << ch << ": " << hz << " Hz, level " << levelDb
                      << " dBFS (sent -6)\n";
            EXPECT_NEAR(hz, toneHz, 0.5);
            EXPECT_NEAR(levelDb, -6.0, 0.5);
        }
    }
}

TEST(AacEncoderRealFfmpeg, TheByteRateFollowsTheBitrateOverTenSecondsOfPinkNoise) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what());
        std::unique_ptr<AudioEncoder> encoder = createEncoder(3);
        ASSERT_TRUE(encoder->init(c.rate, c.channels, c.kbps, kEngineRate)) << aacLastErrorText();
        const std::size_t frames = 10 * std::size_t(c.rate);
        const std::vector<std::uint8_t> stream =
            encodeAll(*encoder, pinkNoise(0.5, frames, static_cast<unsigned>(c.channels), 11), c.channels);
        const double kbps = double(stream.size()) * 8.0 / 10.0 / 1000.0;
        std::cout << c.what() << ": " << kbps << " kbps over 10 s of pink noise\n";
        EXPECT_NEAR(kbps, c.kbps, 0.1 * c.kbps);
    }
}

TEST(AacEncoderRealFfmpeg, ReportsTheTruePeakOfALimitedProgrammeAfterEncoding) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    struct Fixture {
        const char* name;
        double driveDb; // how far the noise peaks above full scale going into the -1 dBTP limiter
        double expectedLufs;
    };
    const Fixture fixtures[] = {{"moderate", -1.0, -13.0}, {"dense", 2.0, -10.0}};
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::vector<float> limited = limitedPinkNoise(f.driveDb, 10 * 48000);
        TemporaryFolder folder;
        const std::string raw = folder.file("limited.f32");
        writeRawFloat(raw, limited);
        const Loudness fixture = measureLoudness({"-f", "f32le", "-ar", "48000", "-ac", "2", "-i", raw});
        // The fixture is limited at the ceiling (the two meters differ by up to 0.6 dB on true peak) and
        // as loud as its drive makes it.
        EXPECT_LE(fixture.truePeakDbtp, -1.0 + 0.6);
        EXPECT_NEAR(fixture.integratedLufs, f.expectedLufs, 1.5);

        std::unique_ptr<AudioEncoder> encoder = createEncoder(3);
        ASSERT_TRUE(encoder->init(kEngineRate, 2, 128, kEngineRate)) << aacLastErrorText();
        const std::string aac = folder.file("limited.aac");
        writeBytes(aac, encodeAll(*encoder, limited, 2));
        decodeWithFfmpeg(aac, folder.file("decoded.f32"));
        const Loudness encoded = measureLoudness({"-i", aac});
        std::cout << f.name << " fixture: " << fixture.integratedLufs << " LUFS, true peak " << fixture.truePeakDbtp
                  << " dBTP; after AAC at 128 kbps stereo: " << encoded.integratedLufs << " LUFS, true peak "
                  << encoded.truePeakDbtp << " dBTP (" << encoded.truePeakDbtp - fixture.truePeakDbtp
                  << " dB over the fixture's)\n";
        RecordProperty(std::string(f.name) + "_fixture_lufs", std::to_string(fixture.integratedLufs));
        RecordProperty(std::string(f.name) + "_fixture_true_peak_dbtp", std::to_string(fixture.truePeakDbtp));
        RecordProperty(std::string(f.name) + "_aac_true_peak_dbtp", std::to_string(encoded.truePeakDbtp));
        // The programme decodes at nearly its loudness.
        EXPECT_NEAR(encoded.integratedLufs, fixture.integratedLufs, 1.5);
    }
}

} // namespace aac_encoder_real_ffmpeg_test
} // namespace
