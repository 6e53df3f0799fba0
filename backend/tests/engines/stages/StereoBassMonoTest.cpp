// Chain slot 10: the stereo width stage (static and correlation-steered width, its smoothing and per-frame
// ramp) and bass mono (the side high-pass), against closed forms and against sox and ffmpeg.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/BassMono.h"
#include "engines/stages/Stereo.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/LogRecorder.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {
namespace stereo_bass_mono_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// The sample rate used unless a test passes another one.
constexpr double kRate = 48000.0;

// The config is taken by value, so a caller can reuse its own. The stereo stage is forced on, so
// tests that want bass mono alone must switch it off afterwards.
std::unique_ptr<VantorelEngine> slotEngine(EngineConfig config, uint32_t frames, uint32_t channels = 2,
                                           double rate = kRate) {
    config.channels = channels;
    config.sampleRate = static_cast<uint32_t>(rate);
    config.stereo.enabled = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(frames);
    return engine;
}

// Runs the slot's two bodies, as the chain does, over a signal in blocks of `frames` (a partial last
// block is left as it is).
std::vector<float> runSlot(VantorelEngine& engine, std::vector<float> signal, uint32_t frames,
                           std::vector<double>* widths = nullptr) {
    // Both stages work in place on the copy, one whole block at a time, stereo first. The loop
    // condition skips a partial tail.
    const uint32_t channels = engine.config.channels;
    const std::size_t block = std::size_t(frames) * channels;
    for (std::size_t at = 0; at + block <= signal.size(); at += block) {
        const StageBlock stage{signal.data() + at, frames, channels, false};
        stereoStage(*engine.state, engine.config, stage);
        bassMonoStage(*engine.state, engine.config, stage);
        // effectiveWidth is recorded after each block, once both stages have run.
        if (widths != nullptr) widths->push_back(engine.state->stereo.effectiveWidth);
    }
    return signal;
}

double smoothingKeep(uint32_t frames, double seconds, double rate = kRate) {
    // The share of the old smoothed width left after one block. For example, 256 frames with 0.25
    // s at 48 kHz gives exp(-256/12000) ≈ 0.9789.
    return std::exp(-double(frames) / (seconds * rate));
}

// L = cos(w n), R = cos(w n + theta) with a whole number of periods per block, so that over a block the
// correlation is cos(theta) and side / mid amplitude tan(theta / 2).
std::vector<float> phasePair(double theta, double amplitude, uint32_t frames, std::size_t blocks) {
    // Exactly eight cycles per block, whatever the block size.
    const double w = 2.0 * std::numbers::pi * 8.0 / frames;
    std::vector<float> out(std::size_t(frames) * blocks * 2);
    for (std::size_t n = 0; n < std::size_t(frames) * blocks; ++n) {
        out[n * 2] = static_cast<float>(amplitude * std::cos(w * double(n)));
        out[n * 2 + 1] = static_cast<float>(amplitude * std::cos(w * double(n) + theta));
    }
    return out;
}

// A side-only signal: L = x, R = -x.
std::vector<float> sideOnly(const std::vector<float>& mono) {
    // With R = -L, the mid (L + R)/2 is zero and all of the signal is side.
    std::vector<float> out(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        out[i * 2] = mono[i];
        out[i * 2 + 1] = -mono[i];
    }
    return out;
}

// A stereo signal as the first two channels of a wider stream whose other channels carry noise.
std::vector<float> widened(const std::vector<float>& stereo, unsigned channels) {
    const std::size_t frames = stereo.size() / 2;
    // The noise fills the whole interleaved buffer, and the stereo pair then overwrites channels 0
    // and 1 of each frame.
    const auto extra = pinkNoise(0.9, frames, channels, 17);
    std::vector<float> out(extra);
    for (std::size_t f = 0; f < frames; ++f) {
        out[f * channels] = stereo[f * 2];
        out[f * channels + 1] = stereo[f * 2 + 1];
    }
    return out;
}

std::vector<float> channelOf(const std::vector<float>& interleaved, unsigned channels, unsigned which) {
    std::vector<float> out(interleaved.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + which];
    return out;
}

