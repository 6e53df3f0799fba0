// The Vorbis encoder's Ogg stream read back with libogg's parser and libvorbis's own header reader: the
// three header packets on pages of their own, the comment tag, the managed bitrate and its quality
// fallback as the identification header states them, and a page at least once per second of audio.
#include "streaming/encoders/AudioEncoder.h"
#include "streaming/encoders/VorbisEncoder.h"

#include "support/OggReader.h"
#include "support/Signals.h"

#include <gtest/gtest.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
namespace vorbis_encoder_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

Bytes encodeInCalls(AudioEncoder& encoder, const std::vector<float>& signal, int channels, std::size_t callFrames) {
    Bytes stream;
    const std::size_t frames = signal.size() / static_cast<std::size_t>(channels);
    for (std::size_t at = 0; at < frames; at += callFrames) {
        const auto n = static_cast<std::int32_t>(std::min(callFrames, frames - at));
        append(stream, encoder.encode(signal.data() + at * channels, n));
    }
    return stream;
}

// What libvorbis's decoder side reads from the three header packets.
struct VorbisHeaders {
    bool valid = false;
    int channels = 0;
    long rate = 0;
    long nominalBitrate = 0;
    std::vector<std::string> comments;
};

VorbisHeaders readHeaders(const std::vector<OggReadPacket>& packets) {
    VorbisHeaders headers;
    if (packets.size() < 3) return headers;
    vorbis_info info;
    vorbis_comment comment;
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    bool ok = true;
    for (std::size_t i = 0; i < 3 && ok; ++i) {
        Bytes data = packets[i].data;
        ogg_packet packet{};
        packet.packet = data.data();
        packet.bytes = static_cast<long>(data.size());
        packet.b_o_s = i == 0 ? 1 : 0;
        packet.packetno = static_cast<ogg_int64_t>(i);
        ok = vorbis_synthesis_headerin(&info, &comment, &packet) == 0;
    }
    if (ok) {
        headers.valid = true;
        headers.channels = info.channels;
        headers.rate = info.rate;
        headers.nominalBitrate = info.bitrate_nominal;
        for (int i = 0; i < comment.comments; ++i)
            headers.comments.emplace_back(comment.user_comments[i], std::size_t(comment.comment_lengths[i]));
    }
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return headers;
}

// The index of the first page after the three header packets.
std::size_t firstAudioPage(const OggRead& read) {
    std::size_t page = 0, headerPackets = 0;
    while (headerPackets < 3 && page < read.pages.size()) headerPackets += read.pages[page++].packets.size();
    return page;
}

// The first encode's output, with a quarter second of tone.
Bytes firstOutput(VorbisEncoder& encoder, int rate, int channels) {
    const std::int32_t frames = rate / 4;
    return encoder.encode(sine(997.0, 0.5, rate, std::size_t(frames), unsigned(channels)).data(), frames);
}

} // namespace

TEST(VorbisEncoderFactory, CodeOneGivesAnUninitialisedStereoVorbisEncoder) {
    std::unique_ptr<AudioEncoder> encoder = createEncoder(1);
    auto* vorbis = dynamic_cast<VorbisEncoder*>(encoder.get());
    ASSERT_NE(vorbis, nullptr);
    EXPECT_EQ(encoder->mimeType(), "audio/ogg");
    EXPECT_FALSE(vorbis->initialised());
    EXPECT_EQ(vorbis->channels(), 2);
    EXPECT_EQ(vorbis->pageInterval(), 48000);
}

