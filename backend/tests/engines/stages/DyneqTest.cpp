// The dynamic equaliser: exact pass-through below the thresholds, bands held at their floor checked
// sample by sample against sox's band-pass, the gain reading against the detector level, bands sharing a
// frequency, inert bands, the band and stage switches, live redesign and the activation lines.
#include "engines/control/BankSwitch.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/ChainRender.h"
#include "support/LogRecorder.h"
#include "support/MetersTickReader.h"
#include "support/Peers.h"
#include "support/Signals.h"
#include "support/SoxFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace dyneq_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;
constexpr double kRate = 48000.0;

std::unique_ptr<VantorelEngine> runningEngine(EngineConfig config, uint32_t channels = 2, double rate = kRate) {
    config.channels = channels;
    config.sampleRate = static_cast<uint32_t>(rate);
    config.dyneq.enabled = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    return engine;
}

// Only `band` on, at freq and q, held at its floor on anything but silence.
EngineConfig floorHeld(int band, double freq, double q, double rangeDb) {
    EngineConfig config;
    for (DyneqBand& b : config.dyneq.bands) b.enabled = false;
    DyneqBand& b = config.dyneq.bands[band];
    b.enabled = true;
    b.freq = freq;
    b.q = q;
    b.ratio = 50.0;
    b.threshold_db = -80.0;
    b.range_db = rangeDb;
    return config;
}

std::string text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::vector<float> channelOf(const std::vector<float>& interleaved, unsigned channels, unsigned channel) {
    std::vector<float> out(interleaved.size() / channels);
    for (std::size_t f = 0; f < out.size(); ++f) out[f] = interleaved[f * channels + channel];
    return out;
}

} // namespace

TEST(Dyneq, EveryBandBelowItsThresholdLeavesTheInputExactly) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    for (DyneqBand& b : config.dyneq.bands) b.threshold_db = -20.0;
    auto engine = runningEngine(config, 3);
    const auto noise = pinkNoise(0.05, kFrames * 20, 3, 41);
    EXPECT_EQ(renderChain(*engine, noise, kFrames), noise);
    for (const float level : engine->state->dyneq.dyneqLevel) EXPECT_GT(level, 1e-4f);
}

TEST(Dyneq, BandHeldAtItsFloorSubtractsItsShareOfSoxsBandPass) {
    VANTOREL_REQUIRE_PEER("sox");
    platform::ScopedFlushToZero ftz;
    struct Case {
        double rate;
        int band;
        double freq, q, rangeDb;
    };
    const Case cases[] = {
        {48000.0, 1, 400.0, 1.0, -9.0},
        {44100.0, 3, 6000.0, 4.0, -20.0},
        {48000.0, 0, 120.0, 0.5, -3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freq);
        // Three channels: a pair and one alone, each against its own reference.
        auto engine = runningEngine(floorHeld(c.band, c.freq, c.q, c.rangeDb), 3, c.rate);
        const auto noise = pinkNoise(0.5, kFrames * 40, 3, 42);
        const auto output = renderChain(*engine, noise, kFrames);
        const double floor = dbToLinear(c.rangeDb);
        const std::size_t from = std::size_t(0.01 * c.rate);
        for (unsigned ch = 0; ch < 3; ++ch) {
            SCOPED_TRACE(ch);
            const auto x = channelOf(noise, 3, ch);
            const auto y = channelOf(output, 3, ch);
            const auto bandPassed = soxFilter(x, c.rate, {"bandpass", text(c.freq), text(c.q) + "q"});
            double worst = 0.0;
            for (std::size_t i = from; i < x.size(); ++i)
                worst = std::max(worst, std::fabs(y[i] - (x[i] + (floor - 1.0) * bandPassed[i])));
            EXPECT_LT(worst, 1e-6);
        }
    }
}

