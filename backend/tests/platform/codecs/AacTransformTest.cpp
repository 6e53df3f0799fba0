// The AAC transform on the machine's FFmpeg: the types it offers and takes, the order of its operations,
// and the ADTS frames it hands out, read field by field.
#include "platform/codecs/AacTransform.h"

#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {
namespace aac_transform_test {
using namespace vantorel::platform;

namespace {

// Builds an AAC output type at `kbps` kilobits per second: 1 kbps is 1000 bits, or 125 bytes, per
// second, so 128 kbps gives 16000 bytes per second. A payload type of 0 is refused as raw in the
// cases below, so 1 is the one the transform takes.
AacMediaType aacType(std::uint32_t rate, std::uint32_t channels, std::uint32_t kbps) {
    AacMediaType type;
    type.subtype = AacSubtype::Aac;
    type.samplesPerSecond = rate;
    type.channels = channels;
    type.avgBytesPerSecond = kbps * 125;
    type.bitsPerSample = 16;
    type.aacPayloadType = 1;
    return type;
}

// Builds an interleaved 16-bit PCM input type: each sample frame holds two bytes per channel, so
// 48000 Hz stereo gives a block alignment of 4 and 192000 bytes per second.
AacMediaType pcmType(std::uint32_t rate, std::uint32_t channels) {
    AacMediaType type;
    type.subtype = AacSubtype::Pcm;
    type.samplesPerSecond = rate;
    type.channels = channels;
    type.bitsPerSample = 16;
    type.blockAlignment = channels * 2;
    type.avgBytesPerSecond = rate * channels * 2;
    return type;
}

// Sets the output type before the input type, because the input type is refused until an output
// type is set. Then it sends BeginStreaming and StartOfStream. It returns null when FFmpeg has no
// AAC encoder, so each caller asserts on the pointer before using it.
std::unique_ptr<AacTransform> transformFor(std::uint32_t rate, std::uint32_t channels, std::uint32_t kbps) {
    auto transform = AacTransform::create({{32000, 44100, 48000}, {64, 128, 320}});
    EXPECT_NE(transform, nullptr) << "FFmpeg has no AAC encoder";
    if (!transform) return nullptr;
    EXPECT_EQ(transform->setOutputType(aacType(rate, channels, kbps)), kAacOk);
    EXPECT_EQ(transform->setInputType(pcmType(rate, channels)), kAacOk);
    EXPECT_EQ(transform->processMessage(AacTransform::Message::BeginStreaming), kAacOk);
    EXPECT_EQ(transform->processMessage(AacTransform::Message::StartOfStream), kAacOk);
    return transform;
}

// Block `index` of a steady tone as 16-bit PCM.
AacSample toneBlock(std::uint32_t rate, std::uint32_t channels, int index) {
    // Each block holds 1024 samples per channel. Its starting phase is 2π·997·1024·index/rate, so
    // block `index` picks up where block `index - 1` ended and the tone has no jump at the block
    // edges.
    const std::vector<float> tone =
        vantorel::test::sine(997.0, 0.5, rate, 1024, channels, 2.0 * 3.14159265358979 * 997.0 * 1024 * index / rate);
    AacSample sample;
    // Two bytes per 16-bit sample, so a stereo block is 4 × 1024 = 4096 bytes, the size the
    // malformed-sample test works from.
    sample.buffer = AacMediaBuffer(tone.size() * 2);
    auto* pcm = reinterpret_cast<std::int16_t*>(sample.buffer.bytes.data());
    // Scaling by 32767 maps the range -1 to 1 onto 16 bits; with an amplitude of 0.5 the peaks
    // stay near ±16383.
    for (std::size_t i = 0; i < tone.size(); ++i) pcm[i] = static_cast<std::int16_t>(tone[i] * 32767.0f);
    sample.buffer.length = sample.buffer.bytes.size();
    // 1024 samples expressed in 100-nanosecond units: 1024 × 10^7 / 48000 = 213333, the step the
    // codec log test uses between blocks.
    sample.duration = 10240000000LL / rate;
    sample.time = sample.duration * index;
    return sample;
}

// Holds the fields of the 7-byte ADTS header, which carries no CRC here.
struct AdtsHeader {
    unsigned sync, id, layer, protectionAbsent, profile, rateIndex, channelConfig, length, fullness, rawBlocks;
};

// Unpacks the header bit by bit. The 12-bit sync word is all of b[0] plus the high half of b[1].
// The 3-bit channel configuration spans the lowest bit of b[2] and the top two bits of b[3],
// skipping the private bit. The 13-bit frame length spans b[3], b[4] and b[5]. The 11-bit buffer
// fullness spans b[5] and b[6].
AdtsHeader readHeader(const std::uint8_t* b) {
    return {unsigned(b[0]) << 4 | b[1] >> 4,
            (b[1] >> 3) & 1u,
            (b[1] >> 1) & 3u,
            b[1] & 1u,
            unsigned(b[2]) >> 6,
            (b[2] >> 2) & 15u,
            (b[2] & 1u) << 2 | b[3] >> 6,
            (b[3] & 3u) << 11 | unsigned(b[4]) << 3 | b[5] >> 5,
            (b[5] & 31u) << 6 | b[6] >> 2,
            b[6] & 3u};
}

// Every frame the transform has ready.
std::vector<std::vector<std::uint8_t>> readFrames(AacTransform& transform) {
    std::vector<std::vector<std::uint8_t>> frames;
    // 4096 bytes is more than the largest stereo frame of 7 + 2 × 768 = 1543 bytes, so no frame is
    // refused as too big.
    AacMediaBuffer buffer(4096);
    AacStatus status;
    while ((status = transform.processOutput(buffer)) == kAacOk)
        frames.emplace_back(buffer.bytes.begin(), buffer.bytes.begin() + static_cast<std::ptrdiff_t>(buffer.length));
    // Only the call that ends the loop is checked here: it must report that more input is needed
    // and leave the buffer empty, not fail for some other reason.
    EXPECT_EQ(status, kAacNeedMoreInput);
    EXPECT_EQ(buffer.length, 0u);
    return frames;
}

} // namespace

TEST(AacTransform, OffersEachRateMonoThenStereoAtEachBitrateAndThenNoMore) {
    auto transform = AacTransform::create({{44100, 48000}, {64, 128}});
    ASSERT_NE(transform, nullptr);
    // Types are numbered with the rate outermost, then mono before stereo, then each bitrate. 64
    // and 128 kbps appear as 8000 and 16000 bytes per second.
    const std::uint32_t expected[][3] = {{44100, 1, 8000},  {44100, 1, 16000}, {44100, 2, 8000},  {44100, 2, 16000},
                                         {48000, 1, 8000},  {48000, 1, 16000}, {48000, 2, 8000},  {48000, 2, 16000}};
    AacMediaType type;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(transform->getOutputAvailableType(i, type), kAacOk);
        EXPECT_EQ(type.subtype, AacSubtype::Aac);
        EXPECT_EQ(type.samplesPerSecond, expected[i][0]);
        EXPECT_EQ(type.channels, expected[i][1]);
        EXPECT_EQ(type.avgBytesPerSecond, expected[i][2]);
        EXPECT_EQ(type.bitsPerSample, 16u);
    }
    // Two rates × two channel counts × two bitrates give indices 0 to 7, so index 8 is the first
    // past the end.
    EXPECT_EQ(transform->getOutputAvailableType(8, type), kAacNoMoreTypes);
    EXPECT_EQ(transform->getOutputAvailableType(1000, type), kAacNoMoreTypes);
    auto empty = AacTransform::create({{48000}, {}});
    ASSERT_NE(empty, nullptr);
    // With no bitrates the catalogue multiplies out to no types at all.
    EXPECT_EQ(empty->getOutputAvailableType(0, type), kAacNoMoreTypes);
}

