/*
 * Parses an Ogg byte buffer with libogg. The whole buffer goes into one sync state, and pages are
 * pulled out of it one by one. Each page is fed to a stream state for its serial number, and the
 * packets that end on that page are copied onto the page's record. Skipped bytes and gaps between
 * packets are not treated as errors; they are counted so that clean() can judge the result.
 */
#include "support/OggReader.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>

namespace vantorel::test {

std::vector<OggReadPacket> OggRead::packets() const {
    std::vector<OggReadPacket> all;
    // Pages keep their order, and so do the packets within each page, so the flat list is in
    // stream order.
    for (const OggReadPage& page : pages) all.insert(all.end(), page.packets.begin(), page.packets.end());
    return all;
}

bool OggRead::clean() const {
    if (holes != 0 || strayBytes != 0) return false;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (pages[i].serialNumber != pages.front().serialNumber) return false;
        // Page numbers only need to run on from the first page: 5, 6, 7 passes, but 5, 7 fails at
        // the second page.
        if (pages[i].pageNumber != static_cast<long>(i) + pages.front().pageNumber) return false;
    }
    return true;
}

OggRead readOgg(const std::vector<std::uint8_t>& bytes) {
    OggRead read;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));

    ogg_stream_state stream;
    bool streamOpen = false;
    std::size_t used = 0;
    ogg_page page;
    for (;;) {
        const int result = ogg_sync_pageout(&sync, &page);
        if (result == 0) break;
        // Bytes skipped here are never added to `used`, so they appear in strayBytes.
        if (result < 0) continue; // libogg skipped bytes to find the next capture pattern
        const int serial = ogg_page_serialno(&page);
        // A new serial number discards the old stream state, so any packet left unfinished in it
        // is lost.
        if (!streamOpen || serial != stream.serialno) {
            if (streamOpen) ogg_stream_clear(&stream);
            ogg_stream_init(&stream, serial);
            streamOpen = true;
        }
        OggReadPage info;
        info.serialNumber = static_cast<std::uint32_t>(serial);
        info.pageNumber = ogg_page_pageno(&page);
        info.granule = ogg_page_granulepos(&page);
        info.beginningOfStream = ogg_page_bos(&page) != 0;
        info.endOfStream = ogg_page_eos(&page) != 0;
        info.bytes = static_cast<std::size_t>(page.header_len + page.body_len);
        used += info.bytes;
        ogg_stream_pagein(&stream, &page);
        ogg_packet packet;
        for (;;) {
            const int out = ogg_stream_packetout(&stream, &packet);
            if (out == 0) break;
            // A negative result marks a gap in the data; it is counted and reading continues with
            // the next packet.
            if (out < 0) {
                ++read.holes;
                continue;
            }
            OggReadPacket p;
            p.data.assign(packet.packet, packet.packet + packet.bytes);
            p.packetNumber = packet.packetno;
            p.granule = packet.granulepos;
            p.beginningOfStream = packet.b_o_s != 0;
            p.endOfStream = packet.e_o_s != 0;
            info.packets.push_back(std::move(p));
        }
        read.pages.push_back(std::move(info));
    }
    if (streamOpen) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    // Bytes libogg skipped to find a page, and a page cut off at the end.
    read.strayBytes = bytes.size() - std::min(used, bytes.size());
    return read;
}

} // namespace vantorel::test
