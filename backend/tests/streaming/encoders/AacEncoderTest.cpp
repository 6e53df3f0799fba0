// The AAC encoder over the machine's FFmpeg transform, with a recording transform standing between where
// a test must see what the encoder hands over: the offered bitrates and their cache, the type init
// chooses, the refusal texts, and how frames are counted, converted, timed, retried and flushed.
#include "streaming/encoders/AacBitrateCache.h"
#include "streaming/encoders/AacEncoder.h"
#include "streaming/encoders/AudioEncoder.h"

#include "streaming/StreamConfig.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace aac_encoder_test {
using namespace vantorel;
using namespace vantorel::platform;
using vantorel::test::LogCapture;

namespace {

using Kbps = std::vector<std::int32_t>;
using Bytes = std::vector<std::uint8_t>;

// One input sample as the transform received it: its time and duration as passed, and its PCM
// copied out as 16-bit values.
struct RecordedSample {
    std::int64_t time, duration;
    std::vector<std::int16_t> pcm;
};

// What the recording transforms of one source saw, and the failures they are to answer with.
struct TransformRecord {
    // Guards probes and outputTypes, since the cache's probe may run on several threads at once;
    // the refusal fields are set by the test before encoding starts.
    std::mutex mutex;
    int created = 0;
    int probes = 0; // enumerations from the first type on
    std::vector<AacMediaType> outputTypes;
    std::vector<RecordedSample> samples; // every sample offered, taken or not
    // How many upcoming processInput calls answer refuseInputWith instead of reaching the real
    // transform; each refusal counts it down by one.
    int inputsToRefuse = 0;
    AacStatus refuseInputWith = 0;
    // When nonzero, setInputType returns this status without calling the real transform.
    AacStatus refuseInputTypeWith = 0;
};

// The real transform, recording on its way through.
class RecordingTransform final : public AacTransform {
public:
    explicit RecordingTransform(TransformRecord& record)
        : AacTransform({codecSampleRates(StreamCodec::Aac), aacBitrateList()}), record_(record) {}

    AacStatus getOutputAvailableType(std::size_t index, AacMediaType& type) const override {
        if (index == 0) {
            std::lock_guard<std::mutex> lock(record_.mutex);
            ++record_.probes;
        }
        return AacTransform::getOutputAvailableType(index, type);
    }
    AacStatus setOutputType(const AacMediaType& type) override {
        {
            std::lock_guard<std::mutex> lock(record_.mutex);
            // Every output type tried is recorded, so the type init chose can be read back
            // afterwards.
            record_.outputTypes.push_back(type);
        }
        return AacTransform::setOutputType(type);
    }
    AacStatus setInputType(const AacMediaType& type) override {
        if (record_.refuseInputTypeWith != 0) return record_.refuseInputTypeWith;
        return AacTransform::setInputType(type);
    }
    AacStatus processInput(const AacSample& sample) override {
        // The buffer holds interleaved 16-bit PCM and its length is in bytes, so halving it gives
        // the sample count. The sample is recorded before the refusal check, so refused blocks
        // appear in samples too.
        const auto* pcm = reinterpret_cast<const std::int16_t*>(sample.buffer.bytes.data());
        record_.samples.push_back({sample.time, sample.duration, {pcm, pcm + sample.buffer.length / 2}});
        if (record_.inputsToRefuse > 0) {
            --record_.inputsToRefuse;
            return record_.refuseInputWith;
        }
        return AacTransform::processInput(sample);
    }

private:
    TransformRecord& record_;
};

// A source of recording transforms with a cache of its own, so that every test probes afresh.
struct Recorded {
    TransformRecord record;
    AacBitrateCache cache{[this] { return std::make_unique<RecordingTransform>(record); }};
    int probes() {
        std::lock_guard<std::mutex> lock(record.mutex);
        return record.probes;
    }
};

// Interleaved buffer of frames × channels samples, every one set to value.
std::vector<float> constant(float value, std::size_t frames, int channels) {
    return std::vector<float>(frames * static_cast<std::size_t>(channels), value);
}

} // namespace