TEST(Dyneq, ToneAtTheCentreOfBandsAtTheirFloorLosesEachBandsRange) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* what;
        double firstRangeDb, secondRangeDb;   // the second band at the same frequency; 1 means off
    };
    const Case cases[] = {
        {"one band, -9 dB", -9.0, 1.0},
        {"one band, -40 dB", -40.0, 1.0},
        {"two bands at one frequency", -6.0, -3.0},
        {"range 0 is inert", 0.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineConfig config = floorHeld(1, 1000.0, 2.0, c.firstRangeDb);
        if (c.secondRangeDb <= 0.0) {
            config.dyneq.bands[2] = config.dyneq.bands[1];
            config.dyneq.bands[2].range_db = c.secondRangeDb;
        }
        auto engine = runningEngine(config);
        const auto tone = sine(1000.0, 0.5, kRate, kFrames * 40, 2);
        const auto output = renderChain(*engine, tone, kFrames);
        // The band-pass has 0 dB at its centre, so each band takes (1 - floor) of the tone away.
        double expected = 1.0 + (dbToLinear(c.firstRangeDb) - 1.0);
        if (c.secondRangeDb <= 0.0) expected += dbToLinear(c.secondRangeDb) - 1.0;
        const std::size_t settled = kFrames * 20;
        const double measured =
            toneAmplitude(output, 2, 1, 1000.0, kRate, settled) / toneAmplitude(tone, 2, 1, 1000.0, kRate, settled);
        EXPECT_NEAR(toDb(measured), toDb(expected), 0.02);
        if (c.firstRangeDb == 0.0) {
            EXPECT_EQ(output, tone);
        }
    }
}

TEST(Dyneq, GainReadingFollowsTheBandLevelAtItsRatio) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.channels = 2;
    config.dyneq.enabled = true;
    config.dyneq.bands[0].threshold_db = 0.0;
    MetersTickReader rig(config, kFrames);
    VantorelEngine& engine = *rig.engine;
    const auto tone = sine(120.0, 0.5, kRate, kFrames * 60, 2);
    renderChain(engine, tone, kFrames);
    rig.tick();
    renderChain(engine, tone, kFrames);
    const double levelDb = MetersTickReader::numbers(rig.tick(), "dyneq_sc_db")[0];
    // A sine's envelope rides about 0.8 dB under its peak at band 0's times.
    EXPECT_NEAR(levelDb, toDb(0.5), 1.5);
    engine.setDyneqBandParam(0, "threshold_db", levelDb - 10.0);
    renderChain(engine, tone, kFrames);
    rig.tick();
    renderChain(engine, tone, kFrames);
    const auto message = rig.tick();
    EXPECT_NEAR(MetersTickReader::numbers(message, "dyneq_sc_db")[0], levelDb, 1e-9);
    EXPECT_NEAR(MetersTickReader::numbers(message, "dyneq_gr_db")[0], 10.0 * (1.0 - 1.0 / 3.0), 0.2);
}

TEST(Dyneq, BandSwitchedOffStopsAtOnceAndOnAgainRestartsFromAZeroEnvelope) {
    platform::ScopedFlushToZero ftz;
    auto engine = runningEngine(floorHeld(2, 2000.0, 1.0, -12.0), 2);
    DyneqState& s = engine->state->dyneq;
    const auto noise = pinkNoise(0.5, kFrames * 4, 2, 43);
    ASSERT_NE(renderChain(*engine, noise, kFrames), noise);
    ASSERT_GT(s.envelope[2][0], 0.0f);

    engine->setDyneqBandParam(2, "enabled", 0.4);   // below 0.5: off
    EXPECT_FALSE(engine->config.dyneq.bands[2].enabled);
    EXPECT_EQ(s.bandEnabledMirror[2], 0);
    EXPECT_EQ(renderChain(*engine, noise, kFrames), noise);

    renderChain(*engine, noise, kFrames);
    engine->setDyneqBandParam(2, "enabled", 1.0);
    // Something left in the envelope while the band was off is gone before the band runs again.
    s.envelope[2][1] = 0.5f;
    engine->setDyneqBandParam(2, "enabled", 0.0);
    engine->setDyneqBandParam(2, "enabled", 0.5);
    EXPECT_EQ(s.bandEnabledMirror[2], 1);
    serviceDyneqRequests(*engine->state, engine->config);
    for (const float envelope : s.envelope[2]) EXPECT_EQ(envelope, 0.0f);
    EXPECT_NE(renderChain(*engine, noise, kFrames), noise);

    // Its band filter starts from rest too: off and on again with the input silent, nothing comes out.
    engine->setDyneqBandParam(2, "enabled", 0.0);
    renderChain(*engine, std::vector<float>(kFrames * 2, 0.0f), kFrames);
    EXPECT_EQ(s.bands[2].z1[0], 0.0);
    EXPECT_EQ(s.bands[2].z2[1], 0.0);
    engine->setDyneqBandParam(2, "enabled", 1.0);
    const std::vector<float> silence(kFrames * 2 * 8, 0.0f);
    EXPECT_EQ(renderChain(*engine, silence, kFrames), silence);
}

