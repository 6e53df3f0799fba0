// The Ogg Vorbis and Opus encoders read back by independent tools: ffprobe identifies the streams,
// ffmpeg decodes them without complaint, a steady tone keeps its frequency and level, an Opus decode
// honours the pre-skip, and the Opus bitrate reaches libopus. A limited programme's true peak after
// encoding is reported beside the fixture's; the encoded bytes are the libraries' business, so it is
// not asserted.
#include "streaming/encoders/AudioEncoder.h"

#include "support/EncodedAudio.h"
#include "support/LimitedProgramme.h"
#include "support/OggReader.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace {
namespace ogg_encoders_ffmpeg_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr std::int32_t kVorbis = 1;
constexpr std::int32_t kOpus = 2;

struct StreamCase {
    std::int32_t codec, rate, channels, kbps;

    bool opus() const { return codec == kOpus; }
    std::string name() const { return opus() ? "opus" : "vorbis"; }
    std::string describe() const {
        return name() + " " + std::to_string(kbps) + " kbps, " + std::to_string(channels) + " channel(s), " +
               std::to_string(rate) + " Hz";
    }
    // Ogg Opus always decodes at 48 kHz; Vorbis at the rate it was encoded at.
    std::int32_t decodedRate() const { return opus() ? 48000 : rate; }
};

const StreamCase kToneCases[] = {
    {kVorbis, 48000, 2, 128}, {kVorbis, 44100, 2, 128}, {kOpus, 48000, 2, 128}, {kOpus, 24000, 1, 64}};

std::unique_ptr<AudioEncoder> initialisedEncoder(const StreamCase& c) {
    std::unique_ptr<AudioEncoder> encoder = createEncoder(c.codec);
    EXPECT_NE(encoder, nullptr);
    if (encoder && !encoder->init(c.rate, c.channels, c.kbps, 48000)) {
        ADD_FAILURE() << "init failed";
        encoder.reset();
    }
    return encoder;
}

} // namespace

TEST(OggEncodersFfmpeg, ASteadyToneComesBackAtItsFrequencyLevelAndLength) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    VANTOREL_REQUIRE_PEER("ffprobe");
    const double toneHz = 997.0;
    const double amplitude = std::pow(10.0, -6.0 / 20.0);
    for (const StreamCase& c : kToneCases) {
        SCOPED_TRACE(c.describe());
        std::unique_ptr<AudioEncoder> encoder = initialisedEncoder(c);
        ASSERT_NE(encoder, nullptr);
        TemporaryFolder folder;
        const std::string ogg = folder.file("tone." + std::string(c.opus() ? "opus" : "ogg"));
        const auto channels = static_cast<unsigned>(c.channels);
        const std::size_t inputFrames = 2 * std::size_t(c.rate);
        writeBytes(ogg, encodeAll(*encoder, sine(toneHz, amplitude, c.rate, inputFrames, channels), c.channels));

        const PeerResult probe = runPeer(
            "ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "compact=p=0", ogg});
        EXPECT_EQ(probe.exitCode, 0) << probe.output;
        EXPECT_EQ(probe.output, "codec_name=" + c.name() + "|sample_rate=" + std::to_string(c.decodedRate()) +
                                    "|channels=" + std::to_string(c.channels) + "\n");

        const std::vector<float> decoded = decodeWithFfmpeg(ogg, folder.file("tone.f32"));
        const std::size_t decodedFrames = decoded.size() / channels;
        const std::size_t expectedFrames = inputFrames * std::size_t(c.decodedRate()) / std::size_t(c.rate);
        std::cout << c.describe() << ": " << decodedFrames << " frames decoded for " << expectedFrames << " sent\n";
        if (c.opus()) {
            // The decoder drops the 312 samples of pre-skip; only the padding of the last frame remains.
            EXPECT_NEAR(double(decodedFrames), double(expectedFrames), 960.0) << "the pre-skip is not honoured";
        }
        ASSERT_GE(decodedFrames, expectedFrames - 960) << "the decoded stream is too short";
        // The middle second is steady, away from the encoder's start-up and the stream's end.
        const std::size_t second = std::size_t(c.decodedRate());
        const std::size_t first = decodedFrames / 2 - second / 2;
        const std::vector<float> middle(decoded.begin() + first * channels, decoded.begin() + (first + second) * channels);
        for (unsigned ch = 0; ch < channels; ++ch) {
            const double hz = toneFrequency(decoded, channels, ch, c.decodedRate(), first, second);
            const double levelDb = toDb(toneAmplitude(middle, channels, ch, toneHz, c.decodedRate()));
            std::cout << c.describe() << ", channel " << ch << ": " << hz << " Hz, level " << levelDb
                      << " dBFS (sent -6)\n";
            EXPECT_NEAR(hz, toneHz, 0.5);
            EXPECT_NEAR(levelDb, -6.0, 0.5);
        }
    }
}

