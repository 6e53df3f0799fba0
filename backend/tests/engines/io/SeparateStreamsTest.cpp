// Separate input and output streams: the ring's size, prefill, overflow and underflow accounting, the
// input xrun run, oversized blocks, reading with and without the converter, whole frames for odd channel
// counts, drift correction against a faster input clock, and both callbacks driven by the scripted back
// end.
#include "engines/io/AudioCallbacks.h"
#include "engines/io/SeparateStreams.h"
#include "core/SpscRing.h"
#include "engines/host/VantorelEngine.h"

#include "platform/audio/AudioLibrary.h"
#include "support/FakeAudioBackend.h"
#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace {
namespace separate_streams_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;
constexpr int64_t kMs = 1'000'000;

// An engine prepared for offline blocks and for separate streams as engine start leaves them, with a
// hand-moved callback clock and no real-time set-up.
class Rig {
public:
    explicit Rig(uint32_t channels = 2, bool converter = false) {
        // No monitor thread: its reports take the timing fields and counters these tests read.
        VantorelEngine::analyserStarter = [](VantorelEngine&) { return std::thread(); };
        EngineConfig config;
        config.channels = channels;
        config.realtime = false;
        engine_ = std::make_unique<VantorelEngine>(config);
        engine_->prepareOffline(kFrames);
        engine_->callbackHooks.clock = [this] { return now; };
        converterOpen = prepareSeparateStreams(*engine_, kFrames, kFrames, kFrames, converter);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    VantorelEngine& engine() { return *engine_; }
    DspState& state() { return *engine_->state; }
    SpscRing& ring() { return *engine_->state->inputRing; }
    uint32_t channels() const { return engine_->config.channels; }

    void push(const std::vector<float>& in, uint32_t status = 0) {
        pushInputBlock(*engine_, in.data(), static_cast<uint32_t>(in.size() / channels()), 0.0, status);
    }
    std::vector<float> pull(uint32_t frames = kFrames, uint32_t status = 0) {
        std::vector<float> out(std::size_t(frames) * channels(), 7.0f);
        pullOutputBlock(*engine_, out.data(), frames, 0.0, status);
        return out;
    }

    int64_t now = 1000 * kMs;
    bool converterOpen = false;

private:
    std::unique_ptr<VantorelEngine> engine_;
};

bool silent(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// Block k of a numbered signal: sample c of frame f holds (10 x (global frame number) + c) / 2^24, so any
// lost, repeated or rotated sample shows. Divided by a power of two, every value stays exact (for the first
// 1.6 million frames), and within digital full scale, which is all the output passes on unchanged.
std::vector<float> numbered(uint64_t block, uint32_t channels, uint32_t frames = kFrames) {
    std::vector<float> v(std::size_t(frames) * channels);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            v[std::size_t(f) * channels + c] =
                static_cast<float>(std::ldexp(10.0 * double(block * frames + f) + c, -24));
    return v;
}

} // namespace

TEST(SeparateStreamsTest, RingHoldsThePrefillOfTheLargestBlock) {
    struct Case {
        uint32_t frames, channels;
        std::size_t capacity;
    };
    const Case cases[] = {
        {256, 2, 32768}, {4096, 2, 32768}, {4096, 3, 65536}, {8192, 8, 262144}, {5000, 7, 262144}, {0, 2, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " x " + std::to_string(c.channels));
        EXPECT_EQ(inputRingCapacity(c.frames, c.channels), c.capacity);
    }

    // Engine start's share: sized by the largest of the requested and granted block sizes.
    Rig rig;
    EXPECT_TRUE(prepareSeparateStreams(rig.engine(), 256, 4096, 8192, true));
    EXPECT_EQ(rig.ring().capacity, 65536u);
    EXPECT_TRUE(rig.state().prefilling.load());
    EXPECT_TRUE(rig.state().asrcActive.load());
    EXPECT_EQ(rig.state().asrcBridge.targetFill, 8192u * 2 * 3);
    EXPECT_GE(rig.state().asrcBridge.staging.capacity(), (8192u + 64) * 2);

    EXPECT_FALSE(prepareSeparateStreams(rig.engine(), 256, 256, 256, false));
    EXPECT_EQ(rig.state().asrcBridge.converter, nullptr);
    EXPECT_FALSE(rig.state().asrcActive.load());
}

TEST(SeparateStreamsTest, OutputWaitsSilentlyForThreeBlocksThenPlaysTheInputInOrder) {
    Rig rig;
    for (uint64_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(silent(rig.pull()));
        rig.push(numbered(k, 2));
    }
    EXPECT_EQ(rig.state().outputUnderflows, 0);   // the prefill is not a fault
    EXPECT_TRUE(rig.state().prefilling.load());
    for (uint64_t k = 0; k < 20; ++k) {
        EXPECT_EQ(rig.pull(), numbered(k, 2)) << k;
        EXPECT_FALSE(rig.state().prefilling.load());
        rig.push(numbered(k + 3, 2));
    }
    EXPECT_EQ(rig.state().outputUnderflows, 0);
    EXPECT_EQ(rig.state().inputOverflows, 0);
}

TEST(SeparateStreamsTest, AnEmptyOrShortRingPadsWithZerosAndCountsOneUnderflow) {
    Rig rig;
    for (uint64_t k = 0; k < 3; ++k) rig.push(numbered(k, 2));
    for (uint64_t k = 0; k < 3; ++k) rig.pull();
    EXPECT_TRUE(silent(rig.pull()));   // nothing left: a silent block, and no new prefill wait
    EXPECT_EQ(rig.state().outputUnderflows, 1);
    EXPECT_FALSE(rig.state().prefilling.load());

    const auto half = numbered(3, 2, kFrames / 2);
    rig.push(half);
    const auto out = rig.pull();
    EXPECT_TRUE(std::equal(half.begin(), half.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + half.size(), out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(rig.state().outputUnderflows, 2);
}

TEST(SeparateStreamsTest, InputOverflowsAreCountedFromTheStatusAndFromAFullRing) {
    Rig rig;
    rig.push(numbered(0, 2), 1);
    EXPECT_EQ(rig.state().inputOverflows, 1);
    rig.push(numbered(1, 2), 2);   // an underflow flag on the input stream is no overflow
    EXPECT_EQ(rig.state().inputOverflows, 1);

    // A burst larger than the free room fills the ring completely and counts one overflow.
    const std::size_t free = rig.ring().capacity - rig.ring().filled();
    std::vector<float> burst(free + 1000, 0.25f);
    rig.push(burst);
    EXPECT_EQ(rig.ring().filled(), rig.ring().capacity);
    EXPECT_EQ(rig.state().inputOverflows, 2);
    rig.push(numbered(2, 2));   // nothing fits: one more
    EXPECT_EQ(rig.state().inputOverflows, 3);
}

TEST(SeparateStreamsTest, TwentyInputBlocksWithAStatusInARowFlagTheInputSide) {
    Rig rig;
    DspState& s = rig.state();
    const auto block = numbered(0, 2);
    for (int i = 0; i < 19; ++i) rig.push(block, i % 2 == 0 ? 1 : 2);
    EXPECT_EQ(s.inputXrunRun, 19);
    EXPECT_FALSE(s.xrunRunFlag);
    rig.push(block);   // a clean block ends the run
    EXPECT_EQ(s.inputXrunRun, 0);
    for (int i = 0; i < 20; ++i) rig.push(block, 2);
    EXPECT_TRUE(s.xrunRunFlag);
    EXPECT_EQ(s.xrunSides, kXrunSideInput);
    EXPECT_EQ(s.xrunRun, 0);   // the output side's run is its own
    rig.push(block, 2);        // the run goes on and keeps the flag up
    EXPECT_EQ(s.inputXrunRun, 21);
}

TEST(SeparateStreamsTest, AnOutputBlockLargerThanTheReadBufferGoesOutSilentAndCounted) {
    Rig rig;
    for (uint64_t k = 0; k < 3; ++k) rig.push(numbered(k, 2));
    rig.pull();   // prefill done
    const uint32_t tooMany = static_cast<uint32_t>(rig.state().ringReadBuffer.size() / 2 + 1);
    for (int i = 0; i < 6; ++i) rig.push(std::vector<float>(tooMany * 2 / 4, 0.5f));
    EXPECT_TRUE(silent(rig.pull(tooMany)));
    EXPECT_EQ(rig.state().outputUnderflows, 1);
    EXPECT_FALSE(silent(rig.pull()));   // the next ordinary block plays
}

TEST(SeparateStreamsTest, LargeBlocksStillGetTheirPrefill) {
    // 8192 frames of 8 channels: three blocks are 196608 samples, far beyond 32768.
    EngineConfig config;
    config.channels = 8;
    config.realtime = false;
    VantorelEngine engine(config);
    engine.prepareOffline(8192);
    prepareSeparateStreams(engine, 256, 8192, 8192, false);
    const std::vector<float> block(8192 * 8, 0.5f);
    std::vector<float> out(block.size());
    for (int i = 0; i < 3; ++i) pushInputBlock(engine, block.data(), 8192, 0.0, 0);
    pullOutputBlock(engine, out.data(), 8192, 0.0, 0);
    EXPECT_FALSE(engine.state->prefilling.load());
    EXPECT_EQ(out, block);
    EXPECT_EQ(engine.state->inputOverflows, 0);
}

TEST(SeparateStreamsTest, StoppedOrRinglessOutputIsSilentAndUncounted) {
    Rig rig;
    for (uint64_t k = 0; k < 4; ++k) rig.push(numbered(k, 2));
    rig.engine().running = false;
    EXPECT_TRUE(silent(rig.pull()));
    rig.push(numbered(5, 2), 1);   // the input side ignores blocks while stopped
    EXPECT_EQ(rig.state().inputOverflows, 0);
    EXPECT_EQ(rig.ring().filled(), 4u * kFrames * 2);
    EXPECT_EQ(rig.state().lastCallbackOutNs, 0);
    EXPECT_EQ(rig.state().lastCallbackInNs, rig.now);

    rig.engine().running = true;
    rig.state().inputRing.reset();
    EXPECT_TRUE(silent(rig.pull()));
    rig.push(numbered(6, 2), 1);
    EXPECT_EQ(rig.state().outputUnderflows, 0);
    EXPECT_EQ(rig.state().inputOverflows, 0);
}

TEST(SeparateStreamsTest, BothSidesNoteTheirOwnCallbackTiming) {
    Rig rig;
    DspState& s = rig.state();
    s.streamOpenNs = s.lastCallbackInNs = s.lastCallbackOutNs = rig.now;
    rig.now += 1 * kMs;
    rig.push(numbered(0, 2));
    rig.pull();
    rig.now += 25 * kMs;   // both late
    rig.push(numbered(1, 2));
    rig.now += 2 * kMs;
    rig.pull();
    EXPECT_EQ(s.maxGapInNs, 25 * kMs);
    EXPECT_EQ(s.maxGapOutNs, 27 * kMs);
    EXPECT_EQ(s.lateIn.load(), 1);
    EXPECT_EQ(s.lateOut.load(), 1);
    EXPECT_EQ(s.lastCallbackInNs, rig.now - 2 * kMs);
    EXPECT_EQ(s.lastCallbackOutNs, rig.now);
}

TEST(SeparateStreamsTest, WithoutAConverterTheOutputReadsTheRingDirectly) {
    // asrcActive with no converter: what start leaves when the converter cannot be created.
    Rig rig(2, true);
    ASSERT_TRUE(rig.converterOpen);
    rig.state().asrcBridge.close();
    ASSERT_TRUE(rig.state().asrcActive.load());
    for (uint64_t k = 0; k < 3; ++k) rig.push(numbered(k, 2));
    for (uint64_t k = 0; k < 5; ++k) {
        EXPECT_EQ(rig.pull(), numbered(k, 2));
        rig.push(numbered(k + 3, 2));
    }
    EXPECT_EQ(rig.state().outputUnderflows, 0);
}

TEST(SeparateStreamsTest, ThroughTheConverterTheToneArrivesWithoutUnderflows) {
    Rig rig(2, true);
    ASSERT_TRUE(rig.converterOpen);
    const auto tone = sine(1000.0, 0.5, 48000.0, kFrames * 200, 2);
    std::vector<float> collected;
    for (std::size_t k = 0; k < 200; ++k) {
        rig.push(std::vector<float>(tone.begin() + k * kFrames * 2, tone.begin() + (k + 1) * kFrames * 2));
        if (k < 2) continue;
        const auto out = rig.pull();
        if (k > 2) collected.insert(collected.end(), out.begin(), out.end());
    }
    EXPECT_EQ(rig.state().outputUnderflows, 0);
    EXPECT_NEAR(toneAmplitude(collected, 2, 0, 1000.0, 48000.0, 4 * kFrames), 0.5, 0.005);
    EXPECT_NEAR(toneAmplitude(collected, 2, 1, 1000.0, 48000.0, 4 * kFrames), 0.5, 0.005);
}

// A sample that is no programme (not finite, or beyond +60 dBFS) is found at the input stream, as the
// device delivered it, before the ring and the converter: it is counted once and silenced there, so the
// output is exactly that of the same input with silence in its place. Through the converter, a sample of
// +61 dBFS otherwise became some fifty samples between full scale and +60 dBFS, which the chain took as
// programme, and a NaN some seventy, each of them counted.
TEST(SeparateStreamsTest, AFaultSampleIsCountedAndSilencedAtTheInputStreamBeforeTheConverter) {
    platform::ScopedFlushToZero ftz;
    const float faults[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
                            static_cast<float>(std::pow(10.0, 61.0 / 20.0)), -1e30f};
    for (const bool converter : {true, false}) {
        for (const float fault : faults) {
            SCOPED_TRACE(testing::Message() << fault << (converter ? ", converter" : ", direct"));
            Rig hit(2, converter);
            Rig clean(2, converter);
            ASSERT_EQ(hit.converterOpen, converter);
            const auto tone = sine(1000.0, 0.5, 48000.0, kFrames * 40, 2);
            for (std::size_t k = 0; k < 40; ++k) {
                std::vector<float> block(tone.begin() + k * kFrames * 2, tone.begin() + (k + 1) * kFrames * 2);
                auto faulty = block;
                if (k == 10) {
                    faulty[100 * 2] = fault;
                    block[100 * 2] = 0.0f;
                }
                hit.push(faulty);
                clean.push(block);
                ASSERT_EQ(hit.pull(), clean.pull()) << "block " << k;
            }
            EXPECT_EQ(hit.state().nonFiniteInputs.load(), 1);
            EXPECT_EQ(clean.state().nonFiniteInputs.load(), 0);
        }
    }
}

// Whatever the converter's interpolation makes of a programme clipped at full scale (it overshoots it),
// nothing beyond full scale reaches the device, bypassed or with every stage off.
TEST(SeparateStreamsTest, ThroughTheConverterAProgrammeClippedAtFullScaleStaysWithinIt) {
    platform::ScopedFlushToZero ftz;
    for (const bool bypassed : {true, false}) {
        SCOPED_TRACE(bypassed ? "bypassed" : "every stage off");
        Rig rig(2, true);
        ASSERT_TRUE(rig.converterOpen);
        rig.engine().bypassActive = bypassed;
        auto clipped = sine(997.0, 2.0, 48000.0, kFrames * 400, 2);
        for (float& x : clipped) x = std::clamp(x, -1.0f, 1.0f);
        std::size_t beyond = 0;
        std::size_t atFullScale = 0;
        for (std::size_t k = 0; k < 400; ++k) {
            rig.push(std::vector<float>(clipped.begin() + k * kFrames * 2, clipped.begin() + (k + 1) * kFrames * 2));
            for (const float x : rig.pull()) {
                if (!(std::fabs(x) <= 1.0f)) ++beyond;
                if (std::fabs(x) == 1.0f) ++atFullScale;
            }
        }
        EXPECT_EQ(beyond, 0u);
        EXPECT_GT(atFullScale, 1000u);   // held at full scale, not silenced
        EXPECT_EQ(rig.state().outputUnderflows, 0);
    }
}

TEST(SeparateStreamsTest, AConverterErrorPadsWithSilenceAndCountsOneUnderflow) {
    Rig rig(2, true);
    ASSERT_TRUE(rig.converterOpen);
    for (uint64_t k = 0; k < 4; ++k) rig.push(numbered(k, 2));
    // Far beyond the fixed gains: the ratio leaves what the converter accepts.
    AsrcBridge& bridge = rig.state().asrcBridge;
    bridge.kp = 10.0;
    bridge.limitPpm = 1e9;
    bridge.targetFill = 1'000'000'000;
    EXPECT_TRUE(silent(rig.pull()));
    EXPECT_EQ(rig.state().outputUnderflows, 1);
    EXPECT_TRUE(bridge.staging.empty());
}

TEST(SeparateStreamsTest, OddChannelCountsNeverRotateThroughAFullRing) {
    for (const uint32_t channels : {3u, 5u, 6u, 7u}) {
        for (const bool converter : {false, true}) {
            SCOPED_TRACE(std::to_string(channels) + (converter ? " channels, converter" : " channels, direct"));
            Rig rig(channels, converter);
            // Constant level per channel, so that the converter's output can be judged frame by frame.
            std::vector<float> block(std::size_t(kFrames) * channels);
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % channels + 1) * 0.1f;
            // Overfill (the ring's free room is then less than one frame), then run input and output
            // at uneven rates long enough to wrap the slots many times.
            for (int i = 0; i < 200; ++i) rig.push(block);
            ASSERT_GT(rig.state().inputOverflows, 0);
            ASSERT_LT(rig.ring().capacity - rig.ring().filled(), channels);
            int checked = 0;
            for (int i = 0; i < 600; ++i) {
                // One block per output block on average, unevenly: the ring keeps overflowing by parts.
                if (i % 7 != 3) rig.push(block);
                if (i % 7 == 5) rig.push(block);
                const auto out = rig.pull();
                if (i < 4 || rig.state().outputUnderflows > 0) continue;
                for (uint32_t f = 0; f < kFrames; ++f)
                    for (uint32_t c = 0; c < channels; ++c)
                        ASSERT_NEAR(out[std::size_t(f) * channels + c], (c + 1) * 0.1f, 0.01f)
                            << "block " << i << " frame " << f;
                ++checked;
            }
            EXPECT_GT(checked, 550);
        }
    }
}

// The input clock runs 200 ppm faster than the output clock. Driven block by block in simulated time
// (the callback clock follows it), the controller must keep the ring bounded near its target, never
// overflow or underflow once the prefill is done, and settle near -200 ppm within 20 minutes of audio.
TEST(SeparateStreamsTest, DriftOfAFasterInputSettlesNearMinus200Ppm) {
    platform::ScopedFlushToZero ftz;
    Rig rig(2, true);
    ASSERT_TRUE(rig.converterOpen);
    DspState& s = rig.state();
    const AsrcBridge& bridge = s.asrcBridge;

    constexpr double kOutPeriodS = kFrames / 48000.0;
    constexpr double kInPeriodS = kFrames / (48000.0 * 1.0002);
    constexpr double kBudgetS = 1200.0;   // 20 minutes of audio
    constexpr double kSettledFromS = 1080.0;

    // A 1 kHz tone, 48 samples per period: any block is a whole number of periods away from the next.
    std::vector<float> block(kFrames * 2);
    for (uint32_t f = 0; f < kFrames; ++f)
        block[2 * f] = block[2 * f + 1] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * (f % 48) / 48.0));
    std::vector<float> out(kFrames * 2);

