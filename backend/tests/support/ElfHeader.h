#pragma once

// Header-only: the first bytes of an ELF file, for tests of what the loader is shown before it opens one.
#include <cstddef>
#include <string>

namespace vantorel::test {

// ELF file types and machines the tests name.
constexpr unsigned kElfRelocatable = 1;
constexpr unsigned kElfExecutable = 2;
constexpr unsigned kElfShared = 3;
constexpr unsigned kElfMachine386 = 3;
constexpr unsigned kElfMachineArm = 40;
constexpr unsigned kElfMachineX8664 = 62;
constexpr unsigned kElfMachineAarch64 = 183;

// An ELF header of the given class (1: 32-bit, 2: 64-bit), byte order (1: little, 2: big), type and
// machine, written in the header's own byte order; the rest zero.
inline std::string elfHeader(unsigned char elfClass, unsigned char byteOrder, unsigned type, unsigned machine) {
    std::string header(elfClass == 1 ? 52 : 64, '\0');
    header[0] = '\x7f';
    header[1] = 'E';
    header[2] = 'L';
    header[3] = 'F';
    header[4] = static_cast<char>(elfClass);
    header[5] = static_cast<char>(byteOrder);
    header[6] = 1; // version
    const bool little = byteOrder == 1;
    const auto half = [&](std::size_t at, unsigned value) {
        header[at] = static_cast<char>(little ? value & 0xFF : value >> 8);
        header[at + 1] = static_cast<char>(little ? value >> 8 : value & 0xFF);
    };
    half(16, type);
    half(18, machine);
    return header;
}

} // namespace vantorel::test