// The error energy over the reference energy, in dB, taken over the shorter of the two. For
// example, -80 dB means the error carries 1e-8 of the reference's energy.
double residualDb(const std::vector<float>& got, const std::vector<float>& want) {
    double error = 0.0, power = 0.0;
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        error += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
        power += double(want[i]) * want[i];
    }
    return 10.0 * std::log10(error / power);
}

} // namespace

TEST(StereoWidth, StaticWidthOneIsTransparentAndZeroMakesMono) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.stereo.dynamic = false;
    const auto input = pinkNoise(0.9, 256 * 100, 2, 4);

    config.stereo.width = 1.0;
    // At width 1 each sample must stay within 1e-6 of its input.
    auto unity = slotEngine(config, 256);
    const auto same = runSlot(*unity, input, 256);
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(same[i], input[i], 1e-6f) << i;

    config.stereo.width = 0.0;
    auto mono = slotEngine(config, 256);
    const auto narrowed = runSlot(*mono, input, 256);
    // 25 ms narrowing: after 0.4 s (16 time constants) what is left of the side is below 1e-6.
    for (std::size_t f = 19200; f < input.size() / 2; ++f) {
        // The mid (L + R)/2 is what both channels must approach once the side has gone.
        const float mid = (input[f * 2] + input[f * 2 + 1]) * 0.5f;
        ASSERT_NEAR(narrowed[f * 2], mid, 1e-6f) << f;
        ASSERT_NEAR(narrowed[f * 2 + 1], mid, 1e-6f) << f;
    }
}

TEST(StereoWidth, SmoothingFollowsItsClosedFormAndRampsWithinEachBlock) {
    // Narrowing smooths with a 25 ms time constant and widening with 0.25 s, as the choice of keep
    // below shows.
    for (const uint32_t frames : {64u, 256u, 1024u}) {
        for (const double width : {0.3, 1.8}) {
            SCOPED_TRACE(std::to_string(frames) + " frames to width " + std::to_string(width));
            EngineConfig config;
            config.stereo.dynamic = false;
            config.stereo.width = width;
            auto engine = slotEngine(config, frames);
            // A constant side: L = 0.5, R = -0.5 comes out as +-0.5 x the width of each frame.
            std::vector<double> widths;
            const auto out = runSlot(*engine, std::vector<float>(std::size_t(frames) * 2 * 20, 0.5f), frames, &widths);
            (void)out;
            const double keep = smoothingKeep(frames, width < 1.0 ? 0.025 : 0.25);
            // Each block's readout is the mean of the smoothed width at its start and at its end,
            // as a linear ramp across the block gives. For example, 256 frames toward 1.8 give an
            // end of 1 - 0.8 × 0.9789 ≈ 1.0169 and a readout of about 1.0084.
            for (std::size_t b = 0; b < widths.size(); ++b) {
                const double before = width + (1.0 - width) * std::pow(keep, double(b));
                const double after = width + (1.0 - width) * std::pow(keep, double(b + 1));
                EXPECT_NEAR(widths[b], (before + after) / 2.0, 1e-9) << "block " << b;
            }
            // After 20 blocks the remaining distance from the target is keep^20 of the starting 1
            // - width.
            EXPECT_NEAR(engine->state->stereo.smoothedWidth, width + (1.0 - width) * std::pow(keep, 20.0), 1e-9);
        }
    }

    // A pure side signal shows the per-frame ramp from the width the last block ended with.
    EngineConfig config;
    config.stereo.dynamic = false;
    config.stereo.width = 2.0;
    auto engine = slotEngine(config, 256);
    // Two blocks of a constant side signal.
    std::vector<float> side(256 * 2 * 2);
    for (std::size_t f = 0; f < 512; ++f) {
        side[f * 2] = 0.25f;
        side[f * 2 + 1] = -0.25f;
    }
    const auto out = runSlot(*engine, side, 256);
    const double keep = smoothingKeep(256, 0.25);
    const double end1 = 2.0 + (1.0 - 2.0) * keep;
    const double end2 = 2.0 + (1.0 - 2.0) * keep * keep;
    for (uint32_t i = 0; i < 256; ++i) {
        // Frame i of the first block is scaled by 1 + i(end1 - 1)/256, so the ramp starts at the
        // previous width, 1, and its last frame stops one step short of end1. The second block
        // ramps the same way from end1.
        EXPECT_NEAR(out[i * 2] / 0.25, 1.0 + i * (end1 - 1.0) / 256, 1e-6) << i;
        EXPECT_NEAR(out[(256 + i) * 2] / 0.25, end1 + i * (end2 - end1) / 256, 1e-6) << i;
        // R stays the exact negative of L, so the signal stays pure side.
        EXPECT_EQ(out[i * 2 + 1], -out[i * 2]);
    }
}

