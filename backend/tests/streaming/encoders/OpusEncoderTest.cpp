// The Opus encoder's Ogg stream read back with libogg's page and packet parser: the RFC 7845 header pages,
// 20 ms packets counted in 48 kHz granule units at every rate, a page at least once per second, the
// padding of the last frame, and the rates libopus refuses.
#include "streaming/encoders/AudioEncoder.h"
#include "streaming/encoders/OpusEncoderWrapper.h"

#include "support/OggReader.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
namespace opus_encoder_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins each call's output onto one stream, so that Ogg pages split across calls can be read back
// whole.
void append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Encodes `signal` in calls of `callFrames` frames and returns everything the calls produced.
Bytes encodeInCalls(AudioEncoder& encoder, const std::vector<float>& signal, int channels, std::size_t callFrames) {
    Bytes stream;
    // Samples are interleaved, so 2000 floats of stereo are 1000 frames; a trailing partial frame
    // is dropped by the integer division.
    const std::size_t frames = signal.size() / static_cast<std::size_t>(channels);
    for (std::size_t at = 0; at < frames; at += callFrames) {
        // The last call takes only what remains: 4080 frames in calls of 333 end with a call of
        // 4080 - 12 * 333 = 84 frames.
        const auto n = static_cast<std::int32_t>(std::min(callFrames, frames - at));
        // The offset is in samples, not frames, because the channels are interleaved.
        append(stream, encoder.encode(signal.data() + at * channels, n));
    }
    return stream;
}

std::vector<OggReadPacket> audioPackets(const OggRead& read) {
    std::vector<OggReadPacket> packets = read.packets();
    // Drops the OpusHead and OpusTags packets; the std::min keeps the start iterator in range when
    // fewer than two packets were read, giving an empty vector.
    return std::vector<OggReadPacket>(packets.begin() + std::min<std::size_t>(2, packets.size()), packets.end());
}

} // namespace

// Before init, the factory's encoder already reports stereo at 48 kHz with 960-frame (20 ms)
// frames.
TEST(OpusEncoderFactory, CodeTwoGivesAnUninitialisedStereoOpusEncoderAt48k) {
    std::unique_ptr<AudioEncoder> encoder = createEncoder(2);
    auto* opus = dynamic_cast<OpusEncoderWrapper*>(encoder.get());
    ASSERT_NE(opus, nullptr);
    EXPECT_EQ(encoder->mimeType(), "audio/ogg; codecs=opus");
    EXPECT_FALSE(opus->initialised());
    EXPECT_EQ(opus->channels(), 2);
    EXPECT_EQ(opus->sampleRate(), 48000);
    EXPECT_EQ(opus->frameSize(), 960);
}