TEST(AacTransform, TakesOnlyOutputTypesTheEncoderCarriesWithoutClamping) {
    struct Case {
        const char* what;
        AacMediaType type;
        bool taken;
    };
    auto with = [](AacMediaType type, auto change) {
        change(type);
        return type;
    };
    // The catalogue below lists only 64 kbps, yet 256 kbps is taken: bitrates are checked against
    // the encoder's limit, not the catalogue, while rates must come from the catalogue. For 32000
    // Hz the limit is 6144 × 32000 / 1024 = 192000 bit/s per channel, or 384000 for stereo, so 320
    // kbps fits. At 44100 Hz mono it is 264600, so 256 kbps fits.
    const Case cases[] = {
        {"256 kbps mono at 48000 Hz", aacType(48000, 1, 256), true},
        // 6144 bits x 48000 / 1024 = 288000 bit/s per channel: the most, exactly.
        {"288 kbps mono at 48000 Hz", aacType(48000, 1, 288), true},
        {"289 kbps mono at 48000 Hz", aacType(48000, 1, 289), false},
        {"320 kbps mono at 48000 Hz", aacType(48000, 1, 320), false},
        {"320 kbps stereo at 32000 Hz", aacType(32000, 2, 320), true},
        {"256 kbps mono at 44100 Hz", aacType(44100, 1, 256), true},
        {"a rate outside the catalogue", aacType(8000, 2, 64), false},
        {"three channels", aacType(48000, 3, 128), false},
        {"no channels", aacType(48000, 0, 128), false},
        {"no bitrate", with(aacType(48000, 2, 128), [](AacMediaType& t) { t.avgBytesPerSecond = 0; }), false},
        {"raw payload", with(aacType(48000, 2, 128), [](AacMediaType& t) { t.aacPayloadType = 0; }), false},
        {"PCM", with(aacType(48000, 2, 128), [](AacMediaType& t) { t.subtype = AacSubtype::Pcm; }), false},
        {"24 bits", with(aacType(48000, 2, 128), [](AacMediaType& t) { t.bitsPerSample = 24; }), false},
        {"a bitrate beyond 32 bits of bits", with(aacType(48000, 2, 128), [](AacMediaType& t) {
             // 0xFFFFFFFF bytes per second, times 8, no longer fits in 32 bits of bits per second.
             t.avgBytesPerSecond = 0xFFFFFFFFu;
         }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto transform = AacTransform::create({{32000, 44100, 48000}, {64}});
        ASSERT_NE(transform, nullptr);
        EXPECT_EQ(transform->setOutputType(c.type), c.taken ? kAacOk : kAacInvalidMediaType);
    }
}

TEST(AacTransform, InputTypeIsPcmOfTheOutputsRateAndChannelsAndStreamInfoSizesOneFrame) {
    auto transform = AacTransform::create({{44100, 48000}, {128}});
    ASSERT_NE(transform, nullptr);
    std::uint32_t bytes = 0;
    EXPECT_EQ(transform->getOutputStreamInfo(bytes), kAacTypeNotSet);
    EXPECT_EQ(transform->setInputType(pcmType(48000, 2)), kAacTypeNotSet) << "the output type comes first";
    EXPECT_EQ(transform->processInput(toneBlock(48000, 2, 0)), kAacTypeNotSet);
    ASSERT_EQ(transform->setOutputType(aacType(48000, 2, 128)), kAacOk);
    EXPECT_EQ(transform->getOutputStreamInfo(bytes), kAacOk);
    // The largest frame is the 7-byte header plus 768 bytes (6144 bits) per channel: 1543 bytes
    // for stereo.
    EXPECT_EQ(bytes, 7u + 768u * 2u);
    EXPECT_EQ(transform->setInputType(pcmType(44100, 2)), kAacInvalidMediaType);
    EXPECT_EQ(transform->setInputType(pcmType(48000, 1)), kAacInvalidMediaType);
    AacMediaType floats = pcmType(48000, 2);
    floats.bitsPerSample = 32;
    EXPECT_EQ(transform->setInputType(floats), kAacInvalidMediaType);
    EXPECT_EQ(transform->setInputType(aacType(48000, 2, 128)), kAacInvalidMediaType);
    EXPECT_EQ(transform->setInputType(pcmType(48000, 2)), kAacOk);

    // Changing the output type drops the input type that was set, which is why the input further
    // down is refused.
    ASSERT_EQ(transform->setOutputType(aacType(44100, 1, 128)), kAacOk);
    EXPECT_EQ(transform->getOutputStreamInfo(bytes), kAacOk);
    EXPECT_EQ(bytes, 7u + 768u);
    EXPECT_EQ(transform->processInput(toneBlock(44100, 1, 0)), kAacTypeNotSet)
        << "a new output type needs its input type again";
}

TEST(AacTransform, HandsOutOneAdtsFramePerPacketWithTheStreamsFields) {
    struct Case {
        std::uint32_t rate, channels, kbps, rateIndex;
    };
    // The last field is the ADTS sampling-frequency index of each rate: 3 for 48000, 4 for 44100
    // and 5 for 32000.
    for (const Case c : {Case{48000, 2, 128, 3}, Case{44100, 1, 64, 4}, Case{32000, 2, 320, 5}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel(s)");
        auto transform = transformFor(c.rate, c.channels, c.kbps);
        ASSERT_NE(transform, nullptr);
        std::vector<std::vector<std::uint8_t>> frames;
        const int blocks = 40;
        for (int i = 0; i < blocks; ++i) {
            ASSERT_EQ(transform->processInput(toneBlock(c.rate, c.channels, i)), kAacOk) << "block " << i;
            for (auto& frame : readFrames(*transform)) frames.push_back(std::move(frame));
        }
        const std::size_t beforeDrain = frames.size();
        ASSERT_EQ(transform->processMessage(AacTransform::Message::Drain), kAacOk);
        for (auto& frame : readFrames(*transform)) frames.push_back(std::move(frame));
        EXPECT_GT(frames.size(), beforeDrain) << "the drain hands out the frames held back";
        // The encoder's one frame of priming comes out as one frame more than went in.
        EXPECT_EQ(frames.size(), std::size_t(blocks + 1));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            ASSERT_GE(frames[i].size(), 7u);
            const AdtsHeader h = readHeader(frames[i].data());
            EXPECT_EQ(h.sync, 0xFFFu);
            EXPECT_EQ(h.id, 0u) << "MPEG-4";
            EXPECT_EQ(h.layer, 0u);
            EXPECT_EQ(h.protectionAbsent, 1u);
            EXPECT_EQ(h.profile, 1u) << "low complexity";
            EXPECT_EQ(h.rateIndex, c.rateIndex);
            EXPECT_EQ(h.channelConfig, c.channels);
            EXPECT_EQ(h.length, frames[i].size());
            EXPECT_EQ(h.fullness, 0x7FFu);
            EXPECT_EQ(h.rawBlocks, 0u);
            // No frame may exceed the size the stream info promised.
            EXPECT_LE(frames[i].size(), 7u + 768u * c.channels);
        }
    }
}

TEST(AacTransform, RefusesInputWhileFramesWaitAndKeepsAFrameForABigEnoughBuffer) {
    auto transform = transformFor(48000, 2, 128);
    ASSERT_NE(transform, nullptr);
    int accepted = 0;
    AacStatus status = kAacOk;
    while (accepted < 10 && (status = transform->processInput(toneBlock(48000, 2, accepted))) == kAacOk) ++accepted;
    EXPECT_EQ(status, kAacNotAccepting) << "unread frames must stop the input";
    EXPECT_LE(accepted, 4);

    // A 16-byte buffer is shorter than any frame's header and payload.
    AacMediaBuffer small(16);
    EXPECT_EQ(transform->processOutput(small), kAacBufferTooSmall);
    EXPECT_EQ(small.length, 0u);
    const auto frames = readFrames(*transform);
    ASSERT_FALSE(frames.empty()) << "the frame refused to the small buffer is still there";
    EXPECT_EQ(readHeader(frames[0].data()).sync, 0xFFFu);
    EXPECT_EQ(transform->processInput(toneBlock(48000, 2, accepted)), kAacOk) << "read out, input is taken again";
}

TEST(AacTransform, InputAfterACompletedDrainStartsANewStream) {
    auto transform = transformFor(48000, 1, 64);
    ASSERT_NE(transform, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(transform->processInput(toneBlock(48000, 1, i)), kAacOk);
        readFrames(*transform);
    }
    ASSERT_EQ(transform->processMessage(AacTransform::Message::EndOfStream), kAacOk);
    // The stream was already ended, so this Drain only checks that a second end is not an error.
    ASSERT_EQ(transform->processMessage(AacTransform::Message::Drain), kAacOk) << "a second end is harmless";
    EXPECT_FALSE(readFrames(*transform).empty());
    std::size_t frames = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(transform->processInput(toneBlock(48000, 1, i)), kAacOk) << "block " << i;
        frames += readFrames(*transform).size();
    }
    // At least 4 frames, not 5, because the new stream holds its priming frame back until the next
    // block or a drain.
    EXPECT_GE(frames, 4u);
}

TEST(AacTransform, RefusesMalformedSamples) {
    auto transform = transformFor(48000, 2, 128);
    ASSERT_NE(transform, nullptr);
    AacSample sample = toneBlock(48000, 2, 0);
    // One stereo sample frame is 4 bytes, so a length of 4 × 1024 - 2 stops halfway through the
    // last one.
    sample.buffer.length = 4 * 1024 - 2; // half a frame at the end
    EXPECT_EQ(transform->processInput(sample), kAacInvalidArgument);
    sample.buffer.length = 0;
    EXPECT_EQ(transform->processInput(sample), kAacInvalidArgument);
    AacSample tooLong;
    // 1025 stereo sample frames is one more than a 1024-sample block.
    tooLong.buffer = AacMediaBuffer(4 * 1025);
    tooLong.buffer.length = tooLong.buffer.bytes.size();
    EXPECT_EQ(transform->processInput(tooLong), kAacInvalidArgument);
    sample = toneBlock(48000, 2, 0);
    sample.buffer.length = sample.buffer.bytes.size() + 4; // claims more than it holds
    EXPECT_EQ(transform->processInput(sample), kAacInvalidArgument);
}

// A status reaches a log line or a status text in words: the transform's own codes say what they mean on
// this machine, FFmpeg's in FFmpeg's words; no number of another platform's media framework.
TEST(AacTransform, StatusesAreWords) {
    // Negative statuses are FFmpeg error codes, which on this platform are negated errno values.
    // That is why -22 and -12 read as the system's own descriptions.
    const struct {
        AacStatus status;
        const char* words;
    } cases[] = {
        {kAacInvalidMediaType, "the encoder cannot take this format"},
        {kAacNotAccepting, "the encoder takes no input until its frames are read"},
        {kAacTypeNotSet, "the input or output format is not set"},
        {-22, "Invalid argument"},
        {-12, "Cannot allocate memory"},
    };
    for (const auto& c : cases) EXPECT_EQ(aacStatusText(c.status), c.words) << c.status;
}

} // namespace aac_transform_test
} // namespace
