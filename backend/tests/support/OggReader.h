#pragma once

#include "support/FileBytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::test {

// An Ogg byte stream as libogg's own page and packet parser reads it back: an independent check of
// what the encoders wrote, never a comparison with their writer.
struct OggReadPacket {
    std::vector<std::uint8_t> data;
    std::int64_t packetNumber = -1; // as the reading side counts them
    std::int64_t granule = -1;      // set on the last packet that ends on a page, else -1
    bool beginningOfStream = false;
    bool endOfStream = false;

    std::string text() const { return std::string(data.begin(), data.end()); }
    bool startsWith(const std::string& prefix) const {
        return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
    }
};

struct OggReadPage {
    std::uint32_t serialNumber = 0;
    long pageNumber = -1;
    std::int64_t granule = -1;
    bool beginningOfStream = false;
    bool endOfStream = false;
    std::size_t bytes = 0;               // header and body
    std::vector<OggReadPacket> packets;  // the packets that end on this page
};

struct OggRead {
    std::vector<OggReadPage> pages;
    int holes = 0;              // gaps in the page sequence, as libogg reports them to a reader
    std::size_t strayBytes = 0; // bytes that belong to no whole page

    std::vector<OggReadPacket> packets() const;
    // Every page is whole, in sequence and of one logical stream.
    bool clean() const;
};

// Reads `bytes` as one logical stream (a page with another serial number starts reading anew). A stream
// cut at its start (no beginning-of-stream page) reads too, with the gap counted as a hole.
OggRead readOgg(const std::vector<std::uint8_t>& bytes);

} // namespace vantorel::test
