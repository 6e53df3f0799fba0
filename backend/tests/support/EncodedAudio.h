#pragma once

#include "streaming/encoders/AudioEncoder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::test {

// Encoded streams checked by independent tools (ffprobe, ffmpeg and its ebur128 meter), shared by the
// tests of every encoder.

// Encodes the interleaved signal in calls of `callFrames` frames (256 by default, as the stream worker
// hands blocks over), ends the stream with a flush and returns all bytes.
std::vector<std::uint8_t> encodeAll(AudioEncoder& encoder, const std::vector<float>& signal, int channels,
                                    std::size_t callFrames = 256);
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Decodes a file to raw float at its own rate and channel count (rawPath receives it); ffmpeg must exit
// cleanly and report nothing, or the test fails.
std::vector<float> decodeWithFfmpeg(const std::string& path, const std::string& rawPath);

// The frequency of a steady tone on one channel from its rising zero crossings, interpolated between samples.
double toneFrequency(const std::vector<float>& signal, unsigned channels, unsigned channel, double rate,
                     std::size_t first, std::size_t count);

struct Loudness {
    double integratedLufs;
    double truePeakDbtp;
};

// ffmpeg's ebur128 filter with true-peak detection over what `input` (its input arguments) names.
Loudness measureLoudness(const std::vector<std::string>& input);

} // namespace vantorel::test