TEST(OggEncodersFfmpeg, OpusPacketsCarryTheBitrateAskedFor) {
    for (const StreamCase& c : kToneCases) {
        if (!c.opus()) continue;
        SCOPED_TRACE(c.describe());
        std::unique_ptr<AudioEncoder> encoder = initialisedEncoder(c);
        ASSERT_NE(encoder, nullptr);
        const std::size_t seconds = 10;
        const std::vector<std::uint8_t> stream =
            encodeAll(*encoder, pinkNoise(0.8, seconds * std::size_t(c.rate), unsigned(c.channels), 11), c.channels);
        const OggRead read = readOgg(stream);
        ASSERT_TRUE(read.clean());
        const std::vector<OggReadPacket> packets = read.packets();
        ASSERT_GT(packets.size(), 2u);
        std::size_t audioBytes = 0;
        for (std::size_t i = 2; i < packets.size(); ++i) audioBytes += packets[i].data.size();
        // The flush pads the last frame: count the time the packets cover.
        const double coveredSeconds = double(packets.size() - 2) * 0.020;
        const double kbps = double(audioBytes) * 8.0 / coveredSeconds / 1000.0;
        std::cout << c.describe() << ": pink noise coded at " << kbps << " kbps\n";
        EXPECT_NEAR(kbps, c.kbps, 0.1 * c.kbps);
    }
}

TEST(OggEncodersFfmpeg, ReportsTheTruePeakOfALimitedProgrammeAfterEncoding) {
    VANTOREL_REQUIRE_PEER("ffmpeg");
    struct Fixture {
        const char* name;
        double driveDb; // how far the noise peaks above full scale going into the -1 dBTP limiter
        double expectedLufs;
    };
    const Fixture fixtures[] = {{"moderate", -1.0, -13.0}, {"dense", 2.0, -10.0}};
    const StreamCase codecs[] = {{kVorbis, 48000, 2, 128}, {kOpus, 48000, 2, 128}};
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::vector<float> limited = limitedPinkNoise(f.driveDb, 10 * 48000);
        TemporaryFolder folder;
        const std::string raw = folder.file("limited.f32");
        writeRawFloat(raw, limited);
        const Loudness fixture = measureLoudness({"-f", "f32le", "-ar", "48000", "-ac", "2", "-i", raw});
        std::cout << f.name << " fixture (pink noise " << f.driveDb + 1.0 << " dB into the -1 dBTP limiter): "
                  << fixture.integratedLufs << " LUFS, true peak " << fixture.truePeakDbtp << " dBTP\n";
        RecordProperty(std::string(f.name) + "_fixture_lufs", std::to_string(fixture.integratedLufs));
        RecordProperty(std::string(f.name) + "_fixture_true_peak_dbtp", std::to_string(fixture.truePeakDbtp));
        // The fixture is limited at the ceiling (the two meters differ by up to 0.6 dB on true peak) and
        // as loud as its drive makes it.
        EXPECT_LE(fixture.truePeakDbtp, -1.0 + 0.6);
        EXPECT_NEAR(fixture.integratedLufs, f.expectedLufs, 1.5);

        for (const StreamCase& c : codecs) {
            SCOPED_TRACE(c.describe());
            std::unique_ptr<AudioEncoder> encoder = initialisedEncoder(c);
            ASSERT_NE(encoder, nullptr);
            const std::string ogg = folder.file("limited." + c.name());
            writeBytes(ogg, encodeAll(*encoder, limited, 2));
            decodeWithFfmpeg(ogg, folder.file("decoded.f32"));
            const Loudness encoded = measureLoudness({"-i", ogg});
            std::cout << "  after " << c.describe() << ": " << encoded.integratedLufs << " LUFS, true peak "
                      << encoded.truePeakDbtp << " dBTP (" << encoded.truePeakDbtp - fixture.truePeakDbtp
                      << " dB over the fixture's)\n";
            RecordProperty(std::string(f.name) + "_" + c.name() + "_true_peak_dbtp",
                           std::to_string(encoded.truePeakDbtp));
            // The programme decodes at nearly its loudness.
            EXPECT_NEAR(encoded.integratedLufs, fixture.integratedLufs, 1.5);
        }
    }
}

} // namespace ogg_encoders_ffmpeg_test
} // namespace
