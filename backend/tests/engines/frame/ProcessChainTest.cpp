// One pass of the processing chain: bypass, the always-running head, metering, dry runs, the middle
// order and the audio path's allocation rule.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "vst/VstManager.h"

#include "platform/faults/FaultGuard.h"
#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/Peers.h"
#include "support/Signals.h"
#include "support/TestPlugin.h"

#include "support/ChainRender.h"
#include "support/FactoryPresetSetUp.h"
#include "support/NoMonitorThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace process_chain_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;
constexpr double kRate = 48000.0;

std::unique_ptr<VantorelEngine> preparedEngine(uint32_t channels = 2) {
    EngineConfig config;
    config.channels = channels;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    return engine;
}

// A stereo engine set up with a factory preset (and then `adjust`), started offline.
std::unique_ptr<VantorelEngine> presetEngine(const char* preset,
                                             const std::function<void(VantorelEngine&)>& adjust = nullptr) {
    EngineConfig config;
    config.channels = 2;
    auto engine = std::make_unique<VantorelEngine>(config);
    applyFactoryPreset(*engine, preset);
    if (adjust) adjust(*engine);
    engine->prepareOffline(kFrames);
    return engine;
}

// Runs `input` block by block through the chain and returns the output.
std::vector<float> render(VantorelEngine& engine, const std::vector<float>& input, bool dryRun = false) {
    return renderChain(engine, input, kFrames, dryRun);
}

std::vector<float> withAwkwardValues(std::vector<float> signal) {
    const float awkward[] = {-0.0f, 0.0f, 1.0f, -1.0f, 1e-30f, -3.5f, std::numeric_limits<float>::min()};
    for (std::size_t i = 0; i < std::size(awkward) && i < signal.size(); ++i) signal[i * 3] = awkward[i];
    return signal;
}

double momentaryLoudness(LoudnessMeter* st) { return st != nullptr ? st->momentaryLoudness() : std::nan(""); }

} // namespace

TEST(ProcessChain, WithEveryStageOffTheOutputEqualsTheInput) {
    platform::ScopedFlushToZero ftz;
    for (const uint32_t channels : {1u, 2u, 6u, 8u}) {
        SCOPED_TRACE(channels);
        auto engine = preparedEngine(channels);
        const auto input = withAwkwardValues(pinkNoise(0.9, kFrames * 8, channels, channels));
        const auto output = render(*engine, input);
        ASSERT_EQ(output.size(), input.size());
        // By value: the identity head turns -0.0 into +0.0, which compares equal.
        for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(output[i], input[i]) << "sample " << i;
    }
}

