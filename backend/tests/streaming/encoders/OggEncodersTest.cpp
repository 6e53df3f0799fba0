// What the two Ogg encoders share, for each of them: the header pages wait for the first audio, a flush
// never brings them, an encoder that is not initialised gives nothing, and every init starts a new
// logical stream whose serial number is the next of its class's sequence.
#include "streaming/encoders/OggSerialSequence.h"
#include "streaming/encoders/OpusEncoderWrapper.h"
#include "streaming/encoders/VorbisEncoder.h"

#include "support/OggReader.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
namespace ogg_encoders_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

bool isHeader(const OggReadPacket& packet) {
    return packet.startsWith("OpusHead") || packet.startsWith("OpusTags") || packet.startsWith("\x01vorbis") ||
           packet.startsWith("\x03vorbis") || packet.startsWith("\x05vorbis");
}

std::size_t headerCount(const OggRead& read) {
    std::size_t count = 0;
    for (const OggReadPacket& packet : read.packets()) count += isHeader(packet) ? 1 : 0;
    return count;
}

template <typename Encoder>
struct OggEncoders : ::testing::Test {
    static constexpr std::size_t kHeaderPackets = std::is_same_v<Encoder, VorbisEncoder> ? 3 : 2;
    const std::vector<float> tone = sine(997.0, 0.5, 48000, 4800, 2);

    Bytes encodeTone(Encoder& encoder) { return encoder.encode(tone.data(), 4800); }

    static std::uint32_t serialOf(const Bytes& stream) {
        const OggRead read = readOgg(stream);
        EXPECT_FALSE(read.pages.empty());
        return read.pages.empty() ? 0 : read.pages.front().serialNumber;
    }
};

using EncoderTypes = ::testing::Types<VorbisEncoder, OpusEncoderWrapper>;
TYPED_TEST_SUITE(OggEncoders, EncoderTypes);

} // namespace

TYPED_TEST(OggEncoders, NoFramesOrNoSamplesGiveNothingAndKeepTheHeadersPending) {
    TypeParam encoder;
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    EXPECT_EQ(encoder.encode(this->tone.data(), 0), Bytes{});
    EXPECT_EQ(encoder.encode(nullptr, 4800), Bytes{});
    EXPECT_EQ(encoder.encode(this->tone.data(), -3), Bytes{});
    const OggRead read = readOgg(this->encodeTone(encoder));
    ASSERT_FALSE(read.pages.empty());
    EXPECT_TRUE(read.pages.front().beginningOfStream);
    EXPECT_EQ(read.pages.front().pageNumber, 0);
    EXPECT_EQ(headerCount(read), this->kHeaderPackets);
    // Later calls bring no header again.
    EXPECT_EQ(headerCount(readOgg(this->encodeTone(encoder))), 0u);
}

TYPED_TEST(OggEncoders, AFlushBeforeAnyAudioBringsNoHeaderPage) {
    TypeParam encoder;
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    const OggRead read = readOgg(encoder.flush());
    EXPECT_EQ(headerCount(read), 0u);
    for (const OggReadPage& page : read.pages) EXPECT_FALSE(page.beginningOfStream);
    if constexpr (std::is_same_v<TypeParam, VorbisEncoder>) {
        // libvorbis's closing packet, which marks the end of the stream.
        ASSERT_EQ(read.pages.size(), 1u);
        EXPECT_TRUE(read.pages[0].endOfStream);
        ASSERT_EQ(read.packets().size(), 1u);
        EXPECT_TRUE(read.packets()[0].endOfStream);
    } else {
        EXPECT_TRUE(read.pages.empty()) << "nothing was encoded, so nothing ends";
    }
}

TYPED_TEST(OggEncoders, AnEncoderThatIsNotInitialisedGivesNothing) {
    TypeParam encoder;
    EXPECT_EQ(encoder.flush(), Bytes{});
    EXPECT_EQ(this->encodeTone(encoder), Bytes{});
    EXPECT_FALSE(encoder.initialised());
}

TYPED_TEST(OggEncoders, ASecondInitStartsANewStreamWithTheNextSerialAndFreshHeaderPages) {
    TypeParam encoder;
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    const Bytes first = this->encodeTone(encoder);
    ASSERT_TRUE(encoder.init(48000, 1, 64, 48000));
    const std::vector<float> mono = sine(997.0, 0.5, 48000, 4800, 1);
    const Bytes second = encoder.encode(mono.data(), 4800);

    const OggRead a = readOgg(first), b = readOgg(second);
    ASSERT_FALSE(a.pages.empty());
    ASSERT_FALSE(b.pages.empty());
    EXPECT_TRUE(b.clean());
    EXPECT_TRUE(b.pages.front().beginningOfStream);
    EXPECT_EQ(b.pages.front().pageNumber, 0);
    EXPECT_EQ(headerCount(b), this->kHeaderPackets);
    EXPECT_NE(a.pages.front().serialNumber, b.pages.front().serialNumber);
    // With no other init of the class in between, the second serial follows the first in the sequence:
    // the top bit of a seed never reaches the lower 31 bits of its successor.
    EXPECT_EQ(b.pages.front().serialNumber, OggSerialSequence::advance(a.pages.front().serialNumber) & 0x7fffffffu);
}

TYPED_TEST(OggEncoders, TheFirstInitOfTheClassSeedsItsSequenceFromTheClock) {
    // In a fresh process of its own, so that this init is the first of its class.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::uint32_t before = OggSerialSequence::secondsSinceEpoch();
            TypeParam encoder;
            if (!encoder.init(48000, 2, 128, 48000)) std::_Exit(2);
            const std::uint32_t serial = this->serialOf(this->encodeTone(encoder));
            const std::uint32_t after = OggSerialSequence::secondsSinceEpoch();
            for (std::uint32_t t = before; t <= after; ++t)
                if ((OggSerialSequence::advance(t) & 0x7fffffffu) == serial) std::_Exit(0);
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace ogg_encoders_test
} // namespace
