#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vantorel::test {

// A peak file in the audiowaveform binary data format, read the way its published description puts
// it, independently of the writer: version 1 or 2, flags bit 0 set for 8-bit values (else 16-bit),
// sample rate, samples per pixel, length in pixels, and from version 2 a channel count; then per
// pixel and channel a minimum and a maximum.
struct PeakFile {
    std::int32_t version = 0;
    std::uint32_t flags = 0;
    std::int32_t sampleRate = 0;
    std::int32_t samplesPerPixel = 0;
    std::uint32_t length = 0;
    std::int32_t channels = 0;
    std::vector<int> minima;   // per pixel, channel 0
    std::vector<int> maxima;
    std::string error;          // empty when the file is well formed
};

inline PeakFile readPeakFile(const std::string& path) {
    PeakFile file;
    std::ifstream in(path, std::ios::binary);
    auto readInt = [&in](auto& value) {
        unsigned char raw[4] = {};
        in.read(reinterpret_cast<char*>(raw), 4);
        std::uint32_t bits = raw[0] | raw[1] << 8 | raw[2] << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
        std::memcpy(&value, &bits, 4);
    };
    readInt(file.version);
    readInt(file.flags);
    readInt(file.sampleRate);
    readInt(file.samplesPerPixel);
    readInt(file.length);
    file.channels = 1;
    if (file.version == 2) readInt(file.channels);
    if (!in || (file.version != 1 && file.version != 2) || file.channels < 1) {
        file.error = "bad header";
        return file;
    }
    const bool eightBit = (file.flags & 1u) != 0;
    for (std::uint32_t pixel = 0; pixel < file.length; ++pixel) {
        for (std::int32_t channel = 0; channel < file.channels; ++channel) {
            int values[2] = {};
            for (int& v : values) {
                if (eightBit) {
                    signed char byte = 0;
                    in.read(reinterpret_cast<char*>(&byte), 1);
                    v = byte;
                } else {
                    unsigned char raw[2] = {};
                    in.read(reinterpret_cast<char*>(raw), 2);
                    v = static_cast<std::int16_t>(raw[0] | raw[1] << 8);
                }
            }
            if (channel == 0) {
                file.minima.push_back(values[0]);
                file.maxima.push_back(values[1]);
            }
        }
    }
    if (!in) file.error = "fewer pixels than the length states";
    else if (in.peek() != std::char_traits<char>::eof()) file.error = "bytes after the last pixel";
    return file;
}

} // namespace vantorel::test