TEST(ProcessChain, BypassIsBitIdenticalKeepsTheChainRunningAndStillMeasuresTheInput) {
    platform::ScopedFlushToZero ftz;
    NoMonitorThread noMonitor;   // its health report would take the count away
    auto engine = preparedEngine(2);
    DspState& s = *engine->state;
    designHighpass(s.subsonic.highpass, kRate, 200.0, 0.707);
    engine->bypassActive = true;

    auto input = sine(1000.0, 0.5, kRate, kFrames, 2);
    input[1] = -0.75f;
    std::vector<float> output(input.size());
    processChain(*engine, output.data(), input.data(), kFrames, false);
    EXPECT_EQ(std::memcmp(output.data(), input.data(), input.size() * sizeof(float)), 0);
    EXPECT_FLOAT_EQ(s.inPeak[0], 0.5f);
    EXPECT_FLOAT_EQ(s.inPeak[1], 0.75f);
    EXPECT_GT(momentaryLoudness(s.inLoudness[0]), -70.0);   // measured (nothing measured reads -inf)
    // The chain ran unheard: its filters took the programme in.
    for (int c = 0; c < 2; ++c) EXPECT_NE(s.subsonic.highpass.z1[c], 0.0);

    // Bit patterns of programme survive, negative zero and samples beyond full scale included (the block
    // handler holds those at it); a sample that is no programme (a NaN with a payload, one beyond the fault
    // level) is counted and silenced, as it is when the chain runs.
    auto special = withAwkwardValues(input);
    const uint32_t nanBits = 0x7fc01234u;
    std::memcpy(&special[5], &nanBits, sizeof nanBits);
    special[8] = -1001.0f;
    auto expected = special;
    expected[5] = expected[8] = 0.0f;
    processChain(*engine, output.data(), special.data(), kFrames, false);
    EXPECT_EQ(std::memcmp(output.data(), expected.data(), expected.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(s.headBuffer.data(), expected.data(), expected.size() * sizeof(float)), 0);
    EXPECT_EQ(s.nonFiniteInputs.load(), 2);
}

// While bypassed the chain runs on unheard, so the block that ends the bypass is what a chain that was
// never bypassed gives: the programme just heard, not what every stage held when the bypass began. Under a
// full preset (filters, look-ahead, detectors, envelopes), bit for bit.
TEST(ProcessChain, AnEndedBypassCarriesOnAsIfTheChainHadNeverBeenBypassed) {
    platform::ScopedFlushToZero ftz;
    NoMonitorThread noMonitor;
    auto heard = presetEngine("powerful");
    auto bypassed = presetEngine("powerful");
    const auto programme = pinkNoise(0.7, kFrames * 60, 2, 5);
    const std::size_t block = std::size_t(kFrames) * 2;
    std::vector<float> expected(block), got(block);
    for (std::size_t b = 0; b < 60; ++b) {
        const float* in = programme.data() + b * block;
        // Bypassed from block 10 to 39; the input goes silent from block 30, before the bypass ends.
        const bool silent = b >= 30;
        std::vector<float> input(in, in + block);
        if (silent) std::fill(input.begin(), input.end(), 0.0f);
        bypassed->bypassActive = b >= 10 && b < 40;
        processChain(*heard, expected.data(), input.data(), kFrames, false);
        processChain(*bypassed, got.data(), input.data(), kFrames, false);
        if (bypassed->bypassActive) {
            ASSERT_EQ(got, input) << "block " << b;
        } else {
            ASSERT_EQ(got, expected) << "block " << b;
        }
    }
}

// Each of the 25 stages with a switch, alone and set up as a full preset has it: on while programme plays,
// off, the input silent, on again. What it remembered (delay lines, look-ahead rings, filter memories,
// envelopes, detectors) was cleared at the switch, so nothing comes out of the silence.
TEST(ProcessChain, AStageSwitchedOnAgainStartsFromSilence) {
    platform::ScopedFlushToZero ftz;
    NoMonitorThread noMonitor;
    const char* const stages[] = {"subsonic", "dehum",    "declip",   "dehiss", "phase",   "delos",  "agc",
                                  "expander", "desser",   "natdyn",   "mbagc",  "autoeq",  "dyneq",  "stereo",
                                  "bassmono", "truebass", "bassmax",  "bassdrive", "mbc",  "msc",    "glue",
                                  "eq",       "exciter",  "softclip", "brickwall"};
    // Loud programme with plenty of bass, so that every filter, detector and delay line holds something.
    auto programme = pinkNoise(0.6, kFrames * 100, 2, 9);
    const auto bass = sine(60.0, 0.4, kRate, kFrames * 100, 2);
    for (std::size_t i = 0; i < programme.size(); ++i) programme[i] += bass[i];
    const std::vector<float> silence(kFrames * 2 * 100, 0.0f);
    for (const char* stage : stages) {
        SCOPED_TRACE(stage);
        auto engine = presetEngine("powerful", [&](VantorelEngine& e) {
            for (const char* other : stages) e.setStageEnabled(other, false);
            e.setStageEnabled(stage, true);
        });
        engine->state->agcGainDb = 6.0;   // the leveller's gain as a step left it

        ASSERT_GT(peak(render(*engine, programme), 2, 0), 0.1);
        engine->setStageEnabled(stage, false);
        render(*engine, std::vector<float>(silence.begin(), silence.begin() + kFrames * 2 * 4));
        engine->setStageEnabled(stage, true);
        const auto out = render(*engine, silence);
        double largest = 0.0;
        for (const float x : out) largest = std::max(largest, double(std::fabs(x)));
        EXPECT_LT(toDb(largest), -60.0);
    }
}

TEST(ProcessChain, BypassDryRunMeasuresNothing) {
    auto engine = preparedEngine(2);
    engine->bypassActive = true;
    const auto input = sine(1000.0, 0.5, kRate, kFrames, 2);
    std::vector<float> output(input.size());
    processChain(*engine, output.data(), input.data(), kFrames, true);
    EXPECT_EQ(output, input);
    EXPECT_EQ(engine->state->inPeak[0], 0.0f);
    EXPECT_FALSE(momentaryLoudness(engine->state->inLoudness[0]) > -200.0);
}

TEST(ProcessChain, HeadRunsSevenSectionsInSeriesEachNarrowedToFloat) {
    platform::ScopedFlushToZero ftz;
    auto engine = preparedEngine(2);
    DspState& s = *engine->state;
    // Coefficients as the subsonic, band-limit and de-hum designers would leave them.
    designHighpass(s.subsonic.highpass, kRate, 60.0, 0.707);
    designOnePoleLowpass(s.subsonic.lowpass[0], kRate, 9000.0);
    designHighpass(s.subsonic.lowpass[1], kRate, 20.0, 0.5);
    designBandpass(s.dehum.notch[1], kRate, 300.0, 2.0);
    designOnePoleLowpass(s.dehum.notch[3], kRate, 12000.0);
    Biquad reference[7] = {s.subsonic.highpass, s.subsonic.lowpass[0], s.subsonic.lowpass[1], s.dehum.notch[0],
                           s.dehum.notch[1],    s.dehum.notch[2],      s.dehum.notch[3]};

    const auto input = pinkNoise(0.8, kFrames * 4, 2, 7);
    const auto output = render(*engine, input);
    std::vector<float> expected(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        float x = input[i];
        for (Biquad& bq : reference) x = static_cast<float>(bq.process(x, static_cast<unsigned>(i % 2)));
        expected[i] = x;
    }
    EXPECT_EQ(output, expected);
    EXPECT_NE(output, input);
    // The memories carried over between blocks are those of the reference.
    EXPECT_EQ(s.dehum.notch[1].z1[1], reference[4].z1[1]);
}

TEST(ProcessChain, InputMetersMeasureTheSignalAfterTheHead) {
    platform::ScopedFlushToZero ftz;
    auto engine = preparedEngine(2);
    DspState& s = *engine->state;
    designHighpass(s.subsonic.highpass, kRate, 1000.0, 0.707);   // removes DC
    const std::vector<float> dc(kFrames * 2 * 40, 0.5f);
    render(*engine, dc);
    atomicTake(s.inPeak[0], 0.0f);
    atomicTake(s.inPeak[1], 0.0f);
    std::vector<float> out(kFrames * 2);
    processChain(*engine, out.data(), dc.data(), kFrames, false);
    EXPECT_LT(s.inPeak[0], 1e-3f);
    EXPECT_LT(s.inPeak[1], 1e-3f);
}

TEST(ProcessChain, MonoTouchesOnlyTheChannelZeroMeter) {
    auto engine = preparedEngine(1);
    const auto input = sine(440.0, 0.8, kRate, kFrames, 1);
    render(*engine, input);
    EXPECT_NEAR(engine->state->inPeak[0], 0.8f, 1e-3f);
    EXPECT_EQ(engine->state->inPeak[1], 0.0f);
}

TEST(ProcessChain, DryRunMergesNoMeterButAdvancesMemories) {
    platform::ScopedFlushToZero ftz;
    // A block value a stage body left, and where the chain merges it.
    struct Case {
        const char* stage;
        uint8_t* mirror;      // switched on for the case (null: merged whatever the switch)
        float* blockValue;    // what the body left in this block
        float injected;
        float* meter;
        float neutral;        // the meter's and the block value's start value
        float blockNeutral;
    };
    auto engine = preparedEngine(2);
    DspState& s = *engine->state;
    const Case cases[] = {
        {"expander", nullptr, &s.expander.blockGainMin, 0.5f, &s.expander.expanderGain, 1.0f, 1.0f},
        {"desser", nullptr, &s.desser.blockGainMin, 0.25f, &s.desser.desserGain, 1.0f, 1.0f},
        {"dyneq", &s.dyneq.enabledMirror, &s.dyneq.blockGainMin[2], 0.3f, &s.dyneq.dyneqGain[2], 1.0f, 1.0f},
        {"dehiss", &s.dehiss.enabledMirror, &s.dehiss.blockGainMin[7], 0.6f, &s.dehiss.dehissGain[7], 1.0f, 1.0f},
        {"softclip in", &s.softclip.enabledMirror, &s.softclip.blockInPeak, 0.9f, &s.softclip.softclipInPeak, 0.0f, 0.0f},
        {"softclip out", &s.softclip.enabledMirror, &s.softclip.blockOutPeak, 0.7f, &s.softclip.softclipOutPeak, 0.0f, 0.0f},
        {"brickwall gain", &s.brickwall.enabledMirror, &s.brickwall.blockGainMin, 0.4f, &s.brickwall.brickwallGain, 1.0f, 1.0f},
        {"brickwall peak", &s.brickwall.enabledMirror, &s.brickwall.blockPeak, 1.3f, &s.brickwall.brickwallPeak, 0.0f, 0.0f},
    };
    designHighpass(s.subsonic.highpass, kRate, 100.0, 0.707);
    const auto input = sine(3000.0, 0.6, kRate, kFrames, 2);
    std::vector<float> out(input.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        if (c.mirror != nullptr) *c.mirror = 1;
        // A run that serves the posted resets takes the switch up (a dry run renders the stages as they
        // last ran); the crossfade of that block is over before the cases below.
        processChain(*engine, out.data(), input.data(), kFrames, false);
        // A body that really runs merges its own values in plain blocks: start each case from neutral.
        *c.meter = c.neutral;
        const double z1Before = s.subsonic.highpass.z1[0];

        *c.blockValue = c.injected;
        processChain(*engine, out.data(), input.data(), kFrames, true);
        EXPECT_EQ(*c.meter, c.neutral);
        EXPECT_EQ(*c.blockValue, c.blockNeutral);   // every block starts afresh
        EXPECT_NE(s.subsonic.highpass.z1[0], z1Before);

        *c.blockValue = c.injected;
        processChain(*engine, out.data(), input.data(), kFrames, false);
        EXPECT_EQ(*c.meter, c.injected);
        EXPECT_EQ(*c.blockValue, c.blockNeutral);
        if (c.mirror != nullptr) *c.mirror = 0;
        processChain(*engine, out.data(), input.data(), kFrames, false);
    }
    // A dry run touched neither peaks nor loudness: only the plain blocks above did.
    auto fresh = preparedEngine(2);
    fresh->state->declip.enabledMirror = 1;
    fresh->state->declip.declipFixed = 5;
    processChain(*fresh, out.data(), input.data(), kFrames, true);
    EXPECT_EQ(fresh->state->inPeak[0], 0.0f);
    EXPECT_EQ(fresh->state->declip.declipFixed, 5);
    EXPECT_FALSE(momentaryLoudness(fresh->state->inLoudness[0]) > -200.0);
}

// With every stage on, real programme alone through dry runs: no gain-minimum or peak meter, counter or
// loudness state of any stage moves, while the level maxima and the automatic equaliser's energy sums
// do. The same blocks, heard, move every one of those meters: the table is not a list of idle cells.
TEST(ProcessChain, DryRunsAloneMoveNoStageMeterButTheLevelMaximaAndEnergySums) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.channels = 2;
    config.subsonic.enabled = config.dehum.enabled = config.declip.enabled = config.dehiss.enabled = true;
    config.phase.enabled = config.delos.enabled = config.agc.enabled = config.expander.enabled = true;
    config.desser.enabled = config.natdyn.enabled = config.mbagc.enabled = config.autoeq.enabled = true;
    config.dyneq.enabled = config.stereo.enabled = config.bassmono.enabled = config.truebass.enabled = true;
    config.bassmax.enabled = config.bassdrive.enabled = config.mbc.enabled = config.msc.enabled = true;
    config.glue.enabled = config.exciter.enabled = config.eq.enabled = config.softclip.enabled = true;
    config.brickwall.enabled = true;
    // Settings that make every meter move on a short programme.
    config.declip.threshold = 0.5;
    config.dehiss.threshold_offset_db = 24.0;
    config.delos.auto_ = false;
    config.delos.freq = 10000.0;
    config.expander.threshold_db = -10.0;
    config.expander.range_db = -1.0;
    config.desser.threshold_db = -60.0;
    for (DyneqBand& band : config.dyneq.bands) band.threshold_db = -50.0;
    for (MbcBand& band : config.mbc.bands) band.threshold_db = -50.0;
    config.msc.mid.threshold_db = config.msc.side.threshold_db = -50.0;
    config.glue.threshold_db = -40.0;
    config.brickwall.ceiling_db = -12.0;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    DspState& s = *engine->state;

    // Quiet noise with loud hits every fourth block: attacks for the transient restorer, quiet stretches
    // for the expander, peaks for the clipper and the limiter.
    std::vector<float> programme = pinkNoise(0.05, kFrames * 48, 2, 12);
    const auto hits = pinkNoise(1.0, kFrames * 48, 2, 13);
    for (std::size_t i = 0; i < programme.size(); ++i)
        if ((i / (kFrames * 2)) % 4 == 0) programme[i] = hits[i];
    render(*engine, programme);   // every stage settled in

    struct FloatMeter {
        const char* name;
        float* cell;
        float neutral;
    };
    std::vector<FloatMeter> floats{
        {"input peak L", &s.inPeak[0], 0.0f},           {"input peak R", &s.inPeak[1], 0.0f},
        {"phase in max", &s.phase.inMax, 0.0f},          {"phase in min", &s.phase.inMin, 0.0f},
        {"phase out max", &s.phase.outMax, 0.0f},        {"phase out min", &s.phase.outMin, 0.0f},
        {"expander gain", &s.expander.expanderGain, 1.0f}, {"de-esser gain", &s.desser.desserGain, 1.0f},
        {"mid gain", &s.msc.mscMidGain, 1.0f},           {"glue gain", &s.glue.glueGain, 1.0f},
        {"bass peak", &s.bassdrive.bassPeak, 0.0f},      {"driven bass peak", &s.bassdrive.drivenBassPeak, 0.0f},
        {"soft clip in", &s.softclip.softclipInPeak, 0.0f}, {"soft clip out", &s.softclip.softclipOutPeak, 0.0f},
        {"limiter gain", &s.brickwall.brickwallGain, 1.0f}, {"limiter peak", &s.brickwall.brickwallPeak, 0.0f},
    };
    for (int b = 0; b < kDehissBandCount; ++b) floats.push_back({"de-hiss gain", &s.dehiss.dehissGain[b], 1.0f});
    for (int b = 0; b < kDyneqBandCount; ++b) floats.push_back({"dynamic EQ gain", &s.dyneq.dyneqGain[b], 1.0f});
    for (int b = 0; b < 3; ++b) floats.push_back({"multiband gain", &s.mbc.mbcGain[b], 1.0f});
    struct DoubleMeter {
        const char* name;
        double* cell;
        double neutral;
    };
    std::vector<DoubleMeter> doubles{
        {"harmonics energy", &s.bassdrive.harmonicsEnergySum, 0.0}, {"bass energy", &s.bassdrive.bassEnergySum, 0.0},
        {"restoration added", &s.delos.addedEnergySum, 0.0},        {"restoration source", &s.delos.sourceEnergySum, 0.0},
        {"exciter added", &s.exciter.addedEnergySum, 0.0},          {"exciter input", &s.exciter.inputEnergySum, 0.0},
    };
    for (int b = 0; b < 3; ++b) doubles.push_back({"transient boost", &s.natdyn.object.bandGainPeak[b], 1.0});
    for (int b = 0; b < kMbagcBandCount; ++b) doubles.push_back({"nine-band trim", &s.mbagc.bandGainDb[b], 0.0});
    // Level maxima and energy sums: these take a dry run too.
    std::vector<float*> levels{&s.expander.expanderLevel, &s.desser.desserLevel, &s.msc.mscMidLevel,
                               &s.msc.mscSideLevel, &s.glue.glueLevel};
    for (float& level : s.dyneq.dyneqLevel) levels.push_back(&level);
    for (int b = 0; b < 3; ++b) levels.push_back(&s.mbc.mbcLevel[b]);

    // Everything back to neutral, as a meters tick leaves it.
    const auto neutralise = [&] {
        for (const FloatMeter& m : floats) *m.cell = m.neutral;
        for (const DoubleMeter& m : doubles) *m.cell = m.neutral;
        for (float* level : levels) *level = 0.0f;
        s.declip.declipFixed = 0;
        s.autoeq.bandEnergy.fill(0.0);
        s.autoeq.sampleCount = 0.0;
    };
    neutralise();
    const double loudnessBefore = momentaryLoudness(s.inLoudnessState(s.loudnessPairInUse()));
    ASSERT_GT(loudnessBefore, -70.0);

    render(*engine, programme, true);
    for (const FloatMeter& m : floats) EXPECT_EQ(*m.cell, m.neutral) << m.name;
    for (const DoubleMeter& m : doubles) EXPECT_EQ(*m.cell, m.neutral) << m.name;
    EXPECT_EQ(s.declip.declipFixed, 0);
    EXPECT_EQ(momentaryLoudness(s.inLoudnessState(s.loudnessPairInUse())), loudnessBefore);
    for (float* level : levels) EXPECT_GT(*level, 0.0f);
    EXPECT_GT(s.autoeq.sampleCount, 0.0);
    for (const double energy : s.autoeq.bandEnergy) EXPECT_GT(energy, 0.0);

    // Heard, the same programme moves every meter of the table.
    neutralise();
    render(*engine, programme);
    for (const FloatMeter& m : floats) EXPECT_NE(*m.cell, m.neutral) << m.name;
    for (const DoubleMeter& m : doubles) EXPECT_NE(*m.cell, m.neutral) << m.name;
    EXPECT_GT(s.declip.declipFixed, 0);
    EXPECT_NE(momentaryLoudness(s.inLoudnessState(s.loudnessPairInUse())), loudnessBefore);
}

