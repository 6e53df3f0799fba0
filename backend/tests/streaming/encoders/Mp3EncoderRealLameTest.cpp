// The MP3 encoder with the machine's LAME (Debian's libmp3lame0), read back by independent tools: ffprobe
// identifies the stream, ffmpeg decodes it, and the decoded tone keeps its frequency and level. A limited
// programme's true peak after encoding is reported beside the fixture's; the encoded bytes are LAME's
// business, so it is not asserted.
#include "streaming/encoders/AudioEncoder.h"
#include "streaming/encoders/LameLibrary.h"
#include "streaming/encoders/Mp3Encoder.h"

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
namespace mp3_encoder_real_lame_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr int kEngineRate = 48000;

// Encodes the signal in the stream worker's 256-frame calls, ends the stream and writes it to `path`.
void encodeToFile(AudioEncoder& encoder, const std::vector<float>& signal, int channels, const std::string& path) {
    writeBytes(path, encodeAll(encoder, signal, channels));
}

std::vector<float> decode(const std::string& path, const std::string& rawPath) {
    return decodeWithFfmpeg(path, rawPath);
}

} // namespace

TEST(Mp3EncoderRealLame, TheMachinesLameIsUsable) {
    EXPECT_EQ(mp3UnavailableReason(), "");
    EXPECT_TRUE(LameLibrary::processLibrary().usable());
}

TEST(Mp3EncoderRealLame, ASteadyToneComesBackAtItsFrequencyAndLevel) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    VANTOREL_REQUIRE_PEER("ffprobe");
    struct Case {
        std::int32_t rate, channels, kbps;
    };
    const Case cases[] = {{48000, 2, 128}, {44100, 1, 64}};
    const double toneHz = 997.0;
    const double amplitude = std::pow(10.0, -6.0 / 20.0);
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.kbps) + " kbps, " + std::to_string(c.channels) + " channel(s), " +
                                 std::to_string(c.rate) + " Hz";
        SCOPED_TRACE(what);
        TemporaryFolder folder;
        const std::string mp3 = folder.file("tone.mp3");
        std::unique_ptr<AudioEncoder> encoder = createEncoder(0);
        ASSERT_TRUE(encoder->init(c.rate, c.channels, c.kbps, kEngineRate)) << mp3UnavailableReason();
        const auto channels = static_cast<unsigned>(c.channels);
        encodeToFile(*encoder, sine(toneHz, amplitude, kEngineRate, 2 * kEngineRate, channels), c.channels, mp3);

        const PeerResult probe = runPeer("ffprobe", {"-v", "error", "-show_entries",
                                                     "stream=codec_name,sample_rate,channels,bit_rate", "-of",
                                                     "compact=p=0", mp3});
        EXPECT_EQ(probe.exitCode, 0) << probe.output;
        EXPECT_EQ(probe.output, "codec_name=mp3|sample_rate=" + std::to_string(c.rate) +
                                    "|channels=" + std::to_string(c.channels) +
                                    "|bit_rate=" + std::to_string(c.kbps * 1000) + "\n");

        const std::vector<float> decoded = decode(mp3, folder.file("tone.f32"));
        const std::size_t decodedFrames = decoded.size() / channels;
        // LAME's delay and the rate conversion shift and stretch the edges: the middle second is steady.
        ASSERT_GE(decodedFrames, std::size_t(c.rate) * 2 - 2048) << "the decoded stream is too short";
        const std::size_t first = decodedFrames / 2 - std::size_t(c.rate) / 2;
        const std::size_t second = std::size_t(c.rate);
        for (unsigned ch = 0; ch < channels; ++ch) {
            std::vector<float> middle(decoded.begin() + first * channels,
                                      decoded.begin() + (first + second) * channels);
            const double hz = toneFrequency(decoded, channels, ch, c.rate, first, second);
            const double levelDb = toDb(toneAmplitude(middle, channels, ch, toneHz, c.rate));
            std::cout << what << ", channel " << ch << ": " << hz << " Hz, level " << levelDb << " dBFS (sent -6)\n";
            EXPECT_NEAR(hz, toneHz, 0.5);
            EXPECT_NEAR(levelDb, -6.0, 1.0);
        }
    }
}

TEST(Mp3EncoderRealLame, ReportsTheTruePeakOfALimitedProgrammeAfterEncoding) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    // The limiter at -1 dBTP with true-peak detection, driven by pink noise that peaks 3 dB above it.
    const std::vector<float> limited = limitedPinkNoise(2.0, 10 * kEngineRate);

    TemporaryFolder folder;
    const std::string raw = folder.file("limited.f32");
    writeRawFloat(raw, limited);
    const Loudness fixture = measureLoudness({"-f", "f32le", "-ar", "48000", "-ac", "2", "-i", raw});

    std::unique_ptr<AudioEncoder> encoder = createEncoder(0);
    ASSERT_TRUE(encoder->init(kEngineRate, 2, 128, kEngineRate)) << mp3UnavailableReason();
    const std::string mp3 = folder.file("limited.mp3");
    encodeToFile(*encoder, limited, 2, mp3);
    decode(mp3, folder.file("decoded.f32"));
    const Loudness encoded = measureLoudness({"-i", mp3});

    std::cout << "pink noise 3 dB into the -1 dBTP limiter: fixture " << fixture.integratedLufs << " LUFS, true peak "
              << fixture.truePeakDbtp << " dBTP; after MP3 at 128 kbps " << encoded.integratedLufs
              << " LUFS, true peak " << encoded.truePeakDbtp << " dBTP\n";
    RecordProperty("fixture_lufs", std::to_string(fixture.integratedLufs));
    RecordProperty("fixture_true_peak_dbtp", std::to_string(fixture.truePeakDbtp));
    RecordProperty("mp3_true_peak_dbtp", std::to_string(encoded.truePeakDbtp));
    // The fixture is limited at the ceiling (the two meters differ by up to 0.6 dB on true peak). Driven 3 dB
    // into the limiter, this pink noise (peak to loudness about 12 dB) integrates to about -10 LUFS.
    EXPECT_LE(fixture.truePeakDbtp, -1.0 + 0.6);
    EXPECT_NEAR(fixture.integratedLufs, -10.0, 1.5);
    // The programme decodes at nearly its loudness: LAME's low-pass at 128 kbps takes the top octave of the
    // noise, which the loudness weighting favours, so it comes back a little quieter, never louder.
    EXPECT_LE(encoded.integratedLufs, fixture.integratedLufs + 0.2);
    EXPECT_GE(encoded.integratedLufs, fixture.integratedLufs - 1.5);
}

} // namespace mp3_encoder_real_lame_test
} // namespace