TEST(OpusEncoder, TheFirstAudioBeginsWithTheIdentificationPageAloneThenTheCommentPage) {
    struct Case {
        std::int32_t rate, channels, kbps;
        std::uint8_t headChannels;
        std::uint32_t headRate;
    };
    // The expectations show that a channel count of 0 gives a mono header, 6 gives stereo, and a
    // rate of 0 is taken as 48000.
    const Case cases[] = {{48000, 2, 128, 2, 48000}, {16000, 1, 32, 1, 16000}, {24000, 0, 64, 1, 24000},
                          {8000, 6, 24, 2, 8000}, {0, 2, 96, 2, 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel(s)");
        OpusEncoderWrapper encoder;
        ASSERT_TRUE(encoder.init(c.rate, c.channels, c.kbps, 48000));
        const std::int32_t frames = encoder.frameSize() * 3;
        // The tone uses the channel count the header states and sampleRate() after init, since the
        // encoder works at those values rather than the ones asked for.
        const Bytes first = encoder.encode(sine(997.0, 0.5, encoder.sampleRate(), frames, c.headChannels).data(), frames);
        const OggRead read = readOgg(first);
        ASSERT_TRUE(read.clean());
        ASSERT_GE(read.pages.size(), 2u) << "two header pages (the audio may still wait in libogg's page)";

        const OggReadPage& headPage = read.pages[0];
        EXPECT_TRUE(headPage.beginningOfStream);
        EXPECT_EQ(headPage.pageNumber, 0);
        EXPECT_EQ(headPage.granule, 0);
        ASSERT_EQ(headPage.packets.size(), 1u) << "the identification header is alone on its page";
        const Bytes& head = headPage.packets[0].data;
        // RFC 7845 identification header: 8 magic bytes, then version, channel count, a 16-bit
        // pre-skip, a 32-bit input rate, a 16-bit gain and the mapping family, 19 bytes in all,
        // multi-byte fields little-endian.
        ASSERT_EQ(head.size(), 19u);
        EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
        EXPECT_EQ(head[8], 1) << "version";
        EXPECT_EQ(head[9], c.headChannels);
        EXPECT_EQ(le16(head, 10), 312) << "pre-skip";
        EXPECT_EQ(le32(head, 12), c.headRate);
        EXPECT_EQ(le16(head, 16), 0) << "output gain";
        EXPECT_EQ(head[18], 0) << "channel mapping family";

        const OggReadPage& tagsPage = read.pages[1];
        EXPECT_FALSE(tagsPage.beginningOfStream);
        EXPECT_EQ(tagsPage.granule, 0);
        ASSERT_EQ(tagsPage.packets.size(), 1u);
        const std::string vendor = "Quillbrook Vantorel";
        const Bytes& tags = tagsPage.packets[0].data;
        // 8 magic bytes, a 4-byte vendor length, the vendor string, and a 4-byte count of user
        // comments.
        ASSERT_EQ(tags.size(), 8 + 4 + vendor.size() + 4);
        EXPECT_EQ(std::string(tags.begin(), tags.begin() + 8), "OpusTags");
        EXPECT_EQ(le32(tags, 8), vendor.size());
        EXPECT_EQ(std::string(tags.begin() + 12, tags.begin() + 12 + std::ptrdiff_t(vendor.size())), vendor);
        EXPECT_EQ(le32(tags, 12 + vendor.size()), 0u) << "no user comments";
    }
}

TEST(OpusEncoder, FramesAre20MillisecondsAndEachPacketAdvancesTheGranuleBy960AtEveryRate) {
    struct Case {
        std::int32_t rate, frameSize;
    };
    // Each frame size is a fiftieth of the rate, e.g. 8000 / 50 = 160.
    for (const Case c : {Case{8000, 160}, Case{12000, 240}, Case{16000, 320}, Case{24000, 480}, Case{48000, 960}}) {
        SCOPED_TRACE(c.rate);
        OpusEncoderWrapper encoder;
        ASSERT_TRUE(encoder.init(c.rate, 1, 32, 48000));
        EXPECT_EQ(encoder.frameSize(), c.frameSize);
        // 25 frames and a half, handed over in odd-sized calls: 25 packets, half a frame kept.
        const std::size_t frames = std::size_t(c.frameSize) * 25 + std::size_t(c.frameSize) / 2;
        Bytes stream = encodeInCalls(encoder, sine(440.0, 0.5, c.rate, frames, 1), 1, 333);
        // At 8000 Hz, 25 * 160 + 80 frames leave 80 queued after 25 packets.
        EXPECT_EQ(encoder.queuedFrames(), c.frameSize / 2);
        const Bytes tail = encoder.flush();
        append(stream, tail);
        const OggRead read = readOgg(stream);
        ASSERT_TRUE(read.clean());
        const std::vector<OggReadPacket> audio = audioPackets(read);
        // The flush pads the queued half frame into one more packet, so 26 in all.
        ASSERT_EQ(audio.size(), 26u) << "25 whole frames and the padded half";
        for (std::size_t i = 0; i < audio.size(); ++i) {
            EXPECT_EQ(audio[i].packetNumber, std::int64_t(i) + 2) << "packet numbers run on from the headers'";
            // Only packets carrying a granule position are checked; those not ending a page have a
            // negative one.
            if (audio[i].granule >= 0) {
                // Granules count 48 kHz samples at every input rate, so packet i ends at 960 * (i
                // + 1) even at 8000 Hz.
                EXPECT_EQ(audio[i].granule, 960 * std::int64_t(i + 1)) << "packet " << i;
            }
        }
        // 26 packets of 960 give 24960.
        EXPECT_EQ(read.pages.back().granule, 26 * 960);
    }
}

TEST(OpusEncoder, AFirstCallOf1000FramesAt48kStereoGivesOnePacketAndKeeps40Frames) {
    OpusEncoderWrapper encoder;
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    const std::vector<float> signal = sine(997.0, 0.5, 48000, 1000, 2);
    Bytes stream = encoder.encode(signal.data(), 1000);
    // One 960-frame packet is encoded and 1000 - 960 = 40 frames wait for more input.
    EXPECT_EQ(encoder.queuedFrames(), 40);
    // The packet waits in libogg's open page; the flush shows it, then the 40 kept frames padded.
    append(stream, encoder.flush());
    const OggRead read = readOgg(stream);
    ASSERT_TRUE(read.clean());
    const std::vector<OggReadPacket> audio = audioPackets(read);
    ASSERT_EQ(audio.size(), 2u);
    // The packet and the padded 40 frames make two packets, 2 * 960 = 1920.
    EXPECT_EQ(read.pages.back().granule, 1920);
}

TEST(OpusEncoder, FlushPadsWhatIsLeftToOneFrameAndEmitsItWithoutEndingTheStream) {
    OpusEncoderWrapper encoder;
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    const std::vector<float> signal = sine(997.0, 0.5, 48000, 960 * 10 + 100, 2);
    Bytes stream = encodeInCalls(encoder, signal, 2, 256);
    // 9700 frames give ten packets with 100 frames left over.
    ASSERT_EQ(encoder.queuedFrames(), 100);
    // Counted before the flush so that the test below can show the flush released packets libogg
    // still held.
    const std::size_t before = readOgg(stream).packets().size();
    const Bytes tail = encoder.flush();
    EXPECT_EQ(encoder.queuedFrames(), 0);
    append(stream, tail);
    const OggRead read = readOgg(stream);
    ASSERT_TRUE(read.clean());
    const std::vector<OggReadPacket> audio = audioPackets(read);
    ASSERT_EQ(audio.size(), 11u);
    // Ten whole frames and the padded one: 11 * 960 = 10560.
    EXPECT_EQ(read.pages.back().granule, 11 * 960) << "the padded frame counts as one whole frame";
    EXPECT_GT(read.packets().size(), before) << "the flush emits the packets libogg held";
    // Unlike an end of stream, the flush marks no page or packet as final, so encoding can go on.
    for (const OggReadPage& page : read.pages) EXPECT_FALSE(page.endOfStream) << "page " << page.pageNumber;
    for (const OggReadPacket& packet : read.packets()) EXPECT_FALSE(packet.endOfStream);
    EXPECT_TRUE(encoder.initialised()) << "a flush leaves the encoder ready";
    // The first flush emptied the queue, so a second one has nothing to pad or emit.
    EXPECT_EQ(encoder.flush(), Bytes{}) << "nothing is left for a second flush";
}

TEST(OpusEncoder, APageComesAtLeastOncePerSecondEvenWhenLiboggWouldCollectMore) {
    // At 6 kbps a second of packets is far below the size at which libogg closes a page itself, so every
    // page but the last is closed by the one-second rule: after exactly 50 packets at 24000 Hz.
    OpusEncoderWrapper encoder;
    // At 24000 Hz a frame is 480 samples, so one second is 50 packets.
    ASSERT_TRUE(encoder.init(24000, 1, 6, 48000));
    // 5 seconds plus 3 frames make 253 packets: five pages of 50 and a last page of 3, after the
    // two header pages.
    Bytes stream = encodeInCalls(encoder, pinkNoise(0.5, 24000 * 5 + 480 * 3, 1, 7), 1, 256);
    append(stream, encoder.flush());
    const OggRead read = readOgg(stream);
    ASSERT_TRUE(read.clean());
    ASSERT_EQ(read.pages.size(), 2u + 6u) << "five full seconds and a last page of three packets";
    std::int64_t previous = 0;
    for (std::size_t i = 2; i < read.pages.size(); ++i) {
        const OggReadPage& page = read.pages[i];
        const bool last = i + 1 == read.pages.size();
        EXPECT_EQ(page.packets.size(), last ? 3u : 50u) << "page " << i;
        // Fifty packets of 960 granule units make 48000 per full page; the last page adds 3 * 960
        // = 2880.
        EXPECT_EQ(page.granule - previous, last ? 3 * 960 : 48000) << "page " << i;
        previous = page.granule;
    }
}

TEST(OpusEncoder, AtHighBitratesLiboggClosesPagesSoonerAndNoPageSpansMoreThanOneSecond) {
    OpusEncoderWrapper encoder;
    ASSERT_TRUE(encoder.init(48000, 2, 256, 48000));
    // No flush here: only pages libogg has already closed are checked.
    Bytes stream = encodeInCalls(encoder, pinkNoise(0.8, 48000 * 4, 2, 3), 2, 256);
    const OggRead read = readOgg(stream);
    ASSERT_TRUE(read.clean());
    ASSERT_GT(read.pages.size(), 6u);
    // Starting at 3 compares each audio page after the first with the page before it.
    for (std::size_t i = 3; i < read.pages.size(); ++i)
        EXPECT_LE(read.pages[i].granule - read.pages[i - 1].granule, 48000) << "page " << i;
}

TEST(OpusEncoder, RatesLibopusRefusesFailInitAndLeaveTheEncoderUninitialised) {
    // None of these is among the rates libopus accepts (8, 12, 16, 24 or 48 kHz).
    for (const std::int32_t rate : {44100, 22050, 32000, 96000, 11025}) {
        SCOPED_TRACE(rate);
        OpusEncoderWrapper encoder;
        EXPECT_FALSE(encoder.init(rate, 2, 128, 48000));
        EXPECT_FALSE(encoder.initialised());
        const std::vector<float> samples(4096, 0.25f);
        // Both calls must give nothing once init has failed.
        EXPECT_EQ(encoder.encode(samples.data(), 2048), Bytes{});
        EXPECT_EQ(encoder.flush(), Bytes{});
    }
    // A refused init after a good one leaves nothing of the good one behind.
    OpusEncoderWrapper encoder;
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    // Re-initialising with a refused rate must also drop the earlier working state.
    EXPECT_FALSE(encoder.init(44100, 2, 128, 48000));
    EXPECT_FALSE(encoder.initialised());
    const std::vector<float> samples(4096, 0.25f);
    EXPECT_EQ(encoder.encode(samples.data(), 2048), Bytes{});
}

} // namespace opus_encoder_test
} // namespace