TEST(ProcessChain, DyneqMinimaAreMergedOnlyWhileTheStageIsOn) {
    auto engine = preparedEngine(2);
    DspState& s = *engine->state;
    const auto input = sine(500.0, 0.5, kRate, kFrames, 2);
    std::vector<float> out(input.size());
    s.dyneq.blockGainMin[0] = 0.5f;
    processChain(*engine, out.data(), input.data(), kFrames, false);
    EXPECT_EQ(s.dyneq.dyneqGain[0], 1.0f);
    EXPECT_EQ(s.dyneq.blockGainMin[0], 1.0f);
}

TEST(ProcessChain, LevellerFactorAppliesAtItsSlotWhileTheStageIsOn) {
    auto engine = preparedEngine(2);
    engine->state->agcGainDb = 6.0;
    const auto input = pinkNoise(0.4, kFrames * 2, 2, 3);
    EXPECT_EQ(render(*engine, input), input);   // stage off: factor 1

    engine->config.agc.enabled = true;
    const auto output = render(*engine, input);
    const double factor = dbToLinear(6.0);
    for (std::size_t i = 0; i < input.size(); ++i)
        ASSERT_EQ(output[i], static_cast<float>(input[i] * factor)) << i;

    engine->bypassActive = true;   // the master bypass runs no stage
    EXPECT_EQ(render(*engine, input), input);
}