// A preset or a bank that restates the live values writes every band's "enabled" with the value it
// already has: the bands in gain reduction go on exactly as in a twin engine that got nothing.
TEST(Dyneq, RestatingTheLiveValuesLeavesTheSoundAsATwinEnginesSampleForSample) {
    platform::ScopedFlushToZero ftz;
    struct Restatement {
        const char* name;
        std::function<void(VantorelEngine&, const std::string& live)> apply;
    };
    const Restatement restatements[] = {
        {"preset apply", [](VantorelEngine& engine, const std::string& live) { ASSERT_TRUE(engine.applyPreset(live)); }},
        // Nobody plays the audio thread here, so the switch is withdrawn unclaimed and applied at once.
        {"bank switch", [](VantorelEngine& engine, const std::string& live) {
             engine.frameSyncPause = [] {};
             switchBankPreset(engine, live, {});
         }},
    };
    EngineConfig config;
    for (DyneqBand& b : config.dyneq.bands) b.threshold_db = -40.0;
    const auto programme = pinkNoise(0.8, kFrames * 60, 2, 46);
    const std::size_t blockSamples = std::size_t(kFrames) * 2;
    for (const Restatement& restatement : restatements) {
        SCOPED_TRACE(restatement.name);
        auto restated = runningEngine(config);
        auto twin = runningEngine(config);
        std::vector<float> outRestated(programme.size()), outTwin(programme.size());
        for (std::size_t block = 0; block < 60; ++block) {
            const std::size_t at = block * blockSamples;
            if (block == 30) {
                // Several bands are held down right now.
                int reduced = 0;
                for (const float gain : restated->state->dyneq.dyneqGain) reduced += gain < 0.7f ? 1 : 0;
                ASSERT_GE(reduced, 3);
                restatement.apply(*restated, restated->paramsSnapshot());
                ASSERT_EQ(restated->config.dyneq, twin->config.dyneq);
            }
            processChain(*restated, outRestated.data() + at, programme.data() + at, kFrames, false);
            processChain(*twin, outTwin.data() + at, programme.data() + at, kFrames, false);
        }
        for (std::size_t i = 0; i < programme.size(); ++i) ASSERT_EQ(outRestated[i], outTwin[i]) << "sample " << i;
    }
}