TEST(AacEncoderFactory, CodeThreeGivesAnUninitialisedAacEncoder) {
    std::unique_ptr<AudioEncoder> encoder = createEncoder(3);
    auto* aac = dynamic_cast<AacEncoder*>(encoder.get());
    ASSERT_NE(aac, nullptr);
    EXPECT_EQ(encoder->mimeType(), "audio/aac");
    EXPECT_FALSE(aac->initialised());
    // Before init the accessors report 2 channels, 48000 Hz and 128 kbps, and encode and flush
    // both yield nothing.
    EXPECT_EQ(aac->channels(), 2);
    EXPECT_EQ(aac->sampleRate(), 48000);
    EXPECT_EQ(aac->bitrateKbps(), 128);
    const std::vector<float> samples = constant(0.5f, 2048, 2);
    EXPECT_EQ(encoder->encode(samples.data(), 2048), Bytes{});
    EXPECT_EQ(encoder->flush(), Bytes{});
}

TEST(AacBitrates, TheMachinesEncoderTakesWhatItCanCarryAtEachRate) {
    struct Case {
        std::int32_t rate, channels;
        Kbps expected;
    };
    const Kbps all{64, 96, 128, 160, 192, 256, 320};
    // Stereo takes all seven bitrates at 32000 Hz and up; mono stops at 256, and at 192 for 32000
    // Hz; 16000 Hz mono keeps only 64 and 96, and 8000 Hz offers nothing either way.
    const Case cases[] = {
        {48000, 1, {64, 96, 128, 160, 192, 256}}, {44100, 1, {64, 96, 128, 160, 192, 256}},
        {32000, 1, {64, 96, 128, 160, 192}},      {48000, 2, all},
        {44100, 2, all},                          {32000, 2, all},
        {8000, 1, {}},                            {8000, 2, {}},
        {16000, 1, {64, 96}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
        EXPECT_EQ(aacBitrates(c.rate, c.channels), c.expected);
    }
}

TEST(AacBitrates, ProbesOncePerRateAndMonoOrStereoAnEmptyAnswerIncluded) {
    Recorded recorded;
    const Kbps stereo = recorded.cache.bitrates(44100, 2);
    EXPECT_EQ(stereo.size(), 7u);
    EXPECT_EQ(recorded.probes(), 1);
    EXPECT_EQ(recorded.cache.bitrates(44100, 2), stereo);
    // The cache keys on rate and on mono or stereo: any count above one reuses the stereo entry,
    // and 0 or below reuses the mono one.
    EXPECT_EQ(recorded.cache.bitrates(44100, 6), stereo) << "six channels count as stereo";
    EXPECT_EQ(recorded.probes(), 1);

    const Kbps mono = recorded.cache.bitrates(44100, 0);
    EXPECT_EQ(mono, (Kbps{64, 96, 128, 160, 192, 256}));
    EXPECT_EQ(recorded.cache.bitrates(44100, 1), mono) << "no channels count as mono";
    EXPECT_EQ(recorded.cache.bitrates(44100, -3), mono);
    EXPECT_EQ(recorded.probes(), 2);

    EXPECT_EQ(recorded.cache.bitrates(8000, 2), Kbps{});
    EXPECT_EQ(recorded.cache.bitrates(8000, 2), Kbps{});
    // The third probe is for 8000 Hz stereo; asking again with its empty answer does not probe a
    // fourth time.
    EXPECT_EQ(recorded.probes(), 3) << "an empty answer is kept too";
}

TEST(AacBitrates, NoTransformMeansNoBitrates) {
    // A factory that yields no transform leaves nothing to probe, so the answer is empty.
    AacBitrateCache cache([] { return std::unique_ptr<AacTransform>(); });
    EXPECT_EQ(cache.bitrates(48000, 2), Kbps{});
}

TEST(AacEncoderInit, TakesTheOfferedTypeNearestTheBitrateTheFirstOfEquallyNearOnes) {
    struct Case {
        std::int32_t rate, channels, kbps;
        std::uint32_t expectedBytesPerSecond;
    };
    // Expected bytes per second are kbps × 1000 / 8: 128 → 16000, 96 → 12000, 64 → 8000, 320 →
    // 40000. 70 kbps mono at 44100 is nearest 64, and 1000 kbps stereo at 32000 falls to the
    // highest offer, 320.
    const Case cases[] = {
        {48000, 2, 128, 16000},
        {48000, 2, 112, 12000}, // 96 and 128 are equally near: 96 is offered first
        {48000, 2, 0, 16000},   // no bitrate means 128
        {44100, 1, 70, 8000},
        {32000, 2, 1000, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kbps) + " kbps");
        Recorded recorded;
        AacEncoder encoder(recorded.cache);
        ASSERT_TRUE(encoder.init(c.rate, c.channels, c.kbps, 48000));
        // Only one output type is set: init picks it from the probed list rather than trying types
        // one after another.
        ASSERT_EQ(recorded.record.outputTypes.size(), 1u);
        const AacMediaType& type = recorded.record.outputTypes[0];
        EXPECT_EQ(type.avgBytesPerSecond, c.expectedBytesPerSecond);
        EXPECT_EQ(type.samplesPerSecond, std::uint32_t(c.rate));
        EXPECT_EQ(type.channels, std::uint32_t(c.channels));
        EXPECT_EQ(type.aacPayloadType, 1u);
        EXPECT_TRUE(encoder.initialised());
    }
}

