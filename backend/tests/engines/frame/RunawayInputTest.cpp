// Finite samples far beyond full scale reaching the chain through a factory preset: the blocks a plug-in
// in slot 1 sends while its filter blows up (30 dB more each block, until the slot's ceiling catches one
// and passes its input dry), and one block of +-1e20 at the service's own inputs. Either way the programme
// comes back at the output on its own, within a bound, instead of the silence such blocks used to leave.
#include "core/RunawaySample.h"
#include "engines/control/FactoryPresets.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/ClockedEngine.h"
#include "support/FactoryPresetSetUp.h"
#include "support/Signals.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {
namespace runaway_input_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;
constexpr uint32_t kChannels = 2;
constexpr double kRate = 48000.0;
constexpr double kBlockS = kFrames / kRate;
constexpr int kWindowBlocks = 8;   // levels compared over 43 ms
// Long enough for the leveller to settle on the tone.
constexpr int kLeadBlocks = static_cast<int>(16.0 / kBlockS);
constexpr double kToneAmplitude = 0.25118864315;   // -12 dBFS

// The factory preset `id` with its chain order, applied as the service applies it, before start.
std::function<void(VantorelEngine&)> withPreset(const std::string& id, bool declip = true) {
    return [id, declip](VantorelEngine& engine) { applyFactoryPreset(engine, id, declip); };
}

// A 1 kHz tone at -12 dBFS in both channels (times `gain`), block by block without a break in its phase.
std::vector<float> tone(int index, double gain = 1.0) {
    const double phase = 2.0 * M_PI * std::fmod(1000.0 * index * kFrames / kRate, 1.0);
    return sine(1000.0, kToneAmplitude * gain, kRate, kFrames, kChannels, phase);
}

double energy(const std::vector<float>& block) {
    double sum = 0.0;
    for (const float x : block) sum += double(x) * x;
    return sum;
}

using BlockMaker = std::function<std::vector<float>(int index)>;

// Runs `hit` and an untouched twin on the tone until the leveller has settled, then `hit` takes the
// `disturbance` blocks while the twin takes the tone, then both take the tone for `watchS`. Returns the
// largest level difference (dB) of the windows that start `fromS` or later after the disturbance.
double worstOffAfter(ClockedEngine& hit, ClockedEngine& untouched, const std::vector<BlockMaker>& disturbance,
                     double fromS, double watchS) {
    int index = 0;
    for (; index < kLeadBlocks; ++index) {
        const auto in = tone(index);
        EXPECT_EQ(hit.block(in), untouched.block(in)) << "block " << index;
    }
    for (const BlockMaker& make : disturbance) {
        hit.block(make(index));
        untouched.block(tone(index));
        ++index;
    }
    double worstDb = 0.0;
    double hitWindow = 0.0, untouchedWindow = 0.0;
    const int watched = static_cast<int>(watchS / kBlockS);
    for (int i = 1; i <= watched; ++i, ++index) {
        const auto in = tone(index);
        hitWindow += energy(hit.block(in));
        untouchedWindow += energy(untouched.block(in));
        if (i % kWindowBlocks != 0) continue;
        const double offDb = std::fabs(10.0 * std::log10((hitWindow + 1e-30) / (untouchedWindow + 1e-30)));
        // NaN (no output at all on one side) counts as off without end.
        if ((i - kWindowBlocks) * kBlockS >= fromS - 1e-9) worstDb = std::max(worstDb, offDb <= 1e9 ? offDb : 1e9);
        hitWindow = untouchedWindow = 0.0;
    }
    return worstDb;
}

} // namespace

// The plug-in's output grows by 30 dB a block from the -12 dBFS tone it takes in: +18, then +48 dBFS, and
// its next block (+78) is beyond the slot's ceiling, so the slot passes that block dry and is bypassed from
// then on. Within 1 s of that fault the tone is back within 2 dB of an untouched chain, and stays so: what
// remains then is the last of the compressors' release (the "speech" glue lets go of an envelope the +48
// dBFS block lifted 45 dB, at its 250 ms release) and the leveller's own slow move after the burst lifted its
// short-term loudness. The stages take those levels as programme: a +12 dBFS programme with the gains in
// front of them may come as high.
TEST(RunawayInput, APluginBlowingUpInSlotOneLeavesTheToneBackWithinASecondOfItsFault) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = kFrames;
    const std::vector<BlockMaker> blowUp = {
        [](int i) { return tone(i, std::pow(10.0, 1.5)); },
        [](int i) { return tone(i, std::pow(10.0, 3.0)); },
        [](int i) { return tone(i); },   // beyond the ceiling: passed dry
    };
    ASSERT_LT(kToneAmplitude * std::pow(10.0, 3.0), kRunawaySampleLevel);
    ASSERT_GT(kToneAmplitude * std::pow(10.0, 4.5), kRunawaySampleLevel);
    for (const char* preset : {"music", "speech", "loud"}) {
        SCOPED_TRACE(preset);
        // Slot 1 comes after the restoration head, whose de-clipper only ever saw the -12 dBFS tone the
        // plug-in took in: switched off, the input reaches slot 1's place as the plug-in's output would.
        ClockedEngine hit(config, kFrames, withPreset(preset, false));
        ClockedEngine untouched(config, kFrames, withPreset(preset, false));
        // Timed from the block the slot passed dry.
        EXPECT_LE(worstOffAfter(hit, untouched, blowUp, 1.0 - kBlockS, 12.0), 2.0);
    }
}