TEST(ProcessChain, TheActiveRowDecidesTheSlotOrder) {
    auto engine = preparedEngine(2);
    const VstManager& slots = *engine->vstManager();
    const auto input = sine(200.0, 0.5, kRate, kFrames, 2);
    render(*engine, input);
    for (int slot = 1; slot < 8; ++slot) EXPECT_LT(slots.lastCallTicket(slot), slots.lastCallTicket(slot + 1));

    engine->setChainOrder({"vst8", "vst7", "vst6", "vst5", "vst4", "vst3", "vst2", "vst1"});
    render(*engine, input);
    for (int slot = 1; slot < 8; ++slot) EXPECT_GT(slots.lastCallTicket(slot), slots.lastCallTicket(slot + 1));

    // Each slot still runs exactly once per block.
    const uint64_t before = slots.lastCallTicket(1);
    render(*engine, input);
    EXPECT_EQ(slots.lastCallTicket(1), before + 8);
}

TEST(ProcessChain, ABlockThatDoesNotFitIsNotProcessed) {
    auto engine = preparedEngine(2);
    const uint32_t frames = static_cast<uint32_t>(engine->state->headBuffer.size() / 2 + 1);
    const std::vector<float> input(std::size_t(frames) * 2, 0.5f);
    std::vector<float> output(input.size(), -2.0f);
    processChain(*engine, output.data(), input.data(), frames, false);
    EXPECT_EQ(output, std::vector<float>(input.size(), -2.0f));
    EXPECT_EQ(engine->state->inPeak[0], 0.0f);
}

