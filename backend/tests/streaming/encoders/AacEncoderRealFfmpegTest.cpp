// The AAC encoder on the machine's FFmpeg, read back by independent tools: the ADTS frames chain from
// header to header, ffprobe identifies the stream, ffmpeg decodes it without complaint, the decoded tone
// keeps its frequency and level, and the byte rate follows the bitrate. A limited programme's true peak
// after encoding is reported beside the fixture's; the encoded bytes are the platform's business, so it
// is not asserted.
#include "streaming/encoders/AacEncoder.h"
#include "streaming/encoders/AudioEncoder.h"

#include "engines/host/VantorelEngine.h"
#include "support/ChainRender.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr int kEngineRate = 48000;
constexpr std::size_t kCallFrames = 256; // as the stream worker hands blocks over

struct Case {
    std::int32_t rate, channels, kbps;
    std::string what() const {
        return std::to_string(kbps) + " kbps, " + std::to_string(channels) + " channel(s), " + std::to_string(rate) +
               " Hz";
    }
};
const Case kCases[] = {{48000, 2, 128}, {32000, 1, 64}};

// Encodes the interleaved signal in kCallFrames calls and ends the stream.
std::vector<std::uint8_t> encodeAll(AudioEncoder& encoder, const std::vector<float>& signal, int channels) {
    std::vector<std::uint8_t> stream;
    const std::size_t frames = signal.size() / static_cast<std::size_t>(channels);
    for (std::size_t at = 0; at < frames; at += kCallFrames) {
        const auto n = static_cast<std::int32_t>(std::min(kCallFrames, frames - at));
        const std::vector<std::uint8_t> bytes = encoder.encode(signal.data() + at * channels, n);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    const std::vector<std::uint8_t> tail = encoder.flush();
    stream.insert(stream.end(), tail.begin(), tail.end());
    return stream;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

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

std::vector<float> decode(const std::string& path, const std::string& rawPath) {
    const PeerResult result =
        runPeer("ffmpeg", {"-v", "error", "-nostdin", "-y", "-i", path, "-f", "f32le", "-acodec", "pcm_f32le", rawPath});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "") << "ffmpeg reported while decoding";
    return readRawFloat(rawPath);
}

double toneFrequency(const std::vector<float>& signal, unsigned channels, unsigned channel, double rate,
                     std::size_t first, std::size_t count) {
    double firstCrossing = -1.0, lastCrossing = -1.0;
    int crossings = 0;
    for (std::size_t f = first + 1; f < first + count; ++f) {
        const double a = signal[(f - 1) * channels + channel], b = signal[f * channels + channel];
        if (a < 0.0 && b >= 0.0) {
            const double at = double(f - 1) + a / (a - b);
            if (crossings == 0) firstCrossing = at;
            lastCrossing = at;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * rate / (lastCrossing - firstCrossing) : 0.0;
}

double ebur128Summary(const std::string& output, const std::string& label) {
    std::smatch match;
    const std::regex line("Summary:[\\s\\S]*" + label + R"(\s*(-?[0-9.]+|-inf))");
    if (!std::regex_search(output, match, line)) {
        ADD_FAILURE() << "no '" << label << "' in ffmpeg's summary:\n" << output;
        return 0.0;
    }
    return match[1] == "-inf" ? -300.0 : std::stod(match[1]);
}

struct Loudness {
    double integratedLufs;
    double truePeakDbtp;
};

Loudness measureLoudness(const std::vector<std::string>& input) {
    std::vector<std::string> arguments{"-nostats", "-hide_banner", "-nostdin"};
    arguments.insert(arguments.end(), input.begin(), input.end());
    arguments.insert(arguments.end(), {"-af", "ebur128=peak=true", "-f", "null", "-"});
    const PeerResult result = runPeer("ffmpeg", arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return {ebur128Summary(result.output, "I:"), ebur128Summary(result.output, "Peak:")};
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
        writeFile(aac, stream);

        const PeerResult probe = runPeer("ffprobe", {"-v", "error", "-show_entries",
                                                     "stream=codec_name,profile,sample_rate,channels", "-of",
                                                     "compact=p=0", aac});
        EXPECT_EQ(probe.exitCode, 0) << probe.output;
        EXPECT_EQ(probe.output, "codec_name=aac|profile=LC|sample_rate=" + std::to_string(c.rate) +
                                    "|channels=" + std::to_string(c.channels) + "\n");

        const std::vector<float> decoded = decode(aac, folder.file("tone.f32"));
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
    // The limiter at -1 dBTP with true-peak detection, driven by pink noise that peaks above it.
    EngineConfig config;
    config.sampleRate = kEngineRate;
    config.channels = 2;
    config.brickwall.enabled = true;
    config.brickwall.ceiling_db = -1.0;
    config.brickwall.oversample = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kCallFrames);
    const double drive = std::pow(10.0, 2.0 / 20.0);
    const std::vector<float> limited = renderChain(*engine, pinkNoise(drive, 10 * kEngineRate, 2, 23), kCallFrames);

    TemporaryFolder folder;
    const std::string raw = folder.file("limited.f32");
    writeRawFloat(raw, limited);
    const Loudness fixture = measureLoudness({"-f", "f32le", "-ar", "48000", "-ac", "2", "-i", raw});

    std::unique_ptr<AudioEncoder> encoder = createEncoder(3);
    ASSERT_TRUE(encoder->init(kEngineRate, 2, 128, kEngineRate)) << aacLastErrorText();
    const std::string aac = folder.file("limited.aac");
    writeFile(aac, encodeAll(*encoder, limited, 2));
    decode(aac, folder.file("decoded.f32"));
    const Loudness encoded = measureLoudness({"-i", aac});

    std::cout << "limited pink noise: fixture " << fixture.integratedLufs << " LUFS, true peak "
              << fixture.truePeakDbtp << " dBTP; after AAC at 128 kbps " << encoded.integratedLufs
              << " LUFS, true peak " << encoded.truePeakDbtp << " dBTP\n";
    RecordProperty("fixture_lufs", std::to_string(fixture.integratedLufs));
    RecordProperty("fixture_true_peak_dbtp", std::to_string(fixture.truePeakDbtp));
    RecordProperty("aac_lufs", std::to_string(encoded.integratedLufs));
    RecordProperty("aac_true_peak_dbtp", std::to_string(encoded.truePeakDbtp));
    // The fixture is limited at the ceiling (the two meters differ by up to 0.6 dB on true peak).
    EXPECT_LE(fixture.truePeakDbtp, -1.0 + 0.6);
}
