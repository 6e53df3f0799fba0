#pragma once

// Header-only: a file's bytes as the tests read recordings and captured streams, and the little-endian
// fields of the formats they look into (WAV headers, Ogg header packets).
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vantorel::test {

// The whole file; empty when it cannot be read.
inline std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The field at `at`; throws std::out_of_range when the bytes end before it does.
inline std::uint32_t le32(const std::vector<std::uint8_t>& data, std::size_t at) {
    return std::uint32_t(data.at(at)) | std::uint32_t(data.at(at + 1)) << 8 | std::uint32_t(data.at(at + 2)) << 16 |
           std::uint32_t(data.at(at + 3)) << 24;
}

inline std::uint16_t le16(const std::vector<std::uint8_t>& data, std::size_t at) {
    return static_cast<std::uint16_t>(data.at(at) | data.at(at + 1) << 8);
}

} // namespace vantorel::test