TEST(PeakMeters, TheStereoPathReadsWhatTheFrameByFrameLoopReads) {
    // The meters' plain definition: per watched channel, std::max over the magnitudes from 0.
    const auto plainLargest = [](const std::vector<float>& block, uint32_t frames, uint32_t channels, uint32_t c) {
        float largest = 0.0f;
        for (uint32_t f = 0; f < frames; ++f) largest = std::max(largest, std::fabs(block[f * channels + c]));
        return largest;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        uint32_t frames;
        uint32_t channels;
        std::vector<std::pair<std::size_t, float>> pokes;   // sample index, value
    };
    const Case cases[] = {
        {"programme", 256, 2, {}},
        {"frames not a multiple of four", 203, 2, {{402, -0.97f}, {403, 0.99f}}},
        {"largest in the tail frames", 7, 2, {{12, 0.9f}, {13, -0.95f}}},
        {"NaN passed over, also first", 256, 2, {{0, nan}, {1, nan}, {300, nan}}},
        {"infinities and negative zero", 64, 2, {{5, -inf}, {40, -0.0f}}},
        {"one frame", 1, 2, {{0, -0.25f}, {1, 0.5f}}},
        {"mono", 256, 1, {{17, nan}}},
        {"four channels", 99, 4, {{6, -0.99f}, {201, nan}}},
    };
    for (const Case& c : cases) {
        std::vector<float> block = pinkNoise(0.8, c.frames, c.channels, 11);
        for (const auto& [at, value] : c.pokes) block[at] = value;
        std::array<float, 2> meters{};
        raisePeakMeters(meters, block.data(), c.frames, c.channels);
        for (uint32_t ch = 0; ch < std::min<uint32_t>(c.channels, 2); ++ch) {
            const float expected = plainLargest(block, c.frames, c.channels, ch);
            EXPECT_EQ(std::memcmp(&meters[ch], &expected, sizeof(float)), 0)
                << c.name << ", channel " << ch << ": " << meters[ch] << " against " << expected;
        }
        if (c.channels == 1) {
            EXPECT_EQ(meters[1], 0.0f) << c.name;
        }
    }
    // A meter only rises: a quieter block leaves the higher reading.
    std::array<float, 2> meters{0.9f, 0.9f};
    const std::vector<float> quiet(512, 0.1f);
    raisePeakMeters(meters, quiet.data(), 256, 2);
    EXPECT_EQ(meters[0], 0.9f);
    EXPECT_EQ(meters[1], 0.9f);
}

