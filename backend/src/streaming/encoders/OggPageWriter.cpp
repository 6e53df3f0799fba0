/*
 * Wraps one libogg stream state. Packets go in through packetIn, and emitPages or flush append the
 * finished pages to a caller's byte vector. Each appended page that carries a real granule
 * position moves the mark that emitPages measures its threshold from. open must come before the
 * other calls, and close does nothing when no stream is open.
 */
#include "streaming/encoders/OggPageWriter.h"

namespace vantorel {

bool OggPageWriter::open(std::int32_t serialNumber) {
    // Closing first lets an encoder call open again on the same writer without keeping the earlier
    // stream's libogg state.
    close();
    if (ogg_stream_init(&stream_, serialNumber) != 0) return false;
    open_ = true;
    // A new stream measures its threshold from granule 0.
    lastPageGranule_ = 0;
    return true;
}

void OggPageWriter::close() noexcept {
    if (!open_) return;
    ogg_stream_clear(&stream_);
    open_ = false;
}

void OggPageWriter::packetIn(ogg_packet& packet) {
    ogg_stream_packetin(&stream_, &packet);
}

void OggPageWriter::emitPages(std::int64_t granule, std::int64_t threshold, std::vector<std::uint8_t>& out) {
    ogg_page page;
    while (ogg_stream_pageout(&stream_, &page) != 0) append(page, out);
    // Example: with a threshold of 48000 and the last page at 40000, a packet at 88000 lies 48000
    // past, so every held page is flushed. A negative granule never forces a page.
    if (granule >= 0 && granule - lastPageGranule_ >= threshold) flush(out);
}

void OggPageWriter::flush(std::vector<std::uint8_t>& out) {
    ogg_page page;
    while (ogg_stream_flush(&stream_, &page) != 0) append(page, out);
}

void OggPageWriter::append(const ogg_page& page, std::vector<std::uint8_t>& out) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
    // A page on which no packet ends carries -1; it does not move the mark.
    const std::int64_t granule = ogg_page_granulepos(&page);
    if (granule >= 0) lastPageGranule_ = granule;
}

} // namespace vantorel