// The dynamic target, read back from one block's smoothing step: target = m + (new - m) / (1 - keep).
TEST(StereoWidth, DynamicModeSteersTheTargetByCorrelation) {
    struct Case {
        double c;          // correlation cos(theta)
        double width;      // static width
        double target;     // expected target
    };
    const double d95 = std::tan(std::acos(0.95) / 2.0);   // 0.160
    const double d80 = std::tan(std::acos(0.8) / 2.0);    // 0.333
    const Case cases[] = {
        {1.0, 1.0, 1.5},                                                 // mono: straight to max_width
        {0.99, 1.0, 1.5},                                                // c >= 0.956 gives d <= 0.15: max_width
        {0.95, 1.0, 1.0 + 0.5 * (0.5 - d95) * 2.857142857142857},        // 1.486
        {0.8, 1.0, 1.0 + 0.5 * 0.4 * (0.5 - d80) * 2.857142857142857},   // half-way in both ramps
        {0.8, 1.7, 1.7},                                                 // max(max_width, h): never narrows
        {0.45, 1.2, 1.0 + 0.5 * 0.2},                                    // guard: half-way back to 1
        {0.35, 1.2, 1.0},                                                // at min_corr: 1
        {0.2, 1.0, 1.0 - 0.15 * 0.8},                                    // below: toward 0.7
        {-0.025, 1.0, 0.7},                                              // min_corr - 0.375
        {-0.9, 1.5, 0.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("c = " + std::to_string(c.c) + ", width " + std::to_string(c.width));
        EngineConfig config;
        config.stereo.width = c.width;
        auto engine = slotEngine(config, 256);
        // One block with amplitude 0.5, so its power is well above the quiet limit.
        runSlot(*engine, phasePair(std::acos(c.c), 0.5, 256, 1), 256);
        const double m = engine->state->stereo.smoothedWidth;
        const double keep = smoothingKeep(256, c.target < 1.0 ? 0.025 : 0.25);
        // From a start of 1, one block gives m = target + (1 - target)·keep, so target = 1 + (m -
        // 1)/(1 - keep). The 25 ms keep applies when the target is below 1.
        EXPECT_NEAR(1.0 + (m - 1.0) / (1.0 - keep), c.target, 2e-5);
    }

    // Quiet blocks (mean power at or below 1e-6) keep the static width, whatever the correlation.
    EngineConfig config;
    config.stereo.width = 1.2;
    auto quiet = slotEngine(config, 256);
    // Two cosines of amplitude 0.0014 have a mean power of 0.0014²/2 ≈ 9.8e-7, just under 1e-6.
    runSlot(*quiet, phasePair(0.0, 0.0014, 256, 1), 256);
    EXPECT_NEAR(1.0 + (quiet->state->stereo.smoothedWidth - 1.0) / (1.0 - smoothingKeep(256, 0.25)), 1.2, 1e-9);
}

TEST(StereoWidth, OnlyTheFirstTwoChannelsChangeAndAOneChannelStreamIsUntouched) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.stereo.width = 1.8;
    config.bassmono.enabled = true;
    // Six channels with bass mono on as well, so both stages must leave channels 2 to 5 alone.
    auto engine = slotEngine(config, 256, 6);
    const auto input = pinkNoise(0.9, 256 * 20, 6, 8);
    const auto out = runSlot(*engine, input, 256);
    bool firstTwoChanged = false;
    for (std::size_t f = 0; f < input.size() / 6; ++f) {
        firstTwoChanged |= out[f * 6] != input[f * 6] || out[f * 6 + 1] != input[f * 6 + 1];
        for (unsigned ch = 2; ch < 6; ++ch) ASSERT_EQ(out[f * 6 + ch], input[f * 6 + ch]) << f << "/" << ch;
    }
    EXPECT_TRUE(firstTwoChanged);

    // With one channel, both stages must pass the block unchanged, and the readout stays at 1.
    auto mono = slotEngine(config, 256, 1);
    const auto monoInput = pinkNoise(0.9, 256 * 20, 1, 8);
    std::vector<double> widths;
    const auto monoOut = runSlot(*mono, monoInput, 256, &widths);
    EXPECT_EQ(monoOut, monoInput);
    for (const double w : widths) EXPECT_EQ(w, 1.0);

    // Without a buffer, frames or a second channel the width function changes nothing.
    StereoState s;
    s.width = 1.4;
    std::vector<float> one{0.5f, -0.5f};
    // Each degenerate call returns the static width, leaves the buffer as it was and does not move
    // the smoothed width from its starting 1.
    EXPECT_EQ(stereoWidth(s, nullptr, 256, 2, kRate), 1.4);
    EXPECT_EQ(stereoWidth(s, one.data(), 0, 2, kRate), 1.4);
    EXPECT_EQ(stereoWidth(s, one.data(), 2, 1, kRate), 1.4);
    EXPECT_EQ(one, (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ(s.smoothedWidth, 1.0);
}

TEST(BassMono, SideHighPassMatchesSoxAndFfmpeg) {
    VANTOREL_REQUIRE_PEER("sox");
    VANTOREL_REQUIRE_PEER("ffmpeg");
    platform::ScopedFlushToZero ftz;
    // 48128 samples, about one second at 48 kHz, as a single channel.
    const auto noise = channelOf(pinkNoise(0.5, 256 * 188, 1, 21), 1, 0);
    for (const double rate : {48000.0, 44100.0}) {
        for (const double hz : {100.0, 250.0}) {
            for (const int order : {1, 2}) {
                const std::string name = std::to_string(int(rate)) + " Hz, " + std::to_string(int(hz)) + " Hz, order " +
                                         std::to_string(order);
                SCOPED_TRACE(name);
                EngineConfig config;
                config.stereo.enabled = false;
                config.bassmono.enabled = true;
                config.bassmono.freq = hz;
                config.bassmono.order = order;
                auto engine = slotEngine(config, 256, 2, rate);
                // slotEngine turned stereo back on, so it is switched off here and only bass mono
                // acts.
                engine->setStageEnabled("stereo", false);
                const auto out = runSlot(*engine, sideOnly(noise), 256);
                const auto left = channelOf(out, 2, 0);
                const auto right = channelOf(out, 2, 1);
                // The high-pass runs on the side alone, so the right channel stays the exact
                // negative of the left.
                for (std::size_t i = 0; i < left.size(); ++i) ASSERT_EQ(right[i], -left[i]);

                TemporaryFolder folder;
                writeRawFloat(folder.file("in.f32"), noise);
                const std::string r = std::to_string(int(rate));
                // Raw mono 32-bit float in and out, with -D turning off sox's dither so that the
                // outputs can be compared.
                std::vector<std::string> soxArgs{"-D", "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r", r,
                                                 folder.file("in.f32"), "-t", "raw", "-e", "floating-point", "-b", "32",
                                                 folder.file("sox.f32")};
                // One highpass effect per section, each at Q 0.707, to match the engine's cascade.
                for (int i = 0; i < order; ++i) {
                    soxArgs.push_back("highpass");
                    soxArgs.push_back(std::to_string(hz));
                    soxArgs.push_back("0.707q");
                }
                const PeerResult sox = runPeer("sox", soxArgs);
                ASSERT_EQ(sox.exitCode, 0) << sox.output;
                EXPECT_LT(residualDb(left, readRawFloat(folder.file("sox.f32"))), -80.0);

                // precision=f64 runs ffmpeg's biquad in double precision. Order 2 chains the same
                // filter twice.
                std::string filter = "highpass=f=" + std::to_string(hz) + ":width_type=q:w=0.707:precision=f64";
                if (order == 2) filter += "," + filter;
                const PeerResult ffmpeg =
                    runPeer("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "f32le", "-ar", r, "-ac", "1",
                                       "-i", folder.file("in.f32"), "-af", filter, "-f", "f32le", folder.file("ffmpeg.f32")});
                ASSERT_EQ(ffmpeg.exitCode, 0) << ffmpeg.output;
                EXPECT_LT(residualDb(left, readRawFloat(folder.file("ffmpeg.f32"))), -80.0);
            }
        }
    }
}

TEST(BassMono, SideBassDropsByTheOrderAndAMonoProgrammePassesBitExact) {
    platform::ScopedFlushToZero ftz;
    for (const auto& [order, dropDb] : {std::pair{1, 16.0}, std::pair{2, 32.0}}) {
        SCOPED_TRACE(order);
        EngineConfig config;
        config.bassmono.enabled = true;
        config.bassmono.order = order;
        auto engine = slotEngine(config, 256);
        engine->setStageEnabled("stereo", false);
        // A 40 Hz side tone of amplitude 0.5, measured at 40 Hz after the filter.
        const auto tone = channelOf(sine(40.0, 0.5, kRate, 256 * 188, 1), 1, 0);
        const auto out = runSlot(*engine, sideOnly(tone), 256);
        const double level = toneAmplitude(out, 2, 0, 40.0, kRate, 24000);
        // The second order drops the tone twice as far in dB, since the two sections are designed
        // the same.
        EXPECT_NEAR(toDb(level / 0.5), -dropDb, 0.5);
    }

    EngineConfig config;
    config.bassmono.enabled = true;
    auto engine = slotEngine(config, 256);
    engine->setStageEnabled("stereo", false);
    auto programme = pinkNoise(0.9, 256 * 40, 2, 2);
    // With R = L the side is zero, so the side high-pass has nothing to change, and the output
    // must be bit-exact.
    for (std::size_t f = 0; f < programme.size() / 2; ++f) programme[f * 2 + 1] = programme[f * 2];
    EXPECT_EQ(runSlot(*engine, programme, 256), programme);
}

// Blocks that are no whole number of eight frames, and streams with more than two channels, take other
// paths through both stages: they give the same width target and the same side high-pass.
TEST(StereoBassMono, OddBlocksAndWideStreamsGiveTheSameResults) {
    platform::ScopedFlushToZero ftz;
    const double d80 = std::tan(std::acos(0.8) / 2.0);
    // The same target as the c = 0.8 case at width 1 in the dynamic test.
    const double target = 1.0 + 0.5 * 0.4 * (0.5 - d80) * 2.857142857142857;
    // 61 frames is no whole number of eights. phasePair still fits eight cycles into each 61-frame
    // block.
    for (const uint32_t frames : {61u, 256u}) {
        for (const unsigned channels : {2u, 3u}) {
            SCOPED_TRACE(std::to_string(frames) + " frames, " + std::to_string(channels) + " channels");
            EngineConfig config;
            auto engine = slotEngine(config, frames, channels);
            const auto pair = phasePair(std::acos(0.8), 0.5, frames, 1);
            runSlot(*engine, channels == 2 ? pair : widened(pair, channels), frames);
            const double m = engine->state->stereo.smoothedWidth;
            EXPECT_NEAR(1.0 + (m - 1.0) / (1.0 - smoothingKeep(frames, 0.25)), target, 2e-5);
        }
    }

    // 256 x 61 frames: whole blocks of 256 and of 61 (seven groups of eight and five frames more); 100 frames
    // of six channels (twelve groups of eight and four more).
    const auto noise = channelOf(pinkNoise(0.5, 256 * 61, 1, 23), 1, 0);
    const auto side = sideOnly(noise);
    std::vector<float> reference;
    struct Run {
        uint32_t frames;
        unsigned channels;
    };
    // The first run, 256 frames of two channels, becomes the reference for the other three.
    for (const Run run : {Run{256, 2}, Run{61, 2}, Run{100, 6}, Run{61, 3}}) {
        SCOPED_TRACE(std::to_string(run.frames) + " frames, " + std::to_string(run.channels) + " channels");
        EngineConfig config;
        config.stereo.enabled = false;
        config.bassmono.enabled = true;
        auto engine = slotEngine(config, run.frames, run.channels);
        engine->setStageEnabled("stereo", false);
        const auto out = channelOf(runSlot(*engine, run.channels == 2 ? side : widened(side, run.channels), run.frames),
                                   run.channels, 0);
        if (reference.empty()) {
            reference = out;
            continue;
        }
        // Only frames that every run processed are compared, since runSlot skips a partial tail.
        // For example, 15616 / 100 gives 156 blocks, or 15600 frames.
        const std::size_t whole = noise.size() / run.frames * run.frames;
        EXPECT_LT(residualDb(std::vector<float>(out.begin(), out.begin() + whole),
                             std::vector<float>(reference.begin(), reference.begin() + whole)),
                  -120.0);
    }
}

TEST(BassMono, SettersHoldTheirRangesAndRedesignWithoutClearing) {
    EngineConfig config;
    config.bassmono.enabled = true;
    auto engine = slotEngine(config, 256);
    BassMonoState& s = engine->state->bassmono;
    runSlot(*engine, sideOnly(channelOf(pinkNoise(0.9, 2560, 1, 3), 1, 0)), 256);
    // After ten blocks of side noise, the first section's memory is nonzero.
    const double memory = s.highpass[0].z1[0];
    ASSERT_NE(memory, 0.0);

    // The order is clamped to 1..2 and a fraction is dropped, so 5 becomes 2 and 1.9 becomes 1.
    engine->setBassMonoParam("order", 5.0);
    EXPECT_EQ(engine->config.bassmono.order, 2);
    EXPECT_EQ(s.sectionCount, 2);
    engine->setBassMonoParam("order", 1.9);
    EXPECT_EQ(engine->config.bassmono.order, 1);
    EXPECT_EQ(s.sectionCount, 1);
    EXPECT_EQ(s.highpass[1].b0, 1.0);   // the second section passes through
    EXPECT_EQ(s.highpass[1].a1, 0.0);
    engine->setBassMonoParam("freq", 5.0);
    EXPECT_EQ(engine->config.bassmono.freq, 20.0);
    // The frequency is clamped to [20, 0.45 × rate], which is 21600 Hz at 48 kHz.
    engine->setBassMonoParam("freq", 30000.0);
    EXPECT_DOUBLE_EQ(engine->config.bassmono.freq, 0.45 * kRate);
    engine->setBassMonoParam("freq", 150.0);
    Biquad expected;
    designHighpass(expected, kRate, 150.0, 0.707);
    EXPECT_EQ(s.highpass[0].b0, expected.b0);
    EXPECT_EQ(s.highpass[0].a2, expected.a2);
    EXPECT_EQ(s.highpass[0].z1[0], memory);   // redesigned, memories kept
}

// A new frequency or order while audio runs is heard from the next block on: the same as the two sections
// run one sample at a time, redesigned between the same blocks with their memories kept.
TEST(BassMono, ARedesignWhileRunningTakesEffectFromTheNextBlock) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.stereo.enabled = false;
    config.bassmono.enabled = true;
    auto engine = slotEngine(config, 256);
    engine->setStageEnabled("stereo", false);
    const auto noise = channelOf(pinkNoise(0.5, 256 * 30, 1, 29), 1, 0);

    std::vector<float> got;
    for (int part = 0; part < 3; ++part) {
        // Each change falls on the boundary between two ten-block pieces, that is at samples 2560
        // and 5120.
        if (part == 1) engine->setBassMonoParam("freq", 250.0);
        if (part == 2) engine->setBassMonoParam("order", 1.0);
        const std::vector<float> piece(noise.begin() + part * 256 * 10, noise.begin() + (part + 1) * 256 * 10);
        const auto out = channelOf(runSlot(*engine, sideOnly(piece), 256), 2, 0);
        got.insert(got.end(), out.begin(), out.end());
    }

    Biquad first, second;
    // The reference starts both sections at 100 Hz, so the match needs the engine to start there
    // too.
    designHighpass(first, kRate, 100.0, 0.707);
    designHighpass(second, kRate, 100.0, 0.707);
    std::vector<float> want(noise.size());
    for (std::size_t i = 0; i < noise.size(); ++i) {
        if (i == 256 * 10) {
            designHighpass(first, kRate, 250.0, 0.707);
            designHighpass(second, kRate, 250.0, 0.707);
        }
        float h = static_cast<float>(first.process(noise[i], 0));
        // From sample 5120 only the first section runs, matching order 1. The first section keeps
        // its memories across both redesigns.
        if (i < 256 * 20) h = static_cast<float>(second.process(h, 0));
        want[i] = h;
    }
    EXPECT_LT(residualDb(got, want), -120.0);
}

