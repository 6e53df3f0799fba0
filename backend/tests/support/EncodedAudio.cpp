/*
 * Implements the encoder checks that run through independent tools. A signal is fed to an encoder
 * in fixed-size calls and flushed, then written to disk and decoded back to float by ffmpeg. It is
 * then measured either by counting rising zero crossings or by ffmpeg's ebur128 meter, whose
 * printed summary is scraped with a regex. A non-zero ffmpeg exit or a missing summary value marks
 * the current test failed without stopping it.
 */
#include "support/EncodedAudio.h"

#include "support/Peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

namespace vantorel::test {

namespace {

// The value of a number that follows `label` in ffmpeg's ebur128 summary ("I:" or "Peak:").
double ebur128Summary(const std::string& output, const std::string& label) {
    std::smatch match;
    // The greedy [\s\S]* makes the match take the last `label` after "Summary:". A silent signal
    // prints -inf, which is mapped to -300 below so callers always get a finite number.
    const std::regex line("Summary:[\\s\\S]*" + label + R"(\s*(-?[0-9.]+|-inf))");
    if (!std::regex_search(output, match, line)) {
        // The test is marked failed, but the caller still receives 0.0 and goes on.
        ADD_FAILURE() << "no '" << label << "' in ffmpeg's summary:\n" << output;
        return 0.0;
    }
    return match[1] == "-inf" ? -300.0 : std::stod(match[1]);
}

} // namespace

std::vector<std::uint8_t> encodeAll(AudioEncoder& encoder, const std::vector<float>& signal, int channels,
                                    std::size_t callFrames) {
    std::vector<std::uint8_t> stream;
    // Integer division drops a trailing partial frame when the size is not a multiple of
    // `channels`.
    const std::size_t frames = signal.size() / static_cast<std::size_t>(channels);
    for (std::size_t at = 0; at < frames; at += callFrames) {
        // The last call may be shorter: 1000 frames in calls of 256 go as 256, 256, 256 and 232.
        const auto n = static_cast<std::int32_t>(std::min(callFrames, frames - at));
        const std::vector<std::uint8_t> bytes = encoder.encode(signal.data() + at * channels, n);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    // flush hands back whatever the encoder still holds, without which the stream would be cut
    // short.
    const std::vector<std::uint8_t> tail = encoder.flush();
    stream.insert(stream.end(), tail.begin(), tail.end());
    return stream;
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> decodeWithFfmpeg(const std::string& path, const std::string& rawPath) {
    const PeerResult result =
        runPeer("ffmpeg", {"-v", "error", "-nostdin", "-y", "-i", path, "-f", "f32le", "-acodec", "pcm_f32le", rawPath});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // With "-v error", ffmpeg prints only errors, so any output at all fails the check.
    EXPECT_EQ(result.output, "") << "ffmpeg reported while decoding";
    return readRawFloat(rawPath);
}

double toneFrequency(const std::vector<float>& signal, unsigned channels, unsigned channel, double rate,
                     std::size_t first, std::size_t count) {
    double firstCrossing = -1.0, lastCrossing = -1.0;
    int crossings = 0;
    // Nothing checks bounds: first + count must not pass the signal's last frame on that channel.
    for (std::size_t f = first + 1; f < first + count; ++f) {
        const double a = signal[(f - 1) * channels + channel], b = signal[f * channels + channel];
        if (a < 0.0 && b >= 0.0) {
            // Linear interpolation between the two samples: a = -0.2 and b = 0.6 place the
            // crossing 0.2 / 0.8 = 0.25 of a sample after f - 1.
            const double at = double(f - 1) + a / (a - b);
            if (crossings == 0) firstCrossing = at;
            lastCrossing = at;
            ++crossings;
        }
    }
    // The first and last crossings span crossings - 1 whole periods: 11 crossings over 480 samples
    // at 48000 Hz give 10 × 48000 / 480 = 1000 Hz. Fewer than two crossings give 0.
    return crossings > 1 ? (crossings - 1) * rate / (lastCrossing - firstCrossing) : 0.0;
}

Loudness measureLoudness(const std::vector<std::string>& input) {
    std::vector<std::string> arguments{"-nostats", "-hide_banner", "-nostdin"};
    arguments.insert(arguments.end(), input.begin(), input.end());
    arguments.insert(arguments.end(), {"-af", "ebur128=peak=true", "-f", "null", "-"});
    const PeerResult result = runPeer("ffmpeg", arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // Both values come from the one summary of the same run.
    return {ebur128Summary(result.output, "I:"), ebur128Summary(result.output, "Peak:")};
}

} // namespace vantorel::test