TEST(VorbisEncoder, ThreeHeaderPacketsWithTheEncoderTagOnPagesOfTheirOwnComeFirst) {
    VorbisEncoder encoder;
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    const Bytes first = firstOutput(encoder, 48000, 2);
    Bytes stream = first;
    append(stream, encoder.flush());
    const OggRead read = readOgg(stream);
    ASSERT_TRUE(read.clean());

    const VorbisHeaders headers = readHeaders(read.packets());
    ASSERT_TRUE(headers.valid) << "libvorbis does not take the header packets";
    EXPECT_EQ(headers.channels, 2);
    EXPECT_EQ(headers.rate, 48000);
    EXPECT_EQ(headers.comments, std::vector<std::string>{"ENCODER=Quillbrook Vantorel"});

    ASSERT_GE(read.pages.size(), 3u);
    EXPECT_TRUE(read.pages[0].beginningOfStream);
    ASSERT_EQ(read.pages[0].packets.size(), 1u) << "the identification header is alone on its page";
    // The header pages hold the three headers and nothing else: the first audio starts a page.
    std::size_t headerPages = 0, headerPackets = 0;
    while (headerPackets < 3 && headerPages < read.pages.size()) {
        EXPECT_EQ(read.pages[headerPages].granule, 0);
        headerPackets += read.pages[headerPages++].packets.size();
    }
    EXPECT_EQ(headerPackets, 3u);
    ASSERT_LT(headerPages, read.pages.size());
    EXPECT_GT(read.pages[headerPages].granule, 0) << "an audio page";
    EXPECT_TRUE(read.pages.back().endOfStream) << "the flush ends the Vorbis stream";
}

TEST(VorbisEncoder, TheManagedAverageBitrateIsUsedWhereLibvorbisencTakesIt) {
    struct Case {
        std::int32_t rate, channels, kbps, headerChannels;
    };
    const Case cases[] = {{48000, 2, 128, 2}, {44100, 2, 128, 2}, {48000, 1, 96, 1}, {44100, 0, 64, 1},
                          {48000, 6, 192, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kbps) + " kbps, " + std::to_string(c.channels) + " channel(s), " +
                     std::to_string(c.rate) + " Hz");
        VorbisEncoder encoder;
        ASSERT_TRUE(encoder.init(c.rate, c.channels, c.kbps, 48000));
        EXPECT_EQ(encoder.channels(), c.headerChannels);
        EXPECT_EQ(encoder.pageInterval(), c.rate);
        const VorbisHeaders headers = readHeaders(readOgg(firstOutput(encoder, c.rate, c.headerChannels)).packets());
        ASSERT_TRUE(headers.valid);
        EXPECT_EQ(headers.channels, c.headerChannels);
        EXPECT_EQ(headers.rate, c.rate);
        EXPECT_EQ(headers.nominalBitrate, long(c.kbps) * 1000);
    }
}

TEST(VorbisEncoder, ABitrateTheManagedSetUpRefusesFallsBackToAQualityByTheBitrate) {
    struct Case {
        std::int32_t rate, channels, kbps;
        float quality;
    };
    const Case cases[] = {{48000, 2, 32, 0.2f}, {8000, 1, 128, 0.4f}, {48000, 1, 320, 0.6f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kbps) + " kbps, " + std::to_string(c.channels) + " channel(s), " +
                     std::to_string(c.rate) + " Hz");
        EXPECT_EQ(VorbisEncoder::fallbackQuality(c.kbps), c.quality);
        // The premise, from libvorbisenc itself: it refuses the managed set-up here, and its quality
        // set-up states a nominal bitrate of its own for the quality.
        vorbis_info probe;
        vorbis_info_init(&probe);
        const bool managedTaken = vorbis_encode_init(&probe, c.channels, c.rate, -1, long(c.kbps) * 1000, -1) == 0;
        vorbis_info_clear(&probe);
        ASSERT_FALSE(managedTaken) << "this libvorbisenc takes the managed set-up: the case proves nothing";
        vorbis_info_init(&probe);
        ASSERT_EQ(vorbis_encode_init_vbr(&probe, c.channels, c.rate, c.quality), 0);
        const long qualityNominal = probe.bitrate_nominal;
        vorbis_info_clear(&probe);

        VorbisEncoder encoder;
        ASSERT_TRUE(encoder.init(c.rate, c.channels, c.kbps, 48000));
        const VorbisHeaders headers = readHeaders(readOgg(firstOutput(encoder, c.rate, c.channels)).packets());
        ASSERT_TRUE(headers.valid);
        EXPECT_EQ(headers.nominalBitrate, qualityNominal);
        EXPECT_NE(headers.nominalBitrate, long(c.kbps) * 1000);
        // The neighbouring qualities state other bitrates, so the header names the quality asked for.
        for (const float other : {0.2f, 0.4f, 0.6f}) {
            if (other == c.quality) continue;
            vorbis_info_init(&probe);
            if (vorbis_encode_init_vbr(&probe, c.channels, c.rate, other) == 0) {
                EXPECT_NE(probe.bitrate_nominal, qualityNominal) << "quality " << other;
            }
            vorbis_info_clear(&probe);
        }
    }
}

