#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <vector>

namespace vantorel {

// One logical Ogg stream being written: libogg's stream state and the granule position of the last page
// emitted. Both Ogg encoders frame their packets through it, and both force a page once their packets
// have run a threshold of granule units past the last page, so that a listener's player gets audio at
// least that often even while libogg would still collect packets into a bigger page.
class OggPageWriter {
public:
    OggPageWriter() = default;
    ~OggPageWriter() { close(); }
    OggPageWriter(const OggPageWriter&) = delete;
    OggPageWriter& operator=(const OggPageWriter&) = delete;

    // Starts a new logical stream with this serial number, closing any earlier one. False when libogg
    // cannot set up its state.
    bool open(std::int32_t serialNumber);
    void close() noexcept;
    bool isOpen() const noexcept { return open_; }

    // Hands a packet to libogg; its pages come out through emitPages or flush.
    void packetIn(ogg_packet& packet);

    // Appends every page libogg has completed; then, when `granule` (the granule position of the packet
    // just put in, 0 or more) lies `threshold` or more beyond the last page's, every page it still holds.
    void emitPages(std::int64_t granule, std::int64_t threshold, std::vector<std::uint8_t>& out);

    // Appends every page libogg holds, however full.
    void flush(std::vector<std::uint8_t>& out);

    std::int64_t lastPageGranule() const noexcept { return lastPageGranule_; }

private:
    void append(const ogg_page& page, std::vector<std::uint8_t>& out);

    ogg_stream_state stream_{};
    bool open_ = false;
    std::int64_t lastPageGranule_ = 0;
};

} // namespace vantorel