    const double target = static_cast<double>(bridge.targetFill) + 0.5 * kFrames * 2;
    double nextIn = 0.0, nextOut = kOutPeriodS / 2.0;
    double maxBuffered = 0.0, minBufferedAfterStart = 1e12;
    double settledSum = 0.0, settledMin = 1e9, settledMax = -1e9;
    long settledCount = 0;
    while (nextOut < kBudgetS) {
        if (nextIn <= nextOut) {
            rig.now = static_cast<int64_t>(nextIn * 1e9);
            pushInputBlock(rig.engine(), block.data(), kFrames, nextIn, 0);
            nextIn += kInPeriodS;
            continue;
        }
        rig.now = static_cast<int64_t>(nextOut * 1e9);
        pullOutputBlock(rig.engine(), out.data(), kFrames, nextOut, 0);
        const double buffered = static_cast<double>(rig.ring().filled() + bridge.staging.size());
        maxBuffered = std::max(maxBuffered, buffered);
        if (nextOut > 1.0) minBufferedAfterStart = std::min(minBufferedAfterStart, buffered);
        if (nextOut >= kSettledFromS) {
            const double ppm = bridge.driftPpm;
            settledSum += ppm;
            settledMin = std::min(settledMin, ppm);
            settledMax = std::max(settledMax, ppm);
            ++settledCount;
        }
        nextOut += kOutPeriodS;
    }
    const double settledMean = settledSum / static_cast<double>(settledCount);
    std::printf("target %.0f, buffered %.0f..%.0f; last two minutes %.1f ppm (%.1f .. %.1f)\n", target,
                minBufferedAfterStart, maxBuffered, settledMean, settledMin, settledMax);