TEST(VorbisEncoder, TheFallbackQualityThresholds) {
    struct Case {
        std::int32_t kbps;
        float quality;
    };
    for (const Case c : {Case{-5, 0.2f}, Case{0, 0.2f}, Case{96, 0.2f}, Case{97, 0.4f}, Case{191, 0.4f},
                         Case{192, 0.6f}, Case{500, 0.6f}})
        EXPECT_EQ(VorbisEncoder::fallbackQuality(c.kbps), c.quality) << c.kbps;
}

TEST(VorbisEncoder, ARateOfZeroOrLessFailsInitAndLeavesTheEncoderUninitialised) {
    for (const std::int32_t rate : {0, -48000}) {
        SCOPED_TRACE(rate);
        VorbisEncoder encoder;
        ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
        EXPECT_FALSE(encoder.init(rate, 2, 128, 48000));
        EXPECT_FALSE(encoder.initialised());
        const std::vector<float> samples(4096, 0.25f);
        EXPECT_EQ(encoder.encode(samples.data(), 2048), Bytes{});
        EXPECT_EQ(encoder.flush(), Bytes{});
    }
}

TEST(VorbisEncoder, APageIsForcedWhenAPacketRunsAFullSecondBeyondTheLastPage) {
    // Silence codes to packets of a few bytes, so libogg would collect many seconds into one page: every
    // page but the last is closed by the one-second rule, on the first packet whose granule position is
    // a second (the rate) or more beyond the last page's, and a packet advances it by at most half a
    // long block.
    struct Case {
        std::int32_t rate, channels, kbps;
    };
    for (const Case c : {Case{48000, 2, 128}, Case{22050, 1, 64}}) {
        SCOPED_TRACE(c.rate);
        VorbisEncoder encoder;
        ASSERT_TRUE(encoder.init(c.rate, c.channels, c.kbps, 48000));
        const std::vector<float> silence(std::size_t(c.rate) * 6 * std::size_t(c.channels), 0.0f);
        Bytes stream = encodeInCalls(encoder, silence, c.channels, 256);
        const OggRead read = readOgg(stream);
        ASSERT_TRUE(read.clean());
        const VorbisHeaders headers = readHeaders(read.packets());
        ASSERT_TRUE(headers.valid);
        std::size_t page = firstAudioPage(read);
        ASSERT_GE(read.pages.size() - page, 5u) << "about one page per second of audio";
        std::int64_t previous = 0;
        for (; page < read.pages.size(); ++page) {
            const std::int64_t step = read.pages[page].granule - previous;
            EXPECT_GE(step, c.rate) << "page " << page;
            EXPECT_LT(step, c.rate + 2048) << "page " << page;
            previous = read.pages[page].granule;
        }
    }
}

TEST(VorbisEncoder, NoPageOfProgrammeSpansMoreThanASecondAndAPacket) {
    VorbisEncoder encoder;
    ASSERT_TRUE(encoder.init(44100, 2, 128, 48000));
    Bytes stream = encodeInCalls(encoder, pinkNoise(0.8, 44100 * 4, 2, 9), 2, 256);
    append(stream, encoder.flush());
    const OggRead read = readOgg(stream);
    ASSERT_TRUE(read.clean());
    const std::size_t first = firstAudioPage(read);
    ASSERT_GT(read.pages.size(), first + 4);
    for (std::size_t i = first; i < read.pages.size(); ++i)
        EXPECT_LT(read.pages[i].granule - read.pages[i - 1].granule, 44100 + 2048) << "page " << i;
}

} // namespace vorbis_encoder_test
} // namespace