// Where the processor has AVX2, pairs of channels run in wider vectors, and frames in which no band is
// over its threshold skip the power: the same samples, filter memories, envelopes and meters bit for bit
// as the SSE2 path, with every band on or some off, and with a last odd channel, which the SSE2 path runs
// in both.
TEST(Dyneq, WideAndSse2PathsAgreeBitForBit) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* name;
        uint32_t channels;
        int bandOff;   // -1: all on
    };
    const Case cases[] = {
        {"stereo, all bands", 2, -1}, {"stereo, band 2 off", 2, 2}, {"three channels, band 0 off", 3, 0},
        {"four channels, all bands", 4, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineConfig config;
        // Thresholds low enough that every band on moves in and out of gain reduction on the programme.
        const double thresholds[kDyneqBandCount] = {-30.0, -36.0, -42.0, -48.0};
        for (int b = 0; b < kDyneqBandCount; ++b) {
            config.dyneq.bands[b].threshold_db = thresholds[b];
            config.dyneq.bands[b].ratio = 4.0;
            config.dyneq.bands[b].range_db = -18.0;
        }
        if (c.bandOff >= 0) config.dyneq.bands[c.bandOff].enabled = false;
        std::unique_ptr<VantorelEngine> engines[2] = {runningEngine(config, c.channels),
                                                      runningEngine(config, c.channels)};
        // Loud stretches of ten blocks, in which the bands go in and out of gain reduction, between quiet
        // ones of eighty, in which no band is over its threshold once the envelopes have fallen.
        auto input = pinkNoise(0.8, kFrames * 180, c.channels, 43);
        const std::size_t blockSamples = std::size_t(kFrames) * c.channels;
        for (std::size_t i = 0; i < input.size(); ++i)
            if ((i / blockSamples) % 90 >= 10) input[i] *= 0.004f;
        int changed = 0, unchanged = 0;
        for (std::size_t at = 0; at < input.size(); at += blockSamples) {
            std::vector<float> blocks[2];
            for (int path = 0; path < 2; ++path) {
                blocks[path].assign(input.begin() + at, input.begin() + at + blockSamples);
                dyneqStage(*engines[path]->state, engines[path]->config,
                           StageBlock{blocks[path].data(), kFrames, c.channels, false},
                           path == 0 ? DyneqPath::Fastest : DyneqPath::Sse2);
            }
            ASSERT_EQ(blocks[0], blocks[1]) << "sample " << at;
            const bool same = blocks[0] == std::vector<float>(input.begin() + at, input.begin() + at + blockSamples);
            (same ? unchanged : changed) += 1;
        }
        EXPECT_GT(changed, 20);
        EXPECT_GT(unchanged, 5);
        const DyneqState& wide = engines[0]->state->dyneq;
        const DyneqState& narrow = engines[1]->state->dyneq;
        EXPECT_EQ(std::memcmp(wide.envelope, narrow.envelope, sizeof wide.envelope), 0);
        EXPECT_EQ(wide.dyneqLevel, narrow.dyneqLevel);
        EXPECT_EQ(wide.blockGainMin, narrow.blockGainMin);
        EXPECT_LT(*std::min_element(wide.blockGainMin.begin(), wide.blockGainMin.end()), 0.5f);
        for (int b = 0; b < kDyneqBandCount; ++b) {
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                EXPECT_EQ(wide.bands[b].z1[ch], narrow.bands[b].z1[ch]) << "band " << b << " channel " << ch;
                EXPECT_EQ(wide.bands[b].z2[ch], narrow.bands[b].z2[ch]) << "band " << b << " channel " << ch;
            }
        }
    }
}

TEST(Dyneq, TheStageSwitchedOffComesBackWithEveryFilterAndEnvelopeCleared) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    for (DyneqBand& b : config.dyneq.bands) b.threshold_db = -60.0;
    auto engine = runningEngine(config, 2);
    DyneqState& s = engine->state->dyneq;
    const auto noise = pinkNoise(0.5, kFrames * 4, 2, 44);
    renderChain(*engine, noise, kFrames);
    for (int b = 0; b < kDyneqBandCount; ++b) {
        ASSERT_NE(s.bands[b].z1[1], 0.0);
        ASSERT_GT(s.envelope[b][1], 0.0f);
    }
    engine->setStageEnabled("dyneq", false);
    const std::size_t block = std::size_t(kFrames) * 2;
    const auto off = renderChain(*engine, noise, kFrames);   // its first block is the one it fades out in
    EXPECT_TRUE(std::equal(off.begin() + block, off.end(), noise.begin() + block));
    // Back on over silence: a filter or envelope still holding the noise would show in that block.
    engine->setStageEnabled("dyneq", true);
    renderChain(*engine, std::vector<float>(block, 0.0f), kFrames);
    for (int b = 0; b < kDyneqBandCount; ++b) {
        for (unsigned c = 0; c < 8; ++c) {
            EXPECT_EQ(s.bands[b].z1[c], 0.0);
            EXPECT_EQ(s.bands[b].z2[c], 0.0);
            EXPECT_EQ(s.envelope[b][c], 0.0f);
        }
    }
}