    EXPECT_EQ(s.outputUnderflows, 0);
    EXPECT_EQ(s.inputOverflows, 0);
    EXPECT_LT(maxBuffered, target + 4000.0);   // bounded: an eighth of the ring at most
    EXPECT_GT(minBufferedAfterStart, 0.0);
    EXPECT_NEAR(settledMean, -200.0, 10.0);
    EXPECT_GT(settledMin, -230.0);
    EXPECT_LT(settledMax, -170.0);
    EXPECT_LT(bridge.ratio, 1.0);   // a fuller ring: more input per output frame
}

// Both callbacks on their own threads, driven by the scripted back end in faster than real time: the
// tone goes through, each thread is set up once on its own side, and the prefill ends.
TEST(SeparateStreamsTest, TheScriptedBackEndDrivesBothCallbacks) {
    platform::FakeAudioBackend backend;
    platform::FakeAudioBackend::ApiTable table;
    table.devices.push_back({"Card", 2, 2});
    backend.setApi(platform::AudioApi::Wasapi, table);
    backend.setTimeScale(4.0);
    const auto tone = sine(1000.0, 0.5, 48000.0, 48, 2);
    backend.setInputSource([&](float* input, unsigned int frames, unsigned int channels) {
        for (unsigned int i = 0; i < frames * channels; ++i) input[i] = tone[i % tone.size()];
    });
    std::mutex tapMutex;
    int loudBlocks = 0;
    backend.setOutputTap([&](const float* output, unsigned int frames, unsigned int channels) {
        float largest = 0.0f;
        for (unsigned int i = 0; i < frames * channels; ++i) largest = std::max(largest, std::fabs(output[i]));
        std::lock_guard<std::mutex> lock(tapMutex);
        if (largest > 0.4f) ++loudBlocks;
    });

    Rig rig(2, true);
    VantorelEngine& engine = rig.engine();
    engine.callbackHooks.clock = nullptr;   // the steady clock
    engine.config.realtime = true;
    std::atomic<int> elevations{0};
    engine.callbackHooks.elevate = [&](std::string_view) {
        ++elevations;
        return 2;
    };

    auto input = platform::createAudioLibrary(platform::AudioApi::Wasapi);
    auto output = platform::createAudioLibrary(platform::AudioApi::Wasapi);
    platform::StreamParameters inParams{1, 2, 0};
    platform::StreamParameters outParams{1, 2, 0};
    unsigned int inFrames = kFrames, outFrames = kFrames;
    ASSERT_EQ(input->openStream(nullptr, &inParams, platform::kFloat32, 48000, &inFrames, inputCallback, &engine,
                                nullptr),
              platform::AudioError::NoError);
    ASSERT_EQ(output->openStream(&outParams, nullptr, platform::kFloat32, 48000, &outFrames, outputCallback, &engine,
                                 nullptr),
              platform::AudioError::NoError);
    ASSERT_EQ(input->startStream(), platform::AudioError::NoError);
    ASSERT_EQ(output->startStream(), platform::AudioError::NoError);
    const bool delivered = backend.waitForBlocks(400, std::chrono::seconds(60));
    input->stopStream();
    output->stopStream();
    ASSERT_TRUE(delivered);

    const DspState& s = rig.state();
    EXPECT_FALSE(s.prefilling.load());
    EXPECT_GT(loudBlocks, 0);
    EXPECT_EQ(elevations.load(), 2);
    EXPECT_EQ(s.inElevations.load(), 1);
    EXPECT_EQ(s.outElevations.load(), 1);
    EXPECT_NE(s.inThreadId, s.outThreadId);
    EXPECT_NE(s.inThreadId, 0u);
    EXPECT_NE(s.outThreadId, 0u);
    EXPECT_EQ(s.callbackExceptions.load(), 0);
}

} // namespace separate_streams_test
} // namespace