// One block of +-1e20 at the service's inputs, through every factory preset as it is. The presets with the
// de-clipper lose it there; the others ("classic", "transparent") take it into their compressor and
// limiter, which start again from rest (the "classic" glue's 50 ms attack) or let go at their release
// (80 ms): within 0.5 s every one is back within 0.5 dB of an untouched chain, and stays there.
TEST(RunawayInput, OneBlockOfHugeSamplesAtTheInputsLeavesEveryFactoryPresetSounding) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = kFrames;
    const std::vector<BlockMaker> huge = {[](int) {
        std::vector<float> block(kFrames * kChannels);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i / kChannels) % 2 == 0 ? 1e20f : -1e20f;
        return block;
    }};
    for (const FactoryPreset& preset : factoryPresets()) {
        SCOPED_TRACE(preset.id);
        ClockedEngine hit(config, kFrames, withPreset(preset.id));
        ClockedEngine untouched(config, kFrames, withPreset(preset.id));
        EXPECT_LE(worstOffAfter(hit, untouched, huge, 0.5, 12.0), 0.5);
    }
}

// One whole block beyond the fault level at the service's inputs, at levels between it and the bounds past
// which the stages' memories start again (+66, +120, +200, +300 dBFS), through every factory preset as it
// is: the block is silenced before the head, so each preset's output is back within 6 dB of an untouched
// chain within 2 s, however far beyond the fault level the block lay (and in fact at once, give or take
// the gap the block leaves).
TEST(RunawayInput, OneBlockBeyondTheFaultLevelAtTheInputsLeavesEveryFactoryPresetBackWithinTwoSeconds) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = kFrames;
    for (const double levelDb : {66.0, 120.0, 200.0, 300.0}) {
        const auto level = static_cast<float>(std::pow(10.0, levelDb / 20.0));
        ASSERT_GT(level, kRunawaySampleLevel);
        const std::vector<BlockMaker> hit = {[level](int) {
            std::vector<float> block(kFrames * kChannels);
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i / kChannels) % 2 == 0 ? level : -level;
            return block;
        }};
        for (const FactoryPreset& preset : factoryPresets()) {
            SCOPED_TRACE(testing::Message() << preset.id << ", +" << levelDb << " dBFS");
            ClockedEngine hitEngine(config, kFrames, withPreset(preset.id));
            ClockedEngine untouched(config, kFrames, withPreset(preset.id));
            EXPECT_LE(worstOffAfter(hitEngine, untouched, hit, 2.0, 6.0), 6.0);
            EXPECT_EQ(hitEngine.state().nonFiniteInputs.load(), int64_t{kFrames * kChannels});
        }
    }
}

// What the block handler hands the device, the recorder and the stream outputs: under every factory
// preset, with the tone's level settled, single samples of +12, +30 and +60 dBFS at the chain's input (a
// plug-in in slot 1 could send the same: under the fault level, so no fault) leave no output sample beyond
// the preset's brickwall ceiling.
TEST(RunawayInput, NoSampleUnderTheFaultLevelLeavesAnyFactoryPresetBeyondItsCeiling) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = kFrames;
    int limited = 0;
    for (const FactoryPreset& preset : factoryPresets()) {
        ClockedEngine engine(config, kFrames, withPreset(preset.id));
        // The ceiling is the limiter's: a preset without it promises none.
        if (!engine.engine().config.brickwall.enabled) continue;
        ++limited;
        const double ceiling = engine.state().brickwall.ceilingFactor;
        int index = 0;
        for (; index < static_cast<int>(4.0 / kBlockS); ++index) engine.block(tone(index));
        double largest = 0.0;
        for (const double peakDb : {12.0, 30.0, 60.0}) {
            for (int i = 0; i < static_cast<int>(1.0 / kBlockS); ++i, ++index) {
                std::vector<float> in = tone(index);
                if (i == 3) in[kFrames] = in[kFrames + 1] = static_cast<float>(std::pow(10.0, peakDb / 20.0));
                for (const float x : engine.block(in)) largest = std::max(largest, std::fabs(double(x)));
            }
        }
        EXPECT_LE(largest, ceiling) << preset.id << ": " << 20.0 * std::log10(largest) << " dBFS";
    }
    EXPECT_GE(limited, 2);
}

} // namespace runaway_input_test
} // namespace