// The refusal is the caller's to report (a stream folds it over its retries): the encoder writes no line.
TEST(AacEncoderInit, ARefusedTypeLeavesTheThreadATextNamingWhatTheEncoderTakes) {
    LogCapture log(AacEncoder::kLoggerName);
    AacEncoder encoder;
    EXPECT_FALSE(encoder.init(48000, 1, 320, 48000));
    EXPECT_FALSE(encoder.initialised());
    const std::string text =
        "the AAC encoder will not stream 320 kbps mono at 48000 Hz; it takes 64, 96, 128, 160, 192 and 256 kbps here";
    EXPECT_EQ(aacLastErrorText(), text);
    EXPECT_EQ(log.lines().size(), 0u);

    // A rate no type is offered for: the encoder's own type is refused too, and nothing is taken there.
    EXPECT_FALSE(encoder.init(8000, 2, 128, 48000));
    // With nothing offered at 8000 Hz the text ends without a list.
    EXPECT_EQ(aacLastErrorText(), "the AAC encoder will not stream 128 kbps stereo at 8000 Hz");

    std::string otherThreads = "unset";
    // The text is kept per thread: a thread that made no init reads it as empty.
    std::thread([&] { otherThreads = aacLastErrorText(); }).join();
    EXPECT_EQ(otherThreads, "") << "the text is the refused thread's own";

    const std::vector<float> samples = constant(0.25f, 4096, 2);
    EXPECT_EQ(encoder.encode(samples.data(), 4096), Bytes{}) << "a refused encoder encodes nothing";
    EXPECT_EQ(encoder.flush(), Bytes{});

    EXPECT_TRUE(encoder.init(48000, 2, 128, 48000));
    EXPECT_EQ(aacLastErrorText(), "") << "the next init starts without the old refusal";
}

TEST(AacEncoderInit, FailuresTheOperatorCannotChangeAreLoggedButLeaveNoText) {
    {
        LogCapture log(AacEncoder::kLoggerName);
        // Transform creation fails here; that is logged at error level and not left as text for
        // the caller.
        AacBitrateCache noTransforms([] { return std::unique_ptr<AacTransform>(); });
        AacEncoder encoder(noTransforms);
        EXPECT_FALSE(encoder.init(48000, 2, 128, 48000));
        EXPECT_EQ(aacLastErrorText(), "");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_ERROR);
        EXPECT_EQ(log.lines()[0].text, "Failed to create AAC Encoder transform");
    }
    {
        LogCapture log(AacEncoder::kLoggerName);
        Recorded recorded;
        // Only setInputType fails; the log line appends the status's description.
        recorded.record.refuseInputTypeWith = -22;
        AacEncoder encoder(recorded.cache);
        EXPECT_FALSE(encoder.init(48000, 2, 128, 48000));
        EXPECT_FALSE(encoder.initialised());
        EXPECT_EQ(aacLastErrorText(), "");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, "Failed to set AAC input media type: Invalid argument");
    }
}