TEST(MbagcLevelLoop, StepsEachEnabledBandTowardItsTargetWithinStepAndRange) {
    MbagcState st;
    MbagcParams params;
    params.range_db = 3.0;
    st.stepLimitDb = 0.5;
    const uint32_t frames = 100, channels = 2;
    const double samples = frames * channels;
    auto energyAt = [&](double dbfs) { return std::pow(10.0, dbfs / 10.0) * samples; };
    // Band 0: 10 dB too quiet -> +0.5 (step limit). Band 1: 0.2 dB too loud -> -0.2. Band 2: switched off.
    // Band 3: below -120 dBFS, held. Band 4 already at the range: held there.
    st.bandEnergy[0] = energyAt(params.bands[0].target_dbfs - 10.0);
    st.bandEnergy[1] = energyAt(params.bands[1].target_dbfs + 0.2);
    st.bandEnergy[2] = energyAt(-60.0);
    params.bands[2].enabled = false;
    st.bandEnergy[3] = energyAt(-130.0);
    st.bandGainDb[3] = 1.0;
    st.bandEnergy[4] = energyAt(params.bands[4].target_dbfs - 10.0);
    st.bandGainDb[4] = 2.8;
    mbagcLevelLoop(st, params, frames, channels);
    EXPECT_NEAR(st.bandGainDb[0], 0.5, 1e-9);
    EXPECT_NEAR(st.bandGainDb[1], -0.2, 1e-9);
    EXPECT_EQ(st.bandGainDb[2], 0.0);
    EXPECT_EQ(st.bandGain[2], 1.0);
    EXPECT_EQ(st.bandGainDb[3], 1.0);
    EXPECT_EQ(st.bandGain[3], 1.0);   // untouched: the loop did not steer it
    EXPECT_EQ(st.bandGainDb[4], 3.0);
    EXPECT_EQ(st.bandGain[0], dbToLinear(0.5));
}