TEST(StereoBassMono, SwitchesResetTheReadoutAndTheMemories) {
    EngineConfig config;
    config.bassmono.enabled = true;
    config.stereo.width = 1.6;
    config.stereo.dynamic = false;
    auto engine = slotEngine(config, 256);
    const auto input = pinkNoise(0.9, 256 * 8, 2, 6);
    runSlot(*engine, input, 256);
    ASSERT_GT(engine->state->stereo.effectiveWidth, 1.0);
    BassMonoState& bm = engine->state->bassmono;
    ASSERT_NE(bm.highpass[0].z1[0], 0.0);
    ASSERT_NE(bm.highpass[1].z1[0], 0.0);

    // Switching on clears nothing.
    const double memory = bm.highpass[0].z1[0];
    engine->setStageEnabled("bassmono", true);
    // Servicing the requests right after the switch on shows that it clears no memory.
    serviceBassMonoRequests(*engine->state, engine->config);
    EXPECT_EQ(bm.highpass[0].z1[0], memory);

    engine->setStageEnabled("stereo", false);
    engine->setStageEnabled("bassmono", false);
    // The switch off takes effect inside a chain block: after one block the readout is back to 1
    // and every section's memories are zero.
    processChain(*engine, std::vector<float>(512).data(), input.data(), 256, false);
    EXPECT_EQ(engine->state->stereo.effectiveWidth, 1.0);
    for (const Biquad& section : bm.highpass) {
        EXPECT_EQ(section.z1[0], 0.0);
        EXPECT_EQ(section.z2[0], 0.0);
    }

    // Not running: the switch itself puts the readout back to 1.
    VantorelEngine idle{EngineConfig{}};
    idle.setStageEnabled("stereo", true);
    idle.state->stereo.effectiveWidth = 1.3;
    idle.setStageEnabled("stereo", false);
    EXPECT_EQ(idle.state->stereo.effectiveWidth, 1.0);
}