TEST(AacEncoderFrames, WholeBlocksOf1024FramesGoInAndTheRestWaits) {
    Recorded recorded;
    AacEncoder encoder(recorded.cache);
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    const std::vector<float> samples = constant(0.5f, 1000, 2);
    EXPECT_EQ(encoder.encode(samples.data(), 1000), Bytes{});
    EXPECT_TRUE(recorded.record.samples.empty()) << "2000 samples are fewer than one block";
    // pendingFrames counts frames, not samples: 1000 stereo frames wait.
    EXPECT_EQ(encoder.pendingFrames(), 1000u);
    encoder.encode(samples.data(), 100);
    ASSERT_EQ(recorded.record.samples.size(), 1u);
    EXPECT_EQ(recorded.record.samples[0].pcm.size(), 2048u);
    // 1000 + 100 = 1100 frames: one block of 1024 (2048 stereo samples) goes in and 76 frames stay
    // queued.
    EXPECT_EQ(encoder.pendingFrames(), 76u);

    // A null pointer, a zero count and a negative count are each ignored without touching the
    // queue.
    EXPECT_EQ(encoder.encode(nullptr, 100), Bytes{});
    EXPECT_EQ(encoder.encode(samples.data(), 0), Bytes{});
    EXPECT_EQ(encoder.encode(samples.data(), -1), Bytes{});
    EXPECT_EQ(encoder.pendingFrames(), 76u);
}

TEST(AacEncoderFrames, BlocksAreTimedBy1024FramesOfTheRateRoundedDown) {
    for (const std::int32_t rate : {44100, 48000, 22050, 11025}) {
        SCOPED_TRACE(rate);
        Recorded recorded;
        AacEncoder encoder(recorded.cache);
        ASSERT_TRUE(encoder.init(rate, 1, 64, 48000));
        const std::vector<float> samples = constant(0.1f, 5 * 1024, 1);
        encoder.encode(samples.data(), 5 * 1024);
        // A block lasts 1024 frames in ticks of ten million per second, rounded down: 10240000000
        // / 44100 = 232199.5 → 232199, and at 48000 it is 213333.
        const std::int64_t duration = 10240000000LL / rate;
        if (rate == 44100) {
            EXPECT_EQ(duration, 232199);
        }
        ASSERT_EQ(recorded.record.samples.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            // Block i starts at i times the rounded duration.
            EXPECT_EQ(recorded.record.samples[i].time, std::int64_t(i) * duration);
            EXPECT_EQ(recorded.record.samples[i].duration, duration);
        }
    }
}

TEST(AacEncoderFrames, SamplesAreLimitedAndScaledTowardZero) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // Samples are clamped to [-1, 1], multiplied by 32767 and truncated: 0.99999 → 32766.67 →
    // 32766, -0.5 → -16383.5 → -16383, 1e-6 → 0. -1 gives -32767, never -32768; infinities clamp
    // to full scale and NaN becomes 0.
    const Case cases[] = {{1.5f, 32767},     {-1.5f, -32767},   {0.99999f, 32766}, {1.0f, 32767},
                          {-1.0f, -32767},   {0.0f, 0},         {-0.5f, -16383},   {1e-6f, 0},
                          {std::numeric_limits<float>::infinity(), 32767},
                          {-std::numeric_limits<float>::infinity(), -32767},
                          {std::numeric_limits<float>::quiet_NaN(), 0}};
    Recorded recorded;
    AacEncoder encoder(recorded.cache);
    ASSERT_TRUE(encoder.init(48000, 1, 128, 48000));
    // One mono block of 1024 carries every case in a single sample; the rest of the block is
    // silence.
    std::vector<float> samples(1024, 0.0f);
    for (std::size_t i = 0; i < std::size(cases); ++i) samples[i] = cases[i].in;
    encoder.encode(samples.data(), 1024);
    ASSERT_EQ(recorded.record.samples.size(), 1u);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(recorded.record.samples[0].pcm[i], cases[i].out) << "in " << cases[i].in;
}