TEST(ProcessChain, AudioPathAllocatesNothing) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* what;
        bool bypass;
        bool everySwitchOn;
    };
    for (const Case c : {Case{"bypass", true, false}, Case{"all off", false, false}, Case{"all on", false, true}}) {
        SCOPED_TRACE(c.what);
        auto engine = preparedEngine(2);
        DspState& s = *engine->state;
        engine->bypassActive = c.bypass;
        if (c.everySwitchOn) {
            for (uint8_t* mirror :
                 {&s.subsonic.enabledMirror, &s.dehum.enabledMirror, &s.declip.enabledMirror, &s.dehiss.enabledMirror,
                  &s.phase.enabledMirror, &s.delos.enabledMirror, &s.expander.enabledMirror, &s.desser.enabledMirror,
                  &s.natdyn.enabledMirror, &s.mbagc.enabledMirror, &s.autoeq.enabledMirror, &s.dyneq.enabledMirror,
                  &s.stereo.enabledMirror, &s.bassmono.enabledMirror, &s.truebass.enabledMirror,
                  &s.bassmax.enabledMirror, &s.bassdrive.enabledMirror, &s.mbc.enabledMirror, &s.msc.enabledMirror,
                  &s.glue.enabledMirror, &s.exciter.enabledMirror, &s.softclip.enabledMirror,
                  &s.brickwall.enabledMirror})
                *mirror = 1;
            engine->config.agc.enabled = true;
            engine->config.eq.enabled = true;
            s.agcGainDb = -3.0;
        }
        const auto input = pinkNoise(0.7, kFrames, 2, 11);
        std::vector<float> output(input.size());
        AllocationCounter counter;
        for (int block = 0; block < 1000; ++block)
            processChain(*engine, output.data(), input.data(), kFrames, block % 10 == 0);
        EXPECT_EQ(counter.count(), 0u);
    }
}