TEST(Dyneq, BandKeysRedesignTheirBandWhileRunningAndOnlyStoreWhileStopped) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    for (DyneqBand& b : config.dyneq.bands) b.threshold_db = -60.0;
    auto engine = runningEngine(config);
    DyneqState& s = engine->state->dyneq;
    renderChain(*engine, pinkNoise(0.5, kFrames * 4, 2, 45), kFrames);
    const double z1 = s.bands[3].z1[0];
    const float envelope = s.envelope[3][0];
    const double otherB0 = s.bands[2].b0;

    engine->setDyneqBandParam(3, "freq", 30000.0);   // 0.45 x rate
    EXPECT_EQ(engine->config.dyneq.bands[3].freq, 21600.0);
    engine->setDyneqBandParam(3, "freq", 5.0);   // raised to 20 Hz
    EXPECT_EQ(engine->config.dyneq.bands[3].freq, 20.0);
    engine->setDyneqBandParam(3, "q", 30.0);
    EXPECT_EQ(engine->config.dyneq.bands[3].q, 18.0);
    engine->setDyneqBandParam(3, "threshold_db", -30.0);
    engine->setDyneqBandParam(3, "ratio", 5.0);
    engine->setDyneqBandParam(3, "attack_ms", 2.0);
    engine->setDyneqBandParam(3, "release_ms", 100.0);
    engine->setDyneqBandParam(3, "range_db", -50.0);
    EXPECT_EQ(engine->config.dyneq.bands[3].range_db, -40.0);
    Biquad expected;
    designBandpass(expected, kRate, 20.0, 18.0);
    EXPECT_EQ(s.bands[3].b0, expected.b0);
    EXPECT_EQ(s.bands[3].a1, expected.a1);
    EXPECT_EQ(s.threshold[3], dbToLinear(-30.0));
    EXPECT_EQ(s.slope[3], 0.8);
    EXPECT_EQ(s.attack[3], std::exp(-1000.0 / (kRate * 2.0)));
    EXPECT_EQ(s.release[3], std::exp(-1000.0 / (kRate * 100.0)));
    EXPECT_EQ(s.floor[3], dbToLinear(-40.0));
    EXPECT_EQ(s.bands[3].z1[0], z1);   // memories stay
    EXPECT_EQ(s.envelope[3][0], envelope);
    EXPECT_EQ(s.bands[2].b0, otherB0);   // only that band
    engine->setDyneqBandParam(4, "freq", 1000.0);   // no such band: ignored
    engine->setDyneqBandParam(-1, "freq", 1000.0);

    VantorelEngine stopped(EngineConfig{});
    const double b0 = stopped.state->dyneq.bands[1].b0;
    stopped.setDyneqBandParam(1, "freq", 3000.0);
    stopped.setDyneqBandParam(1, "enabled", 0.0);
    EXPECT_EQ(stopped.config.dyneq.bands[1].freq, 3000.0);
    EXPECT_EQ(stopped.state->dyneq.bands[1].b0, b0);
    EXPECT_EQ(stopped.state->dyneq.bandEnabledMirror[1], 0);   // never started: still the initial mirror
}

TEST(Dyneq, ActivationLineShowsBandZerosThresholdRatioAndRangeOnly) {
    struct Case {
        bool enabled;
        const char* line;
    };
    const Case cases[] = {
        {true, "VantorelEngine: Dynamic EQ active, bands @ 120 / 400 / 2000 / 6000 Hz (threshold -18.0 dB / "
               "ratio 2.5:1 / range -6.0 dB)"},
        {false, "VantorelEngine: Dynamic EQ disabled"},
    };
    for (const Case& c : cases) {
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.dyneq.enabled = c.enabled;
        config.dyneq.bands[0].threshold_db = -18.0;
        config.dyneq.bands[0].ratio = 2.5;
        config.dyneq.bands[0].range_db = -6.0;
        config.dyneq.bands[2].threshold_db = -30.0;
        config.dyneq.bands[3].ratio = 8.0;
        VantorelEngine engine(config);
        engine.prepareOffline(kFrames);
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
}

} // namespace dyneq_test
} // namespace