TEST(AacEncoderFrames, FlushPadsTheRestWithSilenceAndReturnsTheLastFrames) {
    Recorded recorded;
    AacEncoder encoder(recorded.cache);
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    const std::vector<float> samples = constant(0.5f, 1100, 2);
    Bytes stream = encoder.encode(samples.data(), 1100);
    ASSERT_EQ(encoder.pendingFrames(), 76u);
    const Bytes tail = encoder.flush();
    ASSERT_FALSE(tail.empty()) << "the drain hands out what the encoder held back";
    EXPECT_EQ(encoder.pendingFrames(), 0u);
    ASSERT_EQ(recorded.record.samples.size(), 2u);
    const RecordedSample& last = recorded.record.samples[1];
    // The padded block is the second one, so it starts at 1 × 213333.
    EXPECT_EQ(last.time, 213333);
    ASSERT_EQ(last.pcm.size(), 2048u);
    // The 76 queued stereo frames are 152 samples at 0.5 → 16383; flush fills the remaining 1896
    // with zeros to make a whole block.
    for (std::size_t i = 0; i < 2048; ++i) EXPECT_EQ(last.pcm[i], i < 152 ? 16383 : 0) << "sample " << i;

    // The stream is whole ADTS frames: 2 blocks in, one frame of priming out in addition.
    stream.insert(stream.end(), tail.begin(), tail.end());
    std::size_t at = 0, frames = 0;
    while (at + 7 <= stream.size()) {
        ASSERT_EQ(stream[at], 0xFF);
        ASSERT_EQ(stream[at + 1] & 0xF0, 0xF0);
        // The 13-bit ADTS frame length spans the low 2 bits of byte 3, all of byte 4 and the top 3
        // bits of byte 5; it includes the header, so adding it steps to the next frame.
        at += std::size_t(stream[at + 3] & 3) << 11 | std::size_t(stream[at + 4]) << 3 | stream[at + 5] >> 5;
        ++frames;
    }
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(frames, 3u);
    // Flushing leaves the encoder initialised.
    EXPECT_TRUE(encoder.initialised());
}

TEST(AacEncoderFrames, ABlockTheTransformRefusesStaysQueuedAndIsOfferedAgain) {
    LogCapture log(AacEncoder::kLoggerName);
    Recorded recorded;
    AacEncoder encoder(recorded.cache);
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    // Only the first block offered after init is refused.
    recorded.record.inputsToRefuse = 1;
    recorded.record.refuseInputWith = -12;
    std::vector<float> samples(2 * 1024);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 200) / 400.0f;
    EXPECT_EQ(encoder.encode(samples.data(), 1024), Bytes{});
    // The refused block stays queued, so all of its 1024 frames still count as pending.
    EXPECT_EQ(encoder.pendingFrames(), 1024u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_WARNING);
    // A refused block is logged once as a warning carrying the status's description.
    EXPECT_EQ(log.lines()[0].text, "the AAC encoder refused a block of audio: Cannot allocate memory");

    encoder.encode(samples.data(), 1024);
    EXPECT_EQ(encoder.pendingFrames(), 0u);
    // Three samples: the refused block, its retry at time 0, then the second call's block at
    // 213333; the retry itself writes no further line.
    ASSERT_EQ(recorded.record.samples.size(), 3u);
    EXPECT_EQ(recorded.record.samples[1].pcm, recorded.record.samples[0].pcm) << "the refused block again";
    EXPECT_EQ(recorded.record.samples[1].time, 0);
    EXPECT_EQ(recorded.record.samples[2].time, 213333);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(AacEncoderFrames, ANewInitStartsAFreshStream) {
    Recorded recorded;
    AacEncoder encoder(recorded.cache);
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    const std::vector<float> samples = constant(0.5f, 1500, 2);
    encoder.encode(samples.data(), 1500);
    // Re-init with another rate and channel count drops the 476 frames left from 1500 and restarts
    // timing at 0.
    ASSERT_TRUE(encoder.init(44100, 1, 64, 48000));
    EXPECT_EQ(encoder.pendingFrames(), 0u);
    EXPECT_EQ(encoder.channels(), 1);
    encoder.encode(samples.data(), 1024);
    ASSERT_EQ(recorded.record.samples.size(), 2u);
    EXPECT_EQ(recorded.record.samples[1].time, 0);
    // A mono block of 1024 frames is 1024 samples.
    EXPECT_EQ(recorded.record.samples[1].pcm.size(), 1024u);
}

} // namespace aac_encoder_test
} // namespace