// A plug-in slot before the glue compressor returns one NaN in a block: that block leaves the slot as it
// came in, the slot is bypassed from then on, and the NaN never reaches the glue's detector, which keeps
// compressing as before (a NaN there would stay for good: the glue would stop compressing).
TEST(ProcessChain, APluginBlockWithANaNPassesDryAndTheGlueAfterItKeepsCompressing) {
    platform::FaultGuard::prepareThread();
    TemporaryFolder folder;
    const std::string file = TestPlugin::copyInto(folder.path());
    TestPlugin plugin(file);
    EngineConfig config;
    config.channels = 2;
    config.glue.enabled = true;
    config.glue.threshold_db = -30.0;
    config.glue.ratio = 10.0;
    config.glue.attack_ms = 1.0;
    config.glue.release_ms = 50.0;
    config.glue.knee_db = 0.0;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    VstManager& slots = *engine->vstManager();
    ASSERT_TRUE(slots.loadPlugin(1, file)); // before the glue in the default order, passing audio unchanged

    const std::size_t block = kFrames * 2;
    const auto tone = sine(997.0, 0.7, kRate, kFrames * 300, 2);
    const auto part = [&](int firstBlock, int blocks) {
        return std::vector<float>(tone.begin() + firstBlock * block, tone.begin() + (firstBlock + blocks) * block);
    };
    const double inputDb = toDb(rms(part(0, 100), 2, 0));
    const double before = toDb(rms(render(*engine, part(0, 100)), 2, 0, 80 * kFrames));
    ASSERT_LT(before, inputDb - 12.0) << "the glue compresses the tone";

    plugin.setFault(VTP_CALL_PROCESS, VTP_FAULT_NAN_OUTPUT);
    const std::vector<float> nanBlockIn = part(100, 1);
    const auto nanBlockOut = render(*engine, nanBlockIn);
    for (const float sample : nanBlockOut) ASSERT_TRUE(std::isfinite(sample));
    EXPECT_EQ(plugin.processEntries(), 101) << "the plug-in ran that block";
    slots.reportFaults();
    EXPECT_TRUE(slots.getSlotConfig(1).faulted);

    const auto after = render(*engine, part(101, 100));
    for (const float sample : after) ASSERT_TRUE(std::isfinite(sample));
    EXPECT_NEAR(toDb(rms(after, 2, 0, 80 * kFrames)), before, 0.5) << "the glue compresses as before";
    EXPECT_EQ(plugin.processEntries(), 101) << "a faulted slot is not run again";
}

} // namespace process_chain_test
} // namespace