TEST(StereoBassMono, StartCopiesDesignsAndWritesItsLinesStereoFirst) {
    struct Case {
        bool stereo, bassmono;
        uint32_t channels;
        int order;
        const char* stereoLine;
        const char* bassLine;
    };
    // With one channel, both stages log their mono-input line whatever their switches say.
    const Case cases[] = {
        {true, true, 2, 2, "VantorelEngine: Stereo Enhancer active, width=1.25 (dynamic=true, max=1.45, min_corr=0.35)",
         "VantorelEngine: Bass-Mono / Elliptical EQ active @ 120 Hz, 2 stages (24 dB/oct)"},
        {true, true, 2, 1, "VantorelEngine: Stereo Enhancer active, width=1.25 (dynamic=true, max=1.45, min_corr=0.35)",
         "VantorelEngine: Bass-Mono / Elliptical EQ active @ 120 Hz, 1 stage (12 dB/oct)"},
        {false, false, 2, 2, "VantorelEngine: Stereo Enhancer disabled", "VantorelEngine: Bass-Mono disabled"},
        {true, true, 1, 2, "VantorelEngine: Stereo Enhancer disabled (mono input)",
         "VantorelEngine: Bass-Mono disabled (mono input)"},
        {false, false, 1, 2, "VantorelEngine: Stereo Enhancer disabled (mono input)",
         "VantorelEngine: Bass-Mono disabled (mono input)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stereoLine);
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.channels = c.channels;
        config.stereo.enabled = c.stereo;
        config.stereo.width = 1.25;
        config.stereo.max_width = 1.45;
        config.bassmono.enabled = c.bassmono;
        config.bassmono.freq = 120.0;
        config.bassmono.order = c.order;
        VantorelEngine engine(config);
        // Stale values are planted to show that the start clears them.
        engine.state->bassmono.highpass[1].z1[0] = 0.5;   // left over from an earlier run
        engine.state->stereo.smoothedWidth = 1.7;
        engine.prepareOffline(256);
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        const auto stereo = std::find(lines.begin(), lines.end(), c.stereoLine);
        const auto bass = std::find(lines.begin(), lines.end(), c.bassLine);
        ASSERT_NE(stereo, lines.end());
        ASSERT_NE(bass, lines.end());
        // The stereo line must come before the bass mono line in the log.
        EXPECT_LT(stereo, bass);

        const StereoState& s = engine.state->stereo;
        EXPECT_EQ(s.enabledMirror, c.stereo ? 1 : 0);
        EXPECT_EQ(s.width, 1.25);
        EXPECT_EQ(s.maxWidth, 1.45);
        EXPECT_EQ(s.minCorr, 0.35);
        EXPECT_EQ(s.dynamic, 1);
        EXPECT_EQ(s.smoothedWidth, 1.0);
        const BassMonoState& bm = engine.state->bassmono;
        EXPECT_EQ(bm.sectionCount, c.order);
        EXPECT_EQ(bm.highpass[1].z1[0], 0.0);
        EXPECT_EQ(bm.enabledMirror, c.bassmono ? 1 : 0);
    }

    EngineConfig config;
    config.stereo.enabled = true;
    config.stereo.width = 1.8;
    config.stereo.dynamic = false;
    auto engine = slotEngine(config, 256);
    runSlot(*engine, pinkNoise(0.9, 256 * 4, 2, 1), 256);
    ASSERT_GT(engine->state->stereo.effectiveWidth, 1.0);
    // Stopping the engine puts the readout back to 1.
    engine->stop();
    EXPECT_EQ(engine->state->stereo.effectiveWidth, 1.0);
}

TEST(StereoBassMono, NonFiniteSamplesLeaveTheStateFiniteAndTheNextBlockClean) {
    platform::ScopedFlushToZero ftz;
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        EngineConfig config;
        config.stereo.width = 1.3;
        config.bassmono.enabled = true;
        auto engine = slotEngine(config, 256);
        auto poisoned = phasePair(0.2, 0.5, 256, 1);
        // Float 100 is the left sample of frame 50, and float 301 is the right sample of frame
        // 150.
        poisoned[100] = bad;
        poisoned[301] = bad;
        runSlot(*engine, poisoned, 256);
        const StereoState& s = engine->state->stereo;
        EXPECT_TRUE(std::isfinite(s.smoothedWidth));
        EXPECT_TRUE(std::isfinite(s.effectiveWidth));
        // The static width was the target of the poisoned block.
        EXPECT_NEAR(1.0 + (s.smoothedWidth - 1.0) / (1.0 - smoothingKeep(256, 0.25)), 1.3, 1e-9);
        // The poisoned block leaves every section's memories at zero rather than carrying the bad
        // value forward.
        for (const Biquad& section : engine->state->bassmono.highpass) {
            EXPECT_EQ(section.z1[0], 0.0);
            EXPECT_EQ(section.z2[0], 0.0);
        }
        // Four clean blocks after the poison must all come out finite.
        const auto clean = runSlot(*engine, phasePair(0.2, 0.5, 256, 4), 256);
        for (const float v : clean) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(StereoBassMono, BlocksAndDesignsAllocateNothing) {
    EngineConfig config;
    config.bassmono.enabled = true;
    auto engine = slotEngine(config, 256);
    auto block = pinkNoise(0.9, 256, 2, 5);
    AllocationCounter counter;
    // Ten blocks, each followed by a full redesign from the test thread, all counted together.
    for (int i = 0; i < 10; ++i) {
        const StageBlock stage{block.data(), 256, 2, false};
        stereoStage(*engine->state, engine->config, stage);
        bassMonoStage(*engine->state, engine->config, stage);
        designBassMono(engine->state->bassmono, engine->config.bassmono, kRate);
    }
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace stereo_bass_mono_test
} // namespace
